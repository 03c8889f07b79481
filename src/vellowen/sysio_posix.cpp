// The file-system table on POSIX systems.
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellowen/os_error.h"
#include "vellowen/sysio.h"
#include "vellowen/sysio_internal.h"

namespace vellowen::sysio {
namespace {

[[noreturn]] void fail(int error, const fs::path& path, const fs::path& path2 = {}) {
  throw OsError(error, path.string(), path2.string());
}

// A test's injected error for this call, thrown as the OS would.
void check(Call call, const fs::path& path, const fs::path& path2 = {}) {
  if (const int error = injected_error(call)) fail(error, path, path2);
}

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::symlink;
  return Kind::other;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Division rounds toward zero, but futimens wants tv_nsec from 0 to 999,999,999. For -1 ns the
// quotient is 0 and the remainder -1, which the correction turns into -1 s plus 999,999,999 ns.
timespec timespec_of(std::int64_t ns) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (t.tv_nsec < 0) {  // times before 1970
    t.tv_nsec += 1'000'000'000;
    t.tv_sec -= 1;
  }
  return t;
}

}  // namespace

// A descriptor has one owner: the one held here is closed first, and other is left with -1 so that
// it can't close the one it gave away. Without the self check, a self-move would close the file it
// is meant to keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// Calling it again does nothing, because -1 marks a closed file. The result of ::close is dropped,
// so a caller that must know its data was stored calls fsync first.
void File::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

File open_read(const fs::path& path) {
  check(Call::open_read, path);
  int fd;
  do {
    // A plain open of a FIFO without a writer would wait for one; O_NONBLOCK makes it return at
    // once. O_CLOEXEC keeps the descriptor out of programs started later.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, path);
  // O_NONBLOCK only guards the open itself against a special file; regular reads never block on it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(fd, path);
}

File open_write(const fs::path& path) {
  check(Call::open_write, path);
  int fd;
  do {
    // An existing file is emptied but keeps its mode; 0600 applies only to a new one, which stays
    // private to its owner until set_mode widens it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, path);
  return File(fd, path);
}

// One successful read may give fewer bytes than asked, and 0 means the end of the file (or a size
// of 0), so a caller that wants more must loop.
std::size_t read(File& file, void* buffer, std::size_t size) {
  check(Call::read, file.path());
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail(errno, file.path());
  }
}

void write(File& file, const void* buffer, std::size_t size) {
  check(Call::write, file.path());
  const auto* p = static_cast<const char*>(buffer);
  // The system may take only part of the buffer: if 4 of 10 bytes are accepted, p moves on by 4
  // and 6 remain. After an error, the bytes already accepted stay in the file.
  while (size > 0) {
    const ssize_t n = ::write(file.fd(), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, file.path());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

long long copy_range(File& in, File& out, std::size_t size) {
#ifdef __linux__
  // An injected "cannot do it" error answers -1 as the real one does, so tests can force the
  // read-and-write road.
  if (const int error = injected_error(Call::copy_range)) {
    if (error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == EBADF) return -1;
    fail(error, in.path(), out.path());
  }
  for (;;) {
    // Null offsets make the call use and advance both files' own positions, so after a -1 a
    // read-and-write loop goes on exactly where the last copy ended. The count may be below size,
    // and 0 means the input has ended.
    const ssize_t n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, size, 0);
    if (n >= 0) return n;
    switch (errno) {
      case EINTR: continue;
      case ENOSYS:
      case EXDEV:
      case EINVAL:
      case EOPNOTSUPP:
      case EBADF: return -1;  // this pair of files cannot; read and write instead
      default: fail(errno, in.path(), out.path());
    }
  }
#else
  (void)in, (void)out, (void)size;
  // Here injected faults are not consulted and the call is not counted.
  return -1;
#endif
}

void fsync(File& file) {
  check(Call::fsync, file.path());
  while (::fsync(file.fd()) != 0) {
    if (errno != EINTR) fail(errno, file.path());
  }
}

void set_times(File& file, std::int64_t atime_ns, std::int64_t mtime_ns) {
  check(Call::set_times, file.path());
  const timespec times[2] = {timespec_of(atime_ns), timespec_of(mtime_ns)};
  if (::futimens(file.fd(), times) != 0) fail(errno, file.path());
}

void set_mode(File& file, std::uint32_t mode) {
  check(Call::set_mode, file.path());
  // The mask keeps the permission, set-id and sticky bits and drops file-type bits.
  if (::fchmod(file.fd(), static_cast<mode_t>(mode & 07777)) != 0) fail(errno, file.path());
}

// Fails with EEXIST when the target name is taken, whereas rename replaces an existing file in one
// step.
void link(const fs::path& from, const fs::path& to) {
  check(Call::link, from, to);
  if (::link(from.c_str(), to.c_str()) != 0) fail(errno, from, to);
}

void rename(const fs::path& from, const fs::path& to) {
  check(Call::rename, from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, from, to);
}

void unlink(const fs::path& path) {
  check(Call::unlink, path);
  if (::unlink(path.c_str()) != 0) fail(errno, path);
}

void mkdir(const fs::path& path) {
  check(Call::mkdir, path);
  if (::mkdir(path.c_str(), 0777) == 0) return;
  // Saved at once, because the stat below may overwrite errno. A directory that already exists, or
  // a link to one, counts as success; another kind of file under that name still fails with
  // EEXIST.
  const int error = errno;
  struct stat st;
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  fail(error, path);
}

// Parents are made first: for /a/b/c with only /a present, the recursion stops at /a, then makes b
// and c. The root is its own parent, which the comparison catches so that the recursion ends. The
// probing ::stat bypasses the fault table, so only the mkdir calls count.
void make_dirs(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (path.has_parent_path() && path.parent_path() != path) make_dirs(path.parent_path());
  mkdir(path);
}

void rmdir(const fs::path& path) {
  check(Call::rmdir, path);
  if (::rmdir(path.c_str()) != 0) fail(errno, path);
}

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = st.st_size;
  info.mtime_ns = nanoseconds(st.st_mtim);
  info.atime_ns = nanoseconds(st.st_atim);
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

}  // namespace

FileInfo stat(const fs::path& path, bool follow) {
  check(Call::stat, path);
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) fail(errno, path);
  return info_of(st);
}

std::vector<DirEntry> list_dir(const fs::path& path) {
  check(Call::list_dir, path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) fail(errno, path);
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart, so it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) fail(error, path);
      return out;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    Kind kind = Kind::unknown;
    switch (entry->d_type) {
      case DT_REG: kind = Kind::regular; break;
      case DT_DIR: kind = Kind::directory; break;
      case DT_LNK: kind = Kind::symlink; break;
      // Some file systems don't report types; the caller then has to ask stat.
      case DT_UNKNOWN: kind = Kind::unknown; break;
      default: kind = Kind::other; break;
    }
    out.push_back({std::string(name), kind});
  }
}

// Reads all the names first, then the status of each. A failure to read the directory throws, but
// an entry whose status can't be read, such as one deleted in between, keeps its error number and
// the rest go on.
std::vector<StatEntry> list_dir_status(const fs::path& path) {
  check(Call::list_dir, path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) fail(errno, path);
  std::vector<StatEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") out.push_back({std::string(name), std::nullopt, 0});
  }
  if (const int error = errno; error != 0) {
    ::closedir(dir);
    fail(error, path);
  }
  // The descriptor belongs to dir, so closedir must wait until after the loop. Names looked up
  // through it stay tied to the opened directory even if its path is renamed meanwhile.
  const int fd = ::dirfd(dir);
  for (auto& entry : out) {
    // Asked once per entry: a one-shot stat fault with nth 2 marks only the second entry.
    if (const int error = injected_error(Call::stat)) {
      entry.error = error;
      continue;
    }
    struct stat st;
    if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      entry.info = info_of(st);
    else
      entry.error = errno;
  }
  ::closedir(dir);
  return out;
}

}  // namespace vellowen::sysio
