#include "vellowen/winutil/cloud.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellowen/paths.h"
#ifdef _WIN32
#include "vellowen/winutil/registry.h"
#endif

namespace vellowen::winutil {
namespace {

#ifdef _WIN32
constexpr std::string_view ONEDRIVE_ACCOUNTS_KEY = "Software\\Microsoft\\OneDrive\\Accounts";
constexpr std::string_view DRIVEFS_KEY = "Software\\Google\\DriveFS";
#endif

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// A recorded root counts only while it names a folder that exists.
void add_if_folder(std::vector<std::string>& roots, std::string path) {
  std::error_code ec;
  if (!path.empty() && fs::is_directory(to_path(path), ec)) roots.push_back(std::move(path));
}

std::vector<std::string> onedrive_roots() {
  std::vector<std::string> roots;
  for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) add_if_folder(roots, env(name));
#ifdef _WIN32
  for (const auto& account : registry::subkey_names(ONEDRIVE_ACCOUNTS_KEY)) {
    if (auto folder = registry::read_string(std::string(ONEDRIVE_ACCOUNTS_KEY) + "\\" + account, "UserFolder"))
      add_if_folder(roots, std::move(*folder));
  }
#endif
  return roots;
}

// The client's settings file: one object with a member per account, each with its "path". A file
// that is missing, unreadable or not JSON adds nothing, nor does an account that is not an object
// or has no usable path.
void add_dropbox_accounts(std::vector<std::string>& roots, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return;
  nlohmann::ordered_json accounts;  // ordered: accounts are tried in the file's order
  try {
    accounts = nlohmann::ordered_json::parse(std::move(content).str());
  } catch (const nlohmann::json::exception&) {
    return;
  }
  if (!accounts.is_object()) return;
  for (const auto& [kind, account] : accounts.items()) {
    if (!account.is_object()) continue;
    const auto path = account.find("path");
    if (path != account.end() && path->is_string()) add_if_folder(roots, path->get<std::string>());
  }
}

std::vector<std::string> dropbox_roots() {
  std::vector<std::string> roots;
  for (const char* base : {"LOCALAPPDATA", "APPDATA"}) {
    const auto folder = env(base);
    if (!folder.empty()) add_dropbox_accounts(roots, to_path(folder) / "Dropbox" / "info.json");
  }
#ifndef _WIN32
  // Where the client keeps the same file on Linux.
  if (const auto home = home_dir(); !home.empty()) add_dropbox_accounts(roots, home / ".dropbox" / "info.json");
#endif
  return roots;
}

std::vector<std::string> google_drive_roots() {
  std::vector<std::string> roots;
  // Without a home folder the names would be taken against the current folder.
  if (const auto home = home_dir(); !home.empty()) {
    for (const char* name : {"Google Drive", "My Drive", "GoogleDrive"}) add_if_folder(roots, to_utf8(home / name));
  }
#ifdef _WIN32
  if (auto mount = registry::read_string(DRIVEFS_KEY, "DefaultMountPoint")) add_if_folder(roots, std::move(*mount));
#endif
  return roots;
}

struct Provider {
  const char* name;
  std::vector<std::string> (*roots)();
};

constexpr Provider PROVIDERS[] = {
    {PROVIDER_ONEDRIVE, onedrive_roots},
    {PROVIDER_DROPBOX, dropbox_roots},
    {PROVIDER_GOOGLE_DRIVE, google_drive_roots},
};

}  // namespace

std::optional<SyncRoot> sync_root(std::string_view path) {
  if (path.empty()) return std::nullopt;
  try {
    const auto normal = normal_form(path);
    for (const auto& provider : PROVIDERS) {
      std::vector<std::string> roots;
      try {
        roots = provider.roots();
      } catch (const std::exception&) {
        continue;  // this provider's records could not be read; the others may still answer
      }
      for (auto& root : roots) {
        if (is_within(normal, normal_form(root))) return SyncRoot{provider.name, std::move(root)};
      }
    }
  } catch (const std::exception&) {
    // A path the system cannot even put in absolute form lies in no root we can vouch for.
  }
  return std::nullopt;
}

std::optional<std::string> provider_for(std::string_view path) {
  if (auto found = sync_root(path)) return std::move(found->provider);
  return std::nullopt;
}

bool same_account(std::string_view a, std::string_view b) {
  const auto root_a = sync_root(a);
  if (!root_a) return false;
  const auto root_b = sync_root(b);
  return root_b && normal_form(root_a->root) == normal_form(root_b->root);
}

}  // namespace vellowen::winutil
