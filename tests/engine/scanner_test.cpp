#include "vellowen/engine/scanner.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "vellowen/os_error.h"

namespace vellowen::engine {
namespace {

using testing::ScanFixture;
using testing::T0;
using testing::TICK_NS;
using testing::write_at;

std::string native(std::string rel) {
  if constexpr (IS_WINDOWS) std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel;
}

TEST(Scanner, RecordsNewChangedAndAdoptedFilesThenLeavesUnchangedOnesAlone) {
  ScanFixture f;
  write_at(f.src / "a.txt", "aaa", T0);
  write_at(f.src / "sub" / "b.txt", "bb", T0 + TICK_NS);
  write_at(f.src / "sub" / "deep" / "c.txt", "c", T0 + 2 * TICK_NS);
  write_at(f.src / "x.tmp", "excluded", T0);
  write_at(f.src / "sub" / "~$b.docx", "excluded", T0);
  write_at(f.dst / "sub" / "b.txt", "bb", T0 + TICK_NS);  // already identical in the mirror
  write_at(f.dst / "sub" / "deep" / "c.txt", "c", T0 + 3 * TICK_NS);  // a different time: copied again

  f.clock.set_now(1000);
  auto result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_EQ(result.started_at, 1000);
  EXPECT_EQ(result.files_seen, 3);
  EXPECT_EQ(result.changed, 2);
  EXPECT_EQ(result.skipped, 0);
  EXPECT_TRUE(result.completed);
  EXPECT_TRUE(result.problems.empty());
  const auto a = f.row("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, "pending");
  EXPECT_EQ(a->rel_path, "a.txt");
  EXPECT_EQ(a->src_path, to_utf8(f.src / "a.txt"));
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(a->mtime_ns, T0);
  EXPECT_EQ(a->seen_at, 1000);
  EXPECT_EQ(f.row("sub/b.txt")->status, "ok");
  EXPECT_EQ(f.row("sub/b.txt")->rel_path, native("sub/b.txt"));
  EXPECT_EQ(f.row("sub/deep/c.txt")->status, "pending");
  EXPECT_FALSE(f.row("x.tmp"));
  EXPECT_FALSE(f.row("sub/~$b.docx"));
  EXPECT_EQ(f.db.iter_files(f.job.id).size(), 3u);

  // Copied (with the copied file's identity, as a copy records it): the next scan writes nothing at
  // all, and finds nothing gone.
  const auto id_of = [&](const char* rel) { return file_id_of(real_file_system().stat(f.src / native(rel), false)); };
  f.db.mark_copied(f.job.id, native("a.txt"), 3, T0, true, id_of("a.txt"));
  f.db.mark_copied(f.job.id, native("sub/deep/c.txt"), 1, T0 + 2 * TICK_NS, true, id_of("sub/deep/c.txt"));
  const auto before = f.db.iter_files(f.job.id);
  f.clock.set_now(2000);
  result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_EQ(result.files_seen, 3);
  EXPECT_EQ(result.changed, 0);
  ASSERT_TRUE(result.vanished);
  EXPECT_TRUE(result.vanished->empty());
  for (const auto& row : f.db.iter_files(f.job.id)) {
    EXPECT_EQ(row.status, "ok") << row.rel_path;
    EXPECT_EQ(row.seen_at, 1000) << row.rel_path;  // stamped only when written
  }
  EXPECT_EQ(f.db.iter_files(f.job.id), before);
  const auto copied_at = f.row("a.txt")->copied_at;

  // A modification time one tick later is a change.
  write_at(f.src / "sub" / "deep" / "c.txt", "c", T0 + 3 * TICK_NS);
  f.clock.set_now(3000);
  result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_EQ(result.changed, 1);
  EXPECT_EQ(f.row("sub/deep/c.txt")->status, "pending");
  EXPECT_EQ(f.row("sub/deep/c.txt")->mtime_ns, T0 + 3 * TICK_NS);
  EXPECT_EQ(f.row("a.txt")->copied_at, copied_at);

  // The scan's one commit makes what it wrote visible to another connection: the changed row only.
  testing::RawDb raw(to_utf8(f.dir / "state.db"));
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM files WHERE seen_at = 3000"), "1");
  EXPECT_EQ(raw.value("SELECT rel_path FROM files WHERE seen_at = 3000"), native("sub/deep/c.txt"));
}

TEST(Scanner, RowsNotOkAreQueuedAgainAtEveryScanKeepingTheirHistory) {
  for (const char* status : {"error", "deferred", "skipped"}) {
    SCOPED_TRACE(status);
    ScanFixture f;
    write_at(f.src / "a.txt", "aaa", T0);
    f.db.record_seen(f.job.id, "a.txt", to_utf8(f.src / "a.txt"), 3, T0, "pending", 1);
    f.db.mark_failed(f.job.id, "a.txt", status, "it failed");
    const auto result = scan(f.fsys, f.job, f.db, f.clock);
    EXPECT_EQ(result.changed, 1);
    const auto row = f.row("a.txt");
    EXPECT_EQ(row->status, "pending");
    EXPECT_EQ(row->attempts, 1);
    EXPECT_EQ(row->error, "it failed");
  }
}

TEST(Scanner, AdoptionNeedsExactlyTheSameSizeAndTime) {
  ScanFixture f;
  write_at(f.src / "same.txt", "abc", T0);
  write_at(f.src / "later.txt", "abc", T0);
  write_at(f.src / "longer.txt", "abc", T0);
  write_at(f.dst / "same.txt", "xyz", T0);  // content is not compared: size and time are the evidence
  write_at(f.dst / "later.txt", "abc", T0 + TICK_NS);
  write_at(f.dst / "longer.txt", "abcd", T0);
  const auto result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_EQ(result.changed, 2);
  EXPECT_EQ(f.row("same.txt")->status, "ok");
  EXPECT_EQ(f.row("later.txt")->status, "pending");
  EXPECT_EQ(f.row("longer.txt")->status, "pending");
}

TEST(Scanner, PrunedFoldersAreNeverListedAndOthersListedOnce) {
  ScanFixture f;
  write_at(f.src / "a" / "x.txt", "x", T0);
  write_at(f.src / "a" / "b" / "y.txt", "y", T0);
  write_at(f.src / "$RECYCLE.BIN" / "z.txt", "z", T0);
  write_at(f.src / "build.tmp" / "w.txt", "w", T0);
  fs::create_directories(f.src / "c");
  f.fsys.clear();  // starts the call counters afresh
  const auto result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_EQ(f.fsys.calls_made(sysio::Call::list_dir), 4);  // src, a, a/b, c
  EXPECT_EQ(result.files_seen, 2);
  EXPECT_FALSE(f.row("$RECYCLE.BIN/z.txt"));
}

TEST(Scanner, UnreadableFoldersAndEntriesLeaveTheScanIncomplete) {
  {  // a folder below the source: the rest is still scanned
    ScanFixture f;
    write_at(f.src / "one" / "f1.txt", "1", T0);
    write_at(f.src / "two" / "f2.txt", "2", T0);
    write_at(f.src / "top.txt", "t", T0);
    testing::ScopedFault fault(f.fsys, {sysio::Call::list_dir, 2, EACCES});
    const auto result = scan(f.fsys, f.job, f.db, f.clock);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.unreadable, 1);
    ASSERT_EQ(result.problems.size(), 1u);
    const bool one_failed = result.problems[0] == "Couldn't read '" + to_utf8(f.src / "one") + "' (Permission denied).";
    const bool two_failed = result.problems[0] == "Couldn't read '" + to_utf8(f.src / "two") + "' (Permission denied).";
    EXPECT_TRUE(one_failed || two_failed) << result.problems[0];
    EXPECT_TRUE(f.row("top.txt"));
    EXPECT_EQ(f.row("one/f1.txt").has_value(), two_failed);
    EXPECT_EQ(f.row("two/f2.txt").has_value(), one_failed);
    EXPECT_EQ(result.files_seen, 2);
  }
  {  // the source folder itself: named as the job writes it
    ScanFixture f;
    f.job.sources = {to_utf8(f.src) + "/"};
    testing::ScopedFault fault(f.fsys, {sysio::Call::list_dir, 1, EIO});
    const auto result = scan(f.fsys, f.job, f.db, f.clock);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.problems, std::vector<std::string>{"Couldn't read '" + to_utf8(f.src) + "/' (Input/output error)."});
  }
  {  // an entry whose status cannot be read: counted and named, never passed over in silence
    ScanFixture f;
    write_at(f.src / "a.txt", "a", T0);
    write_at(f.src / "b.txt", "b", T0);
    testing::ScopedFault fault(f.fsys, {sysio::Call::stat, 2, EACCES});  // 1: the source; 2: the first entry
    const auto result = scan(f.fsys, f.job, f.db, f.clock);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.unreadable, 1);
    ASSERT_EQ(result.problems.size(), 1u);
    const auto unread = f.row("a.txt") ? f.src / "b.txt" : f.src / "a.txt";
    EXPECT_EQ(result.problems[0], "Couldn't read '" + to_utf8(unread) + "' (Permission denied).");
    EXPECT_EQ(result.problem_paths, std::vector<std::string>{to_utf8(unread)});
    EXPECT_EQ(result.files_seen, 1);
  }
}

TEST(Scanner, SeveralSourcesEachMirrorIntoTheirOwnFolder) {
  ScanFixture f;
  const auto a = f.dir / "A" / "Photos";
  const auto b = f.dir / "B" / "Photos";
  const auto gone = f.dir / "unplugged" / "Music";
  write_at(a / "1.jpg", "1", T0);
  write_at(b / "sub" / "2.jpg", "2", T0);
  f.job.sources = {to_utf8(gone), to_utf8(a), to_utf8(b)};
  f.job.exclude = {"Photos/sub/**"};  // path patterns name the source's folder first
  auto result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.problems, std::vector<std::string>{"'" + to_utf8(gone) + "' isn't available right now."});
  EXPECT_EQ(result.files_seen, 1);
  EXPECT_EQ(f.row("Photos/1.jpg")->src_path, to_utf8(a / "1.jpg"));

  f.job.exclude = {};
  result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_EQ(f.row("Photos/sub/2.jpg")->src_path, to_utf8(b / "sub" / "2.jpg"));
}

TEST(Scanner, PickedFiles) {
  ScanFixture f;
  const auto other = f.dir / "other";
  write_at(other / "plan.tmp", "plan", T0);
  fs::create_directories(other / "folder");
  f.job.sources = {};
  f.job.files = {to_utf8(other / "plan.tmp"), to_utf8(other / "deleted.txt"), to_utf8(other / "folder")};
  const auto result = scan(f.fsys, f.job, f.db, f.clock);
  // Excluded by "*.tmp", but the user named this very file.
  EXPECT_EQ(result.files_seen, 1);
  EXPECT_EQ(f.row("plan.tmp")->src_path, to_utf8(other / "plan.tmp"));
  // A deleted one is passed over silently; a folder is a problem.
  EXPECT_FALSE(f.row("deleted.txt"));
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.problems, std::vector<std::string>{"'" + to_utf8(other / "folder") + "' is no longer a file."});
}

TEST(Scanner, DatabaseFailuresEndTheScan) {
  ScanFixture f;
  write_at(f.src / "a.txt", "a", T0);
  f.db.close();
  EXPECT_THROW(scan(f.fsys, f.job, f.db, f.clock), DbError);
}

}  // namespace
}  // namespace vellowen::engine
