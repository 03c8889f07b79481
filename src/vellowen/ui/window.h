// The native window that shows the page, and the desktop's facilities around it, as the shell
// needs them. A platform's host implements them (Linux: GTK 3 with WebKitGTK, AppIndicator and
// libnotify; Windows: the page and its bridge served on 127.0.0.1 and shown in a browser window
// without browser chrome, and the notification area's icon); the shell sees only these interfaces.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vellowen/ui/api.h"
#include "vellowen/ui/bridge.h"
#include "vellowen/ui/tray.h"

namespace vellowen::ui {

struct WindowSettings {
  std::string title;
  std::filesystem::path web_dir;  // holds index.html and everything it loads
  int width = 760;
  int height = 680;
  int min_width = 520;
  int min_height = 520;
  std::string background = "#f3f3f3";  // shown before the page paints
  bool shown = true;
};

// The page's folder as installed: "web" beside the executable (links resolved), or, where there is
// none, ../lib/vellowen/web from it (the command line installed in bin).
std::filesystem::path installed_web_dir();

class Window {
 public:
  virtual ~Window() = default;
  // Show (and raise), restore from minimised, hide, destroy: any thread, never waiting for the
  // window's loop. Destroying ends the loop of WindowHost::run.
  virtual void show() = 0;
  virtual void restore() = 0;
  virtual void hide() = 0;
  virtual void destroy() = 0;
  // What the close button runs (on the window's thread): answers true to let the window close,
  // false to keep it (the handler hides it instead).
  virtual void on_closing(std::function<bool()> handler) = 0;
  // The native folder and file dialogs owned by this window.
  virtual std::shared_ptr<Dialogs> dialogs() = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Creates the window on the page with the bridge's published operations attached. bridge must
  // outlive the window. Main thread.
  virtual std::unique_ptr<Window> create(const WindowSettings& settings, Bridge& bridge) = 0;
  // Runs the window loop on the calling (main) thread until the window is destroyed.
  virtual void run() = 0;
  // The desktop's tray facility, driven from this host's loop.
  virtual std::shared_ptr<TrayHost> tray_host() = 0;
  // What the system's request to end the program (SIGTERM, SIGINT, Ctrl+C in a console) runs, on
  // the window's thread.
  virtual void on_quit_request(std::function<void()> quit) = 0;
  // What must be done before the system ends the process at sign-out or shutdown, where it may end
  // the process as soon as the host has returned from its notice (Windows): the whole of the
  // shell's shutdown, run on the window's thread. Hosts whose system waits for the loop to end
  // (Linux: SIGTERM, then the quit request) need not call it.
  virtual void on_session_end(std::function<void()> finish) { (void)finish; }
};

struct WindowHostOptions {
  // Test setting of a host that shows the page at an address: instead of opening a browser, each
  // showing of the window appends one JSON line {"window": address} to this file. Other hosts
  // ignore it.
  std::optional<std::filesystem::path> record_window;
};

// Starts the platform's window toolkit. Absent when it cannot start (no display, a library
// missing); why then says what went wrong, for the log.
std::unique_ptr<WindowHost> load_window_host(std::string& why, const WindowHostOptions& options = {});

}  // namespace vellowen::ui
