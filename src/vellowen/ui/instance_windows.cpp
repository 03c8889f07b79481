// One copy per signed-in user on Windows: a named mutex in the session's own namespace, and a later
// copy that finds the first copy's window by its title and brings it forward itself.
#include "vellowen/ui/instance.h"

#include <windows.h>

#include "vellowen/app_info.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"

namespace vellowen::ui {
namespace {

// "Local\" keeps the mutex to the signed-in user's own session.
constexpr const wchar_t* MUTEX_NAME = L"Local\\Vellowen.SingleInstance";

auto instance_log() { return log::get("vellowen.ui.instance"); }

}  // namespace

fs::path instance_dir() { return data_dir(); }

std::unique_ptr<SingleInstance> SingleInstance::claim(const fs::path&) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, MUTEX_NAME);
  const DWORD error = ::GetLastError();
  if (mutex && error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return nullptr;
  }
  if (!mutex) {
    // Running twice is the lesser harm than not running at all.
    instance_log()->warn("Running without the single-copy guard: {}", OsError::windows(error).what());
  }
  instance->mutex_ = mutex;
  return instance;
}

bool SingleInstance::ask_to_show(const fs::path&) {
  HWND window = ::FindWindowW(nullptr, to_path(APP_NAME).wstring().c_str());
  if (!window) return false;
  // This copy was just started by the user and may bring a window forward; the first copy may
  // then too, when it opens the page's window in answer.
  DWORD first = 0;
  ::GetWindowThreadProcessId(window, &first);
  if (first) ::AllowSetForegroundWindow(first);
  // Restoring also shows a window that was hidden by closing it.
  ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return true;
}

SingleInstance::~SingleInstance() {
  if (mutex_) ::CloseHandle(static_cast<HANDLE>(mutex_));
}

// The later copy raises the window itself (ask_to_show), so no request ever reaches this copy; the
// action is kept only so that the shell can set it on every system alike.
void SingleInstance::on_show(std::function<void()> show) {
  std::lock_guard lock(show_mutex_);
  show_ = std::move(show);
}

}  // namespace vellowen::ui
