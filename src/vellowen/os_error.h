// OsError: the one exception for operating-system failures. Its text is the presentation the
// status wording matches on:
//   [Errno 2] No such file or directory: '/x/y'
//   [WinError 32] The process cannot access the file ...: '\\?\C:\x'
// with " -> '/second'" appended for two-path operations.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace vellowen {

class OsError : public std::runtime_error {
 public:
  // A POSIX error number, with the path(s) the operation was about (either may be empty).
  OsError(int errno_code, std::string path = {}, std::string path2 = {});
  // A Windows error code with its system description; errno_code is the nearest POSIX number.
  static OsError windows(unsigned long winerror, int errno_code, const std::string& description,
                         std::string path = {}, std::string path2 = {});
#ifdef _WIN32
  // A Windows error code with the system's own description of it (windows_error_description) and
  // the nearest POSIX number (errno_for_windows).
  // Read GetLastError() before building the path texts: a conversion may overwrite it.
  static OsError windows(unsigned long winerror, std::string path = {}, std::string path2 = {});
#endif

  int code() const noexcept { return errno_code_; }
  std::optional<unsigned long> winerror() const noexcept { return winerror_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& path2() const noexcept { return path2_; }

 private:
  OsError(std::string text, int errno_code, std::optional<unsigned long> winerror, const std::string& path,
          const std::string& path2);

  int errno_code_;
  std::optional<unsigned long> winerror_;
  std::string path_;
  std::string path2_;
};

// The operating system's description of an error number ("No such file or directory").
std::string os_error_description(int errno_code);

// The POSIX error number nearest to a Windows error code, so that code judging errno values judges
// Windows failures alike: not found is ENOENT, a file in use or locked EACCES, a full disk ENOSPC,
// an existing name EEXIST. EIO for a code with no near number. The same on every system.
int errno_for_windows(unsigned long winerror);

#ifdef _WIN32
// The system's description of a Windows error code (FormatMessageW), in one line without its
// closing full stop; "Unknown error {code}" when the system has none.
std::string windows_error_description(unsigned long winerror);
#endif

// The presentation without constructing an exception: "[Errno N] description: 'path'".
std::string os_error_text(int errno_code, const std::string& path = {}, const std::string& path2 = {});

// Throws OsError for the current errno when result is negative; returns result otherwise.
long check_os(long result, const std::string& path = {}, const std::string& path2 = {});

}  // namespace vellowen
