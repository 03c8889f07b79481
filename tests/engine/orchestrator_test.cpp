// Job workers and the engine: when passes run (with a manual clock and recorded passes), how pause,
// resume, stop and reload act, and, with real files, that a saved file reaches the mirror by itself.
#include "vellowen/engine/orchestrator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/faulty_fs.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "vellowen/os_error.h"
#include "vellowen/pass_lock.h"
#include "vellowen/paths.h"

namespace vellowen::engine {
namespace {

using testing::ManualClock;
using testing::TempDir;

// One pass as the worker asked for it.
struct Seen {
  bool full;
  std::vector<std::string> paths;
  double at;  // the manual clock's monotonic reading
  std::string name;  // the job as the pass was given it
  int keep = 0;
};

// Waits in real time for a condition that another thread brings about; a generous limit only keeps
// a broken build from hanging.
template <typename Pred>
bool await_signal(std::mutex& mutex, std::condition_variable& changed, Pred pred) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(60), pred);
}

// A notifier that watches whatever it is given and whose start can be made to fail.
class StubNotifier final : public Notifier {
 public:
  explicit StubNotifier(bool fail_start) : fail_start_(fail_start) {}
  void add_watch(const fs::path&, bool) override {}
  void start() override {
    if (fail_start_) throw OsError(EMFILE, "inotify");
    alive_ = true;
  }
  void stop() override { alive_ = false; }
  bool join(double) override { return true; }
  bool alive() const override { return alive_; }
  bool incomplete() const override { return false; }
  std::vector<std::string> watched_folders() const override { return {}; }
  std::vector<std::string> unwatched_folders() const override { return {}; }
  void retry_unwatched() override {}

 private:
  bool fail_start_;
  std::atomic<bool> alive_{false};
};

class WorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_shared<Database>(dir / "state.db", clock);
    services = std::make_shared<EngineServices>();
    services->db = db;
    services->clock = std::shared_ptr<Clock>(&clock, [](Clock*) {});
    services->fsys = std::shared_ptr<FileSystem>(&real_file_system(), [](FileSystem*) {});
    // Watching (reporting nothing by itself): the tests note changes on the worker.
    services->notifiers = [](std::shared_ptr<ChangeHandler>) { return std::make_unique<StubNotifier>(false); };
    services->run_pass = [this](const Job& job, bool full, const std::vector<std::string>& paths) {
      {
        std::lock_guard lock(mutex);
        passes.push_back({full, paths, clock.monotonic(), job.name, job.versions.keep});
        max_in_flight = std::max(max_in_flight, ++in_flight);
      }
      changed.notify_all();
      struct Leave {
        WorkerFixture& f;
        ~Leave() {
          std::lock_guard lock(f.mutex);
          --f.in_flight;
        }
      } leave{*this};
      return behaviour ? behaviour(full, paths) : RunReport{};
    };
    services->on_state = [this](const std::string& id) {
      std::lock_guard lock(mutex);
      told.push_back(id);
    };
  }

  Job docs(const std::string& id = "docs", const std::string& name = "Docs") {
    Job job = Job::create(name, {to_utf8(dir / ("src-" + id))}, to_utf8(dir / ("dest-" + id)));
    job.id = id;
    job.settle_seconds = 5.0;
    return job;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return passes.size();
  }
  Seen pass(std::size_t i) {
    std::lock_guard lock(mutex);
    return passes.at(i);
  }
  bool await_passes(std::size_t n) {
    return await_signal(mutex, changed, [&] { return passes.size() >= n; });
  }
  // Moves the clock and lets the worker do everything that became due.
  void advance(double seconds, int waiters = 1) {
    clock.advance(seconds);
    ASSERT_TRUE(clock.await_quiet(waiters));
  }
  // Starts the engine and lets the first (full) pass of each of its jobs run.
  void start_with_first_passes(Engine& engine, int jobs) {
    engine.start();
    ASSERT_TRUE(clock.await_quiet(jobs));
    advance(MIN_WAIT, jobs);
    ASSERT_EQ(count(), static_cast<std::size_t>(jobs));
  }
  // Starts the worker and lets its first (full) pass run.
  void start_and_first_pass(JobWorker& worker) {
    worker.start();
    ASSERT_TRUE(clock.await_quiet(1));
    EXPECT_NEAR(clock.next_wake(), MIN_WAIT, 1e-9);
    advance(MIN_WAIT);
    ASSERT_EQ(count(), 1u);
    EXPECT_TRUE(pass(0).full);
  }
  // A pass that holds its thread until release() (or, with honour_stop, until it is stopped).
  void hold_passes(bool honour_stop) {
    behaviour = [this, honour_stop](bool, const std::vector<std::string>&) {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      const auto stop = current_stop_token();
      while (!released && !(honour_stop && stop.stop_requested())) changed.wait_for(lock, std::chrono::milliseconds(5));
      holding = false;
      changed.notify_all();
      RunReport report;
      report.cancelled = !released;
      return report;
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

  TempDir dir;
  ManualClock clock;
  std::shared_ptr<Database> db;
  std::shared_ptr<EngineServices> services;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> passes;
  std::vector<std::string> told;
  std::function<RunReport(bool, const std::vector<std::string>&)> behaviour;
  bool holding = false;
  bool released = false;
  int in_flight = 0, max_in_flight = 0;  // passes running at once, and the most ever
};

using JobWorkerTest = WorkerFixture;

TEST_F(JobWorkerTest, FirstPassIsFullThenASavedFileGoesByATargetedPassOnceItSettles) {
  // No notifier on this system: the job says it can't watch, and how often it looks instead.
  services->notifiers = [](std::shared_ptr<ChangeHandler>) { return std::unique_ptr<Notifier>(); };
  JobWorker worker(docs(), services);
  start_and_first_pass(worker);
  EXPECT_FALSE(worker.watching());
  const auto events = db->recent_events(10, "docs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "warning");
  EXPECT_EQ(events[0].message, fmt::format("Couldn't watch 1 folder for live changes ('{}'); it will be checked every 5 "
                                           "minutes instead.",
                                           docs().sources.front()));

  const double saved = clock.monotonic();
  worker._note_change("/nowhere/src-docs/a.txt");
  advance(4.9);
  EXPECT_EQ(count(), 1u) << "copied before the file went quiet";
  advance(0.1);
  ASSERT_EQ(count(), 2u);
  EXPECT_FALSE(pass(1).full);
  EXPECT_EQ(pass(1).paths, std::vector<std::string>{"/nowhere/src-docs/a.txt"});
  EXPECT_NEAR(pass(1).at - saved, 5.0, 1e-6);
  {
    std::lock_guard lock(mutex);
    // After each pass, and whenever the state was published anew between them (changes waiting).
    EXPECT_GE(told.size(), 2u);
    EXPECT_EQ(std::count(told.begin(), told.end(), "docs"), static_cast<long>(told.size()));
  }
  worker.stop();
  EXPECT_TRUE(worker.ended());
}

// The two halves of a rename, the old name and the new one, are noted a moment apart: they go to
// one targeted pass together, which can then follow the move instead of removing and copying.
TEST_F(JobWorkerTest, TheTwoHalvesOfARenameGoToOnePass) {
  JobWorker worker(docs(), services);
  start_and_first_pass(worker);
  worker._note_change("/nowhere/src-docs/Trip");
  advance(0.05);
  worker._note_change("/nowhere/src-docs/2026 Trip");
  advance(4.95);
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(pass(1).paths, (std::vector<std::string>{"/nowhere/src-docs/Trip", "/nowhere/src-docs/2026 Trip"}));
  advance(MAX_SLEEP);
  EXPECT_EQ(count(), 2u);
  worker.stop();
}

TEST_F(JobWorkerTest, AFileRewrittenEverySecondIsCopiedSixtySecondsAfterItsFirstChange) {
  JobWorker worker(docs(), services);
  start_and_first_pass(worker);
  const double first = clock.monotonic();
  for (int i = 0; i < 65; ++i) {
    worker._note_change("/nowhere/src-docs/log.txt");
    ASSERT_TRUE(clock.await_quiet(1));
    for (int quarter = 0; quarter < 4; ++quarter) advance(0.25);
  }
  // Held no longer than a minute (within the test's step), then queued again by the next change.
  ASSERT_GE(count(), 2u);
  EXPECT_FALSE(pass(1).full);
  EXPECT_NEAR(pass(1).at - first, MAX_HOLD_SECONDS, 0.25 + 1e-6);
  EXPECT_EQ(count(), 2u);
  worker.stop();
}

TEST_F(JobWorkerTest, AFullPassAbsorbsPendingChangesAndChangesDuringItFollowAsTargetedPasses) {
  JobWorker worker(docs(), services);
  start_and_first_pass(worker);
  worker._note_change("/nowhere/src-docs/pending.txt");
  hold_passes(false);
  worker.request_run(true);
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return holding; }));
  worker._note_change("/nowhere/src-docs/during.txt");
  worker.request_run(true);  // "Back up now" while a pass runs
  release();
  ASSERT_TRUE(await_passes(3));
  EXPECT_TRUE(pass(1).full);
  EXPECT_TRUE(pass(2).full) << "the request made during the pass runs right after it";
  ASSERT_TRUE(clock.await_quiet(1));
  advance(5.0);
  // The second full pass drained the change noted during the first; nothing is left to target.
  EXPECT_EQ(count(), 3u);

  worker._note_change("/nowhere/src-docs/later.txt");
  ASSERT_TRUE(clock.await_quiet(1));
  advance(5.0);
  ASSERT_EQ(count(), 4u);
  EXPECT_EQ(pass(3).paths, std::vector<std::string>{"/nowhere/src-docs/later.txt"});
  worker.stop();
}

TEST_F(JobWorkerTest, PauseStopsThePassUnderWayAndRunsNothingUntilResume) {
  JobWorker worker(docs(), services);
  start_and_first_pass(worker);
  hold_passes(true);
  worker.request_run(true);
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return holding; }));
  worker.pause();
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return !holding; })) << "the pass did not see the pause";
  ASSERT_TRUE(clock.await_quiet(1));
  EXPECT_TRUE(worker.paused());
  const auto state = db->get_job_state("docs");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "paused");
  EXPECT_EQ(state->message, "Paused.");

  const auto before = count();
  worker._note_change("/nowhere/src-docs/a.txt");
  for (int i = 0; i < 4; ++i) advance(RECONCILE_SECONDS / 2);
  EXPECT_EQ(count(), before) << "a paused worker ran a pass";

  behaviour = {};
  worker.resume();
  ASSERT_TRUE(await_passes(before + 1));
  EXPECT_TRUE(pass(before).full);
  EXPECT_FALSE(worker.paused());
  worker.stop();
}

// What follows a pass, by its outcome: when the next pass comes and what the user is told.
TEST_F(JobWorkerTest, WhenTheNextFullPassComesAfterEachOutcome) {
  struct Case {
    const char* name;
    std::function<RunReport()> outcome;
    double next_full;  // seconds after the pass
    const char* event;  // error event recorded, if any
  };
  const std::vector<Case> cases = {
      {"clean", [] { return RunReport{}; }, RECONCILE_SECONDS, nullptr},
      {"offline",
       [] {
         RunReport r;
         r.offline = true;
         return r;
       },
       OFFLINE_RETRY_SECONDS, nullptr},
      {"paths it could not judge",
       [] {
         RunReport r;
         r.retry_paths = {"/nowhere/src-docs/locked"};
         return r;
       },
       OFFLINE_RETRY_SECONDS, nullptr},
      {"failed", []() -> RunReport { throw std::runtime_error("the disk said no"); }, RETRY_DELAYS[0],
       "Backup ran into a problem: the disk said no"},
      {"problems",
       [] {
         RunReport r;
         r.add_problem(PROBLEM_READ, "/nowhere/src-docs/sub", "Couldn't read '/nowhere/src-docs/sub'.");
         return r;
       },
       RETRY_DELAYS[0], nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      passes.clear();
    }
    std::atomic<int> calls{0};
    behaviour = [&](bool, const std::vector<std::string>&) { return calls++ == 0 ? c.outcome() : RunReport{}; };
    JobWorker worker(docs(), services);
    worker.start();
    ASSERT_TRUE(clock.await_quiet(1));
    advance(MIN_WAIT);
    ASSERT_EQ(count(), 1u);
    const double first = pass(0).at;
    if (c.event) {
      // A failed pass is followed by a plain pause that a wake does not shorten.
      EXPECT_NEAR(clock.next_wake(), MAX_SLEEP, 1e-6);
      worker.request_run(false);
      ASSERT_TRUE(clock.await_quiet(1));
      EXPECT_NEAR(clock.next_wake(), MAX_SLEEP, 1e-6);
      const auto events = db->recent_events(1, "docs");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, "error");
      EXPECT_EQ(events[0].message, c.event);
    }
    // Walk the clock up to just before the next full pass, then over it.
    while (clock.monotonic() + MAX_SLEEP < first + c.next_full - 0.05) advance(MAX_SLEEP);
    advance(first + c.next_full - 0.05 - clock.monotonic());
    EXPECT_EQ(count(), 1u);
    advance(0.05);
    ASSERT_EQ(count(), 2u);
    EXPECT_TRUE(pass(1).full);
    worker.stop();
  }
}

// A pass that takes no notice of its stop: stop() gives up after its time-out, and the thread that
// is let go still has everything it uses after the worker object is gone.
TEST_F(JobWorkerTest, StopGivesUpOnAPassThatWillNotEndAndNothingIsFreedUnderIt) {
  {
    JobWorker worker(docs(), services);
    start_and_first_pass(worker);
    hold_passes(false);
    worker.request_run(true);
    ASSERT_TRUE(await_signal(mutex, changed, [&] { return holding; }));
    EXPECT_FALSE(worker.stop(0.05)) << "a pass let go is reported";
    EXPECT_FALSE(worker.ended());
  }
  EXPECT_GT(services.use_count(), 1) << "the running pass no longer holds what it uses";
  release();
  // The thread ends by itself once its pass returns, and lets go of the shared services.
  EXPECT_TRUE(testing::eventually([&] { return services.use_count() == 1; }));
  EXPECT_EQ(count(), 2u) << "a stopped worker ran another pass";
}

TEST_F(JobWorkerTest, AFailureOutsideAPassEndsTheThreadWithAnErrorState) {
  behaviour = [this](bool, const std::vector<std::string>&) -> RunReport {
    // Recording the failure needs the database; closing it makes the loop itself fail.
    db->close();
    throw std::runtime_error("broken");
  };
  JobWorker worker(docs(), services);
  worker.start();
  ASSERT_TRUE(clock.await_quiet(1));
  clock.advance(MIN_WAIT);
  EXPECT_TRUE(testing::eventually([&] { return worker.ended(); }));
  worker.stop();
}

// Another process (or a worker let go) runs a pass of the job: this worker's pass waits, says so
// once, and runs when the lock is free; the change noted meanwhile is not lost.
TEST_F(JobWorkerTest, APassWaitsWhileAnotherRunsOneOfTheSameJob) {
  services->lock_folder = dir / "locks";
  std::vector<PassNote> notes;
  services->on_pass = [&](const PassNote& note) {
    std::lock_guard lock(mutex);
    notes.push_back(note);
  };
  auto other = PassLock::try_take(services->lock_folder, "docs");
  ASSERT_TRUE(other);
  JobWorker worker(docs(), services);
  worker.start();
  ASSERT_TRUE(clock.await_quiet(1));
  advance(MIN_WAIT);
  EXPECT_EQ(count(), 0u);
  const auto state = db->get_job_state("docs");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, STATE_WAITING);
  EXPECT_EQ(state->message, MESSAGE_BUSY);
  worker._note_change("/nowhere/src-docs/meanwhile.txt");
  advance(BUSY_RETRY_SECONDS);
  advance(MIN_WAIT);
  EXPECT_EQ(count(), 0u) << "ran beside the other holder";
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(notes.size(), 1u) << "told once per spell, not at every try";
    EXPECT_TRUE(notes[0].busy);
  }

  other.reset();
  advance(BUSY_RETRY_SECONDS);
  advance(MIN_WAIT);
  ASSERT_EQ(count(), 1u);
  EXPECT_TRUE(pass(0).full) << "the full pass that waited, covering the change noted meanwhile";
  EXPECT_NE(db->get_job_state("docs")->message, MESSAGE_BUSY);
  EXPECT_FALSE(PassLock::try_take(services->lock_folder, "docs") == nullptr) << "the lock is let go after the pass";
  worker.stop();
}

using EngineTest = WorkerFixture;

TEST_F(EngineTest, ReloadRestartsOnlyWhatChanged) {
  Config config;
  config.jobs = {docs("a", "A"), docs("b", "B"), docs("c", "C"), docs("d", "D")};
  Engine engine(config, services);
  engine.start();
  const auto a = engine.worker("a"), b = engine.worker("b"), c = engine.worker("c"), d = engine.worker("d");
  ASSERT_TRUE(a && b && c && d);
  db->record_seen("c", "x.txt", "/nowhere/src-c/x.txt", 1, 1, "ok");
  db->record_seen("d", "x.txt", "/nowhere/src-d/x.txt", 1, 1, "ok");

  engine.reload(config);
  EXPECT_EQ(engine.worker("a"), a);
  EXPECT_EQ(engine.worker("b"), b);
  EXPECT_EQ(engine.worker("c"), c);
  EXPECT_EQ(engine.worker("d"), d);

  Config edited = config;
  edited.jobs[0].name = "A renamed";   // changed: a new worker
  edited.jobs.erase(edited.jobs.begin() + 2);  // c removed: stopped and forgotten
  edited.jobs[2].enabled = false;      // d disabled: stopped, records kept
  engine.reload(edited);
  ASSERT_TRUE(engine.worker("a"));
  EXPECT_NE(engine.worker("a"), a);
  EXPECT_EQ(engine.worker("a")->job().name, "A renamed");
  EXPECT_TRUE(a->ended());
  EXPECT_EQ(engine.worker("b"), b);
  EXPECT_FALSE(engine.worker("c"));
  EXPECT_TRUE(c->ended());
  EXPECT_FALSE(db->get_file("c", "x.txt"));
  EXPECT_FALSE(engine.worker("d"));
  EXPECT_TRUE(d->ended());
  EXPECT_TRUE(db->get_file("d", "x.txt"));
  EXPECT_EQ(engine.config(), edited);
  engine.stop();
  EXPECT_TRUE(b->ended());
}

TEST_F(EngineTest, TargetsAndPausedJobsOnReload) {
  Config config;
  config.jobs = {docs("a", "A"), docs("b", "B")};
  Engine engine(config, services);
  engine.start();
  // An id without a worker acts on every worker.
  engine.pause("nobody");
  EXPECT_TRUE(engine.worker("a")->paused());
  EXPECT_TRUE(engine.worker("b")->paused());
  engine.resume("a");
  EXPECT_FALSE(engine.worker("a")->paused());
  EXPECT_TRUE(engine.worker("b")->paused());
  // "Back up now" on a paused job resumes it.
  engine.run_now("b");
  EXPECT_FALSE(engine.worker("b")->paused());

  engine.pause("b");
  Config edited = config;
  edited.jobs[1].settle_seconds = 2.0;
  engine.reload(edited);
  EXPECT_FALSE(engine.worker("b")->paused()) << "a changed job starts afresh";
  engine.stop();
  EXPECT_FALSE(engine.worker("a"));
}

TEST_F(EngineTest, AJobWhoseWorkerCannotStartIsReportedAndTheOthersRun) {
  std::atomic<int> made{0};
  services->notifiers = [&made](std::shared_ptr<ChangeHandler>) {
    return std::unique_ptr<Notifier>(std::make_unique<StubNotifier>(made++ == 0));
  };
  Config config;
  config.jobs = {docs("a", "A"), docs("b", "B")};
  fs::create_directories(config.jobs[0].sources[0]);  // something to watch, for both jobs
  fs::create_directories(config.jobs[1].sources[0]);
  Engine engine(config, services);
  engine.start();
  EXPECT_FALSE(engine.worker("a"));
  const auto state = db->get_job_state("a");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "error");
  EXPECT_EQ(state->message, "Couldn't be started.");
  const auto events = db->recent_events(5, "a");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].message, "This backup couldn't be started. Restarting the app usually fixes it.");
  ASSERT_TRUE(engine.worker("b"));
  EXPECT_TRUE(engine.worker("b")->watching());
  // The next reload tries it again.
  engine.reload(config);
  EXPECT_TRUE(engine.worker("a"));
  engine.stop();
}

// A reload never keeps the window's reads waiting: while a retiring worker's pass is still
// finishing, worker() and config() answer; the replacement is in place at once and runs its first
// pass, with the new settings, only after the old pass has ended.
TEST_F(EngineTest, ReloadStopsWorkersOutsideTheEngineLock) {
  services->stop_seconds = 600.0;  // reload would wait this long for the pass below, holding nothing
  Config config;
  config.jobs = {docs("a", "A"), docs("b", "B")};
  Engine engine(config, services);
  start_with_first_passes(engine, 2);
  const auto old_a = engine.worker("a");
  hold_passes(false);  // ignores the stop, as a copy that cannot be left half-done
  old_a->request_run(true);
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return holding; }));

  Config edited = config;
  edited.jobs[0].name = "A renamed";
  std::atomic<bool> reloaded{false};
  std::thread reloading([&] {
    engine.reload(edited);
    reloaded = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return engine.worker("a") != old_a; })) << "the replacement is in place at once";
  EXPECT_TRUE(engine.worker("b"));
  EXPECT_EQ(engine.config(), edited);
  EXPECT_FALSE(reloaded) << "the reads above waited for the stop to end";

  release();
  reloading.join();
  EXPECT_TRUE(old_a->ended());
  ASSERT_TRUE(clock.await_quiet(2));
  advance(MIN_WAIT, 2);
  ASSERT_EQ(count(), 4u);
  EXPECT_EQ(pass(3).name, "A renamed");
  EXPECT_EQ(max_in_flight, 1);
  EXPECT_TRUE(engine.stop());
}

// A pass let go by the reload's stop still runs: its replacement waits for it, and a removed job's
// records are deleted once the pass writing them has ended.
TEST_F(EngineTest, AReplacementWaitsForThePassItsPredecessorLetGo) {
  services->stop_seconds = 0.05;
  Config config;
  config.jobs = {docs("a", "A"), docs("c", "C")};
  Engine engine(config, services);
  start_with_first_passes(engine, 2);
  const auto old_a = engine.worker("a");
  const auto old_c = engine.worker("c");
  hold_passes(false);
  old_a->request_run(true);
  old_c->request_run(true);
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return in_flight == 2; }));

  Config edited = config;
  edited.jobs[0].name = "A renamed";
  edited.jobs.pop_back();  // c removed
  engine.reload(edited);   // returns once the stops give up
  EXPECT_FALSE(old_a->ended());
  EXPECT_FALSE(old_c->ended());
  db->record_seen("c", "x.txt", "/nowhere/src-c/x.txt", 1, 1, "ok");  // as the let-go pass writes
  // The replacement's first pass would be due now, were it not waiting.
  clock.advance(MIN_WAIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(count(), 4u);

  release();
  EXPECT_TRUE(testing::eventually([&] { return old_a->ended() && old_c->ended(); }));
  EXPECT_TRUE(testing::eventually([&] { return !db->get_file("c", "x.txt"); })) << "the removed job's records";
  ASSERT_TRUE(clock.await_quiet(1));
  advance(MIN_WAIT);
  ASSERT_EQ(count(), 5u);
  EXPECT_EQ(pass(4).name, "A renamed");
  EXPECT_EQ(max_in_flight, 2) << "only the two let-go passes of two different jobs ran at once";
  EXPECT_TRUE(engine.stop());
}

// Retention numbers are taken by the running worker at its next pass; nothing restarts.
TEST_F(EngineTest, ARetentionChangeKeepsTheWorker) {
  Config config;
  config.jobs = {docs("a", "A")};
  Engine engine(config, services);
  engine.start();
  ASSERT_TRUE(clock.await_quiet(1));
  advance(MIN_WAIT);
  const auto a = engine.worker("a");
  Config edited = config;
  edited.jobs[0].versions.keep = 9;
  edited.jobs[0].versions.max_age_days = 3;
  edited.jobs[0].deleted_retention_days = 7;
  engine.reload(edited);
  EXPECT_EQ(engine.worker("a"), a);
  EXPECT_EQ(a->job(), edited.jobs[0]);
  engine.run_now("a");
  ASSERT_TRUE(clock.await_quiet(1));
  advance(MIN_WAIT);
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(pass(1).keep, 9);
  EXPECT_TRUE(engine.stop());
}

// The program-wide choice of what a pass does on a full drive reaches every next pass, without a
// worker restarted.
TEST_F(EngineTest, TheFullDriveSettingReachesTheNextPass) {
  Config config;
  config.jobs = {docs("a", "A")};
  config.make_room_from_history = false;
  std::vector<WhenFull> seen;  // guarded by mutex
  services->run_pass = [this, &seen, inner = services->run_pass](const Job& job, bool full,
                                                                 const std::vector<std::string>& paths) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(services->when_full);
    }
    return inner(job, full, paths);
  };
  Engine engine(config, services);
  engine.start();
  ASSERT_TRUE(clock.await_quiet(1));
  advance(MIN_WAIT);
  const auto a = engine.worker("a");
  Config edited = config;
  edited.make_room_from_history = true;
  engine.reload(edited);
  EXPECT_EQ(engine.worker("a"), a);
  engine.run_now("a");
  ASSERT_TRUE(clock.await_quiet(1));
  advance(MIN_WAIT);
  ASSERT_EQ(count(), 2u);
  EXPECT_TRUE(engine.stop());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<WhenFull>{WhenFull::fail, WhenFull::make_room}));
}

// The real engine on real folders: real passes, real change reports, the real clock.
class EngineLive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src);
    db = std::make_shared<Database>(dir / "state.db");
    services = EngineServices::standard(db);
    services->on_pass = [this](const PassNote& note) {
      {
        std::lock_guard lock(mutex);
        notes.push_back(note);
      }
      changed.notify_all();
    };
    job = Job::create("Docs", {to_utf8(src)}, to_utf8(dst));
    job.id = "docs";
    job.settle_seconds = 0.2;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // Waits until the mirror file holds exactly this content (real time; the limit only keeps a
  // broken build from hanging).
  static bool mirror_holds(const fs::path& p, const std::string& content) {
    return testing::eventually([&] { return fs::exists(p) && read(p) == content; });
  }

  TempDir dir;
  fs::path src = dir / "src";
  fs::path dst = dir / "dst";
  std::shared_ptr<Database> db;
  std::shared_ptr<EngineServices> services;
  Job job;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PassNote> notes;
};

TEST_F(EngineLive, ASavedFileReachesTheMirrorByItself) {
  Config config;
  config.jobs = {job};
  Engine engine(config, services);
  engine.start();
  const auto worker = engine.worker("docs");
  ASSERT_TRUE(worker);
  EXPECT_TRUE(worker->watching());
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return !notes.empty(); }));
  {
    // The worker keeps adding notes; read them under the lock it takes.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(notes[0].full);
  }

  fs::create_directories(src / "letters");
  write(src / "letters" / "draft.txt", "first words");
  ASSERT_TRUE(mirror_holds(dst / "letters" / "draft.txt", "first words"));
  // Saved the way editors save: a new file renamed over the old one.
  write(src / "letters" / ".draft.txt.swp", "second words");
  fs::rename(src / "letters" / ".draft.txt.swp", src / "letters" / "draft.txt");
  ASSERT_TRUE(mirror_holds(dst / "letters" / "draft.txt", "second words"));
  fs::rename(src / "letters" / "draft.txt", src / "letters" / "final.txt");
  ASSERT_TRUE(mirror_holds(dst / "letters" / "final.txt", "second words"));
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(dst / "letters" / "draft.txt"); }));
  engine.stop();
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < notes.size(); ++i) EXPECT_FALSE(notes[i].full) << "pass " << i;
  }
  const auto row = db->get_file("docs", "letters/final.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "ok");
}

// A byte flipped on the backup drive behind the program's back is found by the rolling check that
// follows a full pass, and by "Verify now", and each time copied again from the source.
TEST_F(EngineLive, AFlippedByteOnTheDriveIsHealedByTheRollingCheckAndByVerifyNow) {
  write(src / "report.docx", "the quarterly report");
  Config config;
  config.jobs = {job};
  Engine engine(config, services);
  engine.start();
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return !notes.empty(); }));
  ASSERT_TRUE(mirror_holds(dst / "report.docx", "the quarterly report"));
  const auto flip = [&] {
    const auto mirror = dst / "report.docx";
    const auto when = fs::last_write_time(mirror);
    auto content = read(mirror);
    content[2] ^= 0x20;
    write(mirror, content);
    fs::last_write_time(mirror, when);
  };
  const auto healed_events = [&] {
    std::size_t n = 0;
    for (const auto& e : db->recent_events(100, job.id))
      n += e.message == "The backup copy of 'report.docx' was damaged on the backup drive and has been copied again.";
    return n;
  };

  flip();
  engine.run_now("docs");
  EXPECT_TRUE(testing::eventually([&] { return healed_events() == 1; }));
  EXPECT_TRUE(mirror_holds(dst / "report.docx", "the quarterly report"));

  flip();
  EXPECT_TRUE(engine.verify_now("docs"));
  EXPECT_TRUE(testing::eventually([&] { return healed_events() == 2; }));
  EXPECT_TRUE(mirror_holds(dst / "report.docx", "the quarterly report"));
  EXPECT_TRUE(testing::eventually([&] { return db->verification("docs").has_value(); }));
  EXPECT_FALSE(engine.verify_now("nobody"));
  engine.stop();
}

// A first pass says how far it has got while it copies, the copy under way's bytes included, and
// nothing once it has ended.
TEST_F(EngineLive, AFirstPassShowsHowFarItHasGot) {
  testing::FaultyFileSystem gated;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  std::atomic<int> big_chunks{0};
  // The big file's copy stops after a few steps (a chunk each, or a copy in the kernel found not
  // to work here and the read that follows it) until the test has looked.
  gated.before = [&](sysio::Call call, const fs::path& path) {
    if (call != sysio::Call::copy_range && call != sysio::Call::write && call != sysio::Call::read) return;
    if (path.filename() != "big.bin" || ++big_chunks <= 3) return;
    std::unique_lock lock(gate_mutex);
    gate_changed.wait(lock, [&] { return open; });
  };
  services->fsys = std::shared_ptr<FileSystem>(&gated, [](FileSystem*) {});
  write(src / "a.txt", "aa");
  write(src / "b.txt", "bbb");
  write(src / "big.bin", std::string(8 * CHUNK, 'x'));
  Config config;
  config.jobs = {job};
  Engine engine(config, services);
  engine.start();
  const auto worker = engine.worker("docs");
  ASSERT_TRUE(worker);
  std::optional<ProgressSnapshot> seen;
  EXPECT_TRUE(testing::eventually([&] {
    seen = worker->progress();
    return seen && seen->bytes_done >= CHUNK;
  }));
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, PHASE_COPYING);
  EXPECT_TRUE(seen->first);
  EXPECT_EQ(seen->files_total, 3);
  EXPECT_EQ(seen->bytes_total, 8 * CHUNK + 5);
  EXPECT_LT(seen->bytes_done, seen->bytes_total);
  ASSERT_TRUE(await_signal(mutex, changed, [&] { return !notes.empty(); }));
  EXPECT_TRUE(mirror_holds(dst / "big.bin", std::string(8 * CHUNK, 'x')));
  EXPECT_TRUE(testing::eventually([&] { return !worker->progress(); }));
  EXPECT_FALSE(first_copy_pending(db->get_job_state("docs")));
  engine.stop();
}

// Stopping while a large file is being copied ends the copy at once: no part of it in the mirror,
// no temporary file left, and the row still waiting to be copied.
TEST_F(EngineLive, StopEndsACopyUnderWay) {
  testing::FaultyFileSystem slow;
  std::atomic<int> chunks{0};
  slow.before = [&](sysio::Call call, const fs::path&) {
    if (call != sysio::Call::copy_range && call != sysio::Call::write) return;
    ++chunks;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  services->fsys = std::shared_ptr<FileSystem>(&slow, [](FileSystem*) {});
  write(src / "big.bin", std::string(64 * CHUNK, 'x'));
  Config config;
  config.jobs = {job};
  Engine engine(config, services);
  engine.start();
  const auto worker = engine.worker("docs");
  ASSERT_TRUE(testing::eventually([&] { return chunks >= 3; }));
  engine.stop();
  EXPECT_TRUE(worker->ended()) << "stop gave up waiting for the pass";
  EXPECT_LT(chunks.load(), 64) << "the copy ran to its end";
  EXPECT_FALSE(fs::exists(dst / "big.bin"));
  EXPECT_TRUE(fs::is_empty(tmp_dir(dst)));
  const auto row = db->get_file("docs", "big.bin");
  ASSERT_TRUE(row);
  EXPECT_NE(row->status, "ok");
  // Never reported as finished.
  const auto state = db->get_job_state("docs");
  ASSERT_TRUE(state);
  EXPECT_NE(state->status, "idle");
  EXPECT_NE(state->message, "Everything is backed up.");
}

}  // namespace
}  // namespace vellowen::engine
