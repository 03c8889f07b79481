#include "vellowen/pass_lock.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "vellowen/os_error.h"
#include "vellowen/paths.h"

namespace vellowen {
namespace {

// Ids are UUIDs in practice; a name this long keeps well inside every file system's limit.
constexpr std::size_t MAX_NAME_LENGTH = 120;

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 64-bit FNV-1a: stable across builds and platforms, enough to tell apart ids that share a long prefix.
std::uint64_t digest(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::filesystem::path pass_lock_folder() { return data_dir() / "locks"; }

std::string pass_lock_name(const std::string& job_id) {
  std::string name;
  for (const char c : job_id) {
    if (plain(c)) {
      name += c;
    } else {
      name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  if (name.empty()) name = "%";  // an empty id still gets a file of its own
  if (name.size() > MAX_NAME_LENGTH)
    name = name.substr(0, MAX_NAME_LENGTH - 17) + fmt::format("~{:016x}", digest(job_id));
  return name + ".lock";
}

std::unique_ptr<PassLock> PassLock::try_take(const std::filesystem::path& folder, const std::string& job_id) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw OsError(ec.value(), to_utf8(folder));
  const auto file = folder / to_path(pass_lock_name(job_id));
  std::unique_ptr<PassLock> lock(new PassLock());
#ifdef _WIN32
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw OsError::windows(GetLastError(), to_utf8(file));
  OVERLAPPED at{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return nullptr;
    throw OsError::windows(code, to_utf8(file));
  }
  lock->handle_ = handle;
#else
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw OsError(errno, to_utf8(file));
  int taken;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    throw OsError(err, to_utf8(file));
  }
  lock->fd_ = fd;
#endif
  return lock;
}

PassLock::~PassLock() {
#ifdef _WIN32
  if (handle_) {
    OVERLAPPED at{};
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
    CloseHandle(static_cast<HANDLE>(handle_));
  }
#else
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor lets the lock go
#endif
}

}  // namespace vellowen
