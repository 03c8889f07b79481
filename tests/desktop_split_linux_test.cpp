// The command-line program links none of the desktop's libraries (they are the window
// application's), and `tray` without the window application says so with status 3.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vellowen {
namespace {

namespace fs = std::filesystem;
using testing::app_env;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;

// The libraries a program names (readelf -d) and all it loads with theirs (ldd).
std::set<std::string> libraries(const std::vector<std::string>& command) {
  const auto r = run_process(command);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> out;
  static const std::regex name(R"((lib[A-Za-z0-9_.+-]+\.so[0-9.]*))");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), name); it != std::sregex_iterator(); ++it)
    out.insert(it->str(1));
  return out;
}

std::vector<std::string> desktop_among(const std::set<std::string>& libs) {
  static const std::regex desktop(R"(^lib(gtk|gdk|webkit2gtk|javascriptcoregtk|ayatana|appindicator|notify)[-.0-9])");
  std::vector<std::string> out;
  for (const auto& lib : libs)
    if (std::regex_search(lib, desktop)) out.push_back(lib);
  return out;
}

TEST(DesktopSplit, TheCommandLineLinksNoDesktopLibraryAndTheWindowApplicationDoes) {
  const std::string window = VELLOWEN_WINDOW_BINARY;
  for (const char* tool : {"readelf", "ldd"}) {
    const std::vector<std::string> args = std::string(tool) == "readelf" ? std::vector<std::string>{"readelf", "-d"}
                                                                         : std::vector<std::string>{"ldd"};
    auto cli = args, win = args;
    cli.push_back(vellowen_binary());
    win.push_back(window);
    const auto cli_libs = libraries(cli);
    EXPECT_FALSE(cli_libs.empty()) << tool;
    EXPECT_EQ(desktop_among(cli_libs), std::vector<std::string>{}) << tool;
    // The same reading finds them in the window application, so the check itself can see them.
    EXPECT_GE(desktop_among(libraries(win)).size(), 3u) << tool;
  }
}

TEST(DesktopSplit, TrayWithoutTheWindowApplicationSaysHowToInstallItWithStatus3) {
  TempDir home;
  // The command line alone, as the package without the window application installs it.
  const auto alone = home / "bin" / "vellowen";
  fs::create_directories(alone.parent_path());
  fs::copy_file(vellowen_binary(), alone);
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"tray"}}) {
    auto argv = args;
    argv.insert(argv.begin(), alone.string());
    const auto r = run_process(argv, app_env(home.path()));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "The window component isn't installed.\n"
              "Install the window application with its window, tray-icon and image-drawing components: sudo apt "
              "install vellowen-desktop (in a source tree, ./scripts/deps and a build); a window needs a "
              "graphical session.\n"
              "Or use 'run-once' to back up without a window.\n");
  }
  EXPECT_FALSE(fs::exists(home / "local" / "Vellowen" / "state.db"));  // nothing else has started
  // Every other command works without it.
  auto argv = std::vector<std::string>{alone.string(), "status"};
  const auto r = run_process(argv, app_env(home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("No backups configured yet."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vellowen
