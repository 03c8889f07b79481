// The real engine on Windows: a change reported by the system's notifier reaches the mirror by
// itself, under a name outside the Basic Multilingual Plane and at a mirror path beyond 260
// characters.
#include "vellowen/engine/orchestrator.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "vellowen/db.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using testing::TempDir;

// The content of a file through the file system seam (which takes the extended-length form), or
// absent while it cannot be read.
std::optional<std::string> content_of(const fs::path& path) {
  auto& fsys = real_file_system();
  try {
    auto file = fsys.open_read(winutil::epath(path));
    std::string out(256, '\0');
    out.resize(fsys.read(file, out.data(), out.size()));
    fsys.close(file);
    return out;
  } catch (const OsError&) {
    return std::nullopt;
  }
}

TEST(EngineWindows, AChangeTheNotifierReportsReachesADeepMirrorByItself) {
  TempDir dir;
  const auto src = dir / "src";
  std::string deep;
  while (deep.size() < 280) deep += std::string(45, 'm') + "\\";
  const auto dst = dir / to_path("dst\\" + deep);
  fs::create_directories(src);
  auto db = std::make_shared<Database>(dir / "state.db");
  auto services = EngineServices::standard(db);
  std::atomic<int> passes{0};
  services->on_pass = [&](const PassNote&) { ++passes; };
  Job job = Job::create("Docs", {to_utf8(src)}, to_utf8(dst));
  job.id = "docs";
  job.settle_seconds = 0.2;
  Config config;
  config.jobs = {job};
  Engine engine(config, services);
  engine.start();
  const auto worker = engine.worker("docs");
  ASSERT_TRUE(worker);
  EXPECT_TRUE(worker->watching());

  // Written after the first full pass: only the notifier can bring it over before the next one,
  // half an hour away.
  ASSERT_TRUE(testing::eventually([&] { return passes > 0; }));
  const std::string name = "\xF0\x9F\x98\x80 Notiz \xF0\x90\x90\xB7.txt";
  testing::write_file(src / to_path(name), "saved");
  const auto mirror = dst / to_path(name);
  EXPECT_GT(winutil::epath(mirror).native().size(), 300u);
  EXPECT_TRUE(testing::eventually([&] { return content_of(mirror) == "saved"; }));
  engine.stop();
  const auto row = db->get_file("docs", name);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ok");
}

}  // namespace
}  // namespace vellowen::engine
