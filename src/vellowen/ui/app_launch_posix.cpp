// The `tray` command of the command-line program on Linux. The window application is a program of
// its own, vellowen-window, linked with GTK, WebKitGTK, AppIndicator and libnotify; the command line
// is not, so `run-once`, `status`, `watch` and `--version` start without loading any of them.
// `tray` replaces this process with the window application (exec), passing the command and its
// test settings on: it stays one process, so the single-instance lock, the signals a desktop session
// sends and the exit status are the window application's own, as if it had been started directly.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/ui/app.h"
#include "vellowen/winutil/autostart.h"

namespace vellowen::ui {
namespace {

namespace fs = std::filesystem;

constexpr const char* WINDOW_PROGRAM = "vellowen-window";

// Where the window application is: beside this program (a build folder), or where the packages and
// `cmake --install` put it, lib/vellowen beside the bin folder that holds this program.
std::optional<fs::path> window_program(std::string& why) {
  const auto self = winutil::own_executable();
  if (!self) {
    why = "this program's own location is unknown";
    return std::nullopt;
  }
  const auto dir = self->parent_path();
  for (const auto& candidate : {dir / WINDOW_PROGRAM, dir.parent_path() / "lib" / "vellowen" / WINDOW_PROGRAM}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  why = "no " + std::string(WINDOW_PROGRAM) + " beside " + dir.string() + " or in " +
        (dir.parent_path() / "lib" / "vellowen").string();
  return std::nullopt;
}

}  // namespace

int run_app(const Config&, const AppOptions& options) {
  std::string why;
  if (const auto program = window_program(why)) {
    std::vector<std::string> args{program->string(), "tray"};
    const auto pass = [&args](const char* name, const std::optional<fs::path>& value) {
      if (!value) return;
      args.emplace_back(name);
      args.push_back(value->string());
    };
    pass("--pick-answers", options.pick_answers);
    pass("--record-opens", options.record_opens);
    pass("--record-window", options.record_window);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::cout.flush();
    std::cerr.flush();
    ::execv(argv[0], argv.data());
    why = program->string() + " couldn't be started: " + std::strerror(errno);
  }
  log::setup(log_file());
  log::get("vellowen")->error("the window can't be shown: {}", why);
  for (const char* line : missing_window_lines()) std::cerr << line << '\n';
  return 3;
}

}  // namespace vellowen::ui
