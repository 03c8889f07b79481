// The state database's data operations on a real file: file keys, file records, queries, counts,
// job state and the event log.
#include "vellowen/db.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "support/temp_dir.h"

namespace vellowen {
namespace {

using testing::FakeClock;
using testing::RawDb;
using testing::TempDir;

// Calls the database's operations one by one on a real SQLite file and checks the rows, counts and
// return values they leave. The fixture gives each test a new file and a clock set by hand, so
// expected times are exact. Results are read back through the same connection, and through a
// second one where it matters what was committed or who wrote it. Expected lists of paths are
// compared sorted, so those checks do not fix the order a query returns.
std::vector<std::string> rel_paths(std::vector<FileRow> rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.rel_path);
  std::sort(out.begin(), out.end());
  return out;
}

class DbTest : public ::testing::Test {
 protected:
  // The modification time is 7 for all rows made here, so tests that depend on it call record_seen
  // themselves.
  void seen(const std::string& rel, const std::string& status = STATUS_PENDING, std::int64_t size = 10,
            double at = 100.0, const std::string& job = "job") {
    db.record_seen(job, rel, "/src/" + rel, size, 7, status, at);
  }
  // Rows of every status for "job" (two of them copied, at 300 and 200, and one with no size or
  // time), and one row of another job.
  void rows_of_every_status() {
    // The sizes are different powers of ten, so a status left out of the byte total, or counted
    // twice, can be read off the sum.
    seen("p", STATUS_PENDING, 100);
    seen("d", STATUS_DEFERRED, 1000);
    seen("e", STATUS_ERROR, 10000);
    seen("c1", STATUS_PENDING, 1);
    seen("c2", STATUS_PENDING, 2);
    // The later time is used first: c1 is copied at 300 and c2 at 200. A "last copied" value of
    // 300 therefore has to be the maximum, not the time of the latest call.
    clock.set_now(300.0);
    // Copying replaces the size seen earlier, so c1 and c2 end with 5 bytes each instead of 1 and
    // 2.
    db.mark_copied("job", "c1", 5, 5);
    clock.set_now(200.0);
    db.mark_copied("job", "c2", 5, 5);
    db.execute("INSERT INTO files(job_id, rel_key, rel_path, src_path, status) VALUES('job', 'n', 'n', '/n', 'ok')");
    seen("other", STATUS_ERROR, 7, 1, "other");
  }

  // Declaration order matters: db is built from dir and clock, and members are destroyed in
  // reverse, so the database closes before either goes away.
  TempDir dir;
  FakeClock clock;
  Database db{dir / "state.db", clock};
};

// The path style is a parameter, so both sets of rules are checked on every platform. Only
// Database::key follows the platform the test runs on.
TEST(FileKey, WindowsFoldsSeparatorsAndCaseWhilePosixKeepsThePathAsGiven) {
  struct Case {
    const char* rel;
    const char* windows;
    const char* posix;
  };
  // Some literals are split because a hex escape swallows all hex digits after it: in "\x9CBER"
  // the B and E would become part of the number.
  const Case cases[] = {
      {"Docs\\Report.DOCX", "docs/report.docx", "Docs\\Report.DOCX"},
      {"Docs/Report.docx", "docs/report.docx", "Docs/Report.docx"},
      {"Report.txt", "report.txt", "Report.txt"},
      {"\xC3\x84rger\\\xC3\x9C" "BER.txt", "\xC3\xA4rger/\xC3\xBC" "ber.txt", "\xC3\x84rger\\\xC3\x9C" "BER.txt"},
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1",
       "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"},  // ΣΟΦΙΑ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_key(c.rel, PathStyle::windows), c.windows) << c.rel;
    EXPECT_EQ(file_key(c.rel, PathStyle::posix), c.posix) << c.rel;
    EXPECT_EQ(Database::key(c.rel), IS_WINDOWS ? c.windows : c.posix) << c.rel;
  }
}

TEST_F(DbTest, PathsWithTheSameKeyShareOneRowKeepingTheLastForm) {
  seen("Docs\\Report.docx");
  seen("docs\\REPORT.docx");
  seen("Docs/Report.docx");
  if constexpr (IS_WINDOWS) {
    // All three spellings fold to docs/report.docx. The row's rel_path is the one from the last
    // call, and its key stays folded.
    EXPECT_EQ(rel_paths(db.iter_files("job")), std::vector<std::string>{"Docs/Report.docx"});
    // The lookup folds its argument too, so a spelling that was never recorded still finds the
    // row.
    EXPECT_EQ(db.get_file("job", "DOCS\\report.DOCX")->rel_key, "docs/report.docx");
  } else {
    // Three different files here: two names differing only in case, and a backslash in a name.
    EXPECT_EQ(rel_paths(db.iter_files("job")),
              (std::vector<std::string>{"Docs/Report.docx", "Docs\\Report.docx", "docs\\REPORT.docx"}));
    EXPECT_FALSE(db.get_file("job", "docs/report.docx").has_value());
  }
}

// One row is taken through its whole life. Seeing a file again replaces its source, size, time and
// status but keeps the attempts and the last error; only a successful copy clears those.
TEST_F(DbTest, RecordSeenKeepsTheHistoryOfCopiesAndFailures) {
  db.record_seen("job", "a.txt", "/src/a.txt", 10, 111, STATUS_PENDING);  // seen now
  auto row = db.get_file("job", "a.txt");
  ASSERT_TRUE(row);
  // With no time given, seen_at comes from the clock. The two empty values are the error and the
  // time of the last copy.
  EXPECT_EQ(*row, (FileRow{"job", "a.txt", "a.txt", "/src/a.txt", 10, 111, "pending", 0, std::nullopt, std::nullopt,
                           clock.now()}));

  // The return value is the new number of attempts. Deferrals and errors share one count, so two
  // deferrals and an error give 3.
  EXPECT_EQ(db.mark_failed("job", "a.txt", STATUS_DEFERRED, "in use"), 1);
  EXPECT_EQ(db.mark_failed("job", "a.txt", STATUS_DEFERRED, "in use"), 2);
  EXPECT_EQ(db.mark_failed("job", "a.txt", STATUS_ERROR, "[Errno 13] Permission denied: '/src/a.txt'"), 3);
  db.record_seen("job", "a.txt", "/src2/a.txt", 20, 222, STATUS_PENDING, 150.0);
  row = db.get_file("job", "a.txt");
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->attempts, 3);
  EXPECT_EQ(row->error, "[Errno 13] Permission denied: '/src/a.txt'");
  EXPECT_EQ(row->src_path, "/src2/a.txt");
  EXPECT_EQ(row->size, 20);
  EXPECT_EQ(row->mtime_ns, 222);
  EXPECT_EQ(row->seen_at, 150.0);

  clock.set_now(500.0);
  db.mark_copied("job", "a.txt", 21, 223);
  row = db.get_file("job", "a.txt");
  // A copy sets attempts back to 0, clears the error, stamps the clock's 500 and stores the size
  // and time passed in. The 150 of seen_at is not touched.
  EXPECT_EQ(*row, (FileRow{"job", "a.txt", "a.txt", "/src2/a.txt", 21, 223, "ok", 0, std::nullopt, 500.0, 150.0}));

  db.touch_seen("job", "a.txt", 600.0);
  row->seen_at = 600.0;
  EXPECT_EQ(db.get_file("job", "a.txt"), row);  // only seen_at moved

  // The scan's one-statement form moves seen_at only for an "ok" row with exactly that size and time.
  EXPECT_FALSE(db.touch_if_unchanged("job", "a.txt", 21, 224, 700.0));
  EXPECT_FALSE(db.touch_if_unchanged("job", "a.txt", 22, 223, 700.0));
  EXPECT_FALSE(db.touch_if_unchanged("job", "missing.txt", 21, 223, 700.0));
  // The three refused calls, for a wrong time, a wrong size and an unknown path, must leave the
  // row exactly as it was.
  EXPECT_EQ(db.get_file("job", "a.txt"), row);
  EXPECT_TRUE(db.touch_if_unchanged("job", "a.txt", 21, 223, 700.0));
  row->seen_at = 700.0;
  EXPECT_EQ(db.get_file("job", "a.txt"), row);
  db.mark_failed("job", "a.txt", STATUS_ERROR, "broken");
  EXPECT_FALSE(db.touch_if_unchanged("job", "a.txt", 21, 223, 800.0)) << "an error row is queued again, not touched";

  db.forget_file("job", "a.txt");
  EXPECT_FALSE(db.get_file("job", "a.txt"));
}

// These operations update or delete existing rows and never insert. A count of 0 from mark_failed
// tells the caller there was no row, since a real failure gives at least 1.
TEST_F(DbTest, OperationsOnAMissingRowChangeNothingAndCreateNone) {
  seen("other.txt");
  db.touch_seen("job", "gone.txt", 1.0);
  db.mark_copied("job", "gone.txt", 1, 1);
  EXPECT_EQ(db.mark_failed("job", "gone.txt", STATUS_ERROR, "x"), 0);
  db.forget_file("job", "gone.txt");
  EXPECT_EQ(rel_paths(db.iter_files("job")), std::vector<std::string>{"other.txt"});
  EXPECT_EQ(db.mark_failed("elsewhere", "other.txt", STATUS_ERROR, "x"), 0);  // rows belong to their job
}

TEST_F(DbTest, IterFilesByJobAndStatus) {
  seen("p1", STATUS_PENDING);
  seen("p2", STATUS_PENDING);
  seen("d", STATUS_DEFERRED);
  seen("o", STATUS_OK);
  seen("x", STATUS_PENDING, 1, 1, "other");
  EXPECT_EQ(rel_paths(db.iter_files("job")), (std::vector<std::string>{"d", "o", "p1", "p2"}));
  EXPECT_EQ(rel_paths(db.iter_files("job", std::string(STATUS_PENDING))), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(rel_paths(db.iter_files("job", std::string(STATUS_ERROR))), std::vector<std::string>{});
  // An empty status means every status; the third argument caps the number of rows, here 3 of the
  // job's 4.
  EXPECT_EQ(db.iter_files("job", std::nullopt, 3).size(), 3u);
  EXPECT_EQ(db.iter_files("job", std::string(STATUS_PENDING), 1).size(), 1u);
  // The list is fixed: changing rows while walking it is safe.
  for (const auto& row : db.iter_files("job")) db.forget_file("job", row.rel_path);
  EXPECT_TRUE(db.iter_files("job").empty());
  EXPECT_EQ(db.iter_files("other").size(), 1u);
}

// The cut-off is exclusive. With 100.0, a file seen at 99.5 is missing, while one stamped exactly
// 100.0 counts as seen.
TEST_F(DbTest, MissingSinceTakesNeverSeenAndSeenStrictlyBefore) {
  seen("before", STATUS_OK, 1, 99.5);
  seen("at", STATUS_OK, 1, 100.0);
  seen("after", STATUS_OK, 1, 101.0);
  seen("elsewhere", STATUS_OK, 1, 1.0, "other");
  // This row has no seen_at. In SQL a comparison with NULL is not true, so "seen before" alone
  // would pass over it.
  db.execute("INSERT INTO files(job_id, rel_key, rel_path, src_path) VALUES('job', 'never', 'never', '/src/never')");
  EXPECT_EQ(rel_paths(db.missing_since("job", 100.0)), (std::vector<std::string>{"before", "never"}));
}

// A row matches if it is the folder itself or continues it after a slash, so Photos2 and
// Photos.old stay out. The characters _ and % are wildcards in SQL LIKE but plain text here: a_b
// must not find axb, nor 100% find 100x.
TEST_F(DbTest, FilesUnderIsAPlainPrefixOfWholeComponents) {
  for (const char* rel : {"Photos", "Photos/2024/a.jpg", "Photos/b.jpg", "Photos2/b.jpg", "Photos.old/c.jpg",
                          "a_b/c.txt", "axb/c.txt", "100%/x.txt", "100x/y.txt", "100%25/z.txt"})
    seen(rel);
  seen("Photos/other-job.jpg", STATUS_PENDING, 1, 1, "other");
  const std::vector<std::string> photos{"Photos", "Photos/2024/a.jpg", "Photos/b.jpg"};
  EXPECT_EQ(rel_paths(db.files_under("job", "Photos")), photos);
  // Trailing slashes, one or several, are ignored.
  EXPECT_EQ(rel_paths(db.files_under("job", "Photos/")), photos);
  EXPECT_EQ(rel_paths(db.files_under("job", "Photos//")), photos);
  EXPECT_EQ(rel_paths(db.files_under("job", "Photos/2024")), std::vector<std::string>{"Photos/2024/a.jpg"});
  EXPECT_EQ(rel_paths(db.files_under("job", "a_b")), std::vector<std::string>{"a_b/c.txt"});
  EXPECT_EQ(rel_paths(db.files_under("job", "100%")), std::vector<std::string>{"100%/x.txt"});
  EXPECT_EQ(rel_paths(db.files_under("job", "Photo")), std::vector<std::string>{});
  EXPECT_EQ(rel_paths(db.files_under("job", "%")), std::vector<std::string>{});
  EXPECT_EQ(rel_paths(db.files_under("job", "_")), std::vector<std::string>{});
  if constexpr (!IS_WINDOWS) {
    EXPECT_EQ(rel_paths(db.files_under("job", "photos")), std::vector<std::string>{});
  }
}

TEST_F(DbTest, StatsCountByStatusAndAreZeroWhereThereIsNothing) {
  // A job without rows gives a default Stats, not an error.
  EXPECT_EQ(db.stats("job"), Stats{});
  seen("skipped", STATUS_SKIPPED, 10);
  EXPECT_EQ(db.stats("job"), (Stats{1, 10, 0, 0, 0, 0.0, 0, 1}));

  rows_of_every_status();
  // The seven files are the skipped one and the six from the helper. The bytes are 10 + 100 + 1000
  // + 10000 + 5 + 5 = 11120; the row without a size adds nothing but still counts among the three
  // that are ok.
  EXPECT_EQ(db.stats("job"), (Stats{7, 11120, 3, 2, 1, 300.0, 1, 1, 10})) << "ok_bytes: the copied sizes of c1 and c2";
}

// The counts a reading of the index takes along are the counts the database gives, and they give
// way to the database's again once anything writes rows: this connection, in or out of a
// transaction, or another one.
TEST_F(DbTest, StatsTakenWithTheIndexAreTheDatabasesUntilRowsAreWritten) {
  // Leaves eight rows for "job": six from the helper and two skipped, one of them with a
  // modification time of 0 and no size.
  const auto fill = [&] {
    seen("s", STATUS_SKIPPED, 10);
    rows_of_every_status();
    db.execute("INSERT INTO files(job_id, rel_key, rel_path, src_path, status, mtime_ns) "
               "VALUES('job', 's0', 's0', '/s0', 'skipped', 0)");
  };
  // Each write runs between two readings of the counts. Some change the job's rows and some do
  // not, but the result must match the database either way.
  const struct {
    const char* name;
    std::function<void()> write;
  } cases[] = {
      {"nothing written", [] {}},
      {"another table written", [&] { db.set_job_state("job", "idle", std::string("Everything is backed up.")); }},
      {"another job's row written", [&] { seen("other2", STATUS_OK, 3, 1, "other"); }},
      {"a row copied", [&] { db.mark_copied("job", "p", 50, 5); }},
      {"a row written in a batch not yet committed", [&] {
         // The false leaves the row uncommitted. This connection must count it at once, although
         // another one could not see it yet.
         db.record_seen("job", "new", "/src/new", 4, 4, STATUS_PENDING, 1.0, false);
       }},
      {"a row removed", [&] { db.forget_file("job", "e"); }},
      {"a row written by another connection", [&] {
         // This change does not pass through db, so counts held there cannot be dropped by
         // watching its own writes alone.
         RawDb raw((dir / "state.db").string());
         raw.exec("UPDATE files SET status='ok' WHERE job_id='job' AND rel_key='d'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so both jobs are emptied and filled again to start each case
    // from the same rows.
    db.forget_job("job");
    db.forget_job("other");
    fill();
    // Taken before the index is read, so these numbers come from the database and can check the
    // ones the index brings along.
    const auto before = db.stats("job");
    ASSERT_EQ(before.files, 8);
    EXPECT_EQ(db.file_index("job").size(), 8u);
    EXPECT_EQ(db.stats("job"), before);
    c.write();
    // Asked for before the commit on purpose, so that the batched case is counted while still
    // open. The commit then lets the second connection see the same rows.
    const auto after = db.stats("job");
    db.commit();
    RawDb raw((dir / "state.db").string());
    // What the database itself counts, through a connection of its own.
    EXPECT_EQ(after.files, std::stoll(raw.value("SELECT COUNT(*) FROM files WHERE job_id='job'")));
    EXPECT_EQ(after.ok, std::stoll(raw.value("SELECT COUNT(*) FROM files WHERE job_id='job' AND status='ok'")));
    EXPECT_EQ(after.bytes, std::stoll(raw.value("SELECT SUM(size) FROM files WHERE job_id='job'")));
    EXPECT_EQ(after.errors, std::stoll(raw.value("SELECT COUNT(*) FROM files WHERE job_id='job' AND status='error'")));
    // Reading the index again takes new counts with it, and these must agree with the ones just
    // checked.
    EXPECT_EQ(db.file_index("job").size(), static_cast<std::size_t>(after.files));
    EXPECT_EQ(db.stats("job"), after) << "taken again with the index";
  }
}

TEST_F(DbTest, JobStateKeepsTheLastScanTimeUnlessGiven) {
  EXPECT_FALSE(db.get_job_state("job"));
  db.set_job_state("job", "scanning", std::string("Looking for changes."), 50.0);
  EXPECT_EQ(db.get_job_state("job"),
            (JobStateRow{"job", "scanning", "Looking for changes.", 50.0, std::nullopt}));
  // Leaving out the scan time keeps the stored 50.0, whereas leaving out the message clears it.
  // The two optional arguments behave differently.
  db.set_job_state("job", "idle");
  EXPECT_EQ(db.get_job_state("job"), (JobStateRow{"job", "idle", std::nullopt, 50.0, std::nullopt}));
  db.set_job_state("job", "idle", std::string("Everything is backed up."), 60.0);
  EXPECT_EQ(db.get_job_state("job")->last_scan_at, 60.0);
}

// Metadata and events that name the job outlive it, and another job's file with the same path is
// not touched.
TEST_F(DbTest, ForgetJobRemovesItsFilesAndStateOnly) {
  seen("a");
  seen("b");
  seen("a", STATUS_OK, 1, 1, "keep");
  db.set_job_state("job", "idle");
  db.set_job_state("keep", "idle");
  db.set_meta("destination:job", "/mnt/backup");
  db.log_event("info", "Copied a.", std::string("job"));
  db.forget_job("job");
  EXPECT_TRUE(db.iter_files("job").empty());
  EXPECT_FALSE(db.get_job_state("job"));
  EXPECT_EQ(db.iter_files("keep").size(), 1u);
  EXPECT_TRUE(db.get_job_state("keep"));
  EXPECT_EQ(db.get_meta("destination:job"), "/mnt/backup");
  EXPECT_EQ(db.recent_events(10, std::string("job")).size(), 1u);
}

TEST_F(DbTest, ForgetJobThatFailsHalfWayUndoesItselfButKeepsEarlierBatchedWrites) {
  seen("a");
  // The state row is needed: SQLite fires a delete trigger once per deleted row, so without one
  // the trigger below would not fire and nothing would fail.
  db.set_job_state("job", "idle");
  db.execute("CREATE TRIGGER refuse BEFORE DELETE ON job_state BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // This write stays in an open transaction. The failing call may undo only its own work, because
  // rolling back the whole transaction would lose this row too.
  db.record_seen("other", "batched", "/src/batched", 1, 1, STATUS_PENDING, 1.0, false);
  EXPECT_THROW(db.forget_job("job"), DbError);
  EXPECT_EQ(db.iter_files("job").size(), 1u);  // the files delete was undone with it
  // The commit must still work after the failure; the second connection then sees both the
  // restored row and the batched one.
  db.commit();
  RawDb raw((dir / "state.db").string());
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM files WHERE job_id='job'"), "1");
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM files WHERE job_id='other'"), "1");
}

// An unknown name gives an empty optional, and setting a name twice leaves one value, the later.
TEST_F(DbTest, MetaValuesAreInsertedAndReplaced) {
  EXPECT_FALSE(db.get_meta("update:last_check"));
  db.set_meta("update:last_check", "1.5");
  db.set_meta("update:last_check", "2.5");
  EXPECT_EQ(db.get_meta("update:last_check"), "2.5");
}

TEST_F(DbTest, EventLogKeepsTheNewestAndTheTwoThousandBeforeIt) {
  db.log_event("warning", "Program-wide.");
  db.log_event("info", "For a.", std::string("a"));
  clock.set_now(42.0);
  db.log_event("error", "For b.", std::string("b"));
  // Events come newest first. The first two carry the fake clock's starting time, and one logged
  // without a job has an empty job id.
  EXPECT_EQ(db.recent_events(3), (std::vector<EventRow>{{3, "b", 42.0, "error", "For b."},
                                                        {2, "a", 1'700'000'000.0, "info", "For a."},
                                                        {1, std::nullopt, 1'700'000'000.0, "warning", "Program-wide."}}));
  EXPECT_EQ(db.recent_events(2).size(), 2u);
  EXPECT_EQ(db.recent_events(100, std::string("a")).size(), 1u);
  EXPECT_EQ(db.recent_events(100, std::string()).size(), 3u);  // the empty id means every event

  // Three events exist already, so starting at 4 makes the number in each text equal the event's
  // id.
  for (int i = 4; i <= 2500; ++i) db.log_event("info", fmt::format("Event {}.", i));
  RawDb raw((dir / "state.db").string());
  // The newest event and the 2000 before it remain: with 2500 as the newest, the oldest kept is
  // 2500 - 2000 = 500, which makes 2001 rows.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM events"), "2001");
  EXPECT_EQ(raw.value("SELECT MIN(id) FROM events"), "500");
  EXPECT_EQ(raw.value("SELECT MAX(id) FROM events"), "2500");
  const auto newest = db.recent_events(3);
  EXPECT_EQ(newest.front().id, 2500);
  EXPECT_EQ(newest.back().id, 2498);
  // Numbers are never reused after deletions.
  db.execute("DELETE FROM events");
  db.log_event("info", "After clearing.");
  // An ordinary SQLite row id would start again at 1 in an emptied table; 2501 shows that the
  // numbering remembers the highest id given out.
  EXPECT_EQ(db.recent_events(1).front().id, 2501);
}

}  // namespace
}  // namespace vellowen
