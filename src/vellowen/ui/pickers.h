// Choosing what to back up and where: the common folders offered as one-click sources, the drives
// ranked as destinations with the best candidate first, and estimates of how much a chosen folder
// or set of files holds, cut short rather than freezing the window on a large tree.
// Nothing here throws for a missing folder or an unreadable file. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/file_system.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::ui {

// What estimate_folder looks at by default before it settles for a partial count.
inline constexpr double ESTIMATE_LIMIT_SECONDS = 3.0;

inline constexpr const char* SYSTEM_DRIVE_WARNING =
    "This is the same drive your files are on, so it won't protect you if the drive itself fails.";

struct SuggestedSource {
  std::string name;  // "Documents"
  std::string path;  // the folder's full path
  std::string hint;  // "Letters, spreadsheets, PDFs"
  bool operator==(const SuggestedSource&) const = default;
};

struct DestinationOption {
  std::string root;
  std::string name;  // the drive's display name
  std::string kind;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool is_system = false;
  bool recommended = false;   // !is_system
  std::string warning;        // SYSTEM_DRIVE_WARNING for the system drive, else empty
  bool operator==(const DestinationOption&) const = default;
};

struct Estimate {
  std::int64_t files = 0;  // files whose size could be read
  std::int64_t bytes = 0;  // their total size
  bool complete = true;    // false when the count was cut short
  bool operator==(const Estimate&) const = default;
};

// The user's Documents, Desktop, Pictures, Videos, Music and Downloads folders, in that order, each
// only when it exists as a folder. Windows: those names below the home folder. Linux: each folder
// where the user's XDG user-dirs file ($XDG_CONFIG_HOME/user-dirs.dirs, ~/.config by default) puts
// it, the English name below the home folder where the file has no valid entry; a folder the file
// sets to the home folder itself is turned off and not offered, and one folder is offered once.
std::vector<SuggestedSource> suggested_sources(FileSystem& fsys = real_file_system());

// Every drive of winutil::list_drives as a destination, best first: drives other than the system
// drive before it, each group by free space, largest first, equal free space in list order. The
// system drive is still offered, last and with its warning, because a copy on the disk that holds
// the data does not survive that disk's failure. Windows: the system drive is the one whose root
// begins with %SystemDrive% ("C:" when unset). Linux: the file system that holds the home folder.
std::vector<DestinationOption> destination_options();

// The options for the given drives, best first as above; is_system says which is the system drive.
std::vector<DestinationOption> rank_destinations(const std::vector<winutil::Drive>& drives,
                                                 const std::function<bool(const winutil::Drive&)>& is_system);

// The Windows rule: whether a drive root begins with the system drive (letter case ignored);
// an absent or empty system drive counts as "C:".
bool on_system_drive(std::string_view root, std::optional<std::string_view> system_drive);

// The Linux rule: whether the drive is the file system mounted where real_path (absolute, links
// resolved) lies, by the device numbers of a mount table. Any mount of the same file system counts
// (a second btrfs subvolume at /home is the drive mounted at /).
bool holds_path(const winutil::Drive& drive, const std::vector<winutil::MountEntry>& mounts, std::string_view real_path);

// The picked files' sizes, links followed; a path that cannot be read (missing, or a folder) is
// left out. Always complete.
Estimate estimate_files(const std::vector<std::string>& paths, FileSystem& fsys = real_file_system());

// The files below a folder and their total size, the folder first and then its subfolders depth
// first, without following links to folders (a link to a file counts with its target's size).
// Folders and entries that cannot be read are skipped silently; a missing path gives zero counts.
// Between folders, once more than limit_seconds have passed on the clock's monotonic time, the walk
// stops with what it has and complete false; each folder is counted whole, and a walk that ends by
// running out of folders is complete however long it took.
Estimate estimate_folder(std::string_view path, double limit_seconds = ESTIMATE_LIMIT_SECONDS,
                         FileSystem& fsys = real_file_system(), const Clock& clock = system_clock());

}  // namespace vellowen::ui
