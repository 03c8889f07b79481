// The parts of the file-system seam that every platform shares.
#include "vellowen/file_system.h"

#include <cerrno>

namespace vellowen::sysio {

namespace {
constexpr unsigned long FILE_NOT_FOUND = 2;
constexpr unsigned long PATH_NOT_FOUND = 3;
// Makes the folders found missing (listed innermost first), outermost first; returns them in the
// order made.
std::vector<fs::path> make_missing(FileSystem& fsys, const std::vector<fs::path>& missing) {
  std::vector<fs::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    fsys.mkdir(*it);
    created.push_back(*it);
  }
  return created;
}
}  // namespace

bool is_missing_error(const OsError& error) {
  if (const auto win = error.winerror()) return *win == FILE_NOT_FOUND || *win == PATH_NOT_FOUND;
  return error.code() == ENOENT || error.code() == ENOTDIR;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    discard();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = NONE;
  }
  return *this;
}

Status FileSystem::status(const fs::path& path, bool follow) {
  Status out;
  try {
    out.info = stat(path, follow);
    out.presence = Presence::exists;
  } catch (const OsError& e) {
    out.presence = is_missing_error(e) ? Presence::missing : Presence::error;
    out.error = e;
  }
  return out;
}

bool FileSystem::try_rename_no_replace(const fs::path& from, const fs::path& to) {
  try {
    rename_no_replace(from, to);
    return true;
  } catch (const OsError& e) {
    if (e.code() == EEXIST) return false;
    throw;
  }
}

std::vector<fs::path> FileSystem::make_dirs(const fs::path& path) {
  std::vector<fs::path> missing;
  auto current = path;
  for (;;) {
    const auto found = status(current, true);
    if (found.exists()) {
      // A file where a folder should be: the folder asked for cannot be made.
      if (found.info.kind != Kind::directory) throw OsError(ENOTDIR, path.string());
      break;
    }
    if (found.failed()) throw *found.error;
    missing.push_back(current);
    auto parent = current.parent_path();
    if (parent == current || parent.empty()) break;
    current = std::move(parent);
  }
  return make_missing(*this, missing);
}

std::vector<fs::path> FileSystem::make_dirs_below(const fs::path& base, const fs::path& path,
                                                  std::optional<std::uint64_t> device) {
  // Compared component by component, so "/a/bc" is not taken for a folder below "/a/b".
  const auto inside = [&base](const fs::path& p) {
    auto b = base.begin();
    auto q = p.begin();
    for (; b != base.end() && q != p.end(); ++b, ++q) {
      if (b->empty()) break;  // a trailing separator of base
      if (*b != *q) return false;
    }
    return b == base.end() || b->empty();
  };
  if (!inside(path)) throw OsError(EINVAL, path.string(), base.string());
  std::vector<fs::path> missing;
  auto current = path;
  for (;;) {
    const auto found = status(current, true);
    if (found.exists()) {
      if (found.info.kind != Kind::directory) throw OsError(ENOTDIR, path.string());
      if (device && found.info.device != *device) throw OsError(EXDEV, current.string());
      break;
    }
    if (found.failed()) throw *found.error;
    // The base itself is never made: a missing base means the place it belongs to is gone. A file
    // standing above it is named as the reason, as make_dirs does (Windows says "path not found").
    if (current == base || !inside(current.parent_path())) {
      for (auto above = current.parent_path(); !above.empty(); above = above.parent_path()) {
        const auto there = status(above, true);
        if (there.exists() && there.info.kind != Kind::directory) throw OsError(ENOTDIR, path.string());
        if (!there.missing() || above == above.parent_path()) break;
      }
      throw *found.error;
    }
    missing.push_back(current);
    current = current.parent_path();
  }
  return make_missing(*this, missing);
}

}  // namespace vellowen::sysio
