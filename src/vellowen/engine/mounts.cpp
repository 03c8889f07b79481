#include "vellowen/engine/mounts.h"

#include "vellowen/paths.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::engine {

std::string destination_mount_key(const Job& job) {
  return "destination_mount:" + job.id + ":" + normal_form(job.destination);
}

std::string source_mount_key(const Job& job, const std::string& source) {
  return "source_mount:" + job.id + ":" + normal_form(source);
}

void remember_mount(Database& db, const std::string& key, const std::string& path) {
  const auto mount_point = winutil::mount_point_of(to_path(path));
  if (mount_point.empty()) return;
  if (db.get_meta(key) != mount_point) db.set_meta(key, mount_point);
}

bool mount_gone(Database& db, const std::string& key) {
  const auto recorded = db.get_meta(key);
  return recorded && !winutil::is_mounted(*recorded);
}

}  // namespace vellowen::engine
