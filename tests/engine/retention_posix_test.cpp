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

// A volume whose free space is `free` plus what was removed through it (a file's room comes back
// when its last name goes).
struct Volume : testing::FaultyFileSystem {
  std::uint64_t free = 0;
  sysio::Space space(const fs::path&) override { return {free, 1ULL << 40}; }
  void unlink(const fs::path& path) override {
    struct stat st {};
    const bool last = ::lstat(path.c_str(), &st) == 0 && st.st_nlink == 1;
    FaultyFileSystem::unlink(path);
    if (last) free += static_cast<std::uint64_t>(st.st_size);
  }
};

class MakeRoom : public Retention {
 protected:
  Volume volume;
  // A mirror of four files and their history; the removable copies, oldest first, are a.txt's
  // (10 days), d.txt deleted (9), a.txt's (8), c.txt's first of a second (5) and e.txt deleted (2),
  // 100 bytes each. a.txt's newest version (1 day), b.txt's only one (40 days, the oldest of all)
  // and c.txt's second of that second stay whatever is needed.
  void build() {
    fs::remove_all(dest);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "g.txt"}) put(dest / name, 0, 7);
    put(versions / "a.txt" / stored_name(10 * DAY_NS), 0, 100);
    put(versions / "a.txt" / stored_name(8 * DAY_NS), 0, 100);
    put(versions / "a.txt" / stored_name(1 * DAY_NS), 0, 100);
    put(versions / "b.txt" / stored_name(40 * DAY_NS), 0, 100);
    put(versions / "c.txt" / stored_name(5 * DAY_NS), 0, 100);
    put(versions / "c.txt" / stored_name(5 * DAY_NS, "-1.txt"), 0, 100);
    put(deleted / "d.txt" / stored_name(9 * DAY_NS), 0, 100);
    put(deleted / "sub" / "e.txt" / stored_name(2 * DAY_NS), 0, 100);
    volume.free = 0;
    volume.clear();
  }
  std::vector<std::string> history() {
    std::vector<std::string> left;
    for (const auto& store : {versions, deleted})
      if (fs::exists(store))
        for (const auto& entry : fs::recursive_directory_iterator(store))
          if (entry.is_regular_file()) left.push_back(to_utf8(entry.path().lexically_relative(dest)));
    std::sort(left.begin(), left.end());
    return left;
  }
  std::string v(const char* file, std::int64_t days, const char* ext = ".txt") {
    return to_utf8(fs::path(".vellowen") / "versions" / file / stored_name(days * DAY_NS, ext));
  }
  std::string d(const char* file, std::int64_t days) {
    return to_utf8(fs::path(".vellowen") / "deleted" / file / stored_name(days * DAY_NS));
  }
};

// The oldest go first across both stores, by when each stopped being current, and only until the
// copies fit; the newest version of every file and every mirror file stay; when even all of it
// would not make room, nothing goes.
TEST_F(MakeRoom, TheOldestHistoryGoesUntilTheCopiesFit) {
  const std::vector<std::string> kept = {v("a.txt", 1), v("b.txt", 40), v("c.txt", 5, "-1.txt")};
  const std::vector<std::string> in_order = {v("a.txt", 10), d("d.txt", 9), v("a.txt", 8), v("c.txt", 5),
                                             d("sub/e.txt", 2)};
  struct Case {
    std::uint64_t free, needed;
    std::size_t gone;  // how many of in_order go
    bool fits;
  };
  for (const auto& c : {Case{0, 150, 2, true}, Case{0, 201, 3, true}, Case{50, 500, 5, true}, Case{0, 500, 5, true},
                        Case{0, 501, 0, false}, Case{400, 300, 0, true}}) {
    SCOPED_TRACE(fmt::format("free {} needed {}", c.free, c.needed));
    build();
    volume.free = c.free;
    const auto made = make_room(volume, job, c.needed, NOW, 0);
    EXPECT_EQ(made.fits, c.fits);
    std::int64_t versions_gone = 0;
    for (std::size_t i = 0; i < c.gone; ++i) versions_gone += in_order[i].find("versions") != std::string::npos;
    EXPECT_EQ(made, (RoomMade{c.fits, versions_gone, static_cast<std::int64_t>(c.gone) - versions_gone,
                              static_cast<std::int64_t>(c.gone) * 100}));
    auto expected = kept;
    expected.insert(expected.end(), in_order.begin() + static_cast<std::ptrdiff_t>(c.gone), in_order.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(history(), expected);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "g.txt"}) EXPECT_TRUE(fs::exists(dest / name)) << name;
  }
  // Folders emptied go too, never the stores.
  build();
  EXPECT_TRUE(make_room(volume, job, 500, NOW, 0).fits);
  EXPECT_FALSE(fs::exists(deleted / "sub"));
  EXPECT_TRUE(fs::is_directory(deleted));
}

// A version that is the mirror's own file (kept by a copy that failed after keeping it) frees no
// room, and a copy that cannot be removed is passed over for the next.
TEST_F(MakeRoom, OnlyWhatReallyFreesRoomCounts) {
  build();
  const auto linked = versions / "g.txt" / stored_name(30 * DAY_NS);
  fs::create_directories(linked.parent_path());
  fs::create_hard_link(dest / "g.txt", linked);
  put(versions / "g.txt" / stored_name(0), 0, 100);
  EXPECT_EQ(make_room(volume, job, 501, NOW, 0), RoomMade{}) << "the linked version frees nothing";
  EXPECT_TRUE(fs::exists(linked));
  EXPECT_EQ(make_room(volume, job, 500, NOW, 0).versions_removed, 4) << "it goes with the rest, first";
  EXPECT_EQ(fs::hard_link_count(dest / "g.txt"), 1u);

  build();
  {
    testing::ScopedFault fault(volume, {sysio::Call::unlink, 1, EACCES, false});
    const auto made = make_room(volume, job, 150, NOW, 0);
    EXPECT_EQ(made, (RoomMade{true, 1, 1, 200}));
  }
  EXPECT_TRUE(fs::exists(dest / v("a.txt", 10))) << "could not be removed";
  EXPECT_FALSE(fs::exists(dest / d("d.txt", 9)));
  EXPECT_FALSE(fs::exists(dest / v("a.txt", 8)));
}

// The room history takes: each file once however many names it has, and a lower bound past the cap.
TEST_F(Retention, HistoryUseAddsUpEachStoredFileOnce) {
  EXPECT_EQ(history_use(fsys, job), HistoryUse{}) << "no control folder";
  put(versions / "a.txt" / "1.txt", 0, 100);
  put(versions / "sub" / "b.txt" / "1.txt", 0, 200);
  fs::create_hard_link(versions / "a.txt" / "1.txt", versions / "a.txt" / "2.txt");
  put(deleted / "c.txt" / "1.txt", 0, 50);
  put(tmp_dir(dest) / "x.part", 0, 1000);
  EXPECT_EQ(history_use(fsys, job), (HistoryUse{3, 300, 1, 50, true}));
  EXPECT_EQ(history_use(fsys, job, 3), (HistoryUse{3, 300, 0, 0, false}));
  EXPECT_EQ(history_use(fsys, job, 4), (HistoryUse{3, 300, 1, 50, true}));
}

TEST(MakeRoomSentence, SaysWhatWentAndHowMuch) {
  const struct {
    RoomMade made;
    const char* sentence;
  } cases[] = {
      {{true, 120, 0, 2'469'606'195}, "Made room on the backup drive by removing 120 of the oldest earlier versions (2.3 GB)."},
      {{true, 1, 0, 1'048'576}, "Made room on the backup drive by removing the oldest earlier version (1.0 MB)."},
      {{true, 0, 4, 3'145'728}, "Made room on the backup drive by removing 4 of the oldest deleted files (3.0 MB)."},
      {{true, 0, 1, 10}, "Made room on the backup drive by removing the oldest deleted file (10 bytes)."},
      {{true, 1'200, 4, 2'469'606'195},
       "Made room on the backup drive by removing 1,200 of the oldest earlier versions and 4 deleted files (2.3 GB)."},
      {{true, 1, 1, 2048}, "Made room on the backup drive by removing the oldest earlier version and 1 deleted file (2.0 KB)."},
  };
  for (const auto& c : cases) EXPECT_EQ(room_made_sentence(c.made), c.sentence);
}

}  // namespace
}  // namespace vellowen::engine
