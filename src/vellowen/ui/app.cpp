/*
 * Takes the window program from start to exit: it claims the single instance, loads a window host,
 * builds the App and blocks in the host's loop on the calling thread. A second thread wakes every
 * STATUS_SECONDS, asks the session for its state and passes the result to the tray. Ending has two
 * steps: quit() raises stopping_ and destroys the window, then shutdown() takes down the instance,
 * the tray and the session once. stopping_ also decides whether closing the window hides it or
 * lets it go, so it has to be raised before the window is destroyed.
 */
#include "vellowen/ui/app.h"

#include <iostream>
#if defined(__linux__)
#include <pthread.h>
#endif

#include "vellowen/app_info.h"
#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/ui/scripted.h"
#include "vellowen/winutil/autostart.h"

namespace vellowen::ui {
namespace {


constexpr const char* TONE_ATTENTION = "attention";

auto app_log() { return log::get("vellowen"); }

// A missing key and a value that isn't a string both answer the empty string, so callers test only
// for empty; a number is not converted.
std::string text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int run_app(const Config& config, const AppOptions& options) {
  log::setup(log_file());
  auto instance = SingleInstance::claim();
  if (!instance) {
    app_log()->info("another instance is already running; focusing it");
    // An unanswered request still ends with 0; only the log tells the difference.
    if (!SingleInstance::ask_to_show()) app_log()->warn("the running copy didn't answer");
    return 0;
  }
  std::string why;
  WindowHostOptions host_options;
  host_options.record_window = options.record_window;
  auto host = load_window_host(why, host_options);
  if (!host) {
    app_log()->error("the window can't be shown: {}", why);
    for (const char* line : missing_window_lines()) std::cerr << line << '\n';
    return 3;
  }
  // Declared before app because api_options carries only a raw pointer to it: locals are destroyed
  // in reverse order, so the opener outlives the App that uses it.
  std::unique_ptr<Opener> opener;
  ApiOptions api_options;
  if (options.record_opens) {
    opener = std::make_unique<RecordingOpener>(*options.record_opens);
    api_options.opener = opener.get();
  }
  std::shared_ptr<Dialogs> dialogs;
  if (options.pick_answers) dialogs = std::make_shared<AnswerFileDialogs>(*options.pick_answers);
  App app(config, *host, std::move(instance), api_options, dialogs);
  const int status = app.run();
  // Asked after run() has returned, because only the shutdown inside it can leave a pass running.
  if (app.let_go()) end_now(status);
  return status;
}

App::App(const Config& config, WindowHost& host, std::unique_ptr<SingleInstance> instance, ApiOptions options,
         std::shared_ptr<Dialogs> dialogs)
    : config_(config),
      host_(host),
      instance_(std::move(instance)),
      dialogs_(std::move(dialogs)),
      session_(config, std::move(options),
               [notices = pass_notices_](engine::EngineServices& services) {
                 services.on_pass = [notices](const engine::PassNote& note) {
                   if (note.report.room_made.empty()) return;
                   std::lock_guard guard(notices->mutex);
                   notices->pending.push_back(note.job_name + ": " + note.report.room_made);
                 };
               }),
      tray_(host.tray_host(), [this] { show_window(); }, [this] { backup_now(); }, [this] { toggle_pause(); },
            [this] { quit(); }) {}

App::~App() {
  // Raises stopping_ and wakes the status thread, so the join below doesn't wait out a whole
  // interval. The window goes last, once that thread has ended.
  shutdown();
  if (status_thread_.joinable()) status_thread_.join();
  std::lock_guard guard(window_mutex_);
  window_.reset();
}

int App::run() {
  if (!winutil::apply(config_.start_with_windows))
    app_log()->warn("the start-at-sign-in entry couldn't be brought in line with the setting");
  session_.start();
  if (!tray_.start()) app_log()->info("no tray on this desktop; running with the window alone");
  status_thread_ = std::thread([this] { status_loop(); });

  WindowSettings settings;
  settings.title = APP_NAME;
  settings.web_dir = installed_web_dir();
  {
    // The tray is already running, so its thread may call show_window during creation. The lock
    // makes that call wait for a finished window.
    std::lock_guard guard(window_mutex_);
    window_ = host_.create(settings, session_.api());
    session_.api().attach_dialogs(dialogs_ ? dialogs_ : window_->dialogs());
    window_->on_closing([this] { return closing(); });
  }
  if (instance_) instance_->on_show([this] { show_window(); });
  // The session's request to end (SIGTERM at sign-out, Ctrl+C) quits as the tray's Quit does.
  host_.on_quit_request([this] {
    tray_.stop();
    quit();
  });
  // At sign-out Windows may end the process as soon as it has been told: the engine is stopped and
  // the database closed before the host returns.
  host_.on_session_end([this] {
    quit();
    shutdown();
  });
  try {
    host_.run();
  } catch (...) {
    // Everything is taken down before the exception goes on, so the caller of run() sees a failure
    // with nothing left running.
    shutdown();
    throw;
  }
  shutdown();
  return 0;
}

// True lets the window close, false keeps it alive but hidden. While stopping it answers before
// touching window_mutex_: quit() holds that mutex during destroy(), and a closing call made from
// inside it on the same thread would otherwise deadlock.
bool App::closing() {
  {
    std::lock_guard guard(stopping_mutex_);
    if (stopping_) return true;
  }
  try {
    std::lock_guard guard(window_mutex_);
    window_->hide();
    return false;
  } catch (const std::exception& e) {
    app_log()->error("the window couldn't be hidden, so it closes: {}", e.what());
    return true;
  }
}

void App::show_window() {
  std::lock_guard guard(window_mutex_);
  if (!window_) return;
  try {
    window_->show();
    window_->restore();
  } catch (const std::exception& e) {
    app_log()->warn("the window couldn't be shown: {}", e.what());
  }
}

void App::backup_now() { session_.engine().run_now(); }

void App::toggle_pause() {
  const bool paused = !shell_paused_;
  // The status loop hands this flag to the tray at its next poll.
  shell_paused_ = paused;
  if (paused) {
    session_.engine().pause();
  } else {
    session_.engine().resume();
  }
}

void App::quit() {
  {
    std::lock_guard guard(stopping_mutex_);
    stopping_ = true;
    stopping_cv_.notify_all();
  }
  std::lock_guard guard(window_mutex_);
  if (!window_) return;
  try {
    window_->destroy();
  } catch (const std::exception& e) {
    app_log()->warn("the window couldn't be closed: {}", e.what());
  }
}

// The first caller does the work and later ones return at once. The mutex is released before the
// slow steps, since the status thread must take it again to see stopping_ and leave its wait.
void App::shutdown() {
  {
    std::lock_guard guard(stopping_mutex_);
    stopping_ = true;
    stopping_cv_.notify_all();
    if (shut_down_) return;
    shut_down_ = true;
  }
  // First, so that no later copy's request can reach a window or an engine being taken down.
  instance_.reset();
  tray_.stop();
  session_.shutdown();
}

bool App::wait_stopping(double seconds) {
  // The predicate covers a stop raised before the wait began as well as spurious wake-ups. True
  // means stopping, false that the time ran out.
  std::unique_lock guard(stopping_mutex_);
  return stopping_cv_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// Waits before it polls, so the first tray update comes about three seconds after the start, and a
// stop during the wait ends the loop without another poll.
void App::status_loop() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "tray-status");
#endif
  while (!wait_stopping(STATUS_SECONDS)) poll_status();
}

void App::poll_status() {
  Json state;
  try {
    state = session_.api().call("get_state", Json::array());
  } catch (const std::exception& e) {
    // The database may be closing under a last poll; the next one (if any) tries again.
    return;
  }
  const auto& banner = state.value("banner", Json::object());
  const auto short_detail = text_of(banner, "short_detail");
  tray_.update(text_of(banner, "tone"), text_of(banner, "headline"),
               short_detail.empty() ? text_of(banner, "detail") : short_detail, shell_paused_);
  std::vector<std::string> notices;
  {
    std::lock_guard guard(pass_notices_->mutex);
    // Swapped out under the lock and shown after it, so a worker adding a notice never waits for
    // the tray.
    notices.swap(pass_notices_->pending);
  }
  for (const auto& notice : notices) tray_.notify(notice);
  std::lock_guard stale_guard(stale_mutex_);
  for (const auto& job : state.value("jobs", Json::array())) {
    // A backup gone stale is told once a day while it lasts (the key holds the day), and only so.
    const auto id = text_of(job, "id");
    const auto stale_day = text_of(job, "stale_day");
    const auto stale_key = id + ":stale:" + stale_day;
    // For job "7" going from day D1 to D2, "7:stale:D1" is cleared here and "7:stale:D2" is told
    // below. Once the job has recovered, stale_day is empty and the key "7:stale:" matches nothing
    // told, so the last notice is cleared too.
    if (const auto told = stale_keys_.find(id); told != stale_keys_.end() && told->second != stale_key) {
      tray_.clear_problem(told->second);
      stale_keys_.erase(told);
    }
    if (!stale_day.empty()) {
      stale_keys_[id] = stale_key;
      tray_.notify_problem(stale_key, text_of(job, "name") + ": " + text_of(job, "detail"));
      // A stale job skips the attention check, so one poll doesn't raise two problems for it.
      continue;
    }
    const auto key = id + ":" + TONE_ATTENTION;
    if (text_of(job, "tone") == TONE_ATTENTION) {
      tray_.notify_problem(key, text_of(job, "name") + ": " + text_of(job, "detail"));
    } else {
      tray_.clear_problem(key);
    }
  }
}

}  // namespace vellowen::ui
