#include "vellowen/ui/host/tray_windows.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "vellowen/log.h"
#include "vellowen/os_error.h"

namespace vellowen::ui::host {
namespace {

// Not the program's name: the single-copy guard finds the program's window by its title.
constexpr const wchar_t* TRAY_WINDOW_TITLE = L"Vellowen tray";
constexpr UINT ICON_ID = TRAY_ICON_ID;
constexpr UINT WM_TRAY_RUN = WM_APP + 1;  // work is waiting in the queue
constexpr UINT WM_TRAY_CALLBACK = TRAY_CALLBACK_MESSAGE;
static_assert(TRAY_CALLBACK_MESSAGE == WM_APP + 2);

auto tray_host_log() { return log::get("vellowen.ui.tray"); }

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring to_utf16(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// At most capacity - 1 units, so that a terminating null still fits.
std::wstring fit(std::wstring wide, std::size_t capacity) {
  if (capacity == 0) return {};
  if (wide.size() > capacity - 1) {
    wide.resize(capacity - 1);
    // Half of a surrogate pair is no character.
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  }
  return wide;
}

// Fills a fixed text field of the shell's structure, cut to fit and terminated.
template <std::size_t N>
void copy_into(WCHAR (&field)[N], const std::wstring& text) {
  const auto fitting = fit(text, N);
  std::copy(fitting.begin(), fitting.end(), field);
  field[fitting.size()] = L'\0';
}

constexpr std::size_t TIP_UNITS = sizeof(NOTIFYICONDATAW::szTip) / sizeof(WCHAR);

// ---- Icons: Image (RGBA, straight alpha, top down) <-> HICON

BITMAPINFO top_down_32bit(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// An icon of the image: a 32-bit colour bitmap whose alpha the shell blends with (icons take
// straight, not premultiplied, colour), and a mask for anything that draws without alpha.
HICON make_icon(const Image& image) {
  const BITMAPINFO info = top_down_32bit(image.width, image.height);
  void* bits = nullptr;
  HBITMAP colour = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!colour) throw OsError::windows(::GetLastError());
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i + 0] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i + 0];
    out[i + 3] = image.rgba[i + 3];
  }
  // The mask: a bit per pixel, rows padded to 16 bits; 1 where the icon is see-through.
  const int row_bytes = (image.width + 15) / 16 * 2;
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(row_bytes) * image.height, 0);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3] < 128)
        mask[static_cast<std::size_t>(y) * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
  HBITMAP mask_bitmap = ::CreateBitmap(image.width, image.height, 1, 1, mask.data());
  if (!mask_bitmap) {
    const auto error = ::GetLastError();
    ::DeleteObject(colour);
    throw OsError::windows(error);
  }
  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmMask = mask_bitmap;
  icon_info.hbmColor = colour;
  HICON icon = ::CreateIconIndirect(&icon_info);  // copies both bitmaps
  const auto error = ::GetLastError();
  ::DeleteObject(mask_bitmap);
  ::DeleteObject(colour);
  if (!icon) throw OsError::windows(error);
  return icon;
}

// The icon's colour pixels as the system keeps them.
Image read_icon(HICON icon) {
  ICONINFO icon_info{};
  if (!icon || !::GetIconInfo(icon, &icon_info)) return {};
  Image image;
  BITMAP bitmap{};
  if (icon_info.hbmColor && ::GetObjectW(icon_info.hbmColor, sizeof bitmap, &bitmap)) {
    image.width = bitmap.bmWidth;
    image.height = bitmap.bmHeight;
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    BITMAPINFO info = top_down_32bit(image.width, image.height);
    HDC dc = ::GetDC(nullptr);
    const int rows = ::GetDIBits(dc, icon_info.hbmColor, 0, image.height, image.rgba.data(), &info, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, dc);
    if (rows != image.height) image = {};
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
  }
  if (icon_info.hbmColor) ::DeleteObject(icon_info.hbmColor);
  if (icon_info.hbmMask) ::DeleteObject(icon_info.hbmMask);
  return image;
}

}  // namespace

std::wstring fit_utf16(const std::string& text, std::size_t capacity) { return fit(to_utf16(text), capacity); }

// Everything the window's thread owns, and the queue other threads hand it work through. The
// host and the thread share it, so whichever ends last frees it.
struct WindowsTrayHost::State {
  // ---- Guarded by mutex: the hand-over between callers and the window's thread
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  HWND window = nullptr;    // set once the window exists; cleared when the thread ends
  bool stopping = false;    // stop() was called: no more work is taken
  std::thread thread;
  std::thread::id thread_id;

  // ---- The window's thread only
  std::vector<TrayMenuItem> menu;
  HICON icon = nullptr;
  std::wstring tooltip;
  bool added = false;
  int version = 0;
  int failed_calls = 0;
  UINT taskbar_created = 0;

  // Hands work to the window's thread; false when there is no window to run it.
  bool post(std::function<void()> work) {
    std::lock_guard guard(mutex);
    if (!window || stopping) return false;
    queue.push_back(std::move(work));
    ::PostMessageW(window, WM_TRAY_RUN, 0, 0);
    return true;
  }

  void run_queue() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard guard(mutex);
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      try {
        work();
      } catch (...) {
        log::failure(*tray_host_log(), spdlog::level::warn, "the tray icon couldn't be updated",
                     std::current_exception());
      }
    }
  }

  NOTIFYICONDATAW icon_data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = ICON_ID;
    data.uFlags = flags;
    return data;
  }

  bool shell(DWORD message, NOTIFYICONDATAW& data) {
    if (::Shell_NotifyIconW(message, &data)) return true;
    ++failed_calls;
    return false;
  }

  // Adds the icon when the shell doesn't hold it yet, otherwise changes it.
  void show_icon() {
    auto data = icon_data(NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon ? NIF_ICON : 0));
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = icon;
    copy_into(data.szTip, tooltip);
    if (added) {
      if (shell(NIM_MODIFY, data)) return;
      added = false;  // the shell lost it (restarted without telling): add it afresh
    }
    if (shell(NIM_ADD, data)) {
      added = true;
      // Version 4: right click arrives as WM_CONTEXTMENU, a click as NIN_SELECT, with the anchor.
      auto versioned = icon_data(0);
      versioned.uVersion = NOTIFYICON_VERSION_4;
      version = shell(NIM_SETVERSION, versioned) ? NOTIFYICON_VERSION_4 : 0;
    } else if (::Shell_NotifyIconW(NIM_MODIFY, &data)) {
      added = true;  // "taskbar created" sent to a shell that still holds the icon
    } else {
      tray_host_log()->warn("the shell refused the tray icon; it is added again when the taskbar comes back");
    }
  }

  void remove_icon() {
    if (added) {
      auto data = icon_data(0);
      shell(NIM_DELETE, data);
      added = false;
    }
    if (icon) ::DestroyIcon(icon);
    icon = nullptr;
  }

  HMENU build_menu() const {
    HMENU popup = ::CreatePopupMenu();
    if (!popup) throw OsError::windows(::GetLastError());
    UINT id = TRAY_COMMAND_FIRST;
    for (const auto& item : menu) {
      if (!item.label) {
        ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      const auto label = to_utf16(item.label());
      ::AppendMenuW(popup, MF_STRING, id, label.c_str());
      if (item.is_default) ::SetMenuDefaultItem(popup, id, FALSE);
      ++id;
    }
    return popup;
  }

  // The menu's item for a command id, or null.
  const TrayMenuItem* item_for(UINT command) const {
    UINT id = TRAY_COMMAND_FIRST;
    for (const auto& item : menu) {
      if (!item.label) continue;
      if (id++ == command) return &item;
    }
    return nullptr;
  }

  // Runs an item's action; nothing it throws may cross the window procedure.
  static void run(const TrayMenuItem& item) {
    if (!item.action) return;
    try {
      item.action();
    } catch (...) {
      log::failure(*tray_host_log(), spdlog::level::warn, "the tray menu's item failed", std::current_exception());
    }
  }

  void run_default() const {
    for (const auto& item : menu)
      if (item.is_default) run(item);
  }

  void show_menu(POINT anchor) {
    HMENU popup = build_menu();
    // Without the foreground the menu wouldn't close when the user clicks elsewhere; the null
    // message afterwards lets it close at once when it is opened again.
    ::SetForegroundWindow(window);
    ::TrackPopupMenuEx(popup, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, anchor.x, anchor.y, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(popup);
  }

  void on_icon_event(WPARAM wparam, LPARAM lparam) {
    // Version 4 gives the event in the low word and the anchor in wparam; before it, the mouse
    // message itself and no anchor.
    const UINT event = version >= NOTIFYICON_VERSION_4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
    POINT anchor{};
    if (version >= NOTIFYICON_VERSION_4) {
      anchor = {static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
    } else {
      ::GetCursorPos(&anchor);
    }
    switch (event) {
      case WM_CONTEXTMENU:
        if (version >= NOTIFYICON_VERSION_4) show_menu(anchor);
        break;
      case WM_RBUTTONUP:
        if (version < NOTIFYICON_VERSION_4) show_menu(anchor);
        break;
      case NIN_SELECT:
      case NIN_KEYSELECT:
        if (version >= NOTIFYICON_VERSION_4) run_default();
        break;
      case WM_LBUTTONUP:
        if (version < NOTIFYICON_VERSION_4) run_default();
        break;
      case WM_LBUTTONDBLCLK:
        run_default();
        break;
      default:
        break;
    }
  }

  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_TRAY_RUN:
        run_queue();
        return 0;
      case WM_TRAY_CALLBACK:
        on_icon_event(wparam, lparam);
        return 0;
      case WM_COMMAND:
        // From the menu, or from another program: either way the item runs the same.
        if (HIWORD(wparam) == 0 || HIWORD(wparam) == 1) {
          if (const auto* item = item_for(LOWORD(wparam))) run(*item);
        }
        return 0;
      case WM_DESTROY:
        remove_icon();
        ::PostQuitMessage(0);
        return 0;
      default:
        if (message == taskbar_created && taskbar_created != 0) {
          // Explorer started again: its notification area is empty.
          added = false;
          show_icon();
          return 0;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* state = static_cast<State*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    }
    auto* state = reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!state || !state->window) return ::DefWindowProcW(hwnd, message, wparam, lparam);
    // Nothing may be thrown through the system's frames that called this.
    try {
      return state->on_message(message, wparam, lparam);
    } catch (...) {
      log::failure(*tray_host_log(), spdlog::level::warn, "the tray's window failed to handle a message",
                   std::current_exception());
      return 0;
    }
  }

  // The window's thread: makes the window, reports it, and pumps its messages until it is destroyed.
  static void thread_main(std::shared_ptr<State> state, std::promise<void> ready) {
    HWND window = nullptr;
    try {
      const HINSTANCE instance = ::GetModuleHandleW(nullptr);
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = window_proc;
      window_class.hInstance = instance;
      window_class.lpszClassName = TRAY_WINDOW_CLASS;
      if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw OsError::windows(::GetLastError());
      state->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
      // A top-level window that is never shown: other programs can find it, unlike a message-only one.
      window = ::CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_WINDOW_CLASS, TRAY_WINDOW_TITLE, WS_POPUP, 0, 0, 0, 0,
                                 nullptr, nullptr, instance, state.get());
      if (!window) throw OsError::windows(::GetLastError());
    } catch (...) {
      ready.set_exception(std::current_exception());
      return;
    }
    {
      std::lock_guard guard(state->mutex);
      state->window = window;
    }
    ready.set_value();

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    std::lock_guard guard(state->mutex);
    state->window = nullptr;
    state->queue.clear();
  }
};

WindowsTrayHost::WindowsTrayHost() : state_(std::make_shared<State>()) {}

WindowsTrayHost::~WindowsTrayHost() { stop(); }

bool WindowsTrayHost::available() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

void WindowsTrayHost::start(const std::string&, const Image& image, const std::string& tooltip,
                            std::vector<TrayMenuItem> menu) {
  {
    std::unique_lock guard(state_->mutex);
    if (state_->stopping) throw std::logic_error("the tray host was stopped");
    if (!state_->thread.joinable()) {
      std::promise<void> ready;
      auto made = ready.get_future();
      state_->thread = std::thread(State::thread_main, state_, std::move(ready));
      state_->thread_id = state_->thread.get_id();
      guard.unlock();
      try {
        made.get();
      } catch (...) {
        guard.lock();
        state_->thread.join();
        throw;
      }
    }
  }
  state_->post([state = state_.get(), image, tooltip, menu = std::move(menu)]() mutable {
    state->menu = std::move(menu);
    state->tooltip = fit_utf16(tooltip, TIP_UNITS);
    HICON icon = make_icon(image);
    if (state->icon) ::DestroyIcon(state->icon);
    state->icon = icon;
    state->show_icon();
  });
}

void WindowsTrayHost::stop() {
  std::thread thread;
  {
    std::lock_guard guard(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    if (state_->window) {
      // Ends a menu that is open, then the window; its WM_DESTROY removes the icon and ends the loop.
      HWND window = state_->window;
      state_->queue.push_back([window] {
        ::EndMenu();
        ::DestroyWindow(window);
      });
      ::PostMessageW(window, WM_TRAY_RUN, 0, 0);
    }
    if (state_->thread.joinable()) {
      if (std::this_thread::get_id() == state_->thread_id) {
        state_->thread.detach();  // ends once this message is handled; the state stays shared
      } else {
        thread = std::move(state_->thread);
      }
    }
  }
  if (thread.joinable()) thread.join();
}

void WindowsTrayHost::set_image(const Image& image) {
  state_->post([state = state_.get(), image] {
    HICON icon = make_icon(image);
    if (state->icon) ::DestroyIcon(state->icon);
    state->icon = icon;
    state->show_icon();
  });
}

void WindowsTrayHost::set_tooltip(const std::string& text) {
  state_->post([state = state_.get(), text] {
    state->tooltip = fit_utf16(text, TIP_UNITS);
    state->show_icon();
  });
}

void WindowsTrayHost::rebuild_menu() {}

void WindowsTrayHost::notify(const std::string& title, const std::string& text) {
  state_->post([state = state_.get(), title, text] {
    if (!state->added) {
      tray_host_log()->warn("no balloon without the tray icon: {}: {}", title, text);
      return;
    }
    auto data = state->icon_data(NIF_INFO);
    copy_into(data.szInfoTitle, to_utf16(title));
    copy_into(data.szInfo, to_utf16(text));
    data.dwInfoFlags = NIIF_WARNING;
    if (!state->shell(NIM_MODIFY, data)) tray_host_log()->warn("the shell refused the balloon: {}: {}", title, text);
  });
}

TrayShellView WindowsTrayHost::shell_view() {
  auto answer = std::make_shared<std::promise<TrayShellView>>();
  auto future = answer->get_future();
  const bool posted = state_->post([state = state_.get(), answer] {
    TrayShellView view;
    view.window = true;
    view.shown = state->added;
    view.version = state->version;
    view.failed_calls = state->failed_calls;
    view.icon = read_icon(state->icon);
    view.tooltip = to_utf8(state->tooltip);
    HMENU popup = state->build_menu();
    const UINT default_id = ::GetMenuDefaultItem(popup, FALSE, 0);
    for (int i = 0, n = ::GetMenuItemCount(popup); i < n; ++i) {
      const UINT id = ::GetMenuItemID(popup, i);
      if (id == 0) {
        view.menu.push_back("---");
        continue;
      }
      WCHAR label[1024] = {};
      ::GetMenuStringW(popup, i, label, static_cast<int>(std::size(label)), MF_BYPOSITION);
      view.menu.push_back((id == default_id ? "*" : "") + to_utf8(label) + "|" + std::to_string(id));
    }
    ::DestroyMenu(popup);
    answer->set_value(std::move(view));
  });
  if (!posted) return {};
  try {
    return future.get();
  } catch (const std::future_error&) {
    return {};  // the window ended before it answered
  }
}

std::shared_ptr<TrayHost> make_windows_tray_host() { return std::make_shared<WindowsTrayHost>(); }

}  // namespace vellowen::ui::host
