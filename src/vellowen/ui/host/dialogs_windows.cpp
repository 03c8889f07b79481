#include "vellowen/ui/host/dialogs_windows.h"

#include <windows.h>
#include <shobjidl.h>

#include "vellowen/log.h"
#include "vellowen/paths.h"

namespace vellowen::ui::host {
namespace {

auto dialogs_log() { return log::get("vellowen.ui.dialogs"); }

// COM on this thread for one call: single-threaded, as the dialogs require. A thread already in
// another mode keeps it (the dialog then still works, as the system marshals it).
class ComScope {
 public:
  ComScope() : status_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(status_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT status_;
};

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// A hidden window that stays on top, over the page's window when there is one: the dialog's owner.
class Owner {
 public:
  explicit Owner(HWND page) {
    RECT area{100, 100, 100, 100};
    if (page) ::GetWindowRect(page, &area);
    const int x = (area.left + area.right) / 2;
    const int y = (area.top + area.bottom) / 2;
    handle_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, x, y, 0, 0, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (handle_) ::SetForegroundWindow(handle_);
  }
  ~Owner() {
    if (handle_) ::DestroyWindow(handle_);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  HWND handle() const { return handle_; }

 private:
  HWND handle_ = nullptr;
};

std::string item_path(IShellItem* item) {
  PWSTR name = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || !name) return {};
  std::string path = to_utf8(std::filesystem::path(name));
  ::CoTaskMemFree(name);
  return path;
}

class CommonDialogs final : public Dialogs {
 public:
  explicit CommonDialogs(std::function<void*()> page_window) : page_window_(std::move(page_window)) {}

  std::optional<std::string> choose_folder(const std::string& title) override {
    std::vector<std::string> chosen = pick(title, FOS_PICKFOLDERS);
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }

  std::vector<std::string> choose_files(const std::string& title) override {
    return pick(title, FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST);
  }

 private:
  std::vector<std::string> pick(const std::string& title, FILEOPENDIALOGOPTIONS kind) {
    ComScope com;
    ComPtr<IFileOpenDialog> dialog;
    HRESULT status = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                        reinterpret_cast<void**>(dialog.out()));
    if (FAILED(status)) return failed("be made", status);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Only places that exist as folders on a drive or share: the backup copies real files.
    dialog->SetOptions(options | kind | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
    dialog->SetTitle(to_path(title).wstring().c_str());
    Owner owner(static_cast<HWND>(page_window_ ? page_window_() : nullptr));
    status = dialog->Show(owner.handle());
    if (status == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return {};
    if (FAILED(status)) return failed("be shown", status);

    std::vector<std::string> chosen;
    ComPtr<IShellItemArray> items;
    if (FAILED(dialog->GetResults(items.out())) || !items.get()) return chosen;
    DWORD count = 0;
    items->GetCount(&count);
    for (DWORD i = 0; i < count; ++i) {
      ComPtr<IShellItem> item;
      if (FAILED(items->GetItemAt(i, item.out())) || !item.get()) continue;
      if (auto path = item_path(item.get()); !path.empty()) chosen.push_back(std::move(path));
    }
    return chosen;
  }

  std::vector<std::string> failed(const char* what, HRESULT status) {
    dialogs_log()->error("the picker couldn't {} (HRESULT 0x{:08x}); it answers as cancelled", what,
                         static_cast<unsigned long>(status));
    return {};
  }

  std::function<void*()> page_window_;
};

}  // namespace

std::shared_ptr<Dialogs> windows_dialogs(std::function<void*()> page_window) {
  return std::make_shared<CommonDialogs>(std::move(page_window));
}

}  // namespace vellowen::ui::host
