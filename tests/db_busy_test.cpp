// The state database meeting a lock held by another connection (another process): an operation
// waits with the database's lock released, runs again once the lock is gone, gives up after the
// timeout or at a stop request having changed nothing, and checkpoints never wait.
#include "vellowen/db.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "support/temp_dir.h"

namespace vellowen {
namespace {

using testing::FakeClock;
using testing::RawDb;
using testing::TempDir;

// The real clock, also signalling the test when a wait begins. A test's thread signals too when it
// ends, so that a wait that never comes fails the test instead of leaving it waiting forever.
class WatchedClock final : public Clock {
 public:
  double now() const override { return system_clock().now(); }
  double monotonic() const override { return system_clock().monotonic(); }
  using Clock::wait_for;
  bool wait_for(double seconds, std::stop_token stop) override {
    signal();
    return system_clock().wait_for(seconds, std::move(stop));
  }
  void signal() {
    {
      std::lock_guard lock(mutex_);
      ++signals_;
    }
    signalled_.notify_all();
  }
  // Blocks until the first signal.
  void await_signal() {
    std::unique_lock lock(mutex_);
    signalled_.wait(lock, [this] { return signals_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  int signals_ = 0;
};

class DbBusyTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = (dir / "state.db").string();
};

TEST_F(DbBusyTest, WriteWaitsForAnotherConnectionsLockThenFailsOrGoesOnExactlyOnce) {
  FakeClock clock;
  Database db(file, clock);
  db.record_seen("job", "a.txt", "/src/a.txt", 1, 2, STATUS_PENDING);
  db.record_seen("gone", "b.txt", "/src/b.txt", 1, 2, STATUS_OK);
  RawDb other(file);

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* effect;  // a query of what the call changes
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"set_meta", [&] { db.set_meta("k", "v"); }, "SELECT COUNT(*) FROM meta WHERE key='k' AND value='v'", "0", "1"},
      {"record_seen", [&] { db.record_seen("job", "new.txt", "/src/new.txt", 1, 2, STATUS_PENDING); },
       "SELECT COUNT(*) FROM files WHERE rel_key='new.txt'", "0", "1"},
      {"batched record_seen, then commit",
       [&] {
         db.record_seen("job", "later.txt", "/src/later.txt", 1, 2, STATUS_PENDING, 1.0, false);
         db.commit();
       },
       "SELECT COUNT(*) FROM files WHERE rel_key='later.txt'", "0", "1"},
      // Not repeatable by nature: run twice, the attempt would be counted twice.
      {"mark_failed", [&] { EXPECT_EQ(db.mark_failed("job", "a.txt", STATUS_ERROR, "denied"), 1); },
       "SELECT attempts FROM files WHERE rel_key='a.txt'", "0", "1"},
      {"log_event", [&] { db.log_event("info", "hello"); }, "SELECT COUNT(*) FROM events WHERE message='hello'", "0",
       "1"},
      {"forget_job", [&] { db.forget_job("gone"); }, "SELECT COUNT(*) FROM files WHERE job_id='gone'", "1", "0"},
      {"set_job_state", [&] { db.set_job_state("job", "paused"); },
       "SELECT COUNT(*) FROM job_state WHERE status='paused'", "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);

    // Held throughout: the whole timeout is waited, then the engine's refusal is reported.
    other.exec("BEGIN IMMEDIATE");
    const double slept = clock.slept();
    try {
      c.call();
      ADD_FAILURE() << "went through another connection's lock";
    } catch (const DbError& e) {
      EXPECT_EQ(e.code() & 0xFF, SQLITE_BUSY) << e.what();
    }
    EXPECT_NEAR(clock.slept() - slept, BUSY_TIMEOUT_SECONDS, 1e-9);
    other.exec("COMMIT");
    EXPECT_EQ(other.value(c.effect), c.before);

    // Released during the third wait: the operation goes on at the next attempt and its change is
    // made once.
    other.exec("BEGIN IMMEDIATE");
    int waits = 0;
    clock.on_wait([&] {
      if (++waits == 3) other.exec("COMMIT");
    });
    c.call();
    clock.on_wait({});
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(other.value(c.effect), c.after);
  }
}

TEST_F(DbBusyTest, OtherThreadsUseTheDatabaseWhileAWriteWaits) {
  WatchedClock clock;
  Database db(file, clock);
  db.log_event("info", "earlier");
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");

  std::optional<std::string> failure;
  std::thread writer([&] {
    try {
      db.set_meta("k", "v");
    } catch (const DbError& e) {
      failure = e.what();
    }
    clock.signal();
  });
  clock.await_signal();
  // The writer waits for the other connection; reads on this thread go through meanwhile. Were the
  // database's lock held through the wait, they would come only after the writer gave up.
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  EXPECT_EQ(db.recent_events().size(), 1u);
  other.exec("COMMIT");
  writer.join();
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(db.get_meta("k"), "v");
}

TEST_F(DbBusyTest, StopRequestEndsTheWaitAndNothingIsWritten) {
  WatchedClock clock;
  Database db(file, clock);
  RawDb other(file);
  other.exec("BEGIN IMMEDIATE");

  std::stop_source stop;
  std::optional<DbError> error;
  std::thread worker([&] {
    StopScope scope(stop.get_token());
    try {
      db.log_event("info", "never");
    } catch (const DbError& e) {
      error = e;
    }
    clock.signal();
  });
  clock.await_signal();
  stop.request_stop();
  worker.join();  // back while the other connection still holds its lock
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code() & 0xFF, SQLITE_BUSY);
  // Not the timeout's plain refusal: the stop ended the wait.
  EXPECT_STREQ(error->what(), "database is locked, and the wait for it was stopped");
  other.exec("COMMIT");
  EXPECT_TRUE(db.recent_events().empty());
}

TEST_F(DbBusyTest, CheckpointAndCloseDoNotWaitForAReaderElsewhere) {
  FakeClock clock;
  Database db(file, clock);
  for (int i = 0; i < 20; ++i) db.log_event("info", "event");
  // A reader elsewhere keeps its snapshot, so the log cannot be emptied now.
  RawDb reader(file);
  reader.exec("BEGIN");
  EXPECT_EQ(reader.value("SELECT COUNT(*) FROM events"), "20");
  db.checkpoint();
  db.close();
  EXPECT_TRUE(clock.sleeps().empty());
  reader.exec("COMMIT");
  EXPECT_EQ(reader.value("SELECT COUNT(*) FROM events"), "20");
}

}  // namespace
}  // namespace vellowen
