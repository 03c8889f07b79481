// Drives and free space: whether a backup destination can be reached now (a drive or share that
// comes and goes makes a job wait "offline" instead of failing), how much room its volume has,
// whether two paths share a volume, and which drives are worth offering as a destination.
// Nothing here throws: failures read as false, absent or a drive left out. Stateless; any thread.
// Questions about a destination go through the given FileSystem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/file_system.h"

namespace vellowen::winutil {

namespace fs = std::filesystem;

// Bytes has_room_for keeps free beyond what is asked for: a volume filled to its last byte breaks
// its file system and every other program writing to it.
inline constexpr std::uint64_t DEFAULT_HEADROOM = 268435456;  // 256 MiB

inline constexpr const char* KIND_USB = "USB drive";
inline constexpr const char* KIND_INTERNAL = "Internal drive";
inline constexpr const char* KIND_NETWORK = "Network drive";

// One drive offered as a destination.
struct Drive {
  std::string root;   // "E:\" on Windows; the mount point elsewhere
  std::string label;  // the volume label; empty when there is none or it cannot be read
  std::string kind;   // KIND_USB, KIND_INTERNAL or KIND_NETWORK
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;

  // "{label, or kind when there is no label} ({root without trailing backslashes})", as in
  // "Backup (E:)" or "USB drive (/media/ann/STICK)".
  std::string display_name() const;

  bool operator==(const Drive&) const = default;
};

struct Usage {
  std::uint64_t free_bytes = 0;   // what this user may still write
  std::uint64_t total_bytes = 0;
};

// The drives worth offering, in drive-letter order on Windows (removable, fixed and network drives
// whose space can be measured). On Linux one drive per mounted file system worth offering, from
// /proc/self/mountinfo (see drives_from_mountinfo), ordered by mount point.
std::vector<Drive> list_drives();

// Whether the destination can be reached: it exists, or else its anchor does (the drive root
// "E:\" or the share "\\server\share\"), so a folder a copy can create counts as reachable and a
// missing drive does not. On Linux a destination at or below a removable-media location (/media,
// /run/media, /mnt) is reachable only while a file system is mounted between that location and the
// destination: an unplugged disk's mount-point folder, or a folder of the same name re-created on
// the system disk, never reads as the disk. Other Linux paths have "/" as their anchor.
bool is_available(FileSystem& fsys, const fs::path& destination);

// Figures of the volume holding the destination: the destination itself or its nearest parent
// that the disk-usage query accepts, up to its anchor. Absent when none is accepted.
std::optional<Usage> usage(FileSystem& fsys, const fs::path& destination);
std::optional<std::uint64_t> free_bytes(FileSystem& fsys, const fs::path& destination);

// Whether needed bytes fit with headroom to spare (free >= needed + headroom). True when free
// space cannot be measured: the copy then tries, and a real shortage shows file by file.
bool has_room_for(FileSystem& fsys, const fs::path& destination, std::uint64_t needed, std::uint64_t headroom = DEFAULT_HEADROOM);

// Whether both paths are on one drive: on Windows the same drive letter or network share (letter
// case ignored); elsewhere the same mounted file system, by the device of each path's nearest
// existing folder. False when either cannot be worked out.
bool same_volume(FileSystem& fsys, const fs::path& a, const fs::path& b);

// ---- Linux drive list, exposed for tests -------------------------------------------------------

// One line of /proc/self/mountinfo.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the folder of the file system mounted here ("/" unless a bind)
  std::string mount_point;  // with the octal escapes ("\040") decoded
  std::string options;      // per-mount options
  std::string fs_type;
  std::string source;
  std::string super_options;
};

// The well-formed lines of a mountinfo text, in order; malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// This process's mount table (/proc/self/mountinfo); empty when it cannot be read, and on Windows.
std::vector<MountEntry> current_mounts();

// ---- Where a path is mounted ---------------------------------------------------------------------
//
// A drive that is unplugged or unmounted leaves its mount-point folder behind on the disk that held
// it, empty and writable, wherever it was mounted. The engine remembers which mount point held a
// destination or a source when it was last reached and asks whether it is still mounted, so that
// folder is never taken for the drive. On Windows drive letters and shares already tell this
// (is_available), and these questions have the "always mounted" answer.

// The longest mount point among the mounts that contains real_path (an absolute path in normal form,
// its links resolved), whole components compared: "/mnt/a/b" for "/mnt/a/b/c" when both "/mnt/a"
// and "/mnt/a/b" are mounted, never "/mnt/a" for "/mnt/ab". "" when none contains it.
std::string mount_point_of(const std::vector<MountEntry>& mounts, std::string_view real_path);

// Whether some file system is mounted at exactly mount_point. "/" always is.
bool is_mounted(const std::vector<MountEntry>& mounts, std::string_view mount_point);

// The mount point holding the path now, from this process's /proc/self/mountinfo: the path made
// absolute and its links resolved as far as it exists (read directly, not through a FileSystem).
// "" on Windows, and when the path or the mount table cannot be read.
std::string mount_point_of(const fs::path& path);

// Whether a file system is mounted at mount_point now. True on Windows, for "/" and "", and when
// the mount table cannot be read: only a table that lacks the mount point says no.
bool is_mounted(const std::string& mount_point);

// What the drive list asks of the machine beyond the mount table.
struct MountProbe {
  std::function<bool(unsigned major, unsigned minor)> removable;         // removable or USB device
  std::function<std::string(unsigned major, unsigned minor)> label;      // "" when none
  std::function<std::optional<Usage>(const std::string& mount_point)> usage;
};
// The probe that reads sysfs, /dev/disk/by-label and statvfs.
MountProbe system_probe();

// The drives worth offering among the mounts of a mountinfo text: block-device file systems
// (ext4, xfs, btrfs, vfat, exfat, ntfs...) and network file systems (nfs, cifs/smb, sshfs), one
// per file system (its first mount), never pseudo, read-only, loop-device (snap and image), boot,
// container or subfolder-bind mounts, nor one whose space cannot be measured. Kind: network file
// systems are network drives; removable or USB devices and mounts below /media or /run/media are
// USB drives; the rest internal. Ordered by mount point.
std::vector<Drive> drives_from_mountinfo(std::string_view text, const MountProbe& probe);

}  // namespace vellowen::winutil
