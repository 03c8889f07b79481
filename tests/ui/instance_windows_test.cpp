// One copy per signed-in user on Windows: the named mutex, and the window a later copy brings back.
#include "vellowen/ui/instance.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace vellowen::ui {
namespace {

TEST(SingleInstanceWindows, ASecondClaimWhileTheMutexIsHeldIsRefused) {
  auto first = SingleInstance::claim();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SingleInstance::claim(), nullptr);
  EXPECT_EQ(SingleInstance::claim(), nullptr) << "a refused claim leaves the mutex as it was";
  // The mutex the program's name gives, seen from outside.
  HANDLE other = ::CreateMutexW(nullptr, FALSE, L"Local\\Vellowen.SingleInstance");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ::CloseHandle(other);
  first.reset();
  EXPECT_NE(SingleInstance::claim(), nullptr) << "the first copy's end lets the mutex go";
}

// A hidden top-level window titled as the program's, as a copy closed to the tray leaves it.
class HiddenWindow {
 public:
  HiddenWindow() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VellowenTestWindow";
    ::RegisterClassW(&window_class);
    handle_ = ::CreateWindowExW(0, L"VellowenTestWindow", L"Vellowen", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                nullptr, window_class.hInstance, nullptr);
  }
  ~HiddenWindow() {
    if (handle_) ::DestroyWindow(handle_);
  }
  HiddenWindow(const HiddenWindow&) = delete;
  HiddenWindow& operator=(const HiddenWindow&) = delete;
  HWND get() const { return handle_; }

 private:
  HWND handle_ = nullptr;
};

TEST(SingleInstanceWindows, ALaterCopyBringsTheWindowBack) {
  EXPECT_FALSE(SingleInstance::ask_to_show()) << "no window of that title yet";
  HiddenWindow window;
  if (!window.get()) GTEST_SKIP() << "no window can be made here (no display)";
  ASSERT_FALSE(::IsWindowVisible(window.get()));
  EXPECT_TRUE(SingleInstance::ask_to_show());
  EXPECT_TRUE(::IsWindowVisible(window.get()));
}

}  // namespace
}  // namespace vellowen::ui
