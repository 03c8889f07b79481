// Cloud-sync roots: whether a path lies inside a folder that a cloud-storage client keeps in sync,
// and which client. A destination there has a copy on the provider's servers, so the advice about a
// backup on the same disk as the data does not apply to it. Roots come only from what each client
// records (environment variables, its settings file, on Windows the registry), never from folder
// names alone: when in doubt a path counts as not synced. Nothing is cached; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellowen::winutil {

// Provider names, as shown to the user, in the order they are tried.
inline constexpr const char* PROVIDER_ONEDRIVE = "OneDrive";
inline constexpr const char* PROVIDER_DROPBOX = "Dropbox";
inline constexpr const char* PROVIDER_GOOGLE_DRIVE = "Google Drive";

struct SyncRoot {
  std::string provider;  // one of the names above
  std::string root;      // the folder exactly as the client recorded it

  bool operator==(const SyncRoot&) const = default;
};

// The first sync root that contains the path, trying providers in order and each provider's roots
// in the order found. Roots are looked up afresh: OneDrive from the variables OneDrive,
// OneDriveConsumer and OneDriveCommercial (and on Windows each account's UserFolder); Dropbox from
// Dropbox\info.json below LOCALAPPDATA and APPDATA (and elsewhere also ~/.dropbox/info.json);
// Google Drive from the home folder's "Google Drive", "My Drive" and "GoogleDrive" (and on Windows
// DriveFS's DefaultMountPoint). A root counts only while it names an existing folder. Paths are
// compared in absolute normal form (on Windows letter case ignored and "/" read as "\"), whole
// components at a time. Absent for an empty path and for a path in no root.
std::optional<SyncRoot> sync_root(std::string_view path);

// The provider of sync_root(path), or absent.
std::optional<std::string> provider_for(std::string_view path);

// Whether both paths lie in sync roots and the two roots are the same folder (in normal form): two
// roots of one provider, such as a personal and a work account, are different accounts.
bool same_account(std::string_view a, std::string_view b);

}  // namespace vellowen::winutil
