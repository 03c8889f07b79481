// Retention over real stores in a temporary folder; ages are fixed against a known now.
#include "vellowen/engine/retention.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "vellowen/engine/copier.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "support/faulty_fs.h"

namespace vellowen::engine {
namespace {

using vellowen::testing::FakeClock;
using vellowen::testing::names_in;
using vellowen::testing::set_mtime;
using vellowen::testing::TempDir;
using vellowen::testing::write_file;

constexpr double NOW = 1'700'000'000;
constexpr std::int64_t DAY_NS = 86'400LL * 1'000'000'000;
constexpr std::int64_t HOUR_NS = 3'600LL * 1'000'000'000;
constexpr std::int64_t NOW_NS = 1'700'000'000LL * 1'000'000'000;

// The name a copy stored `age_ns` before NOW gets: its local time stamp and the extension.
std::string stored_name(std::int64_t age_ns, const std::string& ext = ".txt") {
  const std::time_t at = static_cast<std::time_t>((NOW_NS - age_ns) / 1'000'000'000);
  std::tm local{};
  localtime_r(&at, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S", &local);
  return buffer + ext;
}

class Retention : public ::testing::Test {
 protected:
  testing::FaultyFileSystem fsys;
  void SetUp() override {
    job.destination = dest.string();
    job.versions = {5, 0};
    fsys.clear();
  }
  void TearDown() override { fsys.clear(); }

  // A stored file of `size` bytes whose content was modified `age_ns` before NOW.
  fs::path put(const fs::path& path, std::int64_t age_ns, std::size_t size = 10) {
    write_file(path, std::string(size, 'x'));
    set_mtime(path, NOW_NS - age_ns);
    return path;
  }

  TempDir dir;
  fs::path dest = dir / "dest";
  fs::path versions = versions_dir(dest);
  fs::path deleted = deleted_dir(dest);
  Job job;
};

TEST_F(Retention, KeepRemovesTheFirstNamesWhateverTheirTimes) {
  const auto folder = versions / "docs/report.docx";
  // Modification times run against the names: the names decide.
  for (int i = 0; i < 6; ++i) put(folder / fmt::format("2024-03-0{}T10-00-00.docx", i + 1), (i + 1) * DAY_NS, 100 + i);
  auto result = prune_versions(fsys, job, NOW);
  EXPECT_EQ(result, (RetentionResult{1, 0, 100}));
  EXPECT_FALSE(fs::exists(folder / "2024-03-01T10-00-00.docx"));
  EXPECT_EQ(names_in(folder).size(), 5u);

  // Two stashed within one second: the "-1" name sorts first (a hyphen before a dot) and goes.
  const auto pair = versions / "b.docx";
  put(pair / "2024-03-05T14-07-09.docx", 0);
  put(pair / "2024-03-05T14-07-09-1.docx", 0, 11);
  job.versions.keep = 1;
  result = prune_versions(fsys, job, NOW);
  EXPECT_EQ(result.versions_removed, 5);  // four from docs/report.docx, one here
  EXPECT_EQ(names_in(pair), std::vector<std::string>{"2024-03-05T14-07-09.docx"});
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"2024-03-06T10-00-00.docx"});
}

// Two stored copies of one content (same size and time) count once: a restore that kept what a
// pass kept again never pushes a real earlier version out.
TEST_F(Retention, KeepCountsContentsNotCopies) {
  const auto folder = versions / "big.bin";
  put(folder / "2024-03-01T10-00-00.bin", 3 * DAY_NS, 100);  // the real earlier content
  put(folder / "2024-03-02T10-00-00.bin", 2 * DAY_NS, 200);  // a later content...
  put(folder / "2024-03-03T10-00-00.bin", 2 * DAY_NS, 200);  // ...kept again
  put(folder / "2024-03-04T10-00-00.bin", 2 * DAY_NS, 200);  // ...and again
  job.versions.keep = 2;
  EXPECT_EQ(prune_versions(fsys, job, NOW), RetentionResult{});
  Job fewer = job;
  fewer.versions.keep = 1;
  EXPECT_EQ(count_removals(fsys, job, fewer, NOW).versions, 1) << "counted as retention removes";
  EXPECT_EQ(prune_versions(fsys, fewer, NOW), (RetentionResult{1, 0, 100}));
  EXPECT_EQ(names_in(folder).size(), 3u) << "every copy of the content kept stays";
}

TEST_F(Retention, TheAgeLimitRemovesOldVersionsEvenAmongTheNewest) {
  const auto folder = versions / "f.txt";
  put(folder / stored_name(31 * DAY_NS), 31 * DAY_NS);
  put(folder / stored_name(30 * DAY_NS), 30 * DAY_NS);  // exactly the limit: stays
  put(folder / stored_name(DAY_NS), DAY_NS);
  job.versions = {5, 0};
  EXPECT_EQ(prune_versions(fsys, job, NOW), RetentionResult{}) << "no age limit: only the count applies";
  job.versions = {5, 30};
  EXPECT_EQ(prune_versions(fsys, job, NOW), (RetentionResult{1, 0, 10}));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{stored_name(30 * DAY_NS), stored_name(DAY_NS)}));
}

// The age of a stored copy runs from when it was stored: the previous content of a document last
// edited 40 days ago, stored yesterday, is kept for the policy's days from yesterday.
TEST_F(Retention, AgesRunFromWhenACopyWasStoredNotFromItsContent) {
  put(versions / "old.doc" / stored_name(DAY_NS, ".doc"), 40 * DAY_NS);
  put(versions / "old.doc" / stored_name(31 * DAY_NS, ".doc"), 60 * DAY_NS);
  put(deleted / "old.txt" / stored_name(DAY_NS), 40 * DAY_NS);
  put(deleted / "older.txt" / stored_name(31 * DAY_NS), 40 * DAY_NS);
  put(deleted / "unstamped.txt" / "copy.txt", 40 * DAY_NS);  // no stamp: the content's time decides
  job.versions = {5, 30};
  job.deleted_retention_days = 30;
  EXPECT_EQ(prune_versions(fsys, job, NOW).versions_removed, 1);
  EXPECT_EQ(names_in(versions / "old.doc"), std::vector<std::string>{stored_name(DAY_NS, ".doc")});
  EXPECT_EQ(purge_deleted(fsys, job, NOW).deleted_purged, 2);
  EXPECT_EQ(names_in(deleted), std::vector<std::string>{"old.txt"});
}

// A content time in the future (a camera with a wrong clock, a file from another time zone) never
// keeps a stored copy for ever: the stamp decides, and without one, when the entry last changed.
// Times past the year 2262 are held at the limit instead of wrapping into the past.
TEST_F(Retention, FutureAndFarTimesNeitherKeepForeverNorWrap) {
  constexpr std::int64_t YEAR_NS = 365 * DAY_NS;
  put(versions / "f.txt" / stored_name(31 * DAY_NS), -5 * YEAR_NS);  // stored a month ago, content "in 2028"
  put(versions / "f.txt" / stored_name(DAY_NS), -5 * YEAR_NS);
  put(deleted / "u.txt" / "copy.txt", -5 * YEAR_NS);                 // no stamp, future content
  put(deleted / "far.txt" / "2300-01-01T00-00-00.txt", 0);           // a stamp past 2262
  put(deleted / "g.txt" / "copy.txt", 0);
  set_mtime(deleted / "g.txt" / "copy.txt", INT64_MAX);             // the year 2262, read back past it
  job.versions = {5, 30};
  job.deleted_retention_days = 30;
  EXPECT_EQ(prune_versions(fsys, job, NOW).versions_removed, 1);
  EXPECT_EQ(names_in(versions / "f.txt"), std::vector<std::string>{stored_name(DAY_NS)});
  // The others go by when they were put in the store (their status-change time, just now): kept
  // for 30 days from then, and purged after. A time that wrapped would read as long past.
  const double changed =
      static_cast<double>(real_file_system().stat(deleted / "g.txt" / "copy.txt", false).ctime_ns) / 1e9;
  EXPECT_EQ(real_file_system().stat(deleted / "g.txt" / "copy.txt", false).mtime_ns, INT64_MAX);
  EXPECT_EQ(purge_deleted(fsys, job, changed).deleted_purged, 0);
  EXPECT_EQ(names_in(deleted), (std::vector<std::string>{"far.txt", "g.txt", "u.txt"}));
  EXPECT_EQ(purge_deleted(fsys, job, changed + 31 * 86'400).deleted_purged, 3);
  EXPECT_TRUE(names_in(deleted).empty());
}

TEST_F(Retention, EmptiedFoldersGoUpToButNeverIncludingTheStore) {
  put(versions / "a/b/gone.txt" / stored_name(40 * DAY_NS), 40 * DAY_NS);
  put(versions / "a/c/kept.txt/2024-01-01T00-00-00.txt", 0);
  job.versions = {1, 30};
  EXPECT_EQ(prune_versions(fsys, job, NOW).versions_removed, 1);
  EXPECT_FALSE(fs::exists(versions / "a/b"));
  EXPECT_TRUE(fs::exists(versions / "a/c/kept.txt"));

  job.versions = {0, 0};  // keep 0: every version goes
  EXPECT_EQ(prune_versions(fsys, job, NOW).versions_removed, 1);
  EXPECT_TRUE(fs::is_directory(versions));
  EXPECT_TRUE(names_in(versions).empty());
}

TEST_F(Retention, DeletedFilesArePurgedAfterTheirDays) {
  put(deleted / "old.txt" / stored_name(40 * DAY_NS), 40 * DAY_NS, 40);
  put(deleted / "d/edge.txt" / stored_name(30 * DAY_NS), 30 * DAY_NS);  // exactly the cutoff: stays
  put(deleted / "d/young.txt" / stored_name(10 * DAY_NS), 10 * DAY_NS);
  job.deleted_retention_days = 0;
  EXPECT_EQ(purge_deleted(fsys, job, NOW), RetentionResult{}) << "0 days: the quarantine is left alone";
  job.deleted_retention_days = 30;
  EXPECT_EQ(purge_deleted(fsys, job, NOW), (RetentionResult{0, 1, 40}));
  EXPECT_FALSE(fs::exists(deleted / "old.txt"));
  EXPECT_EQ(names_in(deleted / "d"), (std::vector<std::string>{"edge.txt", "young.txt"}));
  // Nineteen days on, the young one is still there; the edge one has gone.
  EXPECT_EQ(purge_deleted(fsys, job, NOW + 19 * 86'400).deleted_purged, 1);
  EXPECT_EQ(names_in(deleted / "d"), std::vector<std::string>{"young.txt"});
  EXPECT_TRUE(fs::is_directory(deleted));
}

// A copy in flight carries its source's modification time, often years old; what counts is when
// the temporary file itself last changed.
TEST_F(Retention, TemporaryFilesUnchangedForADayAreSwept) {
  const auto tmp = tmp_dir(dest);
  put(tmp / "aaaaaaaa.part", 400 * DAY_NS, 123);  // written just now, with an old source's time
  put(tmp / "bbbbbbbb.part", 0, 20);
  fs::create_directories(tmp / "sub");
  put(tmp / "sub/old.part", 400 * DAY_NS);
  const auto changed_s = static_cast<double>(real_file_system().stat(tmp / "aaaaaaaa.part", false).ctime_ns) / 1e9;
  const double written = std::max(changed_s, static_cast<double>(
      real_file_system().stat(tmp / "bbbbbbbb.part", false).ctime_ns) / 1e9);
  EXPECT_EQ(sweep_tmp(fsys, job, written + 1), RetentionResult{}) << "a copy in flight is never swept";
  EXPECT_EQ(sweep_tmp(fsys, job, written + 23 * 3600), RetentionResult{});
  EXPECT_EQ(sweep_tmp(fsys, job, written + 25 * 3600), (RetentionResult{0, 0, 143}));
  EXPECT_EQ(names_in(tmp), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::exists(tmp / "sub/old.part")) << "subfolders are left alone";
}

TEST_F(Retention, FailuresLeaveFilesForTheNextRun) {
  EXPECT_EQ(run(fsys, job, NOW), RetentionResult{}) << "no control folder: nothing to do";

  put(versions / "f.txt/1.txt", 0);
  put(versions / "f.txt/2.txt", 0);
  job.versions = {0, 0};
  {
    testing::ScopedFault fault(fsys, {sysio::Call::unlink, 1, EACCES, false});
    EXPECT_EQ(prune_versions(fsys, job, NOW), (RetentionResult{1, 0, 10}));
  }
  EXPECT_EQ(names_in(versions / "f.txt"), std::vector<std::string>{"1.txt"});
  {
    testing::ScopedFault fault(fsys, {sysio::Call::list_dir, 1, EIO, true});
    EXPECT_EQ(prune_versions(fsys, job, NOW), RetentionResult{}) << "a store that cannot be listed is passed over";
  }
  EXPECT_EQ(prune_versions(fsys, job, NOW).versions_removed, 1);

  fs::create_directories(tmp_dir(dest));
  testing::ScopedFault fault(fsys, {sysio::Call::list_dir, 1, EIO, true});
  EXPECT_THROW(sweep_tmp(fsys, job, NOW), OsError) << "the temporary folder itself must be listable";
}

// The whole road: copies and removals with the default policy, then retention. What this pass
// stored stays, however old its content; a month on, it goes.
TEST_F(Retention, WhatAPassStoresIsKeptForThePolicysDays) {
  job = Job{};
  job.destination = dest.string();
  FakeClock clock(NOW);
  const auto src = dir / "src";
  put(src / "doc.txt", 40 * DAY_NS, 7);
  put(src / "gone.txt", 40 * DAY_NS, 9);
  put(src / "fresh.txt", 10 * DAY_NS, 5);
  fs::create_directories(dest);
  ensure_control_dirs(fsys, dest);
  for (const char* rel : {"doc.txt", "gone.txt", "fresh.txt"}) ASSERT_TRUE(copy_file(fsys, job, rel, src / rel, {}, {}, 3, clock).ok());
  put(src / "doc.txt", 0, 8);
  ASSERT_TRUE(copy_file(fsys, job, "doc.txt", src / "doc.txt", {}, {}, 3, clock).versioned);
  ASSERT_TRUE(remove_file(fsys, job, "gone.txt", clock).ok());
  ASSERT_TRUE(remove_file(fsys, job, "fresh.txt", clock).ok());

  EXPECT_EQ(run(fsys, job, clock), RetentionResult{});
  EXPECT_EQ(names_in(versions), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(names_in(deleted), (std::vector<std::string>{"fresh.txt", "gone.txt"}));

  clock.advance(31 * 86'400.0);
  EXPECT_EQ(run(fsys, job, clock), (RetentionResult{1, 2, 7 + 9 + 5}));
  EXPECT_TRUE(names_in(versions).empty());
  EXPECT_TRUE(names_in(deleted).empty());
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{".vellowen", "doc.txt"}));
}

// Counting what keeping less history would remove changes nothing, counts what retention under the
// new settings removes and under the old ones keeps, and agrees with what retention then removes.
TEST_F(Retention, CountingARemovalRemovesNothingAndAgreesWithRetention) {
  const auto build = [this] {
    fs::remove_all(dest);
    for (int days = 1; days <= 6; ++days) put(versions / "a.txt" / stored_name(days * DAY_NS), 0, 100 + days);
    for (int days = 1; days <= 2; ++days) put(versions / "b.txt" / stored_name(days * DAY_NS), 0, 200 + days);
    put(deleted / "d1.txt" / stored_name(5 * DAY_NS), 0, 50);
    put(deleted / "d2.txt" / stored_name(15 * DAY_NS), 0, 60);
    put(deleted / "d3.txt" / stored_name(40 * DAY_NS), 0, 70);
  };
  // Under these, the oldest version of a.txt and d3.txt are due anyway: never counted.
  Job before = job;
  before.versions = {5, 0};
  before.deleted_retention_days = 30;
  const struct {
    const char* what;
    long long keep, max_age_days, deleted_days;
    RemovalCount expected;
  } cases[] = {
      {"nothing lowered", 5, 0, 30, {true, 0, 0, 0, 0}},
      {"keep 2", 2, 0, 30, {true, 3, 105 + 104 + 103, 0, 0}},
      {"keep 0: every version", 0, 0, 30, {true, 5 + 2, 105 + 104 + 103 + 102 + 101 + 202 + 201, 0, 0}},
      {"an age limit of 3 days (exactly 3 days old stays)", 5, 3, 30, {true, 2, 105 + 104, 0, 0}},
      {"deleted files for 10 days", 5, 0, 10, {true, 0, 0, 1, 60}},
      {"deleted files for 0 days: never purged", 5, 0, 0, {true, 0, 0, 0, 0}},
      {"both lowered", 2, 0, 3, {true, 3, 312, 2, 110}},
      {"both raised", 9, 0, 60, {true, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    build();
    Job after = before;
    after.versions = {c.keep, c.max_age_days};
    after.deleted_retention_days = c.deleted_days;
    const auto tree = [this] {
      std::vector<std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(dest)) all.push_back(e.path().string());
      std::sort(all.begin(), all.end());
      return all;
    };
    const auto stored = tree();
    EXPECT_EQ(count_removals(fsys, before, after, NOW), c.expected) << c.what;
    EXPECT_EQ(tree(), stored) << c.what << ": counting removes nothing";
    // What is due anyway goes first; what retention under the new settings removes then is the count.
    run(fsys, before, NOW);
    const auto removed = run(fsys, after, NOW);
    EXPECT_EQ(removed.versions_removed, c.expected.versions) << c.what;
    EXPECT_EQ(removed.deleted_purged, c.expected.deleted) << c.what;
    EXPECT_EQ(removed.bytes_reclaimed, c.expected.version_bytes + c.expected.deleted_bytes) << c.what;
  }

  // A destination that cannot be reached is not looked into, and says so.
  build();
  Job after = before;
  after.versions.keep = 0;
  fsys.inject({sysio::Call::stat, 1, EIO, true});
  EXPECT_EQ(count_removals(fsys, before, after, NOW), (RemovalCount{false, 0, 0, 0, 0}));
  fsys.clear();
  EXPECT_EQ(count_removals(fsys, before, after, NOW).versions, 7) << "connected again";
}

}  // namespace
}  // namespace vellowen::engine
