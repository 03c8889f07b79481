// Stands in for a running copy of the program in the installer's test: makes the tray's window
// (and its icon where the shell has a notification area) and ends when the window's Quit item
// runs, which is how the uninstaller ends a running copy. Prints "ready" once the window is there.
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "vellowen/ui/host/tray_windows.h"

int main() {
  using namespace vellowen::ui;
  auto host = std::make_shared<host::WindowsTrayHost>();
  std::promise<void> quit;
  std::once_flag quit_once;  // the uninstaller may ask more than once
  auto nothing = [] {};
  auto label = [](const char* text) { return [text] { return std::string(text); }; };
  const std::vector<TrayMenuItem> menu{
      {label("Open Vellowen"), nothing, true},
      {label("Back up now"), nothing, false},
      {label("Pause backups"), nothing, false},
      {{}, {}, false},
      {label("Quit"), [&] { std::call_once(quit_once, [&] { quit.set_value(); }); }, false}};
  // Under wine the first window of a prefix can come before its desktop is up: try again then.
  for (int attempt = 1;; ++attempt) {
    try {
      host->start("Vellowen", _icon_image("protected"), "Vellowen", menu);
      break;
    } catch (const std::exception& e) {
      std::cout << "no tray window yet: " << e.what() << std::endl;
      if (attempt == 50) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::cout << "ready" << std::endl;
  quit.get_future().wait();
  host->stop();
  std::cout << "quit" << std::endl;
  return 0;
}
