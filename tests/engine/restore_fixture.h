// Shared by the restore tests: a source folder mirrored to a destination in a temporary folder,
// with a folder "outside" beside both holding what no restore may read or touch.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/engine/restore.h"
#include "vellowen/paths.h"

namespace vellowen::testing {

inline constexpr std::int64_t SECOND_NS = 1'000'000'000;
inline constexpr std::int64_t MTIME_NS = 1'600'000'000 * SECOND_NS;  // a modification time, in ns
inline constexpr double MTIME_S = 1'600'000'000.0;

// Writes a file with a known modification time.
inline fs::path put(const fs::path& path, const std::string& content, std::int64_t mtime_ns = MTIME_NS) {
  write_file(path, content);
  set_mtime(path, mtime_ns);
  return path;
}

// Every entry below a folder, links not followed: its content, "<dir>" or where the link leads.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = read_file(it->path());
  }
  return out;
}

inline std::vector<std::string> names_of(const std::vector<engine::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job.sources = {src.string()};
    job.destination = dest.string();
    fs::create_directories(src);
    fs::create_directories(dest);
    put(outside / "secret.txt", "secret");
  }

  fs::path versions(const std::string& rel) const { return versions_dir(dest) / rel; }
  fs::path quarantine(const std::string& rel) const { return deleted_dir(dest) / rel; }

  TempDir dir;
  fs::path src = dir / "src";
  fs::path dest = dir / "dest";
  fs::path outside = dir / "outside";
  Job job;
  FakeClock clock;
  FileSystem& fsys = real_file_system();
};

}  // namespace vellowen::testing
