// The engine's file-system calls, in one table. Production uses the real calls; a test can make
// the Nth call of one kind fail with a chosen error number, once or from then on, to prove what
// happens when a disk fails half-way (the way a storage engine tests its I/O layer).
//
// Every function throws OsError on failure, naming the path(s) it was about; nothing else throws.
// Paths are OS paths (std::filesystem::path), already in their extended-length form on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellowen::sysio {

namespace fs = std::filesystem;

enum class Call {
  open_read,
  open_write,
  read,
  write,
  copy_range,
  fsync,
  set_times,
  set_mode,
  link,
  rename,
  unlink,
  mkdir,
  rmdir,
  stat,
  list_dir,
  count_  // number of kinds; not a call
};

enum class Kind { regular, directory, symlink, other, unknown };

struct FileInfo {
  Kind kind = Kind::unknown;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t atime_ns = 0;
  std::uint32_t mode = 0;    // permission bits
  std::uint64_t device = 0;  // the file system the file lives on
  std::uint64_t inode = 0;
  // The Windows attribute bits, where the system gives them with the status (Windows only).
  std::optional<std::uint32_t> attributes;
};

struct DirEntry {
  std::string name;          // as the OS gives it (UTF-8 text on every platform)
  Kind kind = Kind::unknown; // from the listing itself when the OS says; unknown otherwise
};

// An open file; closes itself. Move-only.
class File {
 public:
  File() = default;
  File(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  void close() noexcept;

 private:
  int fd_ = -1;
  fs::path path_;
};

File open_read(const fs::path& path);
// Creates or empties the file, for writing only, readable by the owner alone until set_mode.
File open_write(const fs::path& path);
// Up to size bytes; 0 at end of file.
std::size_t read(File& file, void* buffer, std::size_t size);
// All of size bytes.
void write(File& file, const void* buffer, std::size_t size);
// Moves up to size bytes from in's position to out's inside the kernel. Returns the number moved
// (0 at end of file), or -1 when this pair of files cannot do it (the caller reads and writes);
// an injected ENOSYS, EXDEV, EINVAL, EOPNOTSUPP or EBADF also answers -1.
long long copy_range(File& in, File& out, std::size_t size);
void fsync(File& file);
// Access and modification times in nanoseconds since 1970; the file's own, links not followed.
void set_times(File& file, std::int64_t atime_ns, std::int64_t mtime_ns);
void set_mode(File& file, std::uint32_t mode);
// A hard link named to for the file from.
void link(const fs::path& from, const fs::path& to);
// Renames from over to in one step, replacing to.
void rename(const fs::path& from, const fs::path& to);
void unlink(const fs::path& path);
// One folder; an existing folder is no error.
void mkdir(const fs::path& path);
// Creates the folder and every missing parent.
void make_dirs(const fs::path& path);
// Removes an empty folder.
void rmdir(const fs::path& path);
// The file's status; follow: through symbolic links.
FileInfo stat(const fs::path& path, bool follow);
// The folder's entries, without "." and "..", in the order the OS gives them.
std::vector<DirEntry> list_dir(const fs::path& path);

// One entry of a folder with its status, as a walk of a tree needs it.
struct StatEntry {
  std::string name;
  std::optional<FileInfo> info;  // read without following links; absent when it could not be read
  int error = 0;                 // the error number when info is absent
};
// The folder's entries (as list_dir) each with its status, the folder read completely first. The
// statuses are read relative to the open folder, with no path lookup per entry (on Windows the
// listing itself carries them). Throws OsError when the folder cannot be listed; an entry whose
// status fails carries its error instead. Counts as one list_dir call and one stat call per entry.
std::vector<StatEntry> list_dir_status(const fs::path& path);

// Fault injection, for tests. The fault fires on the nth call (1 = the next) of that kind made
// after inject(); persistent faults fire on every call from then on. clear_faults() removes all.
struct Fault {
  Call call;
  int nth = 1;
  int error = 5;  // EIO
  bool persistent = false;
};
void inject(const Fault& fault);
void clear_faults();
// How many calls of each kind have been made since the last clear_faults() (tests).
int calls_made(Call call);

// A fault for the life of the object.
class ScopedFault {
 public:
  explicit ScopedFault(const Fault& fault) { inject(fault); }
  ~ScopedFault() { clear_faults(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace vellowen::sysio
