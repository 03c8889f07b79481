// The targeted pass and the full walk must agree on what belongs to the backup: a targeted pass
// that copies a file the full walk skips would see it quarantined by the next full pass, and copied
// again by the next save, for ever. Random small trees and random filter lists: a targeted pass
// given every path of the tree plans exactly the copies a full pass plans.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "vellowen/engine/planner.h"
#include "vellowen/engine/runner.h"

namespace vellowen::engine {
namespace {

using testing::ScanFixture;
using testing::write_file;

const char* const NAMES[] = {"a", "b", "build.tmp", "x", "y", "notes.txt", "c.tmp", "d.log", "Thumbs.db", "ab"};
const char* const EXCLUDES[] = {"*.tmp", "build*", "a/**", "*.log", "x/y/**", "b?", "[ab]", "Thumbs.db",
                                "*/c*", "y", "x/*.txt", "**/b/**"};
const char* const INCLUDES[] = {"*.txt", "a/*", "*.log", "**/x/**"};

std::set<std::string> rel_paths(const std::vector<Action>& actions) {
  std::set<std::string> out;
  for (const auto& a : actions) out.insert(a.rel_path);
  return out;
}

TEST(TargetedAgreement, ATargetedPassOverEveryPathPlansWhatTheFullPassPlans) {
  std::mt19937 random(20261216);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int trial = 0; trial < 120; ++trial) {
    ScanFixture f;
    const auto second = f.dir / "more";
    std::vector<fs::path> roots = {f.src};
    if (pick(3) == 0) {
      fs::create_directories(second);
      roots.push_back(second);
    }
    f.job.sources.clear();
    for (const auto& root : roots) f.job.sources.push_back(to_utf8(root));
    f.job.exclude.clear();
    f.job.include.clear();
    for (const char* pattern : EXCLUDES)
      if (pick(3) == 0) f.job.exclude.push_back(pattern);
    if (pick(3) == 0) f.job.include.push_back(INCLUDES[pick(4)]);

    // A random tree: every path made, files and folders, in creation order.
    std::vector<std::string> paths;
    for (const auto& root : roots) {
      for (int n = 0, files = 3 + pick(10); n < files; ++n) {
        fs::path path = root;
        for (int depth = pick(4); depth > 0; --depth) {
          path /= NAMES[pick(10)];
          if (fs::exists(path) && !fs::is_directory(path)) break;
        }
        path /= NAMES[pick(10)];
        if (fs::exists(path)) continue;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) continue;  // a file already stands where a folder would go
        write_file(path, fmt::format("{}", n));
      }
      for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(to_utf8(entry.path()));
    }
    std::shuffle(paths.begin(), paths.end(), random);
    SCOPED_TRACE(fmt::format("trial {}: exclude [{}] include [{}]", trial, fmt::join(f.job.exclude, ", "),
                             fmt::join(f.job.include, ", ")));

    const auto scanned = scan(f.fsys, f.job, f.db, f.clock);
    const auto full = rel_paths(plan(f.job, f.db, scanned).copies);

    Database other(f.dir / "targeted.db", f.clock);
    RunReport report;
    const auto targeted = rel_paths(plan_targeted(f.fsys, f.job, other, paths, f.clock.now(), report).copies);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_EQ(targeted, full);
  }
}

}  // namespace
}  // namespace vellowen::engine
