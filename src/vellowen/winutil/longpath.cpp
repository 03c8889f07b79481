/*
 * Converts paths to and from the Windows extended-length form. On Windows extended() goes through
 * epath(), which wraps extended_wide(), so one wide-character routine decides both results.
 * plain() works on text alone and is compiled on every platform.
 */
#include "vellowen/winutil/longpath.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

#include "vellowen/paths.h"

namespace vellowen::winutil {

#ifdef _WIN32
namespace {

constexpr std::wstring_view W_PREFIX = L"\\\\?\\";
constexpr std::wstring_view W_UNC_PREFIX = L"\\\\?\\UNC\\";

std::wstring extended_wide(const std::wstring& path) {
  if (path.rfind(W_PREFIX, 0) == 0) return path;
  std::wstring full;
  // GetFullPathNameW answers the size it needs (with the terminator) when the buffer is short.
  DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  // The needed size can change between the two calls, for instance when the current folder
  // changes, so a short buffer is retried with the size just reported. A return of 0 leaves full
  // empty.
  while (needed > 0) {
    std::vector<wchar_t> buffer(needed);
    const DWORD written = ::GetFullPathNameW(path.c_str(), needed, buffer.data(), nullptr);
    if (written == 0) break;
    if (written < needed) {
      full.assign(buffer.data(), written);
      break;
    }
    needed = written;
  }
  if (full.empty()) full = path;  // the system could not normalise it; prefix it as it is
  if (full.rfind(L"\\\\", 0) == 0) return std::wstring(W_UNC_PREFIX) + full.substr(2);
  return std::wstring(W_PREFIX) + full;
}

}  // namespace

std::string extended(const fs::path& path) { return to_utf8(epath(path)); }

fs::path epath(const fs::path& path) { return fs::path(extended_wide(path.wstring())); }

#else

std::string extended(const fs::path& path) { return to_utf8(path); }

fs::path epath(const fs::path& path) { return path; }

#endif

std::string plain(std::string_view path) {
  // The network form is tested first because it also begins with the shorter prefix:
  // "\\?\UNC\srv\a" would otherwise become "UNC\srv\a".
  if (path.starts_with(EXTENDED_UNC_PREFIX)) return "\\\\" + std::string(path.substr(EXTENDED_UNC_PREFIX.size()));
  if (path.starts_with(EXTENDED_PREFIX)) return std::string(path.substr(EXTENDED_PREFIX.size()));
  return std::string(path);
}

}  // namespace vellowen::winutil
