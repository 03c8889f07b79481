// The window application as a whole process on an X display with its own session bus (ctest runs
// this suite under xvfb-run and dbus-run-session; there is no tray on such a desktop, so the
// program runs with its window alone): the window appears, the page reaches the bridge and gets
// its answers, the close button hides the window, a second copy shows it again and ends with 0,
// and SIGTERM ends the program cleanly.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <condition_variable>
#include <fstream>
#include <optional>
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


// A desktop's tray and notification daemon on the session bus: the StatusNotifierWatcher that tray
// icons register with, and the notification server, each recording what it was sent.
class FakeTrayDesktop {
 public:
  FakeTrayDesktop() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock guard(mutex_);
    ready_cv_.wait(guard, [this] { return ready_; });
  }
  ~FakeTrayDesktop() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  bool ok() {
    std::lock_guard guard(mutex_);
    return owned_;
  }
  // The bus name and object path of the first icon that registered, if any.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard guard(mutex_);
    return item_;
  }
  std::vector<std::string> notifications() {
    std::lock_guard guard(mutex_);
    return notifications_;
  }

 private:
  static constexpr const char* WATCHER_XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/></interface></node>)";
  static constexpr const char* NOTIFICATIONS_XML = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal></interface></node>)";

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeTrayDesktop*>(data);
    const std::string name = method;
    if (name == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard guard(self->mutex_);
      // The item names either its object path (on the caller's connection) or a bus name.
      if (!self->item_)
        self->item_ = service[0] == '/' ? std::pair{std::string(sender), std::string(service)}
                                        : std::pair{std::string(service), std::string("/StatusNotifierItem")};
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                    nullptr);
      std::lock_guard guard(self->mutex_);
      self->notifications_.push_back(std::string(summary) + "|" + body);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", static_cast<guint32>(self->notifications_.size())));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer) {
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  bool export_and_own(GDBusConnection* bus, const char* xml, const char* path, const char* bus_name) {
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!info) return false;
    const auto id = g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", bus_name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return id != 0 && answer == 1;  // the primary owner
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, so that closing it gives the names up for the tests that follow.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    const bool owned = bus &&
                       export_and_own(bus, WATCHER_XML, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher") &&
                       export_and_own(bus, NOTIFICATIONS_XML, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications");
    {
      std::lock_guard guard(mutex_);
      owned_ = owned;
      ready_ = true;
      ready_cv_.notify_all();
    }
    g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::optional<std::pair<std::string, std::string>> item_;
  std::vector<std::string> notifications_;
  std::thread thread_;
};

std::string gdbus_call(const std::string& dest, const std::string& path, const std::string& method,
                       std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method};
  // After "--" an argument such as -1 is a value, not an option.
  argv.push_back("--");
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process(argv);
  return result.out.empty() ? result.err : result.out;
}

// The text of one property of the item as gdbus prints it ("(<'Vellowen'>,)").
std::string item_property(const std::pair<std::string, std::string>& item, const std::string& name) {
  return gdbus_call(item.first, item.second, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", name});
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


// On a desktop with a tray (a stand-in StatusNotifier watcher and notification daemon on the
// session bus): the icon, its redraw when a job needs attention, the one notification, and the
// menu whose Quit ends the program.
TEST(WindowApp, TrayIconMenuAndNotificationOnADesktopWithATray) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display; ctest runs it under xvfb-run";
  FakeTrayDesktop desktop;
  ASSERT_TRUE(desktop.ok());
  TempDir home;
  const auto runtime = home / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(home / "Documents");
  std::ofstream(home / "Documents" / "letter.txt") << "Dear Ann";
  Config config;
  config.start_with_windows = false;
  // Its destination can't be there (below a file): the job needs attention at once.
  std::ofstream(home / "not-a-folder") << "a file";
  config.jobs = {Job::create("Documents", {(home / "Documents").string()}, (home / "not-a-folder" / "backup").string())};
  save(config, home / "roaming" / "Vellowen" / "config.json");
  auto options = app_env(home.path());
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  options.output = home / "output.txt";
  const int pid = testing::start_process({vellowen_binary()}, options);

  ASSERT_TRUE(eventually([&] { return desktop.item().has_value(); }));
  const auto item = *desktop.item();
  // The tooltip (the item's title) follows the jobs' state; the icon was redrawn for the new tone.
  EXPECT_TRUE(eventually([&] { return item_property(item, "Title").find("Vellowen\\n") != std::string::npos; }))
      << item_property(item, "Title");
  EXPECT_TRUE(eventually([&] { return item_property(item, "IconName").find("'vellowen-tray-1'") == std::string::npos; }))
      << item_property(item, "IconName");
  const auto icon = item_property(item, "IconName");
  const auto icon_name = icon.substr(icon.find("vellowen-tray-"), icon.rfind('\'') - icon.find("vellowen-tray-"));
  EXPECT_NE(item_property(item, "IconThemePath").find((runtime / "vellowen-tray").string()), std::string::npos);
  EXPECT_EQ(read_all(runtime / "vellowen-tray" / (icon_name + ".png")).substr(0, 8), "\x89PNG\r\n\x1a\n") << icon_name;

  // One notification for the job in trouble, titled with the program's name.
  EXPECT_TRUE(eventually([&] { return !desktop.notifications().empty(); }));
  const auto notes = desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("Vellowen|Documents: ", 0), 0u) << notes[0];

  // The menu, and its Quit item ending the program.
  const auto menu_path = item_property(item, "Menu");
  const auto quote = menu_path.find('\'');
  ASSERT_NE(quote, std::string::npos) << menu_path;
  const auto menu = menu_path.substr(quote + 1, menu_path.find('\'', quote + 1) - quote - 1);
  const auto layout = gdbus_call(item.first, menu, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  std::size_t at = 0;
  for (const char* label : {"'Open Vellowen'", "'Back up now'", "'Pause backups'", "'Quit'"}) {
    const auto found = layout.find(label, at);
    EXPECT_NE(found, std::string::npos) << label << " in order in " << layout;
    if (found != std::string::npos) at = found;
  }
  const auto quit_at = layout.rfind("<(", layout.find("'Quit'"));
  ASSERT_NE(quit_at, std::string::npos) << layout;
  const auto quit_id = std::to_string(std::stoi(layout.substr(quit_at + 2)));
  gdbus_call(item.first, menu, "com.canonical.dbusmenu.Event", {quit_id, "clicked", "<0>", "0"});
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) status = testing::stop_process(pid, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellowen
