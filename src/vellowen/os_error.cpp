#include "vellowen/os_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vellowen {
namespace {

std::string describe_errno(int errno_code) {
  char buffer[256];
#ifdef _WIN32
  if (strerror_s(buffer, sizeof buffer, errno_code) != 0) return fmt::format("Unknown error {}", errno_code);
  return buffer;
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
  // GNU strerror_r returns the message (possibly not in buffer); XSI returns an int.
  return strerror_r(errno_code, buffer, sizeof buffer);
#else
  if (strerror_r(errno_code, buffer, sizeof buffer) != 0) return fmt::format("Unknown error {}", errno_code);
  return buffer;
#endif
}

std::string with_paths(std::string text, const std::string& path, const std::string& path2) {
  if (!path.empty()) text += fmt::format(": '{}'", path);
  if (!path2.empty()) text += fmt::format(" -> '{}'", path2);
  return text;
}

// Windows error codes and the POSIX numbers nearest to them.
struct WindowsErrno {
  unsigned long winerror;
  int errno_code;
};

constexpr WindowsErrno WINDOWS_ERRNO[] = {
    {1, EINVAL},         // invalid function (an operation the device or file system lacks)
    {2, ENOENT},         // file not found
    {3, ENOENT},         // path not found
    {4, EMFILE},         // too many open files
    {5, EACCES},         // access denied
    {6, EBADF},          // invalid handle
    {8, ENOMEM},         // not enough memory
    {14, ENOMEM},        // out of memory
    {15, ENOENT},        // no such drive
    {16, EACCES},        // the current folder cannot be removed
    {17, EXDEV},         // not the same device
    {19, EROFS},         // write-protected medium
    {21, ENODEV},        // device not ready (no medium in the drive)
    {32, EACCES},        // sharing violation: open elsewhere without sharing
    {33, EACCES},        // lock violation: a region of the file is locked
    {39, ENOSPC},        // disk full (end of medium)
    {50, ENOTSUP},       // not supported
    {53, ENOENT},        // network path not found
    {55, ENODEV},        // network resource no longer there
    {67, ENOENT},        // network name not found
    {80, EEXIST},        // the file exists
    {82, EACCES},        // the entry cannot be made
    {87, EINVAL},        // invalid parameter
    {108, EACCES},       // the drive is locked
    {112, ENOSPC},       // disk full
    {123, EINVAL},       // a name the file system does not take
    {145, ENOTEMPTY},    // folder not empty
    {161, ENOENT},       // bad path name
    {183, EEXIST},       // the name already exists
    {206, ENAMETOOLONG}, // name too long
    {267, ENOTDIR},      // not a folder
    {1117, EIO},         // device I/O error
    {1224, EACCES},      // the file is mapped by another program
    {1314, EPERM},       // privilege not held
    {1920, EACCES},      // the file cannot be accessed by the system
};

}  // namespace

int errno_for_windows(unsigned long winerror) {
  for (const auto& entry : WINDOWS_ERRNO)
    if (entry.winerror == winerror) return entry.errno_code;
  return EIO;
}

#ifdef _WIN32
std::string windows_error_description(unsigned long winerror) {
  wchar_t buffer[1024];
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(winerror), 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  // The system's texts end in a full stop and a line break; the presentation has neither.
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ' ||
                        buffer[length - 1] == L'.'))
    --length;
  if (length == 0) return fmt::format("Unknown error {}", winerror);
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr, nullptr);
  // A few texts run over two lines; the presentation is one.
  std::erase(text, '\r');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

OsError OsError::windows(unsigned long winerror, std::string path, std::string path2) {
  return windows(winerror, errno_for_windows(winerror), windows_error_description(winerror), std::move(path),
                 std::move(path2));
}
#endif

std::string os_error_text(int errno_code, const std::string& path, const std::string& path2) {
  return with_paths(fmt::format("[Errno {}] {}", errno_code, describe_errno(errno_code)), path, path2);
}

std::string os_error_description(int errno_code) { return describe_errno(errno_code); }

OsError::OsError(int errno_code, std::string path, std::string path2)
    : OsError(os_error_text(errno_code, path, path2), errno_code, std::nullopt, path, path2) {}

OsError::OsError(std::string text, int errno_code, std::optional<unsigned long> winerror,
                 const std::string& path, const std::string& path2)
    : std::runtime_error(std::move(text)),
      errno_code_(errno_code),
      winerror_(winerror),
      path_(path),
      path2_(path2) {}

OsError OsError::windows(unsigned long winerror, int errno_code, const std::string& description,
                         std::string path, std::string path2) {
  auto text = with_paths(fmt::format("[WinError {}] {}", winerror, description), path, path2);
  return OsError(std::move(text), errno_code, winerror, path, path2);
}

long check_os(long result, const std::string& path, const std::string& path2) {
  if (result < 0) throw OsError(errno, path, path2);
  return result;
}

}  // namespace vellowen
