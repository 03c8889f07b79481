// The file system as an object: every file-system call the engine, retention, restore and the
// state database's set-aside make goes through a FileSystem passed in by reference. There is one
// real implementation per platform (real_file_system()); tests wrap it to fail a chosen call or to
// forget what was never made durable, per instance, so one job's disk can fail while another's works.
//
// Contracts common to every call:
// - Failures throw OsError naming the path(s) the call was about; nothing else is thrown by the real
//   implementation. Paths are OS paths, already in extended-length form on Windows (winutil::epath).
// - Every call may be made from any thread at the same time; an implementation guards its own state.
// - Durability: a created, renamed, linked or removed name is only known to survive a power cut once
//   its folder has been synced (sync_dir), and written data once its file has been (fsync).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vellowen/os_error.h"

namespace vellowen::sysio {

namespace fs = std::filesystem;

// The kinds of call, as a fault-injecting wrapper counts them.
enum class Call {
  open_read,
  open_write,
  read,
  write,
  copy_range,
  next_data,
  seek,
  set_size,
  fsync,  // an fsync, or a sync_volume
  close,
  set_times,
  set_mode,
  link,
  rename,
  unlink,
  mkdir,
  rmdir,
  stat,
  fstat,
  list_dir,
  sync_dir,
  space,
  attributes,
  count_  // number of kinds; not a call
};

enum class Kind { regular, directory, symlink, other, unknown };

struct FileInfo {
  Kind kind = Kind::unknown;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t atime_ns = 0;
  std::int64_t ctime_ns = 0;  // when the entry itself last changed (status change); 0 where unknown
  std::uint32_t mode = 0;     // permission bits
  std::uint64_t device = 0;   // the file system the file lives on
  std::uint64_t inode = 0;
  // The bytes the file takes on its disk; -1 where the system does not tell. Less than size for a
  // file with holes (or one its file system compresses); at least size, no holes below its end.
  std::int64_t allocated = -1;
  // The Windows attribute bits, where the system gives them with the status (Windows only).
  std::optional<std::uint32_t> attributes;
};

struct DirEntry {
  std::string name;           // as the OS gives it (UTF-8 text on every platform)
  Kind kind = Kind::unknown;  // from the listing itself when the OS says; unknown otherwise
};

// One entry of a folder with its status, as a walk of a tree needs it.
struct StatEntry {
  std::string name;
  std::optional<FileInfo> info;  // read without following links; absent when it could not be read
  int error = 0;                 // the error number when info is absent
};

// Where an open file holds data: the bytes [start, end). Between regions lie holes, which read as
// zeros and take no room on the disk.
struct DataRegion {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool empty() const { return start >= end; }
};

// Space on the volume holding a path.
struct Space {
  std::uint64_t free_bytes = 0;   // what this user may still write
  std::uint64_t total_bytes = 0;
};

// Whether a path is there: the three answers. Only `missing` may ever lead to a deletion.
enum class Presence { exists, missing, error };

struct Status {
  Presence presence = Presence::error;
  FileInfo info;                 // filled when it exists
  std::optional<OsError> error;  // the failure, for missing and error

  bool exists() const { return presence == Presence::exists; }
  bool missing() const { return presence == Presence::missing; }
  bool failed() const { return presence == Presence::error; }
};

// Whether an error means "not there": not found, or a component of the path is not a folder
// (Windows codes 2 and 3). Permission, I/O and network errors are not.
bool is_missing_error(const OsError& error);

// An open file, owned: closes itself (ignoring errors) when destroyed. Move-only. The handle is the
// platform's (a descriptor on POSIX).
class File {
 public:
  File() = default;
  File(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = NONE; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { discard(); }

  static constexpr std::intptr_t NONE = -1;
  std::intptr_t handle() const { return handle_; }
  int fd() const { return static_cast<int>(handle_); }
  const fs::path& path() const { return path_; }
  bool is_open() const { return handle_ != NONE; }
  // Gives up ownership; the caller closes the handle.
  std::intptr_t release() noexcept {
    const auto h = handle_;
    handle_ = NONE;
    return h;
  }
  // Closes without reporting a failure (for files only read, and on error paths).
  void discard() noexcept;

 private:
  std::intptr_t handle_ = NONE;
  fs::path path_;
};

enum class Create {
  truncate,   // create, or empty an existing file
  exclusive,  // create; an existing name is an error (EEXIST)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual File open_read(const fs::path& path) = 0;
  // For writing only, readable by the owner alone until set_mode.
  virtual File open_write(const fs::path& path, Create how = Create::truncate) = 0;
  // Up to size bytes; 0 at end of file.
  virtual std::size_t read(File& file, void* buffer, std::size_t size) = 0;
  // All of size bytes.
  virtual void write(File& file, const void* buffer, std::size_t size) = 0;
  // Moves up to size bytes from in's position to out's inside the kernel. Returns the number moved
  // (0 at end of file), or -1 when this pair of files cannot do it (the caller reads and writes).
  virtual long long copy_range(File& in, File& out, std::size_t size) = 0;
  // The first region of data at or after offset `from` (>= 0) of an open file, as the file is now:
  // the bytes from `from` to start are a hole. When no data lies at or after `from`, an empty region
  // at the file's end (which is before `from` when the file has become shorter than that). A file
  // system that cannot tell where its holes are answers the rest of the file as one region,
  // [from, end of file). Leaves the file's position at the region's start.
  virtual DataRegion next_data(File& file, std::int64_t from) = 0;
  // Moves the open file's position, where the next read, write or copy_range begins, to offset
  // (>= 0). Data written past the end of a file leaves a hole behind it where the file system keeps
  // holes, zeros where it does not.
  virtual void seek(File& file, std::int64_t offset) = 0;
  // Sets the size of a file open for writing: cuts it short, or lengthens it by a hole (zeros where
  // the file system keeps no holes). The file's position does not move. A change of the file's
  // data: durable once the file is fsynced.
  virtual void set_size(File& file, std::int64_t size) = 0;
  // Forces the file's data and metadata to the disk.
  virtual void fsync(File& file) = 0;
  // Starts writing the file's data to the disk without waiting for it. Only a hint, so that a
  // later sync_volume has less left to wait for: it makes nothing durable and never fails.
  virtual void start_writeback(File& file) noexcept = 0;
  // Closes, reporting a failure (a written file's last error can surface here).
  virtual void close(File& file) = 0;
  // Access and modification times in nanoseconds since 1970.
  virtual void set_times(File& file, std::int64_t atime_ns, std::int64_t mtime_ns) = 0;
  virtual void set_mode(File& file, std::uint32_t mode) = 0;
  // The open file's own status.
  virtual FileInfo fstat(File& file) = 0;

  // A hard link named to for the file from; an existing `to` is an error (EEXIST).
  virtual void link(const fs::path& from, const fs::path& to) = 0;
  // Renames from over to in one step, replacing to.
  virtual void rename(const fs::path& from, const fs::path& to) = 0;
  // Renames from to to; an existing `to` is an error (EEXIST) and is left as it was.
  virtual void rename_no_replace(const fs::path& from, const fs::path& to) = 0;
  // Removes a file or a link; a folder is an error.
  virtual void unlink(const fs::path& path) = 0;
  // One folder; an existing folder is no error.
  virtual void mkdir(const fs::path& path) = 0;
  // Removes an empty folder.
  virtual void rmdir(const fs::path& path) = 0;
  // Makes the folder's entries (names created, renamed, linked or removed in it) durable.
  virtual void sync_dir(const fs::path& path) = 0;
  // Whether sync_volume can be trusted on the volume holding path: a local disk file system whose
  // whole-volume flush is known to force every file's data and every folder's entries to the disk
  // (it writes back every dirty file and commits its journal or equivalent). False where
  // it cannot tell (network shares, removable and unknown file systems, Windows): each file is then
  // made durable with its own fsync.
  virtual bool can_sync_volume(const fs::path& path) = 0;
  // Opens a folder (the destination's root) as a handle on its volume for sync_volume. Open it once,
  // before the writes it is to flush, and keep it: the system reports a write error of the volume
  // once to each handle that was open when it happened, so a handle opened later never hears of it.
  // REQUIRES: can_sync_volume(folder).
  virtual File open_volume(const fs::path& folder) = 0;
  // Forces every change made so far on the volume to the disk in one flush: the data and metadata
  // of every file written, and every folder's entries, as if each file had been fsynced and each
  // folder synced. Throws a write error of the volume that happened since the handle was opened or
  // last flushed. Counted and failed as an fsync by test wrappers.
  // REQUIRES: volume from open_volume.
  virtual void sync_volume(File& volume) = 0;
  // Whether the file system holding path keeps a file's id (FileInfo's device and inode) for as
  // long as the file exists, across renames, and never gives it to another file while it does: a
  // local disk file system. False where ids may be made up or renumbered (network shares, FUSE and
  // other user-space or virtual file systems, Windows) and when it cannot tell; an id from there
  // proves nothing on its own. Never throws.
  virtual bool stable_file_ids(const fs::path& path) = 0;

  // The file's status; follow: through symbolic links.
  virtual FileInfo stat(const fs::path& path, bool follow) = 0;
  // The folder's entries, without "." and "..", in the order the OS gives them.
  virtual std::vector<DirEntry> list_dir(const fs::path& path) = 0;
  // The folder's entries (as list_dir) each with its status, the folder read completely first. The
  // statuses are read relative to the open folder (on Windows the listing carries them). Throws when
  // the folder cannot be listed; an entry whose status fails carries its error instead.
  virtual std::vector<StatEntry> list_dir_status(const fs::path& path) = 0;
  // Space on the volume holding the path (which must exist).
  virtual Space space(const fs::path& path) = 0;
  // The Windows attribute bits of the path (always 0 elsewhere), and setting them (a no-op elsewhere).
  virtual std::uint32_t get_attributes(const fs::path& path) = 0;
  virtual void set_attributes(const fs::path& path, std::uint32_t bits) = 0;

  // ---- built on the calls above

  // The three-way answer: never throws an OsError. Built on stat; a real file system answers it
  // directly, without raising and catching a "not found" for every path that is not there.
  virtual Status status(const fs::path& path, bool follow);
  // rename_no_replace that answers false, leaving both names as they were, when something is at
  // `to` already (any other failure throws as rename_no_replace does). A real file system answers
  // that without an exception; the default asks rename_no_replace.
  virtual bool try_rename_no_replace(const fs::path& from, const fs::path& to);
  // Creates the folder and every missing parent. Returns the folders it created, outermost first
  // (each one's parent folder must be synced to make it durable).
  std::vector<fs::path> make_dirs(const fs::path& path);
  // make_dirs for a folder at or below base, which must already exist and is never made (a base
  // that is missing throws its "not found"). With device given, the nearest folder that exists must
  // be on that file system (else EXDEV): nothing is made on a disk that has taken the place of the
  // one expected, such as the system disk under an unmounted drive's mount point.
  std::vector<fs::path> make_dirs_below(const fs::path& base, const fs::path& path,
                                        std::optional<std::uint64_t> device = std::nullopt);
};

// The real file system of this platform, shared by everything not given another.
FileSystem& real_file_system();

}  // namespace vellowen::sysio

namespace vellowen {
using sysio::FileSystem;
using sysio::real_file_system;
}  // namespace vellowen
