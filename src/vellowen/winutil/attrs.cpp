#include "vellowen/winutil/attrs.h"

#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::winutil {

std::uint32_t get_attributes(FileSystem& fsys, const fs::path& path) {
  try {
    return fsys.get_attributes(epath(path));
  } catch (const OsError&) {
    return 0;
  }
}

bool is_dehydrated(FileSystem& fsys, const fs::path& path, const sysio::FileInfo* status) {
  const std::uint32_t bits = status && status->attributes ? *status->attributes : get_attributes(fsys, path);
  return (bits & DEHYDRATED_MASK) != 0;
}

bool is_reparse_point(const sysio::FileInfo& status) {
  // A cloud placeholder carries the reparse bit too, with its content there to copy; only a
  // reparse point that names another entry is a link (the file system's kind says which).
  if (status.attributes)
    return (*status.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && status.kind == sysio::Kind::symlink;
  return status.kind == sysio::Kind::symlink;
}

bool is_reparse_point(FileSystem& fsys, const fs::path& path, const sysio::FileInfo* status) {
  if (status) return is_reparse_point(*status);
  if constexpr (!IS_WINDOWS) return false;
  try {
    const auto info = fsys.stat(epath(path), false);
    return is_reparse_point(fsys, path, &info);
  } catch (const OsError&) {
    return false;
  }
}

void hide(FileSystem& fsys, const fs::path& path) {
  try {
    const std::uint32_t bits = fsys.get_attributes(epath(path));
    if ((bits & FILE_ATTRIBUTE_HIDDEN) == 0 && IS_WINDOWS) fsys.set_attributes(epath(path), bits | FILE_ATTRIBUTE_HIDDEN);
  } catch (const OsError&) {
  }
}

}  // namespace vellowen::winutil
