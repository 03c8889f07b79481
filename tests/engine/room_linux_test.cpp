// A backup drive that is full: a real, size-limited tmpfs holds the mirror and its history, and a
// pass plans more than fits beside the free-space headroom. The oldest history makes way, oldest
// first, until the copies fit; the newest earlier version of every file and the mirror stay. Needs
// the right to mount (skipped with a message where it is missing).
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/retention.h"
#include "vellowen/engine/runner.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::engine {
namespace {

using testing::MIB;
using testing::read_file;
using testing::Tmpfs;
using testing::write_file;

constexpr double DAY = 86'400;

class FullDrive : public ::testing::Test, protected testing::ScanFixture {
 protected:
  fs::path volume = dir / "volume";
  // The headroom and 24 MiB: the mirror's 4 MiB and 14 MiB of history leave about 6 MiB, so 10 MiB
  // of copies need about 4 MiB more.
  Tmpfs disk{volume, winutil::DEFAULT_HEADROOM + 24 * MIB};
  fs::path backup = volume / "Backup";
  // The history that may go, oldest first (by when each stopped being current), as paths below
  // the destination; and what must stay.
  std::vector<fs::path> removable;
  std::vector<fs::path> kept;

  static std::string mib_of(char c) { return std::string(MIB, c); }

  // Four documents backed up, each with three earlier versions, and two deleted files.
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    job.destination = to_utf8(backup);
    job.versions = {5, 0};
    job.deleted_retention_days = 365;
    for (int i = 0; i < 4; ++i) write_file(src / fmt::format("doc{}.bin", i), mib_of(static_cast<char>('a' + i)));
    clock.advance(1);
    ASSERT_EQ(run_once(fsys, job, db, {}, {}, clock).copied, 4);
    const auto stored = [&](const fs::path& store, const std::string& rel, double days_ago) {
      const auto path = store / rel / (local_stamp(clock.now() - days_ago * DAY) + ".bin");
      write_file(path, mib_of(static_cast<char>('k' + static_cast<int>(days_ago))));
      return path.lexically_relative(backup);
    };
    const auto versions = versions_dir(backup);
    const auto deleted = deleted_dir(backup);
    // (days ago of each version, newest last) per document.
    const double ages[4][3] = {{20, 12, 3}, {19, 11, 2}, {18, 10, 1}, {17, 9, 0.5}};
    std::vector<std::pair<double, fs::path>> dated;
    for (int i = 0; i < 4; ++i) {
      const auto rel = fmt::format("doc{}.bin", i);
      for (int k = 0; k < 3; ++k) {
        const auto path = stored(versions, rel, ages[i][k]);
        if (k == 2) {
          kept.push_back(path);
        } else {
          dated.emplace_back(ages[i][k], path);
        }
      }
    }
    dated.emplace_back(19.5, stored(deleted, "gone1.bin", 19.5));
    dated.emplace_back(9.5, stored(deleted, "old/gone2.bin", 9.5));
    std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [age, path] : dated) removable.push_back(path);
  }

  std::uint64_t free_now() { return real_file_system().space(backup).free_bytes; }

  // How many of the oldest must go for `needed` bytes of copies to fit beside the headroom.
  std::size_t to_remove(std::uint64_t needed) {
    const auto wanted = needed + winutil::DEFAULT_HEADROOM;
    const auto free = free_now();
    return free >= wanted ? 0 : static_cast<std::size_t>((wanted - free + MIB - 1) / MIB);
  }

  void expect_mirror_whole() {
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(read_file(backup / fmt::format("doc{}.bin", i)), mib_of(static_cast<char>('a' + i))) << i;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(backup / path)) << path;
  }
};

TEST_F(FullDrive, TheOldestHistoryMakesRoomAndTheCopiesLand) {
  write_file(src / "big.bin", std::string(10 * MIB, 'z'));
  const auto going = to_remove(10 * MIB);
  ASSERT_GE(going, 1u);
  ASSERT_LT(going, removable.size()) << "the fixture leaves history that need not go";
  clock.advance(1);
  const auto report = run_once(fsys, job, db, {}, {}, clock);

  EXPECT_EQ(report.copied, 1);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(read_file(backup / "big.bin"), std::string(10 * MIB, 'z'));
  for (std::size_t i = 0; i < removable.size(); ++i)
    EXPECT_EQ(fs::exists(backup / removable[i]), i >= going) << removable[i];
  expect_mirror_whole();
  RoomMade made{true, 0, 0, static_cast<std::int64_t>(going * MIB)};
  for (std::size_t i = 0; i < going; ++i)
    ++(to_utf8(removable[i]).find("versions") != std::string::npos ? made.versions_removed : made.deleted_removed);
  const auto sentence = room_made_sentence(made);
  EXPECT_EQ(report.room_made, sentence);
  const auto all = events();
  EXPECT_NE(std::find(all.begin(), all.end(), "warning: " + sentence), all.end()) << sentence;
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

// Switched off, or when even all the history that may go would not make room: nothing is removed
// and the pass refuses the copies as it always has.
TEST_F(FullDrive, NothingGoesWhenSwitchedOffOrWhenItCannotBeEnough) {
  const struct {
    std::size_t mib;
    WhenFull when_full;
  } cases[] = {{10, WhenFull::fail}, {20, WhenFull::make_room}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib);
    write_file(src / "big.bin", std::string(c.mib * MIB, 'z'));
    clock.advance(1);
    const auto report = run_once(fsys, job, db, {}, {}, clock, nullptr, c.when_full);
    const auto sentence = fmt::format("Not enough space on the backup drive for {}.0 MB of changes.", c.mib);
    EXPECT_EQ(report.copied, 0);
    EXPECT_EQ(report.problems, std::vector<std::string>{sentence});
    EXPECT_EQ(report.room_made, "");
    EXPECT_EQ(state(), "error: " + sentence);
    EXPECT_FALSE(fs::exists(backup / "big.bin"));
    for (const auto& path : removable) EXPECT_TRUE(fs::exists(backup / path)) << path;
    expect_mirror_whole();
  }
}

}  // namespace
}  // namespace vellowen::engine
