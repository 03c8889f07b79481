/*
 * Checks how plan() turns the rows of the state database and the result of a scan into copies,
 * deletions and held deletions. Each case fills a fresh ScanFixture database with rows stamped at
 * or just before SCAN_START, then plans against a scan that started at that time. A row last seen
 * before the start counts as vanished, so the stamp decides deletion while the row's status
 * decides copying.
 */
#include "vellowen/engine/planner.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"

namespace vellowen::engine {
namespace {

using testing::ScanFixture;

constexpr double SCAN_START = 5000;

// total rows, the first `vanished` of them last seen before the scan, the rest stamped by it.
void track(ScanFixture& f, int total, int vanished) {
  // The names are zero-padded so that sorting them as text follows the index: with 200 vanished
  // they run from f0000.txt to f0199.txt.
  for (int i = 0; i < total; ++i) {
    const auto rel = fmt::format("f{:04}.txt", i);
    f.db.record_seen(f.job.id, rel, "/src/" + rel, 10, 1, "ok", i < vanished ? SCAN_START - 1 : SCAN_START, false);
  }
  f.db.commit();
}

ScanResult completed_scan() {
  ScanResult scan;
  scan.started_at = SCAN_START;
  return scan;
}

TEST(Planner, MassDeletionGuardBoundaries) {
  struct Case {
    int vanished;
    int total;
    bool held;
  };
  // Deletions are held only when at least 50 files vanished and they are at least half of the
  // total: 49 of 60 is too few, 50 of 101 is just under half, 50 of 100 meets both limits.
  for (const auto& c : {Case{49, 60, false}, Case{50, 100, true}, Case{50, 101, false}, Case{200, 1000, false},
                        Case{60, 60, true}}) {
    SCOPED_TRACE(fmt::format("{} of {}", c.vanished, c.total));
    ScanFixture f;
    track(f, c.total, c.vanished);
    const auto work = plan(f.job, f.db, completed_scan());
    EXPECT_TRUE(work.copies.empty());
    if (c.held) {
      EXPECT_TRUE(work.deletes.empty());
      EXPECT_EQ(work.held_deletions, c.vanished);
      EXPECT_EQ(work.hold_reason,
                fmt::format("{} of {} files have disappeared from the source folder. Nothing has been removed from "
                            "your backup. Check that the folder is still where you expect it.",
                            c.vanished, c.total));
      // Held deletions do not count as work, so the plan is empty although held_deletions is not
      // zero.
      EXPECT_TRUE(work.is_empty());
    } else {
      // Must stop the test on a mismatch, since front() and back() below need a non-empty list.
      ASSERT_EQ(work.deletes.size(), static_cast<std::size_t>(c.vanished));
      EXPECT_EQ(work.held_deletions, 0);
      EXPECT_EQ(work.hold_reason, "");
      std::vector<std::string> deleted;
      for (const auto& d : work.deletes) {
        EXPECT_EQ(d.kind, "delete");
        EXPECT_EQ(d.src_path, "/src/" + d.rel_path);
        // The rows were recorded with 10 bytes, but a deletion carries no size.
        EXPECT_EQ(d.size, 0);
        deleted.push_back(d.rel_path);
      }
      std::sort(deleted.begin(), deleted.end());
      EXPECT_EQ(deleted.front(), "f0000.txt");
      EXPECT_EQ(deleted.back(), fmt::format("f{:04}.txt", c.vanished - 1));
    }
  }
}

TEST(Planner, NoDeletionAfterAnIncompleteScanOrWhenTheJobKeepsDeletedFiles) {
  ScanFixture f;
  // 100 of 100 vanished would trip the guard, so the zero held_deletions below show that these
  // plans skip deletions altogether rather than hold them.
  track(f, 100, 100);
  auto incomplete = completed_scan();
  incomplete.completed = false;
  const auto after_incomplete = plan(f.job, f.db, incomplete);
  EXPECT_TRUE(after_incomplete.deletes.empty());
  EXPECT_EQ(after_incomplete.held_deletions, 0);
  EXPECT_EQ(after_incomplete.hold_reason, "");

  f.job.mirror_deletes = false;
  const auto kept = plan(f.job, f.db, completed_scan());
  EXPECT_TRUE(kept.deletes.empty());
  EXPECT_EQ(kept.held_deletions, 0);
}

TEST(Planner, CopiesArePendingThenDeferredRows) {
  ScanFixture f;
  const auto seen = [&](const std::string& rel, const char* status, std::int64_t size, double at) {
    f.db.record_seen(f.job.id, rel, "/src/" + rel, size, 1, "pending", at);
    if (std::string(status) != "pending") f.db.mark_failed(f.job.id, rel, status, "x");
  };
  // Each size is a different power of ten, so the byte total reveals which rows were counted. A
  // deferred row goes in first, so insertion order alone would not pass.
  seen("d1", "deferred", 1, SCAN_START);
  seen("p1", "pending", 10, SCAN_START);
  seen("e1", "error", 100, SCAN_START);
  seen("s1", "skipped", 1000, SCAN_START);
  seen("d2", "deferred", 10000, SCAN_START);
  seen("gone", "pending", 100000, SCAN_START - 1);  // pending and vanished: copied and deleted
  f.db.record_seen(f.job.id, "ok", "", 7, 1, "ok", SCAN_START);
  f.db.execute("UPDATE files SET size = NULL WHERE rel_path = 'p1'");  // a size never recorded

  const auto work = plan(f.job, f.db, completed_scan());
  std::vector<std::string> order;
  for (const auto& c : work.copies) order.push_back(c.rel_path);
  ASSERT_EQ(order.size(), 4u);
  // Compared as sets because only the order between the two groups is fixed, not the order within
  // one.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2), (std::set<std::string>{"p1", "gone"}));
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()), (std::set<std::string>{"d1", "d2"}));
  // The NULL size of p1 counts as 0, giving 110001.
  EXPECT_EQ(work.total_bytes(), 0 + 100000 + 1 + 10000);
  for (const auto& c : work.copies) {
    EXPECT_EQ(c.kind, "copy");
    EXPECT_EQ(c.src_path, "/src/" + c.rel_path);
  }
  ASSERT_EQ(work.deletes.size(), 1u);
  EXPECT_EQ(work.deletes[0], (Action{"delete", "gone", "/src/gone", 0}));
  EXPECT_FALSE(work.is_empty());
}

TEST(Planner, EmptyPlan) {
  ScanFixture f;
  const auto work = plan(f.job, f.db, completed_scan());
  EXPECT_TRUE(work.is_empty());
  EXPECT_EQ(work.total_bytes(), 0);
}

}  // namespace
}  // namespace vellowen::engine
