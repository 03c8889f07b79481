// Where the installed page lives, for every host that shows it (the native window, the loopback web
// server of `watch --web` and of the Windows window): the folder "web" beside the executable.
#include "vellowen/ui/window.h"
#include "vellowen/winutil/autostart.h"

namespace vellowen::ui {

std::filesystem::path installed_web_dir() {
  // Without a known executable, the folder the program was started in is the best guess.
  const auto exe = winutil::own_executable();
  return (exe ? exe->parent_path() : std::filesystem::current_path()) / "web";
}

}  // namespace vellowen::ui
