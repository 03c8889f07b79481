// Where the installed page lives, for every host that shows it (the native window, the loopback web
// server of `watch --web` and of the Windows window): the folder "web" beside the executable, or in
// lib/vellowen beside the bin folder of an installed command line.
#include "vellowen/ui/window.h"
#include "vellowen/winutil/autostart.h"

namespace vellowen::ui {

std::filesystem::path installed_web_dir() {
  // Without a known executable, the folder the program was started in is the best guess.
  const auto exe = winutil::own_executable();
  const auto dir = exe ? exe->parent_path() : std::filesystem::current_path();
  // Installed on Linux, the command line is in bin and the page in lib/vellowen beside the window
  // application; in a build folder and on Windows the page is beside the program.
  std::error_code ec;
  if (const auto installed = dir.parent_path() / "lib" / "vellowen" / "web";
      !std::filesystem::is_directory(dir / "web", ec) && std::filesystem::is_directory(installed, ec))
    return installed;
  return dir / "web";
}

}  // namespace vellowen::ui
