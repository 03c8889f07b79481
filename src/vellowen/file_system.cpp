// The parts of the file-system seam that every platform shares.
#include "vellowen/file_system.h"

#include <cerrno>

namespace vellowen::sysio {

namespace {
constexpr unsigned long FILE_NOT_FOUND = 2;
constexpr unsigned long PATH_NOT_FOUND = 3;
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
  std::vector<fs::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    mkdir(*it);
    created.push_back(*it);
  }
  return created;
}

}  // namespace vellowen::sysio
