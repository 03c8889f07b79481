#include "vellowen/engine/retention.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vellowen/engine/copier.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/sysio.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using winutil::epath;

// Seconds as nanoseconds, held within what the type can carry (a policy of a million years is
// simply "never").
std::int64_t to_ns(double seconds) {
  constexpr double LIMIT = 9.0e18;
  return static_cast<std::int64_t>(std::llround(std::clamp(seconds * 1e9, -LIMIT, LIMIT)));
}
std::int64_t days_ns(long long days) { return to_ns(static_cast<double>(days) * 86'400); }

// The kind of a path without following links; nothing when it cannot be read.
std::optional<sysio::FileInfo> status_of(const fs::path& path) {
  try {
    return sysio::stat(epath(path), false);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

bool is_folder(const fs::path& path) {
  const auto info = status_of(path);
  return info && info->kind == sysio::Kind::directory;
}

struct Leaf {
  fs::path folder;
  std::vector<std::string> names;  // sorted by code point (UTF-8 byte order)
};

// Splits a folder's entries into files and subfolders (links are neither); a folder that cannot be
// listed has none.
void list_folder(const fs::path& folder, std::vector<std::string>& files, std::vector<std::string>& folders) {
  std::vector<sysio::DirEntry> entries;
  try {
    entries = sysio::list_dir(epath(folder));
  } catch (const OsError&) {
    return;
  }
  for (auto& entry : entries) {
    auto kind = entry.kind;
    if (kind == sysio::Kind::unknown) {
      const auto info = status_of(folder / to_path(entry.name));
      if (!info) continue;
      kind = info->kind;
    }
    if (kind == sysio::Kind::regular) files.push_back(std::move(entry.name));
    if (kind == sysio::Kind::directory) folders.push_back(std::move(entry.name));
  }
}

void collect_leaves(const fs::path& folder, std::vector<Leaf>& out) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  list_folder(folder, files, folders);
  if (!files.empty()) {
    std::sort(files.begin(), files.end());
    out.push_back({folder, std::move(files)});
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& name : folders) collect_leaves(folder / to_path(name), out);
}

// Every folder below store that directly holds files, top-down, listed in full before anything
// is removed. A store that is not a folder has none.
std::vector<Leaf> leaf_files(const fs::path& store) {
  std::vector<Leaf> out;
  if (is_folder(store)) collect_leaves(store, out);
  return out;
}

// Deletes one file and adds its size; false (and nothing counted) when either step fails.
bool remove_one(const fs::path& path, RetentionResult& result) {
  try {
    const auto size = sysio::stat(epath(path), false).size;
    sysio::unlink(epath(path));
    result.bytes_reclaimed += size;
    return true;
  } catch (const OsError&) {
    return false;
  }
}

// When the copy was stored, from the local time stamp that begins its name ("%Y-%m-%dT%H-%M-%S").
std::optional<std::int64_t> stamp_of(const std::string& name) {
  int year, month, day, hour, minute, second;
  char t;
  if (name.size() < 19 || std::sscanf(name.c_str(), "%4d-%2d-%2d%c%2d-%2d-%2d", &year, &month, &day, &t, &hour,
                                      &minute, &second) != 7 || t != 'T') {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(at) * 1'000'000'000;
}

// A stored copy's age runs from the later of its content's modification time and the moment it
// was stored (the stamp in its name). Going by the content's time alone would purge a deleted file
// whose content was a month old in the very pass that quarantined it, and drop the previous
// version of an old document the moment it was overwritten: the safety nets would be empty exactly
// when they are needed. Nothing when the file's time cannot be read.
std::optional<std::int64_t> stored_time_of(const fs::path& path, const std::string& name) {
  const auto info = status_of(path);
  if (!info) return std::nullopt;
  const auto stamp = stamp_of(name);
  return stamp ? std::max(info->mtime_ns, *stamp) : info->mtime_ns;
}

}  // namespace

RetentionResult prune_versions(const Job& job, double now) {
  RetentionResult result;
  const auto store = versions_dir(to_path(job.destination));
  const auto keep = std::max<long long>(job.versions.keep, 0);
  const std::int64_t limit_ns = days_ns(job.versions.max_age_days);
  const auto now_ns = to_ns(now);
  for (const auto& leaf : leaf_files(store)) {
    const auto count = static_cast<long long>(leaf.names.size());
    const auto by_count = static_cast<std::size_t>(std::max<long long>(count - keep, 0));
    for (std::size_t i = 0; i < leaf.names.size(); ++i) {
      const auto path = leaf.folder / to_path(leaf.names[i]);
      bool doomed = i < by_count;
      if (!doomed && job.versions.max_age_days > 0) {
        const auto stored = stored_time_of(path, leaf.names[i]);
        doomed = stored && now_ns - *stored > limit_ns;
      }
      if (doomed && remove_one(path, result)) ++result.versions_removed;
    }
    prune_empty_dirs(leaf.folder, store);
  }
  return result;
}

RetentionResult purge_deleted(const Job& job, double now) {
  RetentionResult result;
  if (job.deleted_retention_days <= 0) return result;
  const auto store = deleted_dir(to_path(job.destination));
  const auto cutoff_ns = to_ns(now) - days_ns(job.deleted_retention_days);
  for (const auto& leaf : leaf_files(store)) {
    for (const auto& name : leaf.names) {
      const auto path = leaf.folder / to_path(name);
      const auto stored = stored_time_of(path, name);
      if (stored && *stored < cutoff_ns && remove_one(path, result)) ++result.deleted_purged;
    }
    prune_empty_dirs(leaf.folder, store);
  }
  return result;
}

RetentionResult sweep_tmp(const Job& job, double now, double max_age_hours) {
  RetentionResult result;
  const auto folder = tmp_dir(to_path(job.destination));
  if (!is_folder(folder)) return result;
  const auto cutoff_ns = to_ns(now) - to_ns(max_age_hours * 3600);
  for (const auto& entry : sysio::list_dir(epath(folder))) {  // a failure here ends the run
    const auto path = folder / to_path(entry.name);
    const auto info = status_of(path);
    if (!info || info->kind != sysio::Kind::regular || info->mtime_ns >= cutoff_ns) continue;
    remove_one(path, result);
  }
  return result;
}

RetentionResult run(const Job& job, double now) {
  const auto versions = prune_versions(job, now);
  const auto deleted = purge_deleted(job, now);
  const auto swept = sweep_tmp(job, now);
  RetentionResult result;
  result.versions_removed = versions.versions_removed;
  result.deleted_purged = deleted.deleted_purged;
  result.bytes_reclaimed = versions.bytes_reclaimed + deleted.bytes_reclaimed + swept.bytes_reclaimed;
  if (result.bytes_reclaimed > 0 || result.versions_removed > 0 || result.deleted_purged > 0) {
    log::get("vellowen.engine.retention")
        ->info("Job {}: removed {} previous versions and {} deleted files, {} bytes reclaimed", job.id,
               result.versions_removed, result.deleted_purged, result.bytes_reclaimed);
  }
  return result;
}

RetentionResult run(const Job& job, Clock& clock) { return run(job, clock.now()); }
RetentionResult prune_versions(const Job& job, Clock& clock) { return prune_versions(job, clock.now()); }
RetentionResult purge_deleted(const Job& job, Clock& clock) { return purge_deleted(job, clock.now()); }
RetentionResult sweep_tmp(const Job& job, Clock& clock, double max_age_hours) {
  return sweep_tmp(job, clock.now(), max_age_hours);
}

}  // namespace vellowen::engine
