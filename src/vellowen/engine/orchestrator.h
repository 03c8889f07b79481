// Continuous operation. Each enabled job gets a JobWorker: one thread that owns the job's debouncer
// and source watcher and runs backup passes one after another — a targeted pass over the paths that
// have gone quiet, a full pass at start, every RECONCILE_SECONDS, on request and after an outage.
// The Engine owns every worker, starts and stops them together, applies an edited configuration by
// restarting only the jobs whose settings changed, and forwards run-now, pause and resume.
//
// The watcher only shortens the delay; the periodic full pass is what guarantees that the mirror
// matches the sources, so a job whose watcher cannot start, or misses reports, loses nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/copy_pool.h"
#include "vellowen/engine/debouncer.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/engine/progress.h"
#include "vellowen/engine/runner.h"
#include "vellowen/engine/watcher.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

// A full pass falls due this many seconds after the end of the last one.
inline constexpr double RECONCILE_SECONDS = 1800.0;
// After a pass that found the destination out of reach, or could not judge some changed paths,
// a full pass follows this many seconds later.
inline constexpr double OFFLINE_RETRY_SECONDS = 60.0;
// After passes that met problems or errors (something couldn't be read or backed up) or failed as a
// whole, the next full pass follows after these delays in turn, the last one repeating, until a
// full pass ends without.
inline constexpr double RETRY_DELAYS[] = {60.0, 120.0, 300.0, 600.0, 1800.0};
// The shortest time between two publications of a changing count of waiting changes.
inline constexpr double PUBLISH_SECONDS = 1.0;
// The longest a worker waits before looking again; also the pause after a pass that failed.
inline constexpr double MAX_SLEEP = 5.0;
// The shortest wait between two looks (at most ten a second).
inline constexpr double MIN_WAIT = 0.1;
// A path that keeps changing is copied at the latest this long after its first change.
inline constexpr double MAX_HOLD_SECONDS = 60.0;
// How long stop() waits for a worker's thread, and a watcher's for its notifier.
inline constexpr double WORKER_STOP_SECONDS = 10.0;
inline constexpr double WATCHER_STOP_SECONDS = 5.0;
// The engine's copy threads in all; each destination drive gets at most COPY_THREADS of them.
inline constexpr int ENGINE_COPY_THREADS = 12;

inline constexpr const char* STATE_PAUSED = "paused";
inline constexpr const char* MESSAGE_PAUSED = "Paused.";
// Another process (or a worker a reload let go) is running a pass of the same job: this pass does
// not start, and is tried again every BUSY_RETRY_SECONDS.
inline constexpr const char* MESSAGE_BUSY = "Waiting for another Vellowen to finish with this backup.";
inline constexpr double BUSY_RETRY_SECONDS = MAX_SLEEP;

// Told a job's id after every completed pass of that job and after it was paused. A failure it
// throws is ignored. Called on the worker's thread (after a pass) or the caller's (pause).
using StateCallback = std::function<void(const std::string& job_id)>;

// One finished pass, for whoever shows passes as they happen (the `watch` command).
struct PassNote {
  std::string job_id;
  std::string job_name;
  bool full = false;
  RunReport report;     // what the pass reported; empty when it failed
  std::string failure;  // the failure's text when the pass failed, else empty
  bool busy = false;    // the pass did not start: another holds the job's pass lock (told once a spell)
};
using PassCallback = std::function<void(const PassNote&)>;

// Runs one pass: full, or targeted over paths. Called on the worker's thread with the pass's stop
// token current (StopScope), so the pass ends early when the worker is stopped or paused.
using PassRunner = std::function<RunReport(const Job& job, bool full, const std::vector<std::string>& paths)>;

// What every worker of an engine shares. A running pass keeps all of it alive through shared
// ownership, so a stop that gives up waiting frees nothing the pass still uses.
struct EngineServices {
  std::shared_ptr<Database> db;
  std::shared_ptr<FileSystem> fsys;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CopyPool> copies;  // one pool for the copies of every job
  StateCallback on_state;
  PassCallback on_pass;
  PassRunner run_pass;  // empty: run_once / run_targeted on fsys, db, clock and copies
  SourceWatcher::NotifierFactory notifiers = make_notifier;
  // Where the jobs' pass locks live (pass_lock.h); empty: passes are not locked (tests that need
  // no second process).
  std::filesystem::path lock_folder;
  // How long the engine waits for each stopping worker before letting its pass go.
  double stop_seconds = WORKER_STOP_SECONDS;
  // What passes do when their copies don't fit: the configuration's make_room_from_history, set
  // by the engine from every configuration it is given.
  std::atomic<WhenFull> when_full{WhenFull::make_room};

  // The real file system and clock, a new copy pool, the data folder's pass locks, and db.
  static std::shared_ptr<EngineServices> standard(std::shared_ptr<Database> db, StateCallback on_state = {});
};

// The worker of one job.
//
//   constructed --start()--> running --stop()--> stopped
//                               |  ^
//                       pause() v  | resume()
//                             paused
//
// The loop, until stopped: wait for a wake, a debouncer deadline, the next full pass's time or
// MAX_SLEEP (never less than MIN_WAIT); then, in this order of precedence: stop ends it; paused runs
// nothing; a full pass runs when requested or due (it absorbs every pending change); otherwise a
// targeted pass over the paths that are due. A full pass falls due RECONCILE_SECONDS after the last,
// every POLL_SECONDS while some folder is not watched (the watches are tried again first), and after
// RETRY_DELAYS while problems remain. A pass that fails records an error event and a problem, gives
// the paths it took back to the debouncer and is followed by a MAX_SLEEP pause; a failure escaping
// the loop itself ends the thread with an error event and state (the worker stays in the engine's
// map).
//
// The job's state is published (job_status.h) after every pass and whenever the count of waiting
// changes or of unwatched folders changes, so it never reads "backed up" while a change waits.
//
// Every member may be called from any thread. Times are taken from the clock's monotonic reading.
class JobWorker {
 public:
  // With a predecessor (the worker this one replaces), the loop runs nothing before the
  // predecessor's thread has ended, so a pass it let go never runs beside this worker's.
  JobWorker(Job job, std::shared_ptr<const EngineServices> services, std::shared_ptr<JobWorker> predecessor = nullptr);
  // Lets a thread still running go (detached, after asking it to stop); never blocks.
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  // Starts the watcher (a warning event when it cannot watch), then the loop's thread, named
  // "backup-" and the job id. Throws when the thread or the notifier cannot be started. Does nothing
  // once stop has begun (a worker stopped before it was started never starts).
  // REQUIRES: called at most once.
  void start();
  // Stops the watcher and the loop: a pass under way is told to stop (it records what it copied)
  // and its thread is waited for at most timeout seconds; past that it is let go and ends by
  // itself. Calling it again does nothing more. True when no thread of this worker runs any more
  // (also when it never started); false when one was let go.
  bool stop(double timeout = WORKER_STOP_SECONDS);
  // The first half of stop(): asks the loop and a pass under way to end, and returns at once.
  void begin_stop();
  // Sets the paused condition, stops a pass under way and records the state "paused".
  void pause();
  // Clears the paused condition and requests a full pass.
  void resume();
  bool paused() const;
  // Takes a job that differs from this worker's only in its retention numbers (versions kept, their
  // age, the deleted files' days): the next pass prunes by them, without a restart.
  void retune(const Job& job);
  // Wakes the loop; with full, the next pass is a full pass (a false full never cancels one).
  void request_run(bool full = true);
  // Hands source paths straight to the next targeted pass, without their settle time, and wakes
  // the loop (a paused worker keeps them for when it resumes; a full pass coming first covers them).
  void retry_now(const std::vector<std::string>& paths);
  // The watcher's callback: notes a changed path and wakes the loop.
  void _note_change(const std::string& path);
  // The days within which the rolling verification after each full pass reads every backup copy
  // back (verify.h, slice_files with RECONCILE_SECONDS); 0 turns it off.
  void set_verify_cycle_days(long long days);
  // Asks for a whole verification of the job (every backup copy read back) on the worker's thread,
  // between passes, and wakes the loop; asked again before it has begun, it still runs once. A stop
  // or pause ends it (what was read stays recorded). True when it was not already asked for.
  bool request_verify();
  // Whether a whole verification is asked for or running.
  bool verifying() const;
  // How far the whole verification under way has got: copies begun and copies chosen (0, 0 before
  // it has chosen them, and when none runs).
  std::pair<std::int64_t, std::int64_t> verify_progress() const;

  // Whether the watcher reports every change below the job's sources (false when it could not
  // start, or some folders are not watched).
  bool watching() const;
  // What only this worker knows of the job's state: paused, changes waiting, folders unwatched.
  LiveFacts live_facts() const;
  // How far the pass under way has got; absent when no pass runs.
  std::optional<ProgressSnapshot> progress() const;
  // A copy of the job as the next pass will run it.
  Job job() const;
  // Whether the loop's thread has ended (after stop, or after a failure that escaped the loop).
  bool ended() const;
  // Waits up to seconds for the loop's thread to end; true when it has (or never started).
  bool await_end(double seconds) const;

 private:
  struct State;
  static void loop(const std::shared_ptr<State>& state);
  static void iterate(State& state);
  // A whole verification's turn: under the job's pass lock, stopped by a stop or pause.
  static void verify_whole(State& state);
  // Publishes the job's state when what only the worker knows has changed since the last time: at
  // once when changes start or stop waiting, or folders stop or start being watched; a changing
  // count of waiting changes at most every PUBLISH_SECONDS.
  static void publish(State& state, const LiveFacts& live, bool always = false);

  std::shared_ptr<State> state_;
  std::shared_ptr<SourceWatcher> watcher_;
  std::thread thread_;
  std::mutex stop_mutex_;  // one stop (or the start) at a time
  std::atomic<bool> started_{false};
};

class Engine {
 public:
  // A deep copy of config is kept; nothing runs before start().
  Engine(const Config& config, std::shared_ptr<Database> db, StateCallback on_state = {});
  Engine(const Config& config, std::shared_ptr<EngineServices> services);
  // Stops every worker.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a worker for every enabled job that has none (the watchers start outside the engine
  // lock).
  void start();
  // Stops every worker, all at once (each waited for up to WORKER_STOP_SECONDS), and empties the
  // map. True when every worker's thread has ended; false when a pass was let go and still runs
  // (the process should then end without running static destructors, see ui/session.h).
  bool stop();
  // Applies a new configuration: removed jobs are stopped and their records deleted, disabled
  // ones stopped, changed ones restarted, new and not-running ones started; a job whose only
  // change is its retention numbers keeps its worker, which takes them at its next pass; a job
  // whose settings are unchanged keeps its worker untouched.
  //
  // What changes is decided under the engine lock; the retiring workers are stopped together and
  // the new ones started outside it, so worker() and config() (the window's status polls) never
  // wait for a worker. The replacement of a job is in the map at once, and runs no pass before its
  // predecessor's thread has ended. Reloads run one at a time.
  void reload(const Config& config);
  // Asks the job's worker for a whole verification (JobWorker::request_verify); false when the job
  // has no worker or one is already asked for or running.
  bool verify_now(const std::string& job_id);
  // The job's worker, or nullptr.
  std::shared_ptr<JobWorker> worker(const std::string& job_id) const;
  // With a job id that has a worker, that worker; otherwise every worker. run_now resumes a
  // paused worker (which requests a full pass) and asks the others for a full pass.
  void run_now(const std::optional<std::string>& job_id = std::nullopt);
  // The job's worker's retry_now; false when the job has no worker (not running).
  bool retry_now(const std::string& job_id, const std::vector<std::string>& paths);
  void pause(const std::optional<std::string>& job_id = std::nullopt);
  void resume(const std::optional<std::string>& job_id = std::nullopt);
  // A copy of the configuration last given.
  Config config() const;

 private:
  // Starts a worker already in the map; on failure records it and takes the worker out again.
  void launch(const std::shared_ptr<JobWorker>& worker);  // REQUIRES: mutex_ not held
  std::vector<std::shared_ptr<JobWorker>> targets(const std::optional<std::string>& job_id) const;

  std::shared_ptr<EngineServices> services_;
  std::mutex reload_mutex_;  // one reload at a time; taken before mutex_
  mutable std::mutex mutex_;
  Config config_;
  std::map<std::string, std::shared_ptr<JobWorker>> workers_;
};

// The real pass the engine runs when no other is given.
RunReport run_pass(const EngineServices& services, const Job& job, bool full, const std::vector<std::string>& paths);

}  // namespace vellowen::engine
