#include "vellowen/engine/orchestrator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "vellowen/log.h"
#include "vellowen/pass_lock.h"
#include "vellowen/text.h"
#include "vellowen/engine/verify.h"

namespace vellowen::engine {
namespace {

constexpr const char* MESSAGE_STOPPED_EVENT = "This backup stopped unexpectedly. Restart the app to resume it.";
constexpr const char* MESSAGE_STOPPED_STATE = "Stopped unexpectedly \u2014 restart the app.";
constexpr const char* MESSAGE_NOT_STARTED_EVENT = "This backup couldn't be started. Restarting the app usually fixes it.";
constexpr const char* MESSAGE_NOT_STARTED_STATE = "Couldn't be started.";

auto engine_log() { return log::get("vellowen.engine"); }

// The thread's name as the system shows it (Linux keeps 15 bytes).
void name_thread(std::thread& thread, const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
#else
  (void)thread;
  (void)name;
#endif
}

template <typename Callback, typename... Args>
void tell(const Callback& callback, Args&&... args) noexcept {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (...) {
    // A listener's failure is its own; the worker goes on.
  }
}

}  // namespace

std::shared_ptr<EngineServices> EngineServices::standard(std::shared_ptr<Database> db, StateCallback on_state) {
  auto services = std::make_shared<EngineServices>();
  services->db = std::move(db);
  // The process-wide real file system and clock outlive everything; shared without ownership.
  services->fsys = std::shared_ptr<FileSystem>(&real_file_system(), [](FileSystem*) {});
  services->clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
  services->copies = std::make_shared<CopyPool>(ENGINE_COPY_THREADS, COPY_THREADS);
  services->on_state = std::move(on_state);
  services->lock_folder = pass_lock_folder();
  return services;
}

RunReport run_pass(const EngineServices& services, const Job& job, bool full, const std::vector<std::string>& paths) {
  const WhenFull when_full = services.when_full;
  if (full) return run_once(*services.fsys, job, *services.db, {}, {}, *services.clock, services.copies.get(), when_full);
  return run_targeted(*services.fsys, job, *services.db, paths, {}, {}, *services.clock, services.copies.get(),
                      when_full);
}

// ---- JobWorker

// Everything the loop touches. Shared by the worker object and its thread, so a thread let go
// after a stop that gave up waiting still has all of it.
struct JobWorker::State {
  State(Job j, std::shared_ptr<const EngineServices> s)
      : job(std::move(j)),
        services(std::move(s)),
        debouncer(job.settle_seconds, MAX_HOLD_SECONDS),
        meter(*services->clock) {}

  // Its id, name and every field but the retention numbers never change; those are changed by
  // retune() and read by the loop, under the worker lock.
  Job job;
  const std::shared_ptr<const EngineServices> services;
  // The replaced worker's state, until its thread has ended; set before the thread starts.
  std::shared_ptr<State> predecessor;
  Clock& clock() const { return *services->clock; }

  // The worker lock: guards the debouncer, the force-full flag and the wake and pass stop sources.
  std::mutex mutex;
  Debouncer debouncer;
  // Paths handed to the next targeted pass without waiting for them to settle (retry_now).
  std::vector<std::string> urgent;
  bool force_full = true;
  // The wake flag: a fresh source per wait, requested to end that wait at once.
  std::stop_source wake;
  // Stops the pass under way (stop and pause); a fresh one per pass.
  std::stop_source pass_stop;
  std::stop_source stop;
  std::atomic<bool> paused{false};
  std::atomic<long long> verify_cycle_days{30};
  // A whole verification is asked for, and runs at the loop's next turn; `verifying` while it runs.
  std::atomic<bool> verify_asked{false};
  std::atomic<bool> verifying{false};
  std::atomic<std::int64_t> verify_done{0};
  std::atomic<std::int64_t> verify_total{0};
  // The watcher, owned by the worker object: its callbacks hold this state, so the state must not
  // own it back.
  std::weak_ptr<SourceWatcher> watcher;
  std::atomic<std::int64_t> unwatched{0};
  // How far the pass under way has got (thread-safe; the pass reports into it).
  ProgressMeter meter;

  // Read and written only by the loop's thread.
  double next_full = 0;           // when the next full pass falls due (monotonic), polling aside
  double last_full_end = 0;       // when the last full pass ended
  std::size_t retry_step = 0;     // how many full passes in a row met problems or failed
  std::optional<LiveFacts> published;  // the live facts of the last publication
  bool told_unwatched = false;    // the event about unwatched folders was logged
  bool busy = false;              // the last pass could not take the job's pass lock
  double published_at = 0;

  std::mutex end_mutex;
  std::condition_variable end_changed;
  bool ended = false;

  // Notes a changed path and wakes the loop (the watcher's callback, on the notifier's thread).
  // When the next full pass falls due: polled every POLL_SECONDS while folders are unwatched.
  double full_due() const {
    return unwatched != 0 ? std::min(next_full, last_full_end + POLL_SECONDS) : next_full;
  }

  void note_change(const std::string& path) {
    std::lock_guard lock(mutex);
    debouncer.touch(path, clock().monotonic());
    wake.request_stop();
  }

  Job job_copy() {
    std::lock_guard lock(mutex);
    return job;
  }

  bool await_end(double seconds) {
    std::unique_lock lock(end_mutex);
    return end_changed.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)), [&] { return ended; });
  }

  LiveFacts facts() {
    LiveFacts live;
    live.paused = paused;
    live.unwatched = unwatched;
    std::lock_guard lock(mutex);
    live.waiting = static_cast<std::int64_t>(debouncer.size() + urgent.size());
    return live;
  }
};

namespace {

// How many folders of the job the watcher does not watch.
std::int64_t count_unwatched(const SourceWatcher& watcher) {
  return static_cast<std::int64_t>(watcher.unwatched_count());
}

}  // namespace

JobWorker::JobWorker(Job job, std::shared_ptr<const EngineServices> services, std::shared_ptr<JobWorker> predecessor)
    : state_(std::make_shared<State>(std::move(job), std::move(services))) {
  if (predecessor) state_->predecessor = predecessor->state_;
  // The watcher's callbacks hold the state, never the worker object: a notifier thread let go
  // after its stop may still deliver a report.
  auto state = state_;
  watcher_ = std::make_shared<SourceWatcher>(
      state_->job,
      [state](const std::string& path) { state->note_change(path); },
      [state] {
        // Reports were lost: only a walk of everything can tell what changed.
        std::lock_guard lock(state->mutex);
        state->force_full = true;
        state->wake.request_stop();
      },
      state_->services->notifiers);
  state_->watcher = watcher_;
}

JobWorker::~JobWorker() {
  begin_stop();
  if (watcher_) watcher_->stop(0.0);
  if (thread_.joinable()) thread_.detach();
}

Job JobWorker::job() const { return state_->job_copy(); }

bool JobWorker::ended() const {
  std::lock_guard lock(state_->end_mutex);
  return state_->ended;
}

bool JobWorker::await_end(double seconds) const {
  if (!started_) return true;
  return state_->await_end(seconds);
}

void JobWorker::retune(const Job& job) {
  std::lock_guard lock(state_->mutex);
  state_->job.versions = job.versions;
  state_->job.deleted_retention_days = job.deleted_retention_days;
}

bool JobWorker::watching() const { return state_->unwatched == 0; }

LiveFacts JobWorker::live_facts() const { return state_->facts(); }

std::optional<ProgressSnapshot> JobWorker::progress() const { return state_->meter.snapshot(); }

void JobWorker::start() {
  std::lock_guard one_at_a_time(stop_mutex_);
  if (state_->stop.stop_requested()) return;
  watcher_->start();
  state_->unwatched = count_unwatched(*watcher_);
  auto state = state_;
  try {
    thread_ = std::thread([state] { loop(state); });
  } catch (...) {
    watcher_->stop(WATCHER_STOP_SECONDS);
    throw;
  }
  started_ = true;
  name_thread(thread_, "backup-" + state_->job.id);
}

void JobWorker::begin_stop() {
  state_->stop.request_stop();
  std::lock_guard lock(state_->mutex);
  state_->pass_stop.request_stop();
  state_->wake.request_stop();
}

bool JobWorker::stop(double timeout) {
  std::lock_guard one_at_a_time(stop_mutex_);
  begin_stop();
  watcher_->stop(WATCHER_STOP_SECONDS);
  if (!thread_.joinable()) return !started_ || state_->await_end(0);
  if (state_->await_end(timeout)) {
    thread_.join();
    return true;
  }
  // The pass is still finishing a step it cannot leave half-done; it ends by itself and keeps
  // alive what it uses.
  engine_log()->warn("backup '{}' is still finishing; letting it end in the background", state_->job.name);
  thread_.detach();
  return false;
}

void JobWorker::pause() {
  state_->paused = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->pass_stop.request_stop();
    state_->wake.request_stop();
  }
  const auto& services = *state_->services;
  services.db->set_job_state(state_->job.id, STATE_PAUSED, std::string(MESSAGE_PAUSED));
  tell(services.on_state, state_->job.id);
}

void JobWorker::resume() {
  state_->paused = false;
  request_run(true);
}

bool JobWorker::paused() const { return state_->paused; }

void JobWorker::request_run(bool full) {
  std::lock_guard lock(state_->mutex);
  if (full) state_->force_full = true;
  state_->wake.request_stop();
}

void JobWorker::retry_now(const std::vector<std::string>& paths) {
  std::lock_guard lock(state_->mutex);
  state_->urgent.insert(state_->urgent.end(), paths.begin(), paths.end());
  state_->wake.request_stop();
}

void JobWorker::_note_change(const std::string& path) { state_->note_change(path); }

void JobWorker::set_verify_cycle_days(long long days) { state_->verify_cycle_days = days; }

bool JobWorker::request_verify() {
  if (state_->verifying || state_->verify_asked.exchange(true)) return false;
  std::lock_guard lock(state_->mutex);
  state_->wake.request_stop();
  return true;
}

bool JobWorker::verifying() const { return state_->verify_asked || state_->verifying; }

std::pair<std::int64_t, std::int64_t> JobWorker::verify_progress() const {
  if (!state_->verifying) return {0, 0};
  return {state_->verify_done.load(), state_->verify_total.load()};
}

namespace {

// The rolling verification's share after a full pass: it reads only while no change waits and the
// job is not paused, at idle priority (verify.h). A failure of it is logged, never the pass's.
void verify_slice(const EngineServices& services, const Job& job, long long cycle_days,
                  const std::function<bool()>& keep_going) {
  if (cycle_days <= 0) return;
  auto& db = *services.db;
  VerifyOptions options;
  options.max_files = slice_files(db.stats(job.id).ok, RECONCILE_SECONDS, cycle_days);
  if (*options.max_files == 0) return;
  options.max_bytes = SLICE_MAX_BYTES;
  options.keep_going = keep_going;
  try {
    const auto report = verify_copies(*services.fsys, job, db, *services.clock, options);
    if (!report.findings.empty()) publish_status(db, job.id);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    engine_log()->warn("verifying backup copies of '{}' failed: {}", job.name, e.what());
  }
}

}  // namespace

void JobWorker::loop(const std::shared_ptr<State>& state) {
  try {
    // The worker this one replaces may still be finishing a pass it was let go with.
    if (auto before = std::move(state->predecessor)) {
      while (!before->await_end(MIN_WAIT))
        if (state->stop.stop_requested()) break;
    }
    while (!state->stop.stop_requested()) iterate(*state);
  } catch (const std::exception& e) {
    engine_log()->error("backup worker for '{}' stopped unexpectedly: {}", state->job.name, e.what());
    try {
      state->services->db->log_event(LEVEL_ERROR, MESSAGE_STOPPED_EVENT, state->job.id);
    } catch (...) {
    }
    try {
      state->services->db->set_job_state(state->job.id, STATE_ERROR, std::string(MESSAGE_STOPPED_STATE));
    } catch (...) {
    }
  } catch (...) {
    engine_log()->error("backup worker for '{}' stopped unexpectedly", state->job.name);
  }
  {
    std::lock_guard lock(state->end_mutex);
    state->ended = true;
  }
  state->end_changed.notify_all();
}

namespace {
// The two halves of a rename (the old name gone, the new one there) are noted a moment apart. When
// paths are due, those that will be within this long go with them to the same pass, so that it can
// follow the move in the mirror (moves.h) instead of removing the old name now and copying the new
// one a moment later.
constexpr double PAIRING_SECONDS = 0.1;
}  // namespace

// One turn of the loop:
//
//   wait (wake | debouncer deadline | next full pass | MAX_SLEEP; at least MIN_WAIT)
//     -> stop requested: return (the loop ends)
//     -> paused: return
//     -> the watches and the published state brought up to date
//     -> full pass requested or due: drain the debouncer, run_once
//     -> paths due: run_targeted over them, and over those due within PAIRING_SECONDS
//     -> nothing due: return
//   pass failed   -> error event and problem, paths back to the debouncer, next full pass after
//                    the retry delay, MAX_SLEEP pause
//   pass stopped  -> a full pass next (it judges whatever the stopped pass left)
//   offline / paths it could not judge -> a full pass OFFLINE_RETRY_SECONDS later
//   problems      -> a full pass after the retry delay
void JobWorker::iterate(State& state) {
  const auto& services = *state.services;
  Clock& clock = state.clock();
  std::stop_token wake;
  double wait = MAX_SLEEP;
  {
    std::lock_guard lock(state.mutex);
    const double now = clock.monotonic();
    wait = std::max(state.full_due() - now, 0.0);
    if (const auto deadline = state.debouncer.next_deadline(now)) wait = std::min(wait, *deadline);
    wait = std::max(std::min(wait, MAX_SLEEP), MIN_WAIT);
    wake = state.wake.get_token();
  }
  clock.wait_for(wait, wake);
  {
    std::lock_guard lock(state.mutex);
    if (state.wake.stop_requested()) state.wake = std::stop_source();
  }
  if (state.stop.stop_requested() || state.paused) return;

  // Folders not watched: how many, told once when some first go unwatched, and polled.
  if (const auto watcher = state.watcher.lock()) {
    const auto unwatched = count_unwatched(*watcher);
    if (unwatched == 0) state.told_unwatched = false;
    if (unwatched != 0 && !state.told_unwatched) {
      state.told_unwatched = true;
      auto names = watcher->unwatched();
      if (names.size() > 3) names.resize(3);
      std::string listed;
      for (const auto& name : names) listed += (listed.empty() ? "'" : ", '") + name + "'";
      if (static_cast<std::int64_t>(names.size()) < unwatched) listed += ", \u2026";
      services.db->log_event(
          LEVEL_WARNING,
          fmt::format("Couldn't watch {} for live changes ({}); {} will be checked every {} minutes instead.",
                      text::count(unwatched, "folder"), listed, unwatched == 1 ? "it" : "they",
                      static_cast<int>(POLL_SECONDS / 60)),
          state.job.id);
    }
    state.unwatched = unwatched;
  }
  publish(state, state.facts());

  // A whole verification asked for runs between passes, in a turn of its own.
  if (state.verify_asked.exchange(false)) {
    verify_whole(state);
    return;
  }

  bool full = false;
  std::vector<std::string> paths;
  std::vector<std::string> drained;  // what a full pass took from the debouncer
  std::stop_token pass_token;
  {
    std::lock_guard lock(state.mutex);
    const double now = clock.monotonic();
    full = state.force_full || now >= state.full_due();
    state.force_full = false;
    if (full) {
      drained = state.debouncer.drain();  // the full pass covers every path
      drained.insert(drained.end(), state.urgent.begin(), state.urgent.end());
      state.urgent.clear();
    } else {
      paths = state.debouncer.due(now);
      paths.insert(paths.end(), std::make_move_iterator(state.urgent.begin()), std::make_move_iterator(state.urgent.end()));
      state.urgent.clear();
      if (!paths.empty()) {
        auto paired = state.debouncer.due(now + PAIRING_SECONDS);
        paths.insert(paths.end(), std::make_move_iterator(paired.begin()), std::make_move_iterator(paired.end()));
      }
    }
    if (!full && paths.empty()) return;
    state.pass_stop = std::stop_source();
    // A pause or stop that came in since the checks above still stops this pass.
    if (state.paused || state.stop.stop_requested()) state.pass_stop.request_stop();
    pass_token = state.pass_stop.get_token();
  }
  // A polling pass first tries the watches again: what it walks is then watched from here on.
  if (full && state.unwatched != 0)
    if (const auto watcher = state.watcher.lock()) {
      try {
        watcher->retry();
      } catch (const std::exception& e) {
        engine_log()->warn("watching '{}' again failed: {}", state.job.name, e.what());
      }
    }

  PassNote note{state.job.id, state.job.name, full, {}, {}};
  bool stopped = false;
  bool busy = false;
  std::optional<LiveFacts> used;  // the live facts the pass's own publication took
  try {
    // One pass of a job at a time, in this process and every other: held for the whole pass.
    std::unique_ptr<PassLock> held;
    if (!services.lock_folder.empty()) {
      held = PassLock::try_take(services.lock_folder, state.job.id);
      busy = !held;
    }
    if (!busy && pass_token.stop_requested()) {
      // Paused or stopped since the pass was chosen: it does not start (nor write its state).
      stopped = true;
    } else if (!busy) {
      StopScope scope(pass_token);
      MeterScope metered(&state.meter);
      // Whichever way the pass ends, no progress is shown for it afterwards.
      struct EndMeter {
        ProgressMeter& meter;
        ~EndMeter() { meter.end(); }
      } end_meter{state.meter};
      LiveFactsScope live([&state, &used] {
        used = state.facts();
        return *used;
      });
      const Job job = state.job_copy();
      note.report = services.run_pass ? services.run_pass(job, full, paths) : run_pass(services, job, full, paths);
      stopped = note.report.cancelled;
      if (full && !stopped && !note.report.offline) {
        // Reads stop as soon as a change waits for a copy, or a pause comes (and with the pass's stop).
        verify_slice(services, job, state.verify_cycle_days, [&state] {
          const auto live = state.facts();
          return live.waiting == 0 && !live.paused;
        });
      }
    }
  } catch (const Cancelled&) {
    stopped = true;
  } catch (const std::exception& e) {
    if (pass_token.stop_requested()) {
      // A wait the stop cut short (the database's, for one) fails its operation: that is the stop
      // taking effect, not a problem of the backup.
      stopped = true;
    } else {
      note.failure = e.what();
    }
  }
  const double now = clock.monotonic();
  if (busy) {
    // Nothing was done: what this pass took waits for the next try.
    {
      std::lock_guard lock(state.mutex);
      if (full) state.force_full = true;
      for (const auto& path : paths) state.debouncer.touch(path, now);
    }
    if (!state.busy) {
      state.busy = true;
      engine_log()->info("backup '{}' waits: another process is running a pass of it", state.job.name);
      services.db->set_job_state(state.job.id, STATE_WAITING, std::string(MESSAGE_BUSY));
      note.busy = true;
      tell(services.on_pass, note);
      tell(services.on_state, state.job.id);
    }
    // A plain pause: a wake does not shorten it (the retry would only find the lock taken), a stop does.
    clock.wait_for(BUSY_RETRY_SECONDS, state.stop.get_token());
    return;
  }
  state.busy = false;
  const auto retry_delay = [&state] {
    return RETRY_DELAYS[std::min(state.retry_step, std::size(RETRY_DELAYS) - 1)];
  };
  if (stopped) {
    // Whatever the pass did not get to is judged by a full pass when the worker runs again.
    {
      std::lock_guard lock(state.mutex);
      state.force_full = true;
    }
    if (state.stop.stop_requested()) return;
    // The pass may have written its own state after pause() wrote "paused".
    if (state.paused) {
      services.db->set_job_state(state.job.id, STATE_PAUSED, std::string(MESSAGE_PAUSED));
    } else {
      publish(state, state.facts(), true);
    }
    return;
  }
  if (!note.failure.empty()) {
    const auto sentence = "Backup ran into a problem: " + note.failure;
    {
      // Nothing of what the pass took is known to be done: it waits again.
      std::lock_guard lock(state.mutex);
      for (const auto& path : paths.empty() ? drained : paths) state.debouncer.touch(path, now);
    }
    state.next_full = now + retry_delay();
    if (full) {
      ++state.retry_step;
      state.last_full_end = now;
    }
    // A database that fails here too leaves the loop (the thread ends with an error state).
    services.db->log_event(LEVEL_ERROR, sentence, state.job.id);
    services.db->add_problem(state.job.id, PROBLEM_FAILURE, {}, sentence);
    publish(state, state.facts(), true);
    tell(services.on_pass, note);
    // A plain pause: a wake does not shorten it, a stop does.
    clock.wait_for(MAX_SLEEP, state.stop.get_token());
    return;
  }
  const auto& report = note.report;
  // Something couldn't be read or backed up: only a full pass tries it all again.
  const bool troubled = !report.problems.empty() || report.errors != 0;
  if (full) {
    state.last_full_end = now;
    state.next_full = now + RECONCILE_SECONDS;
    if (!troubled || report.offline) {
      state.retry_step = 0;
    } else {
      state.next_full = now + retry_delay();
      ++state.retry_step;
    }
  } else if (troubled) {
    state.next_full = std::min(state.next_full, now + retry_delay());
  }
  if (report.offline || !report.retry_paths.empty()) {
    // A full pass OFFLINE_RETRY_SECONDS from now (or sooner, when one was due sooner anyway).
    state.next_full = std::min(state.next_full, now + OFFLINE_RETRY_SECONDS);
  }
  // The pass published the state with the facts it took at its end: a change noted since then is
  // published by the next turn.
  state.published = used;
  state.published_at = now;
  tell(services.on_pass, note);
  tell(services.on_state, state.job.id);
}

void JobWorker::verify_whole(State& state) {
  const auto& services = *state.services;
  std::stop_token token;
  {
    std::lock_guard lock(state.mutex);
    state.pass_stop = std::stop_source();
    if (state.paused || state.stop.stop_requested()) state.pass_stop.request_stop();
    token = state.pass_stop.get_token();
  }
  state.verify_done = 0;
  state.verify_total = 0;
  state.verifying = true;
  struct Done {
    State& state;
    ~Done() { state.verifying = false; }
  } done{state};
  std::unique_ptr<PassLock> held;
  if (!services.lock_folder.empty()) {
    held = PassLock::try_take(services.lock_folder, state.job.id);
    if (!held) {
      // Another process runs a pass of this job: asked again, the verification runs after it.
      state.verify_asked = true;
      state.clock().wait_for(BUSY_RETRY_SECONDS, state.stop.get_token());
      return;
    }
  }
  if (token.stop_requested()) {
    state.verify_asked = !state.stop.stop_requested();  // paused: it runs once resumed
    return;
  }
  const Job job = state.job_copy();
  try {
    StopScope scope(token);
    LiveFactsScope live([&state] { return state.facts(); });
    VerifyOptions options;
    options.keep_going = [&state] { return !state.paused; };
    options.progress = [&state](std::int64_t position, std::int64_t total, const std::string&) {
      state.verify_total = total;
      state.verify_done = position;
    };
    verify_copies(*services.fsys, job, *services.db, state.clock(), options);
    publish_status(*services.db, job.id);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    engine_log()->error("verifying backup copies of '{}' failed: {}", job.name, e.what());
    try {
      services.db->log_event(LEVEL_ERROR, "Checking the backup copies ran into a problem: " + std::string(e.what()),
                             job.id);
    } catch (const std::exception&) {
    }
  }
  tell(services.on_state, job.id);
}

void JobWorker::publish(State& state, const LiveFacts& live, bool always) {
  const double now = state.clock().monotonic();
  if (!always && state.published) {
    const auto& last = *state.published;
    const bool same = last.paused == live.paused && last.unwatched == live.unwatched &&
                      (last.waiting == 0) == (live.waiting == 0) &&
                      (last.waiting == live.waiting || now - state.published_at < PUBLISH_SECONDS);
    if (same) return;
  }
  publish_status(*state.services->db, state.job.id, std::nullopt, live);
  state.published = live;
  state.published_at = now;
  tell(state.services->on_state, state.job.id);
}

// ---- Engine

namespace {
WhenFull when_full_for(const Config& config) {
  return config.make_room_from_history ? WhenFull::make_room : WhenFull::fail;
}
}  // namespace

Engine::Engine(const Config& config, std::shared_ptr<Database> db, StateCallback on_state)
    : Engine(config, EngineServices::standard(std::move(db), std::move(on_state))) {}

Engine::Engine(const Config& config, std::shared_ptr<EngineServices> services)
    : services_(std::move(services)), config_(config) {
  services_->when_full = when_full_for(config);
}

Engine::~Engine() { stop(); }

void Engine::start() {
  std::vector<std::shared_ptr<JobWorker>> starting;
  std::size_t configured = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : config_.jobs) {
      if (!job.enabled || workers_.count(job.id) != 0) continue;
      auto worker = std::make_shared<JobWorker>(job, services_);
      worker->set_verify_cycle_days(config_.verify_cycle_days);
      workers_[job.id] = worker;
      starting.push_back(std::move(worker));
    }
    configured = config_.jobs.size();
  }
  for (const auto& worker : starting) launch(worker);
  std::size_t running = 0;
  {
    std::lock_guard lock(mutex_);
    running = workers_.size();
  }
  engine_log()->info("engine started: {} of {} backup(s) running", running, configured);
}

namespace {

// Stops workers all at once, each on a thread of its own (their watchers and passes wind down
// together), and waits for them; true when every one's thread has ended.
bool stop_together(const std::vector<std::shared_ptr<JobWorker>>& workers, double timeout) {
  for (const auto& worker : workers) worker->begin_stop();
  std::atomic<bool> all_ended{true};
  std::vector<std::thread> stoppers;
  for (const auto& worker : workers) {
    const auto stop_one = [&all_ended, worker, timeout] {
      if (!worker->stop(timeout)) all_ended = false;
    };
    try {
      stoppers.emplace_back(stop_one);
    } catch (const std::system_error&) {
      stop_one();  // no thread to be had: this one is waited for here
    }
  }
  for (auto& stopper : stoppers) stopper.join();
  return all_ended;
}

// Whether two versions of a job differ only in what retention prunes by.
bool only_retention_differs(const Job& before, const Job& after) {
  Job retuned = before;
  retuned.versions = after.versions;
  retuned.deleted_retention_days = after.deleted_retention_days;
  return retuned == after;
}

}  // namespace

bool Engine::stop() {
  std::vector<std::shared_ptr<JobWorker>> stopping;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, worker] : workers_) stopping.push_back(std::move(worker));
    workers_.clear();
  }
  return stop_together(stopping, services_->stop_seconds);
}

void Engine::launch(const std::shared_ptr<JobWorker>& worker) {
  const Job job = worker->job();
  try {
    worker->start();
    engine_log()->info("started backup '{}' (watching={})", job.name, worker->watching() ? "True" : "False");
    return;
  } catch (const std::exception& e) {
    engine_log()->error("could not start backup '{}': {}", job.name, e.what());
  }
  {
    // Taken out only when still the job's worker (a stop or another reload may have come between).
    std::lock_guard lock(mutex_);
    const auto it = workers_.find(job.id);
    if (it != workers_.end() && it->second == worker) workers_.erase(it);
  }
  try {
    services_->db->log_event(LEVEL_ERROR, MESSAGE_NOT_STARTED_EVENT, job.id);
    services_->db->set_job_state(job.id, STATE_ERROR, std::string(MESSAGE_NOT_STARTED_STATE));
  } catch (const std::exception& again) {
    engine_log()->error("could not record that backup '{}' did not start: {}", job.name, again.what());
  }
}

void Engine::reload(const Config& config) {
  std::lock_guard one_reload(reload_mutex_);
  std::vector<std::shared_ptr<JobWorker>> retiring;
  std::vector<std::string> forgotten;
  std::vector<std::shared_ptr<JobWorker>> starting;
  {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string, Job> old_jobs;
    for (const auto& job : config_.jobs) old_jobs.emplace(job.id, job);
    config_ = config;
    // Program-wide: the next pass of every job goes by it, no worker restarted.
    services_->when_full = when_full_for(config_);
    std::unordered_map<std::string, const Job*> new_jobs;
    for (const auto& job : config_.jobs) new_jobs.emplace(job.id, &job);
    const auto take_out = [&](const std::string& id) -> std::shared_ptr<JobWorker> {
      const auto it = workers_.find(id);
      if (it == workers_.end()) return nullptr;
      auto worker = std::move(it->second);
      workers_.erase(it);
      retiring.push_back(worker);
      return worker;
    };
    for (const auto& [id, job] : old_jobs)
      if (new_jobs.count(id) == 0) {
        take_out(id);
        forgotten.push_back(id);
      }
    for (const auto& job : config_.jobs) {
      const auto old = old_jobs.find(job.id);
      const bool changed = old == old_jobs.end() || !(old->second == job);
      const auto running = workers_.find(job.id);
      if (!job.enabled) {
        if (running != workers_.end()) take_out(job.id);
        continue;
      }
      if (running != workers_.end()) running->second->set_verify_cycle_days(config_.verify_cycle_days);
      if (running != workers_.end() && !changed) continue;
      if (running != workers_.end() && old != old_jobs.end() && only_retention_differs(old->second, job) &&
          !running->second->ended()) {
        running->second->retune(job);
        continue;
      }
      auto predecessor = running != workers_.end() ? take_out(job.id) : nullptr;
      auto worker = std::make_shared<JobWorker>(job, services_, std::move(predecessor));
      worker->set_verify_cycle_days(config_.verify_cycle_days);
      workers_[job.id] = worker;
      starting.push_back(std::move(worker));
    }
  }
  // Outside the engine lock: a status poll never waits for a worker to stop or start.
  stop_together(retiring, services_->stop_seconds);
  for (const auto& id : forgotten) {
    const auto it = std::find_if(retiring.begin(), retiring.end(), [&](const auto& w) { return w->job().id == id; });
    if (it != retiring.end() && !(*it)->ended()) {
      // Its pass was let go and still writes the job's rows: they are deleted once it has ended.
      auto worker = *it;
      auto db = services_->db;
      try {
        std::thread([worker, db, id] {
          while (!worker->await_end(MAX_SLEEP)) {
          }
          try {
            db->forget_job(id);
          } catch (const std::exception& e) {
            engine_log()->warn("the records of a removed backup couldn't be deleted: {}", e.what());
          }
        }).detach();
        continue;
      } catch (const std::system_error&) {
        // No thread to be had: deleted now; the pass may add a few rows back.
      }
    }
    services_->db->forget_job(id);
  }
  for (const auto& worker : starting) launch(worker);
}

std::shared_ptr<JobWorker> Engine::worker(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  const auto it = workers_.find(job_id);
  return it == workers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<JobWorker>> Engine::targets(const std::optional<std::string>& job_id) const {
  std::lock_guard lock(mutex_);
  if (job_id) {
    const auto it = workers_.find(*job_id);
    if (it != workers_.end()) return {it->second};
  }
  std::vector<std::shared_ptr<JobWorker>> all;
  for (const auto& [id, worker] : workers_) all.push_back(worker);
  return all;
}

bool Engine::verify_now(const std::string& job_id) {
  std::shared_ptr<JobWorker> worker;
  {
    std::lock_guard lock(mutex_);
    const auto it = workers_.find(job_id);
    if (it == workers_.end()) return false;
    worker = it->second;
  }
  return worker->request_verify();
}

void Engine::run_now(const std::optional<std::string>& job_id) {
  for (const auto& worker : targets(job_id)) {
    if (worker->paused()) {
      worker->resume();
    } else {
      worker->request_run(true);
    }
  }
}

bool Engine::retry_now(const std::string& job_id, const std::vector<std::string>& paths) {
  const auto found = worker(job_id);
  if (!found) return false;
  found->retry_now(paths);
  return true;
}

void Engine::pause(const std::optional<std::string>& job_id) {
  for (const auto& worker : targets(job_id)) worker->pause();
}

void Engine::resume(const std::optional<std::string>& job_id) {
  for (const auto& worker : targets(job_id)) worker->resume();
}

Config Engine::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

}  // namespace vellowen::engine
