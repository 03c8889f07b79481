// The tray on Windows: a notification-area icon through Shell_NotifyIconW with its popup menu and
// balloon notifications, owned by a hidden window that runs on a thread of its own. The window can
// be found by its class name and runs the menu's items on WM_COMMAND with fixed ids from anywhere,
// which is how the uninstaller ends a running copy:
//   SendMessage(FindWindowW(TRAY_WINDOW_CLASS, nullptr), WM_COMMAND, TRAY_COMMAND_QUIT, 0)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vellowen/ui/tray.h"

namespace vellowen::ui::host {

// The class of the tray's hidden top-level window (not a message-only window, so that other
// programs can find it).
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"Vellowen.TrayWindow";
// The icon's id beside that window, and the message the shell sends it about clicks on the icon.
inline constexpr unsigned TRAY_ICON_ID = 1;
inline constexpr unsigned TRAY_CALLBACK_MESSAGE = 0x8000 + 2;  // WM_APP + 2

// The menu's command ids: the n-th item of the menu that is not a separator has id
// TRAY_COMMAND_FIRST + n, which for the tray's menu gives these.
inline constexpr unsigned TRAY_COMMAND_FIRST = 1001;
inline constexpr unsigned TRAY_COMMAND_OPEN = 1001;
inline constexpr unsigned TRAY_COMMAND_BACKUP_NOW = 1002;
inline constexpr unsigned TRAY_COMMAND_PAUSE_RESUME = 1003;
inline constexpr unsigned TRAY_COMMAND_QUIT = 1004;

// What the shell was last given, as the tray's window thread sees it (for tests).
struct TrayShellView {
  bool window = false;        // the hidden window exists
  bool shown = false;         // the shell took the icon (NIM_ADD, or it was added again)
  int version = 0;            // the icon's accepted NOTIFYICON_VERSION, 0 when refused
  int failed_calls = 0;       // Shell_NotifyIconW calls the shell refused, since start
  Image icon;                 // the pixels of the icon handle last given, read back from it
  std::string tooltip;        // the tooltip last given, as UTF-8
  // The popup menu as a right click builds it now: "label|id", "---" for a separator, and "*"
  // before the default item's label.
  std::vector<std::string> menu;
};

class WindowsTrayHost final : public TrayHost {
 public:
  WindowsTrayHost();
  // stop().
  ~WindowsTrayHost() override;

  // True when the shell's notification area is there (its taskbar window exists).
  bool available() override;
  // Starts the window's thread (once) and shows the icon. Waits only for the window to be made;
  // throws when it can't be. If the shell refuses the icon it is added again when the taskbar is
  // (re)created or at the next change.
  void start(const std::string& name, const Image& image, const std::string& tooltip,
             std::vector<TrayMenuItem> menu) override;
  // Removes the icon, destroys the window and ends its thread, waiting for it (unless called on
  // it). Safe before start and more than once; the host cannot be started again.
  void stop() override;
  // These post to the window's thread and return at once; their failures are logged there.
  void set_image(const Image& image) override;
  // Cut to the 127 UTF-16 units the shell keeps, never inside a character.
  void set_tooltip(const std::string& text) override;
  // The menu is built at every right click, reading the labels then; nothing to do in between.
  void rebuild_menu() override;
  // A warning balloon; title cut to 63 and text to 255 UTF-16 units, never inside a character.
  void notify(const std::string& title, const std::string& text) override;

  // Asks the window's thread what the shell was last given and waits for the answer (tests).
  TrayShellView shell_view();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The tray host of the Windows build.
std::shared_ptr<TrayHost> make_windows_tray_host();

// `text` as UTF-16 in at most `capacity` - 1 units (a surrogate pair is kept whole or dropped).
std::wstring fit_utf16(const std::string& text, std::size_t capacity);

}  // namespace vellowen::ui::host
