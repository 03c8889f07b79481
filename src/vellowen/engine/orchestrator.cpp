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
  return services;
}

RunReport run_pass(const EngineServices& services, const Job& job, bool full, const std::vector<std::string>& paths) {
  if (full) return run_once(*services.fsys, job, *services.db, {}, {}, *services.clock, services.copies.get());
  return run_targeted(*services.fsys, job, *services.db, paths, {}, {}, *services.clock, services.copies.get());
}

// ---- JobWorker

// Everything the loop touches. Shared by the worker object and its thread, so a thread let go
// after a stop that gave up waiting still has all of it.
struct JobWorker::State {
  State(Job j, std::shared_ptr<const EngineServices> s)
      : job(std::move(j)), services(std::move(s)), debouncer(job.settle_seconds, MAX_HOLD_SECONDS) {}

  const Job job;
  const std::shared_ptr<const EngineServices> services;
  Clock& clock() const { return *services->clock; }

  // The worker lock: guards the debouncer, the force-full flag and the wake and pass stop sources.
  std::mutex mutex;
  Debouncer debouncer;
  bool force_full = true;
  // The wake flag: a fresh source per wait, requested to end that wait at once.
  std::stop_source wake;
  // Stops the pass under way (stop and pause); a fresh one per pass.
  std::stop_source pass_stop;
  std::stop_source stop;
  std::atomic<bool> paused{false};
  // The watcher, owned by the worker object: its callbacks hold this state, so the state must not
  // own it back.
  std::weak_ptr<SourceWatcher> watcher;
  std::atomic<std::int64_t> unwatched{0};

  // Read and written only by the loop's thread.
  double next_full = 0;           // when the next full pass falls due (monotonic), polling aside
  double last_full_end = 0;       // when the last full pass ended
  std::size_t retry_step = 0;     // how many full passes in a row met problems or failed
  std::optional<LiveFacts> published;  // the live facts of the last publication
  bool told_unwatched = false;    // the event about unwatched folders was logged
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

  LiveFacts facts() {
    LiveFacts live;
    live.paused = paused;
    live.unwatched = unwatched;
    std::lock_guard lock(mutex);
    live.waiting = static_cast<std::int64_t>(debouncer.size());
    return live;
  }
};

namespace {

// How many folders of the job the watcher does not watch.
std::int64_t count_unwatched(const SourceWatcher& watcher) {
  return static_cast<std::int64_t>(watcher.unwatched_count());
}

}  // namespace

JobWorker::JobWorker(Job job, std::shared_ptr<const EngineServices> services)
    : state_(std::make_shared<State>(std::move(job), std::move(services))) {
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

const Job& JobWorker::job() const { return state_->job; }

bool JobWorker::ended() const {
  std::lock_guard lock(state_->end_mutex);
  return state_->ended;
}

bool JobWorker::watching() const { return state_->unwatched == 0; }

LiveFacts JobWorker::live_facts() const { return state_->facts(); }

void JobWorker::start() {
  watcher_->start();
  state_->unwatched = count_unwatched(*watcher_);
  auto state = state_;
  try {
    thread_ = std::thread([state] { loop(state); });
  } catch (...) {
    watcher_->stop(WATCHER_STOP_SECONDS);
    throw;
  }
  name_thread(thread_, "backup-" + state_->job.id);
}

void JobWorker::begin_stop() {
  state_->stop.request_stop();
  std::lock_guard lock(state_->mutex);
  state_->pass_stop.request_stop();
  state_->wake.request_stop();
}

void JobWorker::stop(double timeout) {
  std::lock_guard one_at_a_time(stop_mutex_);
  begin_stop();
  watcher_->stop(WATCHER_STOP_SECONDS);
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock lock(state_->end_mutex);
    ended = state_->end_changed.wait_for(lock, std::chrono::duration<double>(std::max(timeout, 0.0)),
                                         [&] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    // The pass is still finishing a step it cannot leave half-done; it ends by itself and keeps
    // alive what it uses.
    engine_log()->warn("backup '{}' is still finishing; letting it end in the background", state_->job.name);
    thread_.detach();
  }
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

void JobWorker::_note_change(const std::string& path) { state_->note_change(path); }

void JobWorker::loop(const std::shared_ptr<State>& state) {
  try {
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
          fmt::format("Couldn't watch {} {} for live changes ({}); {} will be checked every {} minutes instead.",
                      unwatched, unwatched == 1 ? "folder" : "folders", listed, unwatched == 1 ? "it" : "they",
                      static_cast<int>(POLL_SECONDS / 60)),
          state.job.id);
    }
    state.unwatched = unwatched;
  }
  publish(state, state.facts());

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
    } else {
      paths = state.debouncer.due(now);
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
  std::optional<LiveFacts> used;  // the live facts the pass's own publication took
  try {
    StopScope scope(pass_token);
    LiveFactsScope live([&state, &used] {
      used = state.facts();
      return *used;
    });
    note.report = services.run_pass ? services.run_pass(state.job, full, paths) : run_pass(services, state.job, full, paths);
    stopped = note.report.cancelled;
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

Engine::Engine(const Config& config, std::shared_ptr<Database> db, StateCallback on_state)
    : Engine(config, EngineServices::standard(std::move(db), std::move(on_state))) {}

Engine::Engine(const Config& config, std::shared_ptr<EngineServices> services)
    : services_(std::move(services)), config_(config) {}

Engine::~Engine() { stop(); }

void Engine::start() {
  std::size_t running = 0, configured = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : config_.jobs) {
      if (!job.enabled || workers_.count(job.id) != 0) continue;
      spawn(job);
    }
    running = workers_.size();
    configured = config_.jobs.size();
  }
  engine_log()->info("engine started: {} of {} backup(s) running", running, configured);
}

void Engine::stop() {
  std::map<std::string, std::shared_ptr<JobWorker>> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(workers_);
  }
  // Every worker is told first, so their passes wind down together; then each is waited for.
  for (auto& [id, worker] : stopping) worker->begin_stop();
  for (auto& [id, worker] : stopping) worker->stop();
}

void Engine::spawn(const Job& job) {
  try {
    auto worker = std::make_shared<JobWorker>(job, services_);
    worker->start();
    workers_[job.id] = worker;
    engine_log()->info("started backup '{}' (watching={})", job.name, worker->watching() ? "True" : "False");
  } catch (const std::exception& e) {
    engine_log()->error("could not start backup '{}': {}", job.name, e.what());
    try {
      services_->db->log_event(LEVEL_ERROR, MESSAGE_NOT_STARTED_EVENT, job.id);
      services_->db->set_job_state(job.id, STATE_ERROR, std::string(MESSAGE_NOT_STARTED_STATE));
    } catch (const std::exception& again) {
      engine_log()->error("could not record that backup '{}' did not start: {}", job.name, again.what());
    }
  }
}

void Engine::retire(const std::string& job_id, bool forget) {
  const auto it = workers_.find(job_id);
  if (it != workers_.end()) {
    auto worker = it->second;
    workers_.erase(it);
    worker->stop();
  }
  if (forget) services_->db->forget_job(job_id);
}

void Engine::reload(const Config& config) {
  std::lock_guard lock(mutex_);
  std::unordered_map<std::string, Job> old_jobs;
  for (const auto& job : config_.jobs) old_jobs.emplace(job.id, job);
  config_ = config;
  std::unordered_map<std::string, const Job*> new_jobs;
  for (const auto& job : config_.jobs) new_jobs.emplace(job.id, &job);
  for (const auto& [id, job] : old_jobs)
    if (new_jobs.count(id) == 0) retire(id, true);
  for (const auto& job : config_.jobs) {
    const auto old = old_jobs.find(job.id);
    const bool changed = old == old_jobs.end() || !(old->second == job);
    const bool running = workers_.count(job.id) != 0;
    if (!job.enabled) {
      if (running) retire(job.id, false);
      continue;
    }
    if (running && changed) {
      retire(job.id, false);
      spawn(job);
    } else if (!running) {
      spawn(job);
    }
  }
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

void Engine::run_now(const std::optional<std::string>& job_id) {
  for (const auto& worker : targets(job_id)) {
    if (worker->paused()) {
      worker->resume();
    } else {
      worker->request_run(true);
    }
  }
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
