// The real file system on POSIX systems.
#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include "vellowen/file_system.h"

namespace vellowen::sysio {
namespace {

[[noreturn]] void fail(int error, const fs::path& path, const fs::path& path2 = {}) {
  throw OsError(error, path.string(), path2.string());
}

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::symlink;
  return Kind::other;
}

// Nanoseconds since 1970; times past the year 2262 (or before 1678) are held at the limit of the
// type instead of wrapping around.
std::int64_t nanoseconds(const timespec& t) {
  constexpr std::int64_t LIMIT_S = INT64_MAX / 1'000'000'000 - 1;
  if (t.tv_sec > LIMIT_S) return INT64_MAX;
  if (t.tv_sec < -LIMIT_S) return INT64_MIN;
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = st.st_size;
  info.mtime_ns = nanoseconds(st.st_mtim);
  info.atime_ns = nanoseconds(st.st_atim);
  info.ctime_ns = nanoseconds(st.st_ctim);
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
  return info;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Moves the file's position to offset.
void position(File& file, std::int64_t offset) {
  if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) fail(errno, file.path());
}

// The file's size as its descriptor sees it now; leaves the position there.
std::int64_t end_of_file(File& file) {
  const off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0) fail(errno, file.path());
  return end;
}

class PosixFileSystem final : public FileSystem {
 public:
  File open_read(const fs::path& path) override {
    // O_NONBLOCK keeps the open itself from hanging on a special file put where a file was (a
    // pipe with no writer). It is left on: reads of a regular file ignore it, and a special file
    // read without waiting fails or comes up short instead of hanging the copy, whose check of the
    // source's identity after reading refuses it either way.
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) fail(errno, path);
    return File(fd, path);
  }

  File open_write(const fs::path& path, Create how) override {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (how == Create::exclusive ? O_EXCL : O_TRUNC);
    const int fd = open_retrying(path.c_str(), flags, 0600);
    if (fd < 0) fail(errno, path);
    return File(fd, path);
  }

  std::size_t read(File& file, void* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(file.fd(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail(errno, file.path());
    }
  }

  void write(File& file, const void* buffer, std::size_t size) override {
    const auto* p = static_cast<const char*>(buffer);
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

  long long copy_range(File& in, File& out, std::size_t size) override {
#ifdef __linux__
    for (;;) {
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
    return -1;
#endif
  }

  DataRegion next_data(File& file, std::int64_t from) override {
#ifdef SEEK_DATA
    const off_t start = ::lseek(file.fd(), static_cast<off_t>(from), SEEK_DATA);
    if (start >= 0) {
      const off_t end = ::lseek(file.fd(), start, SEEK_HOLE);  // the end of the file counts as a hole
      if (end < 0) {
        // ENXIO: the file was cut short to start or less between the two questions.
        if (errno != ENXIO) fail(errno, file.path());
        const auto now = end_of_file(file);
        return {now, now};
      }
      position(file, start);
      return {start, end};
    }
    // ENXIO: nothing but a hole from `from` on, or `from` at or past the end. EINVAL: the file
    // system cannot tell where its holes are (the same answer for a negative `from`, never asked).
    if (errno == ENXIO) {
      const auto end = end_of_file(file);
      return {end, end};
    }
    if (errno != EINVAL) fail(errno, file.path());
#endif
    const auto end = end_of_file(file);
    const auto whole = std::min(from, end);
    position(file, whole);
    return {whole, end};
  }

  void seek(File& file, std::int64_t offset) override { position(file, offset); }

  void set_size(File& file, std::int64_t size) override {
    while (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) fail(errno, file.path());
    }
  }

  void fsync(File& file) override {
    while (::fsync(file.fd()) != 0) {
      if (errno != EINTR) fail(errno, file.path());
    }
  }

  // Opens the folder and applies flush (fsync, syncfs) to it, retrying on EINTR. Returns the
  // flush's error number, 0 when it succeeded; a folder that cannot be opened is thrown.
  static int flush_folder(const fs::path& path, int (*flush)(int)) {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    int result;
    do {
      result = flush(fd);
    } while (result != 0 && errno == EINTR);
    const int error = result != 0 ? errno : 0;
    ::close(fd);
    return error;
  }

  void start_writeback(File& file) noexcept override {
#ifdef __linux__
    ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: its failure changes nothing
#else
    (void)file;
#endif
  }

  bool can_sync_volume(const fs::path& path) override {
#ifdef __linux__
    // The local disk file systems whose syncfs writes back every dirty file and commits the
    // journal (or its equivalent) before it answers, and reports a writeback error.
    constexpr unsigned long EXT4 = 0xEF53, XFS = 0x58465342, BTRFS = 0x9123683E, F2FS = 0xF2F52010;
    struct statfs st;
    if (::statfs(path.c_str(), &st) != 0) return false;
    const auto type = static_cast<unsigned long>(st.f_type);
    return type == EXT4 || type == XFS || type == BTRFS || type == F2FS;
#else
    (void)path;
    return false;
#endif
  }

  File open_volume(const fs::path& folder) override {
    const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, folder);
    return File(fd, folder);
  }

  bool stable_file_ids(const fs::path& path) override {
#ifdef __linux__
    // File systems whose inode numbers come from elsewhere and may change while the file lives:
    // network shares (numbers made up by the client or the server's, reused after a restart),
    // FUSE and 9P (the serving program's choice), overlays (a copy-up changes the number unless
    // configured otherwise), and the kernel's virtual file systems.
    constexpr unsigned long UNSTABLE[] = {
        0x65735546,  // FUSE
        0x6969,      // NFS
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x517B,      // SMB
        0x01021997,  // 9P
        0x794C7630,  // overlay
        0x00C36400,  // Ceph
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x564C,      // NCP
        0x73757245,  // Coda
        0x19830326,  // FhGFS / BeeGFS
        0x47504653,  // GPFS
        0x0BD00BD0,  // Lustre
        0x6A656A63,  // virtiofs
        0x786F4256,  // VirtualBox shared folders
    };
    struct statfs st;
    if (::statfs(path.c_str(), &st) != 0) return false;
    const auto type = static_cast<unsigned long>(st.f_type);
    return std::find(std::begin(UNSTABLE), std::end(UNSTABLE), type) == std::end(UNSTABLE);
#else
    // Elsewhere the file system's kind is not asked: only a local disk is assumed, never proven.
    (void)path;
    return false;
#endif
  }

  void sync_volume(File& volume) override {
#ifdef __linux__
    // syncfs reports a writeback error of the file system once per open file description, the first
    // time it is asked through it after the error: the handle kept for a whole pass hears of every
    // error that happened while the pass wrote.
    while (::syncfs(volume.fd()) != 0) {
      if (errno != EINTR) fail(errno, volume.path());
    }
#else
    fail(ENOTSUP, volume.path());
#endif
  }

  void close(File& file) override {
    if (!file.is_open()) return;
    const int fd = static_cast<int>(file.release());
    // Linux releases the descriptor even when close reports an error; never close it twice.
    if (::close(fd) != 0 && errno != EINTR) fail(errno, file.path());
  }

  void set_times(File& file, std::int64_t atime_ns, std::int64_t mtime_ns) override {
    const timespec times[2] = {timespec_of(atime_ns), timespec_of(mtime_ns)};
    if (::futimens(file.fd(), times) != 0) fail(errno, file.path());
  }

  void set_mode(File& file, std::uint32_t mode) override {
    if (::fchmod(file.fd(), static_cast<mode_t>(mode & 07777)) != 0) fail(errno, file.path());
  }

  FileInfo fstat(File& file) override {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) fail(errno, file.path());
    return info_of(st);
  }

  void link(const fs::path& from, const fs::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) fail(errno, from, to);
  }

  void rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, from, to);
  }

  bool try_rename_no_replace(const fs::path& from, const fs::path& to) override {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) fail(errno, from, to);
#endif
    return FileSystem::try_rename_no_replace(from, to);
  }

  void rename_no_replace(const fs::path& from, const fs::path& to) override {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) fail(errno, from, to);
#endif
    // A file system without the no-replace flag: a hard link refuses an existing name, then the
    // old name goes. Folders and file systems without links: check, then rename.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    if (errno == EEXIST) fail(EEXIST, from, to);
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) fail(EEXIST, from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, from, to);
  }

  void unlink(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) fail(errno, path);
  }

  void mkdir(const fs::path& path) override {
    if (::mkdir(path.c_str(), 0777) == 0) return;
    const int error = errno;
    struct stat st;
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail(error, path);
  }

  void rmdir(const fs::path& path) override {
    if (::rmdir(path.c_str()) != 0) fail(errno, path);
  }

  void sync_dir(const fs::path& path) override {
    const int error = flush_folder(path, ::fsync);
    // Some file systems cannot sync a folder at all; their entries are as durable as they get.
    if (error != 0 && error != EINVAL && error != EROFS) fail(error, path);
  }

  FileInfo stat(const fs::path& path, bool follow) override {
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) fail(errno, path);
    return info_of(st);
  }

  Status status(const fs::path& path, bool follow) override {
    Status out;
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) {
      out.info = info_of(st);
      out.presence = Presence::exists;
      return out;
    }
    OsError error(errno, path.string());
    out.presence = is_missing_error(error) ? Presence::missing : Presence::error;
    out.error = std::move(error);
    return out;
  }

  std::vector<DirEntry> list_dir(const fs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) fail(errno, path);
    std::vector<DirEntry> out;
    for (;;) {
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
        case DT_UNKNOWN: kind = Kind::unknown; break;
        default: kind = Kind::other; break;
      }
      out.push_back({std::string(name), kind});
    }
  }

  std::vector<StatEntry> list_dir_status(const fs::path& path) override {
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
    const int fd = ::dirfd(dir);
    for (auto& entry : out) {
      struct stat st;
      if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.info = info_of(st);
      else
        entry.error = errno;
    }
    ::closedir(dir);
    return out;
  }

  Space space(const fs::path& path) override {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) fail(errno, path);
    return Space{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                 static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
  }

  std::uint32_t get_attributes(const fs::path&) override { return 0; }
  void set_attributes(const fs::path&, std::uint32_t) override {}
};

}  // namespace

void File::discard() noexcept {
  if (handle_ != NONE) ::close(static_cast<int>(handle_));
  handle_ = NONE;
}

FileSystem& real_file_system() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace vellowen::sysio
