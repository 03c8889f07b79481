// The window on Windows. No native web view can be built with this program, so the page and its
// bridge are served on 127.0.0.1 (a per-run token, every request checked before its body is read)
// and shown in a window without browser chrome: an installed Chromium-based browser (Edge, then
// Chrome, found where installed programs register) started in its application mode with a profile
// folder of the program's own, or the default browser where neither is installed.
//
// The shell's `Window` is a hidden top-level window of ours titled "Vellowen": a second copy of the
// program finds it by that title and asks it to show itself, which opens (or raises) the page's
// browser window instead. The browser's own window closes without asking us, which is what closing
// the window means here: the program stays in the notification area until Quit.
#include "vellowen/ui/window.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>

#include "vellowen/app_info.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/ui/host/dialogs_windows.h"
#include "vellowen/ui/host/tray_windows.h"
#include "vellowen/ui/host/web_server.h"
#include "vellowen/ui/scripted.h"
#include "vellowen/winutil/registry.h"

namespace vellowen::ui {
namespace {

namespace fs = std::filesystem;

auto window_log() { return log::get("vellowen.ui.window"); }

constexpr const wchar_t* WINDOW_CLASS = L"Vellowen.Window";
constexpr UINT MSG_SHOW = WM_APP + 1;
constexpr UINT MSG_DESTROY = WM_APP + 2;
constexpr UINT MSG_QUIT_REQUEST = WM_APP + 3;

// Where Windows records installed programs by their executable's name, per user and per machine.
constexpr const char* APP_PATHS = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// Browsers that show a page in a window of its own without tabs or address bar, in order of
// preference: the one every Windows has, then the most common other.
constexpr const char* APP_MODE_BROWSERS[] = {"msedge.exe", "chrome.exe"};
// Chromium-based browsers draw their top-level windows with window classes of this prefix.
constexpr std::wstring_view BROWSER_WINDOW_CLASS = L"Chrome_WidgetWin_";

std::wstring wide(std::string_view utf8) { return to_path(utf8).wstring(); }

// The last Windows error of a call, in the form every operating-system failure is shown in.
std::string last_error_text(const char* what) {
  return fmt::format("{}: {}", what, OsError::windows(::GetLastError()).what());
}

// The executable an App Paths entry names (its default value, maybe in quotes), when it exists.
std::optional<fs::path> registered_program(const char* name) {
  const std::string key = std::string(APP_PATHS) + name;
  for (const auto& value : {winutil::registry::read_string(key, ""), winutil::registry::read_machine_string(key, "")}) {
    if (!value || value->empty()) continue;
    std::string path = *value;
    if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.find('"', 1) - 1);
    std::error_code ec;
    const auto program = to_path(path);
    if (fs::is_regular_file(program, ec)) return program;
  }
  return std::nullopt;
}

// A command-line argument quoted as the C runtime's parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The visible browser window showing the page: a Chromium window whose title is the page's.
HWND find_page_window(const std::wstring& title) {
  struct Search {
    const std::wstring* title;
    HWND found = nullptr;
  } search{&title};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        if (!::IsWindowVisible(window)) return TRUE;
        wchar_t text[256] = {};
        wchar_t kind[64] = {};
        ::GetWindowTextW(window, text, 256);
        ::GetClassNameW(window, kind, 64);
        if (*s.title == text && std::wstring_view(kind).starts_with(BROWSER_WINDOW_CLASS)) {
          s.found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// What the hidden window does; one per program, on the main thread.
struct ProxyActions {
  std::function<void()> show;         // a second copy (or the shell) asked for the window
  std::function<void()> destroying;   // the window is going: the loop ends
  std::function<void()> quit_request; // Ctrl+C, a closed console
  std::function<void()> session_end;  // sign-out or shutdown: everything must be done on return
};

LRESULT CALLBACK proxy_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* actions = reinterpret_cast<ProxyActions*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_SHOWWINDOW:
      // ShowWindow from a second copy: the page's window is shown instead of this one.
      if (wparam && actions && actions->show) ::PostMessageW(window, MSG_SHOW, 0, 0);
      return 0;
    case WM_WINDOWPOSCHANGING: {
      auto* position = reinterpret_cast<WINDOWPOS*>(lparam);
      position->flags &= ~SWP_SHOWWINDOW;  // this window itself is never seen
      return 0;
    }
    case MSG_SHOW:
      if (::IsWindowVisible(window)) ::ShowWindow(window, SW_HIDE);
      if (actions && actions->show) actions->show();
      return 0;
    case MSG_QUIT_REQUEST:
      if (actions && actions->quit_request) actions->quit_request();
      return 0;
    case MSG_DESTROY:
      ::DestroyWindow(window);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam && actions && actions->session_end) actions->session_end();
      return 0;
    case WM_DESTROY:
      if (actions && actions->destroying) actions->destroying();
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The console's Ctrl+C and close, when the program was started from one: a quit request to the
// window's thread. Closing the console ends the process once the handler returns, so the handler
// waits (the system allows a few seconds) for the shell to finish.
std::atomic<HWND> console_target{nullptr};
HANDLE finished_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  const HWND target = console_target.load();
  if (!target) return FALSE;
  ::PostMessageW(target, MSG_QUIT_REQUEST, 0, 0);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(finished_event, 4500);
  return TRUE;
}

class BrowserWindow final : public Window {
 public:
  BrowserWindow(const WindowSettings& settings, Bridge& bridge, const WindowHostOptions& options, HWND proxy)
      : settings_(settings), proxy_(proxy), server_(bridge, settings.web_dir, host::new_token()) {
    if (options.record_window) recorder_.emplace(*options.record_window);
    const int port = server_.bind(0);
    server_.start();
    // Not the address: its token is for the window alone, not for the log.
    window_log()->info("serving the window on 127.0.0.1 port {}", port);
    const std::wstring title = wide(settings.title);
    dialogs_ = host::windows_dialogs([title] { return static_cast<void*>(find_page_window(title)); });
  }

  ~BrowserWindow() override { server_.stop(); }

  void show() override { ::PostMessageW(proxy_, MSG_SHOW, 0, 0); }
  // show already restores a minimised page window.
  void restore() override {}
  // The page's window is the browser's: closing it closes it, and there is nothing of ours to hide.
  void hide() override {}
  void destroy() override {
    if (!::PostMessageW(proxy_, MSG_DESTROY, 0, 0)) throw OsError::windows(::GetLastError());
  }
  // The browser closes its window without asking: the handler is never run, and the program keeps
  // running in the notification area as a hidden window would.
  void on_closing(std::function<bool()> handler) override { closing_ = std::move(handler); }
  std::shared_ptr<Dialogs> dialogs() override { return dialogs_; }

  // Opens the page, or brings its window forward when it is open. Window's thread.
  void open_page() {
    const std::string address = server_.address();
    if (recorder_) {
      recorder_->record("window", address);
      return;
    }
    const std::wstring title = wide(settings_.title);
    if (const HWND open = find_page_window(title)) {
      if (::IsIconic(open)) ::ShowWindow(open, SW_RESTORE);
      ::SetForegroundWindow(open);
      return;
    }
    // The browser started now may take the foreground from us.
    ::AllowSetForegroundWindow(ASFW_ANY);
    for (const char* name : APP_MODE_BROWSERS) {
      const auto browser = registered_program(name);
      if (!browser) continue;
      if (start_app_window(*browser, address)) return;
    }
    // No browser with an application mode: the default browser, in a tab.
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, nullptr, wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) window_log()->error("the window couldn't be opened in the default browser (code {})", result);
  }

  // Closes the page's browser window when it is open (the program behind it is going away).
  void close_page() {
    if (const HWND open = find_page_window(wide(settings_.title))) ::PostMessageW(open, WM_CLOSE, 0, 0);
  }

 private:
  bool start_app_window(const fs::path& browser, const std::string& address) {
    const fs::path profile = data_dir() / "window";
    std::error_code ec;
    fs::create_directories(profile, ec);
    std::wstring command = quoted(browser.wstring());
    command += L" " + quoted(L"--app=" + wide(address));
    command += wide(fmt::format(" --window-size={},{}", settings_.width, settings_.height));
    command += L" " + quoted(L"--user-data-dir=" + profile.wstring());
    command += L" --no-first-run --no-default-browser-check";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(browser.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
      window_log()->warn("{} couldn't be started: {}", to_utf8(browser.filename()), last_error_text("CreateProcessW"));
      return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    window_log()->info("window opened in {}", to_utf8(browser.filename()));
    return true;
  }

  WindowSettings settings_;
  HWND proxy_;
  host::WebServer server_;
  std::optional<LineRecorder> recorder_;
  std::shared_ptr<Dialogs> dialogs_;
  std::function<bool()> closing_;
};

class BrowserWindowHost final : public WindowHost {
 public:
  BrowserWindowHost(HWND proxy, WindowHostOptions options) : proxy_(proxy), options_(std::move(options)) {
    ::SetWindowLongPtrW(proxy_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&actions_));
    actions_.destroying = [this] {
      if (window_) window_->close_page();
      console_target = nullptr;
    };
    finished_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    console_target = proxy_;
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
  }

  ~BrowserWindowHost() override {
    console_target = nullptr;
    if (::IsWindow(proxy_)) {
      ::SetWindowLongPtrW(proxy_, GWLP_USERDATA, 0);
      ::DestroyWindow(proxy_);
    }
    ::SetConsoleCtrlHandler(&on_console_event, FALSE);
    if (finished_event) ::SetEvent(finished_event);
  }

  std::unique_ptr<Window> create(const WindowSettings& settings, Bridge& bridge) override {
    ::SetWindowTextW(proxy_, wide(settings.title).c_str());
    auto window = std::make_unique<BrowserWindow>(settings, bridge, options_, proxy_);
    window_ = window.get();
    actions_.show = [this] {
      if (window_) window_->open_page();
    };
    if (settings.shown) window->show();
    return window;
  }

  void run() override {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    window_ = nullptr;
  }

  std::shared_ptr<TrayHost> tray_host() override { return host::make_windows_tray_host(); }

  void on_quit_request(std::function<void()> quit) override { actions_.quit_request = std::move(quit); }
  void on_session_end(std::function<void()> finish) override { actions_.session_end = std::move(finish); }

 private:
  HWND proxy_;
  WindowHostOptions options_;
  ProxyActions actions_;
  BrowserWindow* window_ = nullptr;  // the window's thread only
};

}  // namespace

std::unique_ptr<WindowHost> load_window_host(std::string& why, const WindowHostOptions& options) {
  WNDCLASSEXW kind{};
  kind.cbSize = sizeof(kind);
  kind.lpfnWndProc = &proxy_procedure;
  kind.hInstance = ::GetModuleHandleW(nullptr);
  kind.lpszClassName = WINDOW_CLASS;
  if (!::RegisterClassExW(&kind) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    why = last_error_text("RegisterClassExW");
    return nullptr;
  }
  // A top-level window (a second copy finds it by its title), never shown, without a taskbar
  // button, off every screen.
  const HWND proxy = ::CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, wide(APP_NAME).c_str(), WS_POPUP, -32000,
                                       -32000, 0, 0, nullptr, nullptr, kind.hInstance, nullptr);
  if (!proxy) {
    why = last_error_text("CreateWindowExW");
    return nullptr;
  }
  return std::make_unique<BrowserWindowHost>(proxy, options);
}

}  // namespace vellowen::ui
