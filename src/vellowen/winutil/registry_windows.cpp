/*
 * Reads, lists, sets and deletes registry data through short-lived Key objects. Each public
 * operation opens its own Key, checks is_open() and leaves the closing to the destructor, so early
 * returns need no cleanup. The two text readers differ only in the root they pass to
 * read_string_in().
 */
#include "vellowen/winutil/registry.h"

#include <windows.h>

#include "vellowen/paths.h"

namespace vellowen::winutil::registry {
namespace {

// Goes by way of fs::path, whose native text on Windows is wide, so the path helpers also serve
// for key names, value names and data.
std::wstring wide(std::string_view utf8) { return to_path(utf8).wstring(); }
std::string narrow(const std::wstring& text) { return to_utf8(fs::path(text)); }

// An open key below HKEY_CURRENT_USER (or another root), closed when it goes.
class Key {
 public:
  // create: make the key (and its missing parents) when it does not exist.
  Key(std::string_view path, REGSAM access, bool create = false, HKEY root = HKEY_CURRENT_USER) {
    const auto name = wide(path);
    status_ = create ? RegCreateKeyExW(root, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                       nullptr, &handle_, nullptr)
                     : RegOpenKeyExW(root, name.c_str(), 0, access, &handle_);
  }
  // Only a successful open or create gives a handle to own, so the status decides whether there is
  // anything to close.
  ~Key() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(handle_);
  }
  // A copy would hold the same handle, and both destructors would close it.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool is_open() const { return status_ == ERROR_SUCCESS; }
  LSTATUS status() const { return status_; }
  HKEY handle() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
  LSTATUS status_ = ERROR_INVALID_HANDLE;
};

}  // namespace

namespace {

std::optional<std::string> read_string_in(HKEY root, std::string_view key, std::string_view name) {
  Key k(key, KEY_QUERY_VALUE, false, root);
  if (!k.is_open()) return std::nullopt;
  const auto value_name = wide(name);
  std::wstring buffer(256, L'\0');
  // The first try offers 256 characters, enough for most values. The limit of four tries ends the
  // loop even if another program keeps enlarging the value.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS status =
        RegQueryValueExW(k.handle(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
    if (status == ERROR_MORE_DATA) {
      // The failed call has put the required size in bytes: 600 bytes give 600 / 2 + 1 = 301
      // characters. The extra one covers an odd byte count.
      buffer.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      continue;
    }
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    buffer.resize(bytes / sizeof(wchar_t));
    // Stored strings may or may not carry their terminating NULs.
    while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
    return narrow(buffer);
  }
  return std::nullopt;  // the value kept growing while it was read
}

}  // namespace

std::optional<std::string> read_string(std::string_view key, std::string_view name) {
  return read_string_in(HKEY_CURRENT_USER, key, name);
}

std::optional<std::string> read_machine_string(std::string_view key, std::string_view name) {
  return read_string_in(HKEY_LOCAL_MACHINE, key, name);
}

bool has_value(std::string_view key, std::string_view name) {
  Key k(key, KEY_QUERY_VALUE);
  if (!k.is_open()) return false;
  // With no data buffer the call only answers whether the value exists, so its type and size don't
  // matter.
  return RegQueryValueExW(k.handle(), wide(name).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::vector<std::string> subkey_names(std::string_view key) {
  std::vector<std::string> names;
  Key k(key, KEY_READ);
  if (!k.is_open()) return names;
  DWORD count = 0;
  DWORD longest = 0;
  if (RegQueryInfoKeyW(k.handle(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return names;
  // The reported longest name leaves out the terminator, which the enumeration needs room for.
  std::wstring buffer(longest + 1, L'\0');
  for (DWORD i = 0; i < count; ++i) {
    // This is both input and output: the call replaces the capacity with the name's length, so it
    // must be set again for every subkey.
    DWORD length = static_cast<DWORD>(buffer.size());
    if (RegEnumKeyExW(k.handle(), i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      continue;
    names.push_back(narrow(buffer.substr(0, length)));
  }
  return names;
}

bool set_string(std::string_view key, std::string_view name, std::string_view data) {
  Key k(key, KEY_SET_VALUE, true);
  if (!k.is_open()) return false;
  const auto text = wide(data);
  // The stored size counts the terminator: "abc" takes (3 + 1) * 2 = 8 bytes.
  const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(k.handle(), wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) ==
         ERROR_SUCCESS;
}

bool delete_value(std::string_view key, std::string_view name) {
  Key k(key, KEY_SET_VALUE);
  // A missing key means the value is already gone. Any other failure to open, such as denied
  // access, is reported as false.
  if (!k.is_open()) return k.status() == ERROR_FILE_NOT_FOUND;
  const LSTATUS status = RegDeleteValueW(k.handle(), wide(name).c_str());
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

}  // namespace vellowen::winutil::registry
