// A file system for tests that forwards to another one, remembers every change not yet made
// durable, and can cut the power: put the disk back as a strict POSIX file system could be found
// after the machine lost power, and let the "process" die.
//
// The model:
// - A name created (a new file by open_write, mkdir, link, the target of a rename) or removed
//   (unlink, rmdir, the source of a rename) is durable once its folder has been synced (sync_dir)
//   after the call. Once a folder's removal is durable, what was done inside it no longer matters. The two halves of a file's rename are separate: the new name can survive
//   while the old one comes back, or the old one go while the new one is lost. A folder renamed is
//   one change, durable once both folders are synced.
// - Data written (write, copy_range, set_size, a truncating open) is durable once the file is
//   fsynced after it, and so are its times and mode (set_times, set_mode). Files are followed by
//   device and inode, so a file closed by its destructor, linked or renamed is still known.
//   sync_volume makes every change made through this object before it durable at once, names and
//   data, as a sync of every folder and file would; can_sync_volume answers true unless told
//   otherwise (so a pass flushes each file and folder on its own). Writes (wherever seek put them)
//   and sizes set are taken for growth: the file is cut back to the size it had before its first
//   change of data since the last fsync (0 for a new or truncated file); a file that set_size cut
//   short would come back at its old size with zeros where its end was.
//
// cut() undoes every change that is not durable, newest first: created names go (a folder with
// everything in it, since what lies in a lost folder is lost with it), removed and replaced files
// come back from hard links kept in the stash folder before the call, renamed folders move back;
// then files with unsynced data are cut back and unsynced times and modes put back. From then on
// every call throws PowerCut. cut_at(n) cuts just before the nth mutating call (open_write, write,
// copy_range, set_size, fsync, close of a file opened for writing, set_times, set_mode, link, rename,
// rename_no_replace, unlink, mkdir, rmdir, sync_dir, sync_volume).
//
// The bookkeeping and the undoing read and change the disk through the inner file system (or
// std::filesystem) directly; only the calls made on this object are counted. Thread-safe: a call
// in progress finishes (and is recorded) before a cut undoes anything.
#pragma once

#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vellowen/file_system.h"

namespace vellowen::testing {

namespace fs = std::filesystem;

// What every call throws once the power is cut. Deliberately not a std::exception, so that no
// `catch (const std::exception&)` or `catch (const OsError&)` of the engine takes it for a failure
// it can handle: the process is dead. A call made while the thread is already unwinding (a
// destructor cleaning up) fails with an OsError (EIO) instead, as throwing would end the program.
struct PowerCut {};

class PowerCutFileSystem : public FileSystem {
 public:
  // Whether fsync and sync_dir are passed on to the inner file system, or only recorded: the disk
  // under a test never loses power (a cut decides what survives), and a run that skips the real
  // syncs is many times faster.
  enum class Syncs { forwarded, recorded };

  // stash: a folder (created when missing) on the same volume as everything changed through this
  // object, for the hard links that let a cut bring back removed and replaced files.
  explicit PowerCutFileSystem(fs::path stash, FileSystem& inner = real_file_system(), Syncs syncs = Syncs::forwarded);
  ~PowerCutFileSystem() override;
  PowerCutFileSystem(const PowerCutFileSystem&) = delete;
  PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

  // Cuts the power now (waiting for calls in progress). A second cut does nothing.
  void cut();
  // Cuts just before the nth mutating call counted from the start (n <= 0: never).
  void cut_at(long n);
  // Mutating calls made so far, the one a cut stopped included.
  long mutating_calls() const;
  bool is_cut() const;
  // Changes a cut found it could not undo as modelled (a name to put back already taken, a link
  // that failed); empty when the disk was put back exactly.
  std::vector<std::string> problems() const;

  sysio::File open_read(const fs::path& path) override;
  sysio::File open_write(const fs::path& path, sysio::Create how) override;
  std::size_t read(sysio::File& file, void* buffer, std::size_t size) override;
  void write(sysio::File& file, const void* buffer, std::size_t size) override;
  long long copy_range(sysio::File& in, sysio::File& out, std::size_t size) override;
  sysio::DataRegion next_data(sysio::File& file, std::int64_t from) override;
  void seek(sysio::File& file, std::int64_t offset) override;
  void set_size(sysio::File& file, std::int64_t size) override;
  void fsync(sysio::File& file) override;
  void start_writeback(sysio::File& file) noexcept override { inner_.start_writeback(file); }
  void close(sysio::File& file) override;
  void set_times(sysio::File& file, std::int64_t atime_ns, std::int64_t mtime_ns) override;
  void set_mode(sysio::File& file, std::uint32_t mode) override;
  sysio::FileInfo fstat(sysio::File& file) override;
  void link(const fs::path& from, const fs::path& to) override;
  void rename(const fs::path& from, const fs::path& to) override;
  void rename_no_replace(const fs::path& from, const fs::path& to) override;
  void unlink(const fs::path& path) override;
  void mkdir(const fs::path& path) override;
  void rmdir(const fs::path& path) override;
  void sync_dir(const fs::path& path) override;
  bool can_sync_volume(const fs::path&) override { return volume_syncs_; }
  // What can_sync_volume answers from now on.
  void set_volume_syncs(bool answer) { volume_syncs_ = answer; }
  // A handle on nothing when the syncs are only recorded (no flush is forwarded through it).
  sysio::File open_volume(const fs::path& folder) override {
    return syncs_ == Syncs::forwarded ? inner_.open_volume(folder) : sysio::File(sysio::File::NONE, folder);
  }
  void sync_volume(sysio::File& volume) override;
  bool stable_file_ids(const fs::path& path) override { return inner_.stable_file_ids(path); }
  sysio::FileInfo stat(const fs::path& path, bool follow) override;
  std::vector<sysio::DirEntry> list_dir(const fs::path& path) override;
  std::vector<sysio::StatEntry> list_dir_status(const fs::path& path) override;
  sysio::Space space(const fs::path& path) override;
  std::uint32_t get_attributes(const fs::path& path) override;
  void set_attributes(const fs::path& path, std::uint32_t bits) override;

 private:
  struct Id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const Id&) const = default;
  };
  // One step putting a change back.
  struct Undo {
    enum class Kind { remove, restore_link, restore_dir, move_back } kind;
    fs::path path;      // the name to remove or to put back
    fs::path from;      // restore_link: the stash link; move_back: where the folder is now
    Id id{};            // remove, move_back: what the name must still hold
    std::uint32_t mode = 0;  // restore_dir
  };
  // One change to the names of a folder (or two, for a folder renamed).
  struct Change {
    std::uint64_t seq = 0;
    std::set<fs::path> waiting;  // folders still to be synced before it is durable
    std::vector<Undo> undo;      // applied last to first
  };
  struct Meta {
    std::int64_t atime_ns = 0;
    std::int64_t mtime_ns = 0;
    std::uint32_t mode = 0;
  };
  // What is known of one file: its names, and what a cut would take from it.
  struct Inode {
    std::vector<fs::path> names;
    std::optional<std::int64_t> kept_size;  // set while written since the last fsync
    std::optional<Meta> meta;               // set while times or mode changed since the last fsync
    std::uint64_t changed_seq = 0;          // the last write or metadata change
  };
  // A call under way, from its start to its record: a cut waits until none is left.
  class Call {
   public:
    explicit Call(PowerCutFileSystem& owner) : owner_(&owner) {}
    Call(Call&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    Call& operator=(Call&&) = delete;
    ~Call() {
      if (owner_) owner_->leave();
    }

   private:
    PowerCutFileSystem* owner_;
  };
  // Starts a call: dies when the power is cut, counts a mutating call and cuts at the armed one.
  Call enter(bool mutating, const fs::path& path);
  void leave();
  [[noreturn]] void die(const fs::path& path) const;
  std::optional<sysio::FileInfo> look(const fs::path& path);  // lstat, or nothing
  std::optional<fs::path> stash_link(const fs::path& path);    // under mutex_
  void record(std::set<fs::path> waiting, std::vector<Undo> undo);  // under mutex_
  Inode& inode(const Id& id, const fs::path& name);                 // under mutex_
  // Makes durable the changes up to `started` that waited for the folder synced.
  void settle(const fs::path& synced, std::uint64_t started);  // under mutex_
  void drop_stash(const Change& change);
  // Under mutex_, during a cut. A created name taken away goes into removed with its file: Windows
  // goes on showing the name of a file still held open until the holder lets it go.
  void apply(const Undo& step, std::map<fs::path, Id>& removed);

  FileSystem& inner_;
  fs::path stash_;
  Syncs syncs_;
  std::atomic<bool> volume_syncs_{true};

  // Held by a call that changes names from its first look at them to its record, so that what it
  // saw (whether it created a folder, what a rename replaced) is still true when it records.
  std::mutex names_mutex_;
  mutable std::mutex mutex_;  // guards everything below
  bool dead_ = false;
  // Calls under way. A count rather than a reader-writer lock: the Windows toolchain's lets a
  // writer in beside its readers, and a cut then undid the disk while a call was still changing it.
  long active_ = 0;
  std::condition_variable idle_;  // active_ fell to 0
  long calls_ = 0;
  long cut_at_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t stash_count_ = 0;
  std::vector<Change> changes_;  // not yet durable, oldest first
  std::map<Id, Inode> inodes_;
  std::set<std::intptr_t> writing_;  // handles opened by open_write and not yet closed
  std::vector<std::string> problems_;
};

}  // namespace vellowen::testing
