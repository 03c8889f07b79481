// The window application: one copy per user, the text log, the state database, the engine, the
// tray icon and the window on the page, and the status loop that keeps the tray's colour, tooltip
// and problem notifications in step with the jobs. Closing the window only hides it; the program
// keeps backing up until Quit in the tray (or SIGTERM / SIGINT, which a desktop session ends
// programs with).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/ui/instance.h"
#include "vellowen/ui/session.h"
#include "vellowen/ui/tray.h"
#include "vellowen/ui/window.h"

namespace vellowen::ui {

// How often the status loop reads the jobs' state for the tray.
inline constexpr double STATUS_SECONDS = 3.0;

// Test settings of the `tray` command, for driving the whole program from a browser test.
struct AppOptions {
  std::optional<std::filesystem::path> pick_answers;   // the pickers answer from this file
  std::optional<std::filesystem::path> record_opens;   // folders and addresses recorded, not opened
  std::optional<std::filesystem::path> record_window;  // a page shown at an address: recorded
};

// The `tray` command: 0 after a normal quit and when another copy is already running (that copy
// is asked to show its window, and no database is opened here); 3 with three lines on standard
// error when the window toolkit cannot start. Failures of the window loop escape after shutdown.
int run_app(const Config& config, const AppOptions& options = {});

// The three lines on standard error when no window can be shown, in order.
const std::vector<const char*>& missing_window_lines();

class App {
 public:
  // Opens the state database and builds the engine, the bridge and the tray (nothing started).
  // host must outlive the App; instance (may be null) is kept for the App's life and its requests
  // show the window.
  // dialogs (may be null) replaces the window's own pickers.
  App(const Config& config, WindowHost& host, std::unique_ptr<SingleInstance> instance,
      ApiOptions options = {}, std::shared_ptr<Dialogs> dialogs = nullptr);
  // Shuts down and waits for the status thread.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Applies the start-at-sign-in setting, starts the engine, the tray and the status thread,
  // creates the window with the bridge and runs its loop; then shuts down. Answers 0. Main thread.
  int run();

  // The tray's menu actions (on the "tray" thread; any thread will do).
  void show_window();
  void backup_now();
  void toggle_pause();
  // Marks the program as stopping and destroys the window, which ends run's loop.
  void quit();
  // Stops listening for later copies (their requests show the window), then stops the tray, then
  // the engine, then closes the database. Idempotent.
  void shutdown();
  // After shutdown: a backup pass was let go and still runs (Session::let_go).
  bool let_go() const { return session_.let_go(); }

  // One round of the status loop: the tray's update and its problem notifications.
  void poll_status();
  bool shell_paused() const { return shell_paused_; }
  // The one state database (its state is what the status loop reads).
  Database& database() { return session_.database(); }
  engine::Engine& engine() { return session_.engine(); }

 private:
  void status_loop();
  bool wait_stopping(double seconds);
  bool closing();

  Config config_;
  WindowHost& host_;
  std::unique_ptr<SingleInstance> instance_;
  std::shared_ptr<Dialogs> dialogs_;
  // What passes told that the tray shows as it happens (room made on a full drive), collected on
  // the workers' threads and shown by the next poll. Shared with the engine's pass callback: a pass
  // let go at shutdown may still finish and tell it after the App is gone.
  // Declared before session_, whose engine is given it.
  struct PassNotices {
    std::mutex mutex;
    std::vector<std::string> pending;
  };
  std::shared_ptr<PassNotices> pass_notices_ = std::make_shared<PassNotices>();
  Session session_;
  Tray tray_;

  std::mutex stopping_mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::atomic<bool> shell_paused_{false};
  bool shut_down_ = false;
  // The stale notice each job was last told under (its key holds the day). Guarded by
  // stale_mutex_: the status thread and a caller of poll_status may poll at once.
  std::mutex stale_mutex_;
  std::map<std::string, std::string> stale_keys_;

  std::mutex window_mutex_;  // guards window_ (the tray's and the second copy's threads show it)
  std::unique_ptr<Window> window_;
  std::thread status_thread_;
};

}  // namespace vellowen::ui
