// Which mounted file system held each place a job reads or writes when a pass last reached it. A
// drive that has since been unmounted leaves an empty mount-point folder behind on the disk that
// held it: a destination there is offline, and a source there is out of reach, never a folder whose
// files were all deleted. The same holds for a drive mounted inside a source (a nested drive, such
// as a network share at ~/Data/nas): while it is away its files are not available, not deleted.
// The mount points are kept in the state database's meta values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/db.h"

namespace vellowen::engine {

// The meta keys, one per place of a job: "destination_mount:{job id}:{destination}" and
// "source_mount:{job id}:{source folder or picked file}", the path in normal form.
std::string destination_mount_key(const Job& job);
std::string source_mount_key(const Job& job, const std::string& source);

// Records under key the mount point holding path now (winutil::mount_point_of); writes, and so
// commits, only when it changed. Keeps what was recorded when the mount point cannot be worked out.
void remember_mount(Database& db, const std::string& key, const std::string& path);

// Whether the mount point recorded under key is not mounted any more. False when nothing is
// recorded, for "/", and wherever winutil::is_mounted cannot tell.
bool mount_gone(Database& db, const std::string& key);

// ---- Drives mounted inside a source

// Whether the walk tells nested drives at all: a folder whose status names another device than
// the folder holding it. On Linux a mount point's status is the mounted file system's root. On
// Windows a folder that is a mounted volume is a reparse point, which the walk never enters, and a
// listing gives every entry the volume of the folder listed; so there is nothing to tell there.
inline constexpr bool TELLS_NESTED_DRIVES = !IS_WINDOWS;

// The meta key of a job's nested drives: "nested_mounts:{job id}". Its value holds one line per
// drive, "{device} {length} {relative path}": the device it was last seen on, and its relative path
// as the walk spells it, {length} bytes long (a name may hold any byte but "/", a line break too).
std::string nested_mounts_key(const Job& job);

// What one pass knows and learns of the drives mounted inside the job's sources. A recorded drive
// is absent when its folder is missing from a folder the pass listed, or is an empty folder on the
// device of the folder holding it (the mount point left behind): the files recorded below it are
// then not available, and none of them may be taken for deleted. A folder there with content on
// that device is an ordinary folder again, and its record goes.
struct NestedDrives {
  bool loaded = false;
  std::map<std::string, std::uint64_t> recorded;  // as read when first needed: relative path -> device
  // The recorded drives by the relative path of the folder holding them ("" for the top of a
  // single-source job): their names in it.
  std::unordered_map<std::string, std::vector<std::string>> by_parent;
  std::map<std::string, std::uint64_t> mounted;  // met mounted in this pass: relative path -> device
  std::vector<std::string> absent;               // recorded drives found absent, relative paths
  std::vector<std::string> ordinary;             // recorded drives found to be ordinary folders now

  // Whether a file key (Database::key) is that of an absent drive's folder or lies below it.
  bool hides(const std::string& rel_key) const;
  // The recorded drives at or above a relative path, outermost first.
  std::vector<std::string> recorded_above(const std::string& rel_path) const;
};

// Reads the job's recorded nested drives into drives once (later calls do nothing).
void load_nested_drives(Database& db, const Job& job, NestedDrives& drives);

// Writes what the pass learnt, only when it changes the record (one meta value, so at most one
// write). complete: the pass walked every source completely (a full scan that completed), so a
// recorded drive it never met has left the job (its folder is gone with its parent, or pruned) and
// its record goes, unless it lies below an absent drive. Otherwise only drives met mounted are
// added or updated, and those found to be ordinary folders dropped.
void save_nested_drives(Database& db, const Job& job, NestedDrives& drives, bool complete);

}  // namespace vellowen::engine
