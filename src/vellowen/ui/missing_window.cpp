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
      "Install the window, tray-icon and image-drawing components (scripts/deps does it in a source "
      "tree): sudo apt install libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libnotify4 "
      "libcairo2; a window needs a graphical session.",
#endif
      "Or use 'run-once' to back up without a window.",
  };
  return lines;
}

}  // namespace vellowen::ui
