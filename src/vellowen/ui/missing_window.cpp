// What the `tray` command prints when no window can be shown: shared by the window application and
// by builds without a native window host.
#include "vellowen/ui/app.h"

namespace vellowen::ui {

const std::vector<const char*>& missing_window_lines() {
  static const std::vector<const char*> lines{
      "The window component isn't installed.",
#ifdef _WIN32
      "Reinstall Vellowen to restore its window, tray-icon and image-drawing components.",
#else
      "Install the window application with its window, tray-icon and image-drawing components: sudo apt "
      "install vellowen-desktop (in a source tree, ./scripts/deps and a build); a window needs a "
      "graphical session.",
#endif
      "Or use 'run-once' to back up without a window.",
  };
  return lines;
}

}  // namespace vellowen::ui
