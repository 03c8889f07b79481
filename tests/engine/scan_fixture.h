// Shared by the scanner and planner tests: a source tree, a destination and a state database in a
// temporary folder, a job over them and a clock the test moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "support/faulty_fs.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/paths.h"
#include "support/faulty_fs.h"

namespace vellowen::testing {

// The smallest step of a file's modification time: a nanosecond, on Windows a 100-ns tick.
inline constexpr std::int64_t TICK_NS = IS_WINDOWS ? 100 : 1;
// A modification time, in ns, that the file system keeps exactly.
inline constexpr std::int64_t T0 = IS_WINDOWS ? 1'600'000'000'123'456'700 : 1'600'000'000'123'456'789;

// Writes the file with the given modification time.
inline void write_at(const fs::path& path, const std::string& content, std::int64_t mtime_ns) {
  write_file(path, content);
  auto& real = real_file_system();
  auto file = real.open_read(path);
  real.set_times(file, mtime_ns, mtime_ns);
}

struct ScanFixture {
  FaultyFileSystem fsys;
  TempDir dir;
  fs::path src = dir / "src";
  fs::path dst = dir / "dst";
  FakeClock clock;
  Database db{dir / "state.db", clock};
  Job job = Job::create("Documents", {to_utf8(src)}, to_utf8(dst));

  ScanFixture() {
    fs::create_directories(src);
    fs::create_directories(dst);
  }
  // The job's last 100 events, oldest first, as "level: message".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : db.recent_events(100, job.id)) out.insert(out.begin(), e.level + ": " + e.message);
    return out;
  }
  // The job's state as "status: message"; empty when there is none.
  std::string state() {
    const auto row = db.get_job_state(job.id);
    return row ? row->status + ": " + row->message.value_or("") : "";
  }
  // The row of a relative path written with "/" (turned into the platform's separator).
  std::optional<FileRow> row(std::string rel) {
    if constexpr (IS_WINDOWS) std::replace(rel.begin(), rel.end(), '/', '\\');
    return db.get_file(job.id, rel);
  }
};

}  // namespace vellowen::testing
