// A scoped temporary folder for tests, and small file helpers.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace vellowen {
namespace fs = std::filesystem;
}

namespace vellowen::testing {

class TempDir {
 public:
  // A new folder in base, or in the system's temporary folder when base is empty.
  explicit TempDir(const fs::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Writes content to path, creating parent folders.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
// The names in a folder, sorted; none when it is not a folder.
std::vector<std::string> names_in(const fs::path& dir);
// Sets a file's access and modification times to ns nanoseconds since 1970.
void set_mtime(const fs::path& path, std::int64_t ns);

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // value in UTF-8
  // A path as the variable's value (a Windows path's c_str() is wide text).
  ScopedEnv(std::string name, const fs::path& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace vellowen::testing
