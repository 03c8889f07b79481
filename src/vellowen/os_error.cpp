#include "vellowen/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vellowen {
namespace {

std::string describe_errno(int errno_code) {
  char buffer[256];
  // GNU strerror_r returns the message (possibly not in buffer); XSI returns an int.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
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

}  // namespace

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
