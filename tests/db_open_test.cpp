// Opening the state database on real files: a new file, damaged files set aside, a file that
// cannot be cleared away, a newer layout, a lock held elsewhere; closing, and calls racing it.
#include "vellowen/db.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "support/temp_dir.h"
#include "vellowen/os_error.h"

namespace vellowen {
namespace {

using testing::FakeClock;
using testing::RawDb;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string CLOSED = "The state database has already been closed, so it can no longer be read or changed.";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Local time is UTC while it lives, so the set-aside stamp is known.
class UtcZone {
 public:
  UtcZone() {
    env_.emplace("TZ", "UTC");
    tzset();
  }
  ~UtcZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

class DbOpenTest : public ::testing::Test {
 protected:

  fs::path sibling(const std::string& suffix) const { return fs::path(file.string() + suffix); }

  // A healthy file with enough rows to span many pages.
  void make_database(int rows = 3000) {
    Database db(file, clock);
    for (int i = 0; i < rows; ++i)
      db.record_seen("job", fmt::format("folder/sub/file-{:05}.txt", i), fmt::format("/src/folder/sub/file-{:05}.txt", i),
                     i, i, STATUS_OK, 1.0, false);
    db.commit();
  }

  UtcZone utc_;
  TempDir dir;
  fs::path folder = dir / "local" / "Vellowen";
  fs::path file = folder / "state.db";
  FakeClock clock;
};

TEST_F(DbOpenTest, NewFileGetsTheWholeSchemaInItsOwnNewFolder) {
  {
    Database db(file, clock);
    EXPECT_EQ(db.get_meta("schema_version"), "4");
  }
  RawDb raw(file.string());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%' ORDER BY name"),
            (std::vector<std::string>{"damaged_copies", "events", "files", "held_files", "job_state", "meta", "problems",
                                      "verifications", "version_fingerprints"}));
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite%' ORDER BY name"),
            (std::vector<std::string>{"idx_events_at", "idx_files_status"}));
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(DbOpenTest, DamagedFilesAreSetAsideAndAFreshDatabaseIsUsed) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* reason;  // the engine's complaint, when it is always the same
  };
  const Case cases[] = {
      {"plain text", [&] { write_file(file, "These are my notes, not a database.\n"); }, "file is not a database"},
      {"truncated",
       [&] {
         make_database();
         fs::resize_file(file, fs::file_size(file) / 2);
       },
       nullptr},
      {"damaged pages",
       [&] {
         make_database();
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 * 2);
         const std::string junk(4096 * 6, '\x5A');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       nullptr},
      // Every page reads well; only the integrity check finds the pages the header lost track of.
      {"pages lost from the free list",
       [&] {
         make_database();
         RawDb(file.string()).exec("DELETE FROM files WHERE rel_key >= 'folder/sub/file-01000'");
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(32);  // the first free-list page and the number of free pages
         const std::string none(8, '\0');
         f.write(none.data(), static_cast<std::streamsize>(none.size()));
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.damage();
    const auto damaged = read_file(file);
    write_file(sibling("-wal"), "stale log of the damaged file");
    write_file(sibling("-shm"), "stale index");

    ::testing::internal::CaptureStderr();
    Database db(file, clock);
    const auto err = ::testing::internal::GetCapturedStderr();

    // The damaged file is kept under its stamped name (local time; TZ is UTC here), untouched.
    const auto aside = sibling(".corrupt-2023-11-14T22-13-20");
    ASSERT_TRUE(fs::exists(aside)) << ::testing::PrintToString(names_in(folder));
    EXPECT_EQ(read_file(aside), damaged);
    // The companions were deleted, not carried over to the fresh file.
    for (const char* suffix : {"-wal", "-shm"})
      if (fs::exists(sibling(suffix))) {
        EXPECT_NE(read_file(sibling(suffix)).rfind("stale", 0), 0u) << suffix;
      }
    if (c.reason) {
      EXPECT_EQ(err, fmt::format("state database was damaged ({}); starting a fresh one. The previous file is kept "
                                 "alongside it.\n",
                                 c.reason));
    } else {
      EXPECT_TRUE(std::regex_match(err, std::regex("state database was damaged \\(.+\\); starting a fresh one\\. "
                                                   "The previous file is kept alongside it\\.\n")))
          << err;
    }
    // A fresh, working database.
    EXPECT_EQ(db.get_meta("schema_version"), "4");
    EXPECT_TRUE(db.iter_files("job").empty());
    db.record_seen("job", "a.txt", "/src/a.txt", 1, 2, STATUS_PENDING);
    EXPECT_TRUE(db.get_file("job", "a.txt").has_value());
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

TEST_F(DbOpenTest, EmptyFileIsAnEmptyDatabaseAndIsSimplyUsed) {
  // Zero bytes hold nothing to lose: the engine takes it as a new database, so nothing is set aside.
  write_file(file, "");
  ::testing::internal::CaptureStderr();
  Database db(file, clock);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db.get_meta("schema_version"), "4");
  EXPECT_EQ(names_in(folder).count("state.db"), 1u);
  for (const auto& name : names_in(folder)) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
}

TEST_F(DbOpenTest, CompanionThatCannotBeRemovedEndsTheConstructorAfterFiveAttemptsOrAStopRequest) {
  const struct {
    const char* name;
    bool stop;
    std::vector<double> sleeps;
  } cases[] = {
      {"retried", false, {0.2, 0.4, 0.6, 0.8}},
      {"stop requested: no waiting", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // The shared-memory index, not the log: a log the engine cannot open stops it before it judges
    // the file, and that is not damage.
    write_file(file, "not a database");
    write_file(sibling("-shm") / "held", "a folder in the way cannot be deleted as a file");
    FakeClock fresh;
    std::stop_source stop;
    if (c.stop) stop.request_stop();
    StopScope scope(stop.get_token());

    ::testing::internal::CaptureStderr();
    try {
      Database db(file, fresh);
      ADD_FAILURE() << "opened";
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(),
                   "The state database is damaged and state.db-shm could not be removed. Close Vellowen completely "
                   "and start it again.");
    }
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(fresh.sleeps(), ::testing::Pointwise(::testing::DoubleNear(1e-12), c.sleeps));
#ifdef _WIN32
    // Windows refuses to delete a folder as a file with "access denied" (error 5).
    const std::string refusal = OsError::windows(5, sibling("-shm").string()).what();
#else
    const std::string refusal = fmt::format("[Errno 21] Is a directory: '{}'", sibling("-shm").string());
#endif
    EXPECT_EQ(err, "could not remove state.db-shm: " + refusal + "\n");
    // The damaged file was set aside before the companion stopped everything; no fresh file was made.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"state.db-shm", "state.db.corrupt-2023-11-14T22-13-20"}));
  }
}

TEST_F(DbOpenTest, NewerSchemaIsRefusedAndTheFileLeftExactlyAsItWas) {
  {
    Database db(file, clock);
    db.record_seen("job", "a.txt", "/src/a.txt", 1, 2, STATUS_OK);
    db.set_meta("schema_version", "5");
  }
  const auto before = read_file(file);
  const auto names = names_in(folder);
  try {
    Database db(file, clock);
    ADD_FAILURE() << "opened";
  } catch (const DbError& e) {
    ADD_FAILURE() << "a database error leads to recovery: " << e.what();
  } catch (const SchemaTooNew& e) {
    EXPECT_EQ(std::string(e.what()), file.string() +
                                         " was created by a newer version of Vellowen (database version 5, this "
                                         "build understands 4). Please update the app.");
  }
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(names_in(folder), names);
}

TEST_F(DbOpenTest, FileWithoutAVersionIsStampedAndKeptAsItIs) {
  {
    Database db(file, clock);
    db.record_seen("job", "a.txt", "/src/a.txt", 1, 2, STATUS_OK);
  }
  RawDb(file.string()).exec("DELETE FROM meta");
  Database db(file, clock);
  EXPECT_EQ(db.get_meta("schema_version"), "4");
  EXPECT_TRUE(db.get_file("job", "a.txt").has_value());
}

TEST_F(DbOpenTest, LockHeldElsewhereIsWaitedForAndReportedWithoutSettingTheFileAside) {
  // Another process is writing to a file in the older journal mode and keeps it locked. The file
  // is in use, not damaged: it must stay where it is.
  fs::create_directories(folder);
  RawDb other(file.string());
  other.exec("CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);");
  try {
    Database db(file, clock);
    ADD_FAILURE() << "opened";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code() & 0xFF, SQLITE_BUSY) << e.what();
  }
  EXPECT_NEAR(clock.slept(), BUSY_TIMEOUT_SECONDS, 1e-9);
  EXPECT_EQ(names_in(folder).count("state.db"), 1u);
  for (const auto& name : names_in(folder)) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  other.exec("COMMIT");
  Database db(file, clock);  // once the lock is gone the same file opens with its data
  EXPECT_EQ(RawDb(file.string()).value("SELECT COUNT(*) FROM t"), "1");
}

TEST_F(DbOpenTest, InMemoryDatabaseTouchesNoFile) {
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    Database db(fs::path(":memory:"), clock);
    db.set_meta("k", "v");
    EXPECT_EQ(db.get_meta("k"), "v");
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(DbOpenTest, CloseDiscardsBatchedWritesAndLeavesTheLogEmpty) {
  Database db(file, clock);
  db.record_seen("job", "kept.txt", "/src/kept.txt", 1, 2, STATUS_OK);
  db.record_seen("job", "batched.txt", "/src/batched.txt", 1, 2, STATUS_PENDING, std::nullopt, false);
  EXPECT_GT(fs::file_size(sibling("-wal")), 0u);
  db.close();
  EXPECT_TRUE(!fs::exists(sibling("-wal")) || fs::file_size(sibling("-wal")) == 0);
  RawDb raw(file.string());
  EXPECT_EQ(raw.column("SELECT rel_path FROM files"), std::vector<std::string>{"kept.txt"});
}

TEST_F(DbOpenTest, CheckpointEmptiesTheLogWhileOpen) {
  Database db(file, clock);
  for (int i = 0; i < 50; ++i) db.log_event("info", "event");
  EXPECT_GT(fs::file_size(sibling("-wal")), 0u);
  db.checkpoint();
  EXPECT_EQ(fs::file_size(sibling("-wal")), 0u);
  EXPECT_EQ(db.recent_events(100).size(), 50u);
}

TEST_F(DbOpenTest, EveryOperationAfterCloseFailsWithTheSameSentence) {
  Database db(file, clock);
  db.close();
  db.close();       // again: nothing happens
  db.checkpoint();  // its failures are ignored
  EXPECT_TRUE(db.is_closed());
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"get_meta", [&] { db.get_meta("k"); }},
      {"set_meta", [&] { db.set_meta("k", "v"); }},
      {"get_file", [&] { db.get_file("j", "a"); }},
      {"iter_files", [&] { db.iter_files("j"); }},
      {"commit", [&] { db.commit(); }},
      {"record_seen", [&] { db.record_seen("j", "a", "/a", 1, 1, STATUS_OK, 1.0, false); }},
      {"touch_seen", [&] { db.touch_seen("j", "a", 1.0); }},
      {"mark_copied", [&] { db.mark_copied("j", "a", 1, 1); }},
      {"mark_failed", [&] { db.mark_failed("j", "a", STATUS_ERROR, "x"); }},
      {"forget_file", [&] { db.forget_file("j", "a"); }},
      {"missing_since", [&] { db.missing_since("j", 1.0); }},
      {"files_under", [&] { db.files_under("j", "a"); }},
      {"stats", [&] { db.stats("j"); }},
      {"set_job_state", [&] { db.set_job_state("j", "idle"); }},
      {"get_job_state", [&] { db.get_job_state("j"); }},
      {"forget_job", [&] { db.forget_job("j"); }},
      {"log_event", [&] { db.log_event("info", "m"); }},
      {"recent_events", [&] { db.recent_events(); }},
      {"column_absent", [&] { db.column_absent("files", "size"); }},
      {"execute", [&] { db.execute("SELECT 1"); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " worked after close";
    } catch (const DbError& e) {
      EXPECT_EQ(e.what(), CLOSED) << name;
    }
  }
}

TEST_F(DbOpenTest, CallsRacingWithCloseFailCleanly) {
  // The tray's status poll is not waited for at shutdown: its calls meet a closing database.
  Database db(file, clock);
  constexpr int THREADS = 4;
  std::atomic<int> calls{0};
  std::vector<std::string> endings(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const auto job = fmt::format("job{}", t);
      try {
        for (int i = 0;; ++i) {
          db.record_seen(job, fmt::format("f{}", i), "/src", i, i, STATUS_PENDING, std::nullopt, i % 2 == 0);
          db.stats(job);
          db.get_job_state(job);
          db.recent_events(5, job);
          if (i % 10 == 0) db.log_event("info", "tick", job);
          ++calls;
        }
      } catch (const DbError& e) {
        endings[t] = e.what();
      }
    });
  }
  while (calls.load() < 200) std::this_thread::yield();
  db.close();
  for (auto& th : threads) th.join();
  for (const auto& ending : endings) EXPECT_EQ(ending, CLOSED);
}

TEST_F(DbOpenTest, BatchedWritesAreSeenAtOnceAndCommittedByTheNextCommitOfAnyThread) {
  Database db(file, clock);
  std::thread([&] { db.record_seen("job", "a.txt", "/src/a.txt", 1, 2, STATUS_PENDING, 5.0, false); }).join();
  EXPECT_EQ(db.get_file("job", "a.txt")->seen_at, 5.0);  // the same connection sees it before any commit
  RawDb reader(file.string());
  EXPECT_EQ(reader.value("SELECT COUNT(*) FROM files"), "0");
  std::thread([&] { db.set_job_state("other", "idle"); }).join();
  EXPECT_EQ(reader.value("SELECT COUNT(*) FROM files"), "1");
  db.touch_seen("job", "a.txt", 6.0, false);
  EXPECT_EQ(reader.value("SELECT seen_at FROM files"), "5.0");
  db.commit();
  EXPECT_EQ(reader.value("SELECT seen_at FROM files"), "6.0");
}

TEST_F(DbOpenTest, ColumnAbsentReadsTheTablesColumns) {
  Database db(file, clock);
  EXPECT_FALSE(db.column_absent("files", "mtime_ns"));
  EXPECT_TRUE(db.column_absent("files", "checksum"));
  db.execute("ALTER TABLE files ADD COLUMN checksum TEXT");
  EXPECT_FALSE(db.column_absent("files", "checksum"));
}

// A file of the first layout (no file identities) written by an older build, with and without its
// version stamp: opened, it has the identity columns and the time each file stopped being backed
// up (its last sighting for a row already failing), its rows are all kept, and it says version 4.
TEST_F(DbOpenTest, AFirstLayoutFileIsMigratedKeepingItsRows) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "stamped 1" : "without a stamp");
    fs::create_directories(folder);
    {
      RawDb old(file.string());
      old.exec(R"sql(
        CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
        CREATE TABLE files (job_id TEXT NOT NULL, rel_key TEXT NOT NULL, rel_path TEXT NOT NULL,
          src_path TEXT NOT NULL, size INTEGER, mtime_ns INTEGER, status TEXT NOT NULL DEFAULT 'pending',
          attempts INTEGER NOT NULL DEFAULT 0, error TEXT, copied_at REAL, seen_at REAL,
          PRIMARY KEY (job_id, rel_key));
        CREATE INDEX idx_files_status ON files(job_id, status);
        CREATE TABLE job_state (job_id TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'idle', message TEXT,
          last_scan_at REAL, last_copy_at REAL);
        CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT, at REAL NOT NULL,
          level TEXT NOT NULL, message TEXT NOT NULL);
        INSERT INTO files VALUES('job', 'a.txt', 'a.txt', '/src/a.txt', 10, 111, 'ok', 0, NULL, 50.0, 60.0);
        INSERT INTO files VALUES('job', 'b.txt', 'b.txt', '/src/b.txt', 20, 222, 'error', 3, 'locked', NULL, 60.0);
        INSERT INTO job_state VALUES('job', 'idle', 'Everything is backed up.', 60.0, NULL);
      )sql");
      if (stamped) old.exec("INSERT INTO meta VALUES('schema_version', '1')");
    }
    {
      Database db(file, clock);
      EXPECT_EQ(db.get_meta("schema_version"), "4");
      EXPECT_EQ(*db.get_file("job", "a.txt"),
                (FileRow{"job", "a.txt", "a.txt", "/src/a.txt", 10, 111, "ok", 0, std::nullopt, 50.0, 60.0, std::nullopt}));
      EXPECT_EQ(*db.get_file("job", "b.txt"),
                (FileRow{"job", "b.txt", "b.txt", "/src/b.txt", 20, 222, "error", 3, "locked", std::nullopt, 60.0}));
      EXPECT_EQ(db.get_job_state("job")->message, "Everything is backed up.");
      const auto listed = db.unprotected("job", {}, 10, 0);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].rel_path, "b.txt");
      EXPECT_EQ(listed[0].since, 60.0);
      EXPECT_EQ(db.count_unprotected("job", {}), 1);
      // The new columns are in use: a copy records its file's identity.
      db.mark_copied("job", "b.txt", 21, 223, true, FileId{7, 42});
      EXPECT_EQ(db.get_file("job", "b.txt")->id, (FileId{7, 42}));
    }
    // Opened again: nothing left to migrate, nothing lost.
    Database again(file, clock);
    EXPECT_EQ(again.iter_files("job").size(), 2u);
    EXPECT_EQ(again.get_file("job", "b.txt")->id, (FileId{7, 42}));
    again.close();
    fs::remove_all(folder);
  }
}

// A file of the second layout (identities, no time files stopped being backed up), stamped 2 or
// not stamped: the column is added, a row already failing takes its last sighting as its time, and
// it says version 3.
TEST_F(DbOpenTest, ASecondLayoutFileGetsTheTimeFilesStoppedBeingBackedUp) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "stamped 2" : "without a stamp");
    {
      Database db(file, clock);
      db.record_seen("job", "a.txt", "/src/a.txt", 10, 111, STATUS_PENDING, 60.0);
      db.mark_failed("job", "a.txt", STATUS_ERROR, "locked");
      db.record_seen("job", "b.txt", "/src/b.txt", 10, 111, STATUS_OK, 60.0);
    }
    {
      RawDb old(file.string());
      old.exec("ALTER TABLE files DROP COLUMN problem_since; DELETE FROM meta;");
      if (stamped) old.exec("INSERT INTO meta VALUES('schema_version', '2')");
    }
    Database db(file, clock);
    EXPECT_EQ(db.get_meta("schema_version"), "4");
    EXPECT_FALSE(db.column_absent("files", "problem_since"));
    const auto listed = db.unprotected("job", {}, 10, 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].rel_path, "a.txt");
    EXPECT_EQ(listed[0].since, 60.0);
    db.close();
    fs::remove_all(folder);
  }
}

// A file of the third layout (no fingerprints), stamped 3 or not stamped, as the release before
// this one wrote it: the columns are added, the rows keep everything they had and have no
// fingerprint (the verification gives them one), and new copies record theirs.
TEST_F(DbOpenTest, AThirdLayoutFileGetsFingerprints) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "stamped 3" : "without a stamp");
    {
      Database db(file, clock);
      db.record_seen("job", "a.txt", "/src/a.txt", 10, 111, STATUS_PENDING, 60.0);
      db.mark_copied("job", "a.txt", 10, 111);
      db.record_seen("job", "b.txt", "/src/b.txt", 20, 222, STATUS_PENDING, 60.0);
      db.mark_failed("job", "b.txt", STATUS_ERROR, "locked");
    }
    {
      RawDb old(file.string());
      old.exec("ALTER TABLE files DROP COLUMN fingerprint; ALTER TABLE files DROP COLUMN verified_at; "
               "DROP TABLE damaged_copies; DROP TABLE verifications; DROP TABLE version_fingerprints; "
               "DELETE FROM meta;");
      if (stamped) old.exec("INSERT INTO meta VALUES('schema_version', '3')");
    }
    {
      Database db(file, clock);
      EXPECT_EQ(db.get_meta("schema_version"), "4");
      const auto a = db.get_file("job", "a.txt");
      EXPECT_EQ(a->status, STATUS_OK);
      EXPECT_EQ(a->size, 10);
      EXPECT_FALSE(a->fingerprint);
      EXPECT_FALSE(a->verified_at);
      EXPECT_EQ(db.unprotected("job", {}, 10, 0).size(), 1u);
      // The copy made before fingerprints comes first in the verification queue.
      db.record_seen("job", "c.txt", "/src/c.txt", 30, 333, STATUS_PENDING, 60.0);
      db.mark_copied("job", "c.txt", 30, 333, true, std::nullopt, std::string(32, 'c'));
      const auto queue = db.verification_queue("job", 10);
      ASSERT_EQ(queue.size(), 2u);
      EXPECT_EQ(queue[0].rel_path, "a.txt");
      EXPECT_EQ(queue[1].fingerprint, std::string(32, 'c'));
      db.mark_verified("job", "a.txt", std::string(32, 'a'), 70.0);
      EXPECT_EQ(db.get_file("job", "a.txt")->fingerprint, std::string(32, 'a'));
      EXPECT_EQ(db.record_damage("drive", "job", "a.txt", 0.0), 1);
      db.set_verification({"job", 80.0, 2, 1, 0});
      EXPECT_EQ(db.verification("job")->damaged, 1);
    }
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace vellowen
