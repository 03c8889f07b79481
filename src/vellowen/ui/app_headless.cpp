// The `tray` command of a build without a native window host (the Windows build for now): there is
// no window to show, so it says so as a missing window toolkit does and ends with status 3. The
// command line (`run-once`, `status`, `watch`) and the development host are how such a build is
// used.
#include <iostream>

#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/ui/app.h"

namespace vellowen::ui {

int run_app(const Config&, const AppOptions&) {
  log::setup(log_file());
  log::get("vellowen")->error("the window can't be shown: this build has no window host");
  for (const char* line : missing_window_lines()) std::cerr << line << '\n';
  return 3;
}

}  // namespace vellowen::ui
