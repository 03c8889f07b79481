// A job's destination is a file system, not a name. An unmounted or unplugged drive leaves its
// mount-point folder behind on the disk that held it, and a network share can vanish below a mount
// that stays: a pass that took such a folder for the destination would write the backup onto the
// wrong disk and record files the drive never received. So the destination is the file system its
// root was on when a pass first reached it, checked before every pass (PassDestination::reach) and
// again before every group of finished work is recorded (PassDestination::still_there).
//
// The device is kept in the state database's meta values, beside the mount point (mounts.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

// The meta key of the device (the file system) that held the job's destination root when a pass
// last reached it: "destination_device:{job id}:{destination in normal form}".
std::string destination_device_key(const Job& job);

// The destination for the length of one pass: the identity of its root as the pass found it, and
// one handle on its volume, opened before the pass writes, through which every whole-volume flush
// of the pass goes (the system reports a write error once to each handle open when it happened).
// Used by the pass's own thread only.
class PassDestination {
 public:
  // The check before a pass. Absent means offline: the pass does nothing else.
  // - Offline when the drive or share is not there (winutil::is_available), when the file system
  //   that held the destination is no longer mounted where it was (mounts.h), and when the root,
  //   or the nearest folder above a missing root, is on another device than recorded. A device
  //   number that changed where the same mount point holds a file system again is accepted (a
  //   drive plugged back in, or a reboot, may number it anew; a different drive there is told by
  //   the sample of copied files, which then has everything copied again).
  // - The root is made only when no pass has reached this destination yet, or when it is missing
  //   from a folder on the recorded device (the user deleted it). When it cannot be made, the job
  //   is offline, unless no pass has reached it yet: that pass goes on without an identity and its
  //   copies say why they fail.
  // Records the root's device (a meta write, only when it changed).
  static std::optional<PassDestination> reach(FileSystem& fsys, const Job& job, Database& db);

  PassDestination(PassDestination&&) = default;
  PassDestination& operator=(PassDestination&&) = delete;

  // Whether the root is still the folder the pass began with: there, as a folder, with the same
  // device and inode. True for a pass that began without a root (nothing of it can be recorded as
  // copied then). A failure to tell is a no.
  bool still_there() const;

  // The device of the root, when the pass began with one.
  std::optional<std::uint64_t> device() const;

  // Whether small files are made durable by one flush of the whole volume (can_sync_volume).
  bool whole_volume() const { return whole_volume_; }
  // One flush of the volume through the pass's handle. Throws OsError.
  // REQUIRES: whole_volume().
  void sync_volume();

 private:
  PassDestination(FileSystem& fsys, std::filesystem::path root) : fsys_(&fsys), root_(std::move(root)) {}

  FileSystem* fsys_;
  std::filesystem::path root_;                 // in extended-length form
  std::optional<sysio::FileInfo> identity_;    // the root's status when the pass began
  bool whole_volume_ = false;
  sysio::File volume_;
};

}  // namespace vellowen::engine
