// The Windows tray host in a real notification area (wine's own, which needs a display: ctest runs
// this suite under a virtual X server, see tests/CMakeLists.txt): the icon and tooltip the shell
// holds for each tone, the menu and its fixed command ids as other programs send them, clicks on
// the icon, the taskbar coming back, balloons, stopping.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "support/eventually.h"
#include "vellowen/text.h"
#include "vellowen/ui/host/tray_windows.h"
#include "vellowen/ui/tray.h"

namespace vellowen::ui::host {
namespace {

using testing::eventually;

HWND tray_window() { return ::FindWindowW(TRAY_WINDOW_CLASS, nullptr); }

// Asks the shell itself whether it holds an icon for the window: changing nothing succeeds only
// for an icon it knows.
bool shell_holds_icon(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = TRAY_ICON_ID;
  data.uFlags = 0;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

// The number of pixels whose colour differs (alpha compared too).
int differing_pixels(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  int differ = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4)
    differ += !std::equal(&a.rgba[i], &a.rgba[i] + 4, &b.rgba[i]);
  return differ;
}

class TrayWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host->available()) << "no notification area (under wine it needs an X display)";
  }

  std::shared_ptr<WindowsTrayHost> host = std::make_shared<WindowsTrayHost>();
  std::atomic<int> opened{0}, backups{0}, toggles{0}, quits{0};
  Tray tray{host, [this] { ++opened; }, [this] { ++backups; }, [this] { ++toggles; }, [this] { ++quits; }};
};

TEST_F(TrayWindows, TheShellHoldsEachTonesIconAndTooltip) {
  ASSERT_TRUE(tray.start());
  auto view = host->shell_view();
  EXPECT_TRUE(view.window);
  EXPECT_TRUE(view.shown);
  EXPECT_TRUE(shell_holds_icon(tray_window()));
  EXPECT_EQ(view.tooltip, "Vellowen");
  EXPECT_EQ(differing_pixels(view.icon, _icon_image("protected")), 0);

  Image before = view.icon;
  for (const char* tone : {"working", "attention", "paused", "protected"}) {
    SCOPED_TRACE(tone);
    tray.update(tone, "Headline", std::string("detail of ") + tone);
    view = host->shell_view();
    EXPECT_EQ(differing_pixels(view.icon, _icon_image(tone)), 0);
    EXPECT_GT(differing_pixels(view.icon, before), 200) << "the icon changed with the tone";
    EXPECT_EQ(view.tooltip, std::string("Vellowen\nHeadline\ndetail of ") + tone);
    before = view.icon;
  }
  EXPECT_EQ(view.failed_calls, 0);
  EXPECT_TRUE(view.shown);
}

TEST_F(TrayWindows, MenuCarriesTheFixedIdsAndReadsItsLabelsWhenBuilt) {
  ASSERT_TRUE(tray.start());
  EXPECT_EQ(host->shell_view().menu, (std::vector<std::string>{"*Open Vellowen|1001", "Back up now|1002",
                                                               "Pause backups|1003", "---", "Quit|1004"}));
  tray.update("protected", "h", "d", true);
  EXPECT_EQ(host->shell_view().menu.at(2), "Resume backups|1003");
}

TEST_F(TrayWindows, CommandsSentToTheWindowRunTheirItemsQuitIncluded) {
  ASSERT_TRUE(tray.start());
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  for (unsigned id : {TRAY_COMMAND_OPEN, TRAY_COMMAND_BACKUP_NOW, TRAY_COMMAND_PAUSE_RESUME, 1099u})
    ASSERT_TRUE(::PostMessageW(window, WM_COMMAND, id, 0));
  EXPECT_TRUE(eventually([&] { return opened == 1 && backups == 1 && toggles == 1; }));
  // As the uninstaller ends a running copy: the item runs, the icon goes and so does the window.
  ::SendMessageW(window, WM_COMMAND, TRAY_COMMAND_QUIT, 0);
  EXPECT_TRUE(eventually([&] { return quits == 1; }));
  EXPECT_TRUE(eventually([&] { return tray_window() == nullptr; }));
  EXPECT_FALSE(shell_holds_icon(window));
  EXPECT_EQ(opened + backups + toggles, 3) << "the unknown id ran nothing";
}

TEST_F(TrayWindows, ClickingTheIconRunsTheDefaultItem) {
  ASSERT_TRUE(tray.start());
  const auto view = host->shell_view();
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  // The shell's notification as the icon's version words it.
  auto click = [&](UINT event) {
    const LPARAM lparam = view.version == NOTIFYICON_VERSION_4 ? MAKELPARAM(event, TRAY_ICON_ID) : LPARAM(event);
    ::PostMessageW(window, TRAY_CALLBACK_MESSAGE, 0, lparam);
  };
  click(view.version == NOTIFYICON_VERSION_4 ? NIN_SELECT : WM_LBUTTONUP);
  EXPECT_TRUE(eventually([&] { return opened == 1; }));
  click(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(eventually([&] { return opened == 2; }));
  click(WM_MOUSEMOVE);
  host->shell_view();  // the queue is behind the clicks
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(backups + toggles + quits, 0);
}

TEST_F(TrayWindows, RightClickOpensTheMenuAndChoosingAnItemRunsIt) {
  ASSERT_TRUE(tray.start());
  const auto view = host->shell_view();
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  const LPARAM lparam =
      view.version == NOTIFYICON_VERSION_4 ? MAKELPARAM(WM_CONTEXTMENU, TRAY_ICON_ID) : LPARAM(WM_RBUTTONUP);
  ::PostMessageW(window, TRAY_CALLBACK_MESSAGE, MAKEWPARAM(200, 200), lparam);
  // The popup menu's window; the keys go to the thread that tracks it: down to the second item.
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] { return (menu = ::FindWindowW(L"#32768", nullptr)) && ::IsWindowVisible(menu); }));
  for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) ::PostMessageW(menu, WM_KEYDOWN, key, 0);
  EXPECT_TRUE(eventually([&] { return backups == 1; }));
  EXPECT_EQ(opened + toggles + quits, 0);

  // A menu left open never holds up stopping.
  ::PostMessageW(window, TRAY_CALLBACK_MESSAGE, MAKEWPARAM(200, 200), lparam);
  ASSERT_TRUE(eventually([&] { return (menu = ::FindWindowW(L"#32768", nullptr)) && ::IsWindowVisible(menu); }));
  tray.stop();
  EXPECT_EQ(tray_window(), nullptr);
  EXPECT_FALSE(shell_holds_icon(window));
}

TEST_F(TrayWindows, TheIconComesBackWithTheTaskbar) {
  ASSERT_TRUE(tray.start());
  tray.update("attention", "Headline", "detail");
  ASSERT_TRUE(host->shell_view().shown);  // the window's thread has done what was asked so far
  const HWND window = tray_window();
  ASSERT_TRUE(shell_holds_icon(window));
  // The shell forgets the icon, as a restarted Explorer does, and announces the new taskbar.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = TRAY_ICON_ID;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(shell_holds_icon(window));
  ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(shell_holds_icon(window));
  const auto view = host->shell_view();
  EXPECT_TRUE(view.shown);
  EXPECT_EQ(differing_pixels(view.icon, _icon_image("attention")), 0);
  EXPECT_EQ(view.tooltip, "Vellowen\nHeadline\ndetail");
}

TEST_F(TrayWindows, BalloonsAndLongTextsAreTakenAndStopTwiceIsHarmless) {
  ASSERT_TRUE(tray.start());
  tray.notify_problem("a:attention", "Photos: The backup drive isn't connected.");
  host->notify(std::string(300, 'x'), "\xF0\x9F\x93\x81 " + std::string(400, 'y'));
  // 127 characters of which most need two UTF-16 units: the shell keeps 127 units.
  tray.update("working", "\xF0\x9F\x93\x81", std::string(60, 'a') + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x93\x81";
    return s;
  }());
  const auto view = host->shell_view();
  EXPECT_EQ(view.failed_calls, 0);
  EXPECT_TRUE(view.shown);
  EXPECT_FALSE(text::invalid_utf8_at(view.tooltip)) << "no half character";
  EXPECT_LE(fit_utf16(view.tooltip, 1000).size(), 127u);
  EXPECT_GE(fit_utf16(view.tooltip, 1000).size(), 126u);

  const HWND window = tray_window();
  host->stop();
  host->stop();
  EXPECT_EQ(tray_window(), nullptr);
  EXPECT_FALSE(shell_holds_icon(window));
  EXPECT_FALSE(host->shell_view().window);
  tray.stop();  // the tray's own stop after its host's: nothing left to do
  host->set_image(_icon_image("working"));  // ignored once stopped
}

TEST(TrayWindowsText, FitsTheShellsFieldsWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::size_t capacity;
    std::wstring expected;
  };
  const Case cases[] = {
      {"abc", 4, L"abc"},
      {"abcd", 4, L"abc"},
      {"\xC3\xA9t\xC3\xA9", 3, L"\u00e9t"},
      // U+1F4C1 is the pair D83D DCC1: kept whole, or dropped whole.
      {"a\xF0\x9F\x93\x81", 4, L"a\xD83D\xDCC1"},
      {"a\xF0\x9F\x93\x81", 3, L"a"},
      {"ab\xF0\x9F\x93\x81", 3, L"ab"},
      {"", 128, L""},
      {"abc", 0, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_utf16(c.text, c.capacity), c.expected) << c.text << " " << c.capacity;
}

}  // namespace
}  // namespace vellowen::ui::host
