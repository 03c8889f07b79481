// A file system for tests that forwards to another one and fails the Nth call of a kind with a
// chosen error number, once or from then on. Faults belong to the instance, so one job's disk can
// fail while another's works. Counts every call it forwards. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "vellowen/file_system.h"

namespace vellowen::testing {

using sysio::Call;

namespace fs = std::filesystem;

struct Fault {
  Fault(Call call_, int nth_ = 1, int error_ = EIO, bool persistent_ = false, fs::path under_ = {})
      : call(call_), nth(nth_), error(error_), persistent(persistent_), under(std::move(under_)) {}
  // A file another program holds, as Windows reports it on every platform: a sharing violation
  // (32) or a lock violation (33) with EACCES, the only errors the copier waits out everywhere.
  static Fault in_use(Call call, int nth = 1, bool persistent = false, fs::path under = {},
                      unsigned long winerror = 32) {
    Fault fault(call, nth, EACCES, persistent, std::move(under));
    fault.winerror = winerror;
    return fault;
  }
  Call call;
  int nth;          // 1: the next call of that kind made after inject()
  int error;
  bool persistent;  // every call from the nth on
  fs::path under;   // when set, only calls about this path or a path below it count
  unsigned long winerror = 0;  // when set, the error carries this Windows code (error its POSIX number)
};

// Whether path is folder or lies below it, either of them given plain or in the extended-length
// form ("\\?\C:\...") the program hands the file system on Windows.
bool is_at_or_below(const fs::path& path, const fs::path& folder);

class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& inner = real_file_system()) : inner_(inner) {}

  void inject(const Fault& fault);
  // Removes every fault and sets the counters to 0.
  void clear();
  // Calls of that kind since the last clear() (list_dir_status counts one list_dir and one stat per
  // entry; an injected "cannot" error of copy_range counts too).
  int calls_made(Call call) const { return counters_[static_cast<std::size_t>(call)].load(); }
  // Called before each forwarded call with its kind and its (first) path, on the caller's thread.
  std::function<void(Call, const fs::path&)> before;
  // What can_sync_volume answers. sync_volume itself is the inner one's, which flushes any volume;
  // Windows lets no ordinary user flush a volume whole, so there it is only counted (and failed):
  // the tests that use it look at how a pass groups its flushes, not at the disk after a crash.
  bool volume_syncs = false;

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
  // False unless volume_syncs says otherwise, whatever the disk under the test: a pass then makes
  // each file and folder durable on its own, the calls the fault table of a test names.
  bool can_sync_volume(const fs::path&) override { return volume_syncs; }
  // Not counted; on Windows (no volume flush there) a handle on nothing, for sync_volume to count.
  sysio::File open_volume(const fs::path& folder) override;
  // Counted and failed as an fsync.
  void sync_volume(sysio::File& volume) override;
  // What stable_file_ids answers: the inner one's unless a test says the ids are unstable.
  std::optional<bool> stable_ids;
  bool stable_file_ids(const fs::path& path) override { return stable_ids ? *stable_ids : inner_.stable_file_ids(path); }
  sysio::FileInfo stat(const fs::path& path, bool follow) override;
  std::vector<sysio::DirEntry> list_dir(const fs::path& path) override;
  std::vector<sysio::StatEntry> list_dir_status(const fs::path& path) override;
  sysio::Space space(const fs::path& path) override;
  std::uint32_t get_attributes(const fs::path& path) override;
  void set_attributes(const fs::path& path, std::uint32_t bits) override;

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
    bool spent = false;
  };
  // The fault this call is to fail with, if any; counts the call and calls `before`.
  std::optional<Fault> injected(Call call, const fs::path& path);
  // Throws the injected error as the real call would, naming the path(s).
  void check(Call call, const fs::path& path, const fs::path& path2 = {});

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<Armed> armed_;
  std::array<std::atomic<int>, static_cast<std::size_t>(Call::count_)> counters_{};
};

// A fault for the life of the object; clears every fault of the file system at its end.
class ScopedFault {
 public:
  ScopedFault(FaultyFileSystem& fsys, const Fault& fault) : fsys_(fsys) { fsys_.inject(fault); }
  ~ScopedFault() { fsys_.clear(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  FaultyFileSystem& fsys_;
};

}  // namespace vellowen::testing
