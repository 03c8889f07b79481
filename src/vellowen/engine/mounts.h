// Which mounted file system held each place a job reads or writes when a pass last reached it. A
// drive that has since been unmounted leaves an empty mount-point folder behind on the disk that
// held it: a destination there is offline, and a source there is out of reach, never a folder whose
// files were all deleted. The mount points are kept in the state database's meta values.
#pragma once

#include <string>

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

}  // namespace vellowen::engine
