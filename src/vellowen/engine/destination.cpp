#include "vellowen/engine/destination.h"

#include <charconv>

#include "vellowen/engine/mounts.h"
#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/drives.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

std::optional<std::uint64_t> recorded_device(Database& db, const Job& job) {
  const auto text = db.get_meta(destination_device_key(job));
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The nearest folder at or above path that exists, with its status; absent when none can be read
// (an error other than "not found" on the way says nothing about where the root went).
std::optional<std::pair<fs::path, sysio::FileInfo>> nearest_existing(FileSystem& fsys, fs::path path) {
  for (;;) {
    const auto found = fsys.status(path, true);
    if (found.exists()) return std::make_pair(path, found.info);
    if (found.failed()) return std::nullopt;
    auto parent = path.parent_path();
    if (parent == path || parent.empty()) return std::nullopt;
    path = std::move(parent);
  }
}

}  // namespace

std::string destination_device_key(const Job& job) {
  return "destination_device:" + job.id + ":" + normal_form(job.destination);
}

std::optional<PassDestination> PassDestination::reach(FileSystem& fsys, const Job& job, Database& db) {
  const auto given = to_path(job.destination);
  if (!winutil::is_available(fsys, given) || mount_gone(db, destination_mount_key(job))) return std::nullopt;
  PassDestination out(fsys, winutil::epath(given));
  const auto recorded = recorded_device(db, job);
  const auto recorded_mount = db.get_meta(destination_mount_key(job)).value_or("");
  // Whether a folder found where the destination was is on the file system the destination was on:
  // the same device, or the same mount point holding a file system again under a new number.
  const auto on_recorded = [&](const fs::path& folder, const sysio::FileInfo& info) {
    if (!recorded || info.device == *recorded) return true;
    return winutil::mount_point_of(folder) == recorded_mount;
  };

  auto found = fsys.status(out.root_, true);
  if (found.failed()) return std::nullopt;
  if (found.exists()) {
    if (!on_recorded(given, found.info)) return std::nullopt;
  } else {
    if (recorded) {
      const auto above = nearest_existing(fsys, out.root_.parent_path());
      if (!above || !on_recorded(above->first, above->second)) return std::nullopt;
    }
    try {
      fsys.make_dirs(out.root_);
      found = fsys.status(out.root_, true);
    } catch (const OsError& e) {
      log::get("vellowen.engine.runner")->info("The backup folder {} could not be made: {}", job.destination, e.what());
      if (recorded) return std::nullopt;
      return out;  // a first pass: its copies say why they fail
    }
    if (!found.exists()) return recorded ? std::nullopt : std::optional<PassDestination>(std::move(out));
  }
  if (found.info.kind != sysio::Kind::directory) return out;  // a file in the way: the copies say so

  out.identity_ = found.info;
  if (recorded != found.info.device) db.set_meta(destination_device_key(job), std::to_string(found.info.device));
  remember_mount(db, destination_mount_key(job), job.destination);
  if (fsys.can_sync_volume(out.root_)) {
    try {
      out.volume_ = fsys.open_volume(out.root_);
      out.whole_volume_ = true;
    } catch (const OsError&) {
      // Each file is then made durable on its own.
    }
  }
  return out;
}

bool PassDestination::still_there() const {
  if (!identity_) return true;
  const auto found = fsys_->status(root_, true);
  return found.exists() && found.info.kind == sysio::Kind::directory && found.info.device == identity_->device &&
         found.info.inode == identity_->inode;
}

std::optional<std::uint64_t> PassDestination::device() const {
  if (!identity_) return std::nullopt;
  return identity_->device;
}

void PassDestination::sync_volume() { fsys_->sync_volume(volume_); }

}  // namespace vellowen::engine
