#include "vellowen/winutil/attrs.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "vellowen/winutil/longpath.h"

namespace vellowen::winutil {

std::uint32_t get_attributes([[maybe_unused]] const fs::path& path) {
#ifdef _WIN32
  const DWORD bits = ::GetFileAttributesW(epath(path).c_str());
  return bits == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<std::uint32_t>(bits);
#else
  return 0;
#endif
}

bool is_dehydrated(const fs::path& path, const sysio::FileInfo* status) {
  const std::uint32_t bits = status && status->attributes ? *status->attributes : get_attributes(path);
  return (bits & DEHYDRATED_MASK) != 0;
}

bool is_reparse_point(const fs::path& path, const sysio::FileInfo* status) {
  if (status) {
    if (status->attributes) return (*status->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return status->kind == sysio::Kind::symlink;
  }
  return (get_attributes(path) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void hide([[maybe_unused]] const fs::path& path) {
#ifdef _WIN32
  const std::uint32_t bits = get_attributes(path);
  ::SetFileAttributesW(epath(path).c_str(), static_cast<DWORD>(bits | FILE_ATTRIBUTE_HIDDEN));
#endif
}

}  // namespace vellowen::winutil
