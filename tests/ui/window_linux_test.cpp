// The window application as a whole process on an X display with its own session bus (ctest runs
// this suite under xvfb-run and dbus-run-session; there is no tray on such a desktop, so the
// program runs with its window alone): the window appears, the page reaches the bridge and gets
// its answers, the close button hides the window, a second copy shows it again and ends with 0,
// and SIGTERM ends the program cleanly.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"

namespace vellowen {
namespace {

namespace fs = std::filesystem;
using testing::app_env;
using testing::eventually;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The X ids of mapped windows titled exactly "Vellowen".
std::vector<unsigned long> visible_windows() {
  const auto r = run_process({"xdotool", "search", "--onlyvisible", "--name", "^Vellowen$"});
  std::vector<unsigned long> ids;
  std::istringstream lines(r.out);
  for (unsigned long id; lines >> id;) ids.push_back(id);
  return ids;
}

// What a window manager sends when the user clicks the close button.
void press_close_button(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

bool has_copy_of(const fs::path& destination, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(destination, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name && it->path().string().find("/.vellowen") == std::string::npos) return true;
  return false;
}

TEST(WindowApp, WindowPageBridgeSecondCopyAndSigterm) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display; ctest runs it under xvfb-run";
  TempDir home;
  const auto runtime = home / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const auto source = home / "Documents";
  const auto destination = home / "backup";
  fs::create_directories(source);
  fs::create_directories(destination);
  std::ofstream(source / "letter.txt") << "Dear Ann";

  Config config;
  config.start_with_windows = false;
  config.jobs = {Job::create("Documents", {source.string()}, destination.string())};
  save(config, home / "roaming" / "Vellowen" / "config.json");

  auto options = app_env(home.path());
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  // GTK and WebKit keep their caches until exit; the leak check would read them as leaks.
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  auto first_options = options;
  first_options.output = home / "first-output.txt";
  const auto log_file = home / "local" / "Vellowen" / "logs" / "vellowen.log";

  const int pid = testing::start_process({vellowen_binary()}, first_options);

  // The page ran inside the window, its calls reached the bridge and the answers came back (the
  // first screen is shown only after get_state has answered, here with the one job).
  EXPECT_TRUE(eventually([&] {
    return read_all(log_file).find("window page: first screen shown (1 backups)") != std::string::npos;
  })) << read_all(log_file);
  const auto log = read_all(log_file);
  EXPECT_NE(log.find("INFO vellowen: Vellowen starting with 1 job(s)"), std::string::npos);
  EXPECT_NE(log.find("window page: script started (window)"), std::string::npos);
  EXPECT_EQ(log.find("window page: first screen shown (1 backups)"), log.rfind("window page: first screen shown"));

  std::vector<unsigned long> windows;
  EXPECT_TRUE(eventually([&] { return (windows = visible_windows()).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return has_copy_of(destination, "letter.txt"); }));

  // A picture of the window for people to look at, kept in the build folder; taken once the page
  // has painted (text and buttons bring many colours, the bare window has two) and stays the same
  // from one picture to the next.
  const auto picture = fs::path(vellowen_binary()).parent_path() / "window-test.png";
  std::string last_signature;
  EXPECT_TRUE(eventually([&] {
    fs::remove(picture);
    if (run_process({"import", "-window", "root", picture.string()}).status != 0) return false;
    const auto facts = run_process({"identify", "-format", "%k %#", picture.string()}).out;
    const auto blank = facts.find(' ');
    if (blank == std::string::npos || std::stoi(facts.substr(0, blank)) <= 16) return false;
    const bool settled = facts.substr(blank + 1) == last_signature;
    last_signature = facts.substr(blank + 1);
    return settled;
  }));

  // The close button only hides the window.
  ASSERT_EQ(windows.size(), 1u);
  press_close_button(windows[0]);
  EXPECT_TRUE(eventually([&] { return visible_windows().empty(); }));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);  // still running

  // A second copy shows the hidden window and ends without opening the database.
  auto second = run_process({vellowen_binary()}, options);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(eventually([&] { return visible_windows().size() == 1; }));
  const auto after_second = read_all(log_file);
  EXPECT_NE(after_second.find("another instance is already running; focusing it"), std::string::npos);
  EXPECT_EQ(count(after_second, "starting with 1 job(s)"), 1);

  // SIGTERM (the desktop session ending) quits like the tray's Quit.
  const int status = testing::stop_process(pid, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The database was closed with its final checkpoint: its log is empty or gone.
  const auto wal = home / "local" / "Vellowen" / "state.db-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  EXPECT_EQ(read_all(log_file).find("ERROR"), std::string::npos) << read_all(log_file);
  // The next start is a first copy again.
  EXPECT_FALSE(fs::exists(runtime / "vellowen.sock"));
}

}  // namespace
}  // namespace vellowen
