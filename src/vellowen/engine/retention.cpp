#include "vellowen/engine/retention.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellowen/engine/copier.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/winutil/drives.h"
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
std::optional<sysio::FileInfo> status_of(FileSystem& fsys, const fs::path& path) {
  const auto found = fsys.status(epath(path), false);
  if (!found.exists()) return std::nullopt;
  return found.info;
}

bool is_folder(FileSystem& fsys, const fs::path& path) {
  const auto info = status_of(fsys, path);
  return info && info->kind == sysio::Kind::directory;
}

struct Leaf {
  fs::path folder;
  std::vector<std::string> names;  // sorted by code point (UTF-8 byte order)
};

// Splits a folder's entries into files and subfolders (links are neither); a folder that cannot be
// listed has none.
void list_folder(FileSystem& fsys, const fs::path& folder, std::vector<std::string>& files,
                 std::vector<std::string>& folders) {
  std::vector<sysio::DirEntry> entries;
  try {
    entries = fsys.list_dir(epath(folder));
  } catch (const OsError&) {
    return;
  }
  for (auto& entry : entries) {
    auto kind = entry.kind;
    if (kind == sysio::Kind::unknown) {
      const auto info = status_of(fsys, folder / to_path(entry.name));
      if (!info) continue;
      kind = info->kind;
    }
    if (kind == sysio::Kind::regular) files.push_back(std::move(entry.name));
    if (kind == sysio::Kind::directory) folders.push_back(std::move(entry.name));
  }
}

void collect_leaves(FileSystem& fsys, const fs::path& folder, std::vector<Leaf>& out) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  list_folder(fsys, folder, files, folders);
  if (!files.empty()) {
    std::sort(files.begin(), files.end());
    out.push_back({folder, std::move(files)});
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& name : folders) collect_leaves(fsys, folder / to_path(name), out);
}

// Every folder below store that directly holds files, top-down, listed in full before anything
// is removed. A store that is not a folder has none.
std::vector<Leaf> leaf_files(FileSystem& fsys, const fs::path& store) {
  std::vector<Leaf> out;
  if (is_folder(fsys, store)) collect_leaves(fsys, store, out);
  return out;
}

// Deletes one file and adds its size; false (and nothing counted) when either step fails.
bool remove_one(FileSystem& fsys, const fs::path& path, RetentionResult& result) {
  try {
    const auto size = fsys.stat(epath(path), false).size;
    fsys.unlink(epath(path));
    result.bytes_reclaimed += size;
    return true;
  } catch (const OsError&) {
    return false;
  }
}

std::optional<std::int64_t> stamp_of(const std::string& name) { return stamp_ns(name); }

// A stored copy's age runs from the moment it was stored, read from the stamp in its name. Going
// by the content's modification time would purge a deleted file whose content was a month old in
// the very pass that quarantined it, drop the previous version of an old document the moment it
// was overwritten, and keep for ever a copy whose content carries a time in the future. A name
// without a stamp (not one of ours) goes by its modification time, or by when the entry last
// changed (it was put in the store) when that time lies in the future; so does a stamp in the
// future. Nothing when the file's time cannot be read.
std::optional<std::int64_t> stored_time_of(FileSystem& fsys, const fs::path& path, const std::string& name,
                                           std::int64_t now_ns) {
  const auto stamp = stamp_of(name);
  if (stamp && *stamp <= now_ns) return stamp;
  const auto info = status_of(fsys, path);
  if (!info) return std::nullopt;
  // A stamp or content time in the future (a clock that was wrong) would keep the copy for ever.
  return !stamp && info->mtime_ns <= now_ns ? info->mtime_ns : info->ctime_ns;
}

// Which names of a versions-store leaf the count limit removes: the leaf's names (oldest first by
// the stamp naming) stand for contents, a content being a size and a modification time (a name whose
// status cannot be read is a content of its own); the newest `keep` contents stay, with every name
// that holds one of them, and the names of older contents go. So two stored copies of one content
// (a restore kept what a later pass kept again) never push a real earlier version out. With no more
// names than keep, nothing goes and no status is read.
std::vector<bool> doomed_by_count(FileSystem& fsys, const Leaf& leaf, long long keep) {
  std::vector<bool> doomed(leaf.names.size(), false);
  if (static_cast<long long>(leaf.names.size()) <= std::max<long long>(keep, 0)) return doomed;
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  for (std::size_t i = leaf.names.size(); i-- > 0;) {
    const auto info = status_of(fsys, leaf.folder / to_path(leaf.names[i]));
    if (info) {
      const std::pair content{info->size, info->mtime_ns};
      if (std::find(kept.begin(), kept.end(), content) != kept.end()) continue;
      if (static_cast<long long>(kept.size()) < keep) {
        kept.push_back(content);
        continue;
      }
    } else if (keep > 0 && static_cast<long long>(kept.size()) < keep) {
      kept.emplace_back(-1 - static_cast<std::int64_t>(i), 0);  // a content no other name shares
      continue;
    }
    doomed[i] = true;
  }
  return doomed;
}

// Whether retention under `policy` removes the name at `index` of a versions-store leaf: the count
// limit's verdict (by_count, from doomed_by_count), and with an age limit every other version
// stored longer ago than the limit (strictly; one whose time cannot be read stays).
bool version_doomed(FileSystem& fsys, const Leaf& leaf, std::size_t index, const std::vector<bool>& by_count,
                    const VersionPolicy& policy, std::int64_t now_ns) {
  if (by_count[index]) return true;
  if (policy.max_age_days <= 0) return false;
  const auto stored = stored_time_of(fsys, leaf.folder / to_path(leaf.names[index]), leaf.names[index], now_ns);
  return stored && now_ns - *stored > days_ns(policy.max_age_days);
}

// Whether retention keeping deleted files for `days` removes this one from the quarantine: stored
// earlier than that many days before now (strictly; one whose time cannot be read stays). With 0
// days or less nothing is ever removed.
bool deleted_doomed(FileSystem& fsys, const fs::path& path, const std::string& name, long long days,
                    std::int64_t now_ns) {
  if (days <= 0) return false;
  const auto stored = stored_time_of(fsys, path, name, now_ns);
  return stored && *stored < now_ns - days_ns(days);
}

}  // namespace

RetentionResult prune_versions(FileSystem& fsys, const Job& job, double now) {
  RetentionResult result;
  const auto store = versions_dir(to_path(job.destination));
  const auto now_ns = to_ns(now);
  for (const auto& leaf : leaf_files(fsys, store)) {
    std::size_t removed = 0;
    const auto by_count = doomed_by_count(fsys, leaf, job.versions.keep);
    for (std::size_t i = 0; i < leaf.names.size(); ++i) {
      if (version_doomed(fsys, leaf, i, by_count, job.versions, now_ns) &&
          remove_one(fsys, leaf.folder / to_path(leaf.names[i]), result)) {
        ++result.versions_removed;
        ++removed;
      }
    }
    // A folder that still holds a file cannot go: no attempt per folder on every pass.
    if (removed == leaf.names.size()) prune_empty_dirs(fsys, leaf.folder, store);
  }
  return result;
}

RetentionResult purge_deleted(FileSystem& fsys, const Job& job, double now) {
  RetentionResult result;
  if (job.deleted_retention_days <= 0) return result;
  const auto store = deleted_dir(to_path(job.destination));
  const auto now_ns = to_ns(now);
  for (const auto& leaf : leaf_files(fsys, store)) {
    std::size_t removed = 0;
    for (const auto& name : leaf.names) {
      const auto path = leaf.folder / to_path(name);
      if (deleted_doomed(fsys, path, name, job.deleted_retention_days, now_ns) && remove_one(fsys, path, result)) {
        ++result.deleted_purged;
        ++removed;
      }
    }
    if (removed == leaf.names.size()) prune_empty_dirs(fsys, leaf.folder, store);
  }
  return result;
}

RemovalCount count_removals(FileSystem& fsys, const Job& before, const Job& after, double now) {
  RemovalCount counted;
  const auto destination = to_path(after.destination);
  if (!winutil::is_available(fsys, destination)) {
    counted.reachable = false;
    return counted;
  }
  const auto now_ns = to_ns(now);
  // The size a removal would reclaim; nothing when it cannot be read (the removal would fail too).
  const auto size_of = [&fsys](const fs::path& path) -> std::optional<std::int64_t> {
    try {
      return static_cast<std::int64_t>(fsys.stat(epath(path), false).size);
    } catch (const OsError&) {
      return std::nullopt;
    }
  };
  for (const auto& leaf : leaf_files(fsys, versions_dir(destination))) {
    const auto after_count = doomed_by_count(fsys, leaf, after.versions.keep);
    const auto before_count = doomed_by_count(fsys, leaf, before.versions.keep);
    for (std::size_t i = 0; i < leaf.names.size(); ++i) {
      if (!version_doomed(fsys, leaf, i, after_count, after.versions, now_ns) ||
          version_doomed(fsys, leaf, i, before_count, before.versions, now_ns))
        continue;
      if (const auto size = size_of(leaf.folder / to_path(leaf.names[i]))) {
        ++counted.versions;
        counted.version_bytes += *size;
      }
    }
  }
  if (after.deleted_retention_days > 0) {
    for (const auto& leaf : leaf_files(fsys, deleted_dir(destination))) {
      for (const auto& name : leaf.names) {
        const auto path = leaf.folder / to_path(name);
        if (!deleted_doomed(fsys, path, name, after.deleted_retention_days, now_ns) ||
            deleted_doomed(fsys, path, name, before.deleted_retention_days, now_ns))
          continue;
        if (const auto size = size_of(path)) {
          ++counted.deleted;
          counted.deleted_bytes += *size;
        }
      }
    }
  }
  return counted;
}

RetentionResult sweep_tmp(FileSystem& fsys, const Job& job, double now, double max_age_hours) {
  RetentionResult result;
  const auto folder = tmp_dir(to_path(job.destination));
  if (!is_folder(fsys, folder)) return result;
  const auto cutoff_ns = to_ns(now) - to_ns(max_age_hours * 3600);
  for (const auto& entry : fsys.list_dir(epath(folder))) {  // a failure here ends the run
    const auto path = folder / to_path(entry.name);
    const auto info = status_of(fsys, path);
    // Judged by when the file itself last changed: a copy in flight carries its source's
    // modification time, which may be years old, but is written to (and so changed) right now.
    const auto changed = info && info->ctime_ns != 0 ? info->ctime_ns : (info ? info->mtime_ns : 0);
    if (!info || info->kind != sysio::Kind::regular || changed >= cutoff_ns) continue;
    remove_one(fsys, path, result);
  }
  return result;
}

RetentionResult run(FileSystem& fsys, const Job& job, double now) {
  const auto versions = prune_versions(fsys, job, now);
  const auto deleted = purge_deleted(fsys, job, now);
  const auto swept = sweep_tmp(fsys, job, now);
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

namespace {

// The n of a name stashed in a second already taken ("{stamp}-{n}{ext}"); 0 for any other name. It
// orders copies stored within one second, which the names alone sort the wrong way round (a hyphen
// sorts before a dot).
long long collision_number(const std::string& name) {
  constexpr std::size_t STAMP = 19;  // "2024-03-05T14-07-09"
  if (name.size() < STAMP + 2 || name[STAMP] != '-' || !stamp_ns(name)) return 0;
  long long n = 0;
  for (std::size_t i = STAMP + 1; i < name.size() && name[i] >= '0' && name[i] <= '9' && n < 1'000'000'000; ++i)
    n = n * 10 + (name[i] - '0');
  return n;
}

// One stored copy that may go to make room.
struct Removable {
  fs::path path;
  fs::path store;             // the versions or deleted store it lies in
  std::int64_t stored_ns = 0;  // when it stopped being current
  long long collision = 0;
  bool version = false;
  std::int64_t size = 0;
  // Its file: names that share one (hard links) free its room only when the last of them goes; a
  // version that is the mirror's own file frees nothing.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file;
  bool mirror_file = false;
};

// The stored copies of one store that may go, with their times and sizes. In the versions store a
// file's newest earlier version stays; one whose status cannot be read is left alone.
void collect_removable(FileSystem& fsys, const fs::path& store, const fs::path& destination, bool versions,
                       std::int64_t now_ns, std::vector<Removable>& out) {
  for (const auto& leaf : leaf_files(fsys, store)) {
    std::vector<Removable> found;
    for (const auto& name : leaf.names) {
      const auto path = leaf.folder / to_path(name);
      const auto info = status_of(fsys, path);
      if (!info || info->kind != sysio::Kind::regular) continue;
      const auto stored = stored_time_of(fsys, path, name, now_ns);
      Removable copy{path, store, stored.value_or(info->mtime_ns), collision_number(name), versions, info->size, {}, false};
      if (info->inode != 0) copy.file.emplace(info->device, info->inode);
      found.push_back(std::move(copy));
    }
    const auto older = [](const Removable& a, const Removable& b) {
      return std::tie(a.stored_ns, a.collision) < std::tie(b.stored_ns, b.collision);
    };
    if (versions && !found.empty()) {
      // The newest earlier version of the file is never one that goes.
      found.erase(std::max_element(found.begin(), found.end(), older));
      // The mirror's copy of the file: a version that is that very file (a copy that failed after
      // keeping it) frees nothing.
      const auto rel = leaf.folder.lexically_relative(store);
      const auto mirror = rel.empty() ? std::nullopt : status_of(fsys, destination / rel);
      if (mirror && mirror->inode != 0) {
        for (auto& copy : found)
          if (copy.file && copy.file->first == mirror->device && copy.file->second == mirror->inode) copy.mirror_file = true;
      }
    }
    for (auto& copy : found) out.push_back(std::move(copy));
  }
}

}  // namespace

RoomMade make_room(FileSystem& fsys, const Job& job, std::uint64_t needed, double now, std::uint64_t headroom) {
  RoomMade made;
  const auto destination = to_path(job.destination);
  const auto wanted = needed > UINT64_MAX - headroom ? UINT64_MAX : needed + headroom;
  const auto free_now = [&] { return winutil::free_bytes(fsys, destination); };
  const auto start_free = free_now();
  if (!start_free || *start_free >= wanted) {
    made.fits = true;
    return made;
  }
  const auto now_ns = to_ns(now);
  std::vector<Removable> removable;
  collect_removable(fsys, versions_dir(destination), destination, true, now_ns, removable);
  collect_removable(fsys, deleted_dir(destination), destination, false, now_ns, removable);
  std::stable_sort(removable.begin(), removable.end(), [](const Removable& a, const Removable& b) {
    return std::tie(a.stored_ns, a.collision) < std::tie(b.stored_ns, b.collision);
  });

  // What each removal frees, in this order: a file shared by several names when its last name goes.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> names_left;
  for (const auto& copy : removable)
    if (copy.file) ++names_left[*copy.file];
  std::vector<std::int64_t> frees(removable.size(), 0);
  std::uint64_t freeable = 0;
  for (std::size_t i = 0; i < removable.size(); ++i) {
    const auto& copy = removable[i];
    if (copy.mirror_file) continue;
    if (copy.file && --names_left[*copy.file] != 0) continue;
    frees[i] = std::max<std::int64_t>(copy.size, 0);
    freeable += static_cast<std::uint64_t>(frees[i]);
  }
  const auto short_by = wanted - *start_free;
  const auto logger = log::get("vellowen.engine.retention");
  if (freeable < short_by) {
    logger->info("Job {}: {} bytes short on the backup drive, and the history that may go holds only {}; nothing removed",
              job.id, short_by, freeable);
    return made;
  }

  RetentionResult removed;
  std::uint64_t expected = 0;  // what the removals so far should have freed
  std::map<fs::path, fs::path> emptied;  // the folder of each removal, and its store
  for (std::size_t i = 0; i < removable.size(); ++i) {
    const auto& copy = removable[i];
    if (!remove_one(fsys, copy.path, removed)) continue;
    ++(copy.version ? made.versions_removed : made.deleted_removed);
    expected += static_cast<std::uint64_t>(frees[i]);
    emptied.emplace(copy.path.parent_path(), copy.store);
    // The volume has the last word: read once the removals should have been enough.
    if (expected >= short_by) {
      const auto free_after = free_now();
      if (!free_after || *free_after >= wanted) {
        made.fits = true;
        break;
      }
    }
  }
  made.bytes_freed = static_cast<std::int64_t>(expected);
  for (const auto& [folder, store] : emptied) prune_empty_dirs(fsys, folder, store);
  if (!made.fits) {
    const auto free_after = free_now();
    made.fits = !free_after || *free_after >= wanted;
  }
  logger->info("Job {}: made room on the backup drive by removing {} earlier versions and {} deleted files, {} bytes",
            job.id, made.versions_removed, made.deleted_removed, made.bytes_freed);
  return made;
}

namespace {

// Adds up one store's files, top-down, until `left` runs out.
void add_up(FileSystem& fsys, const fs::path& folder, std::int64_t& count, std::int64_t& bytes, std::int64_t& left,
            std::set<std::pair<std::uint64_t, std::uint64_t>>& seen, bool& complete) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  list_folder(fsys, folder, files, folders);
  for (const auto& name : files) {
    if (left <= 0) {
      complete = false;
      return;
    }
    --left;
    const auto info = status_of(fsys, folder / to_path(name));
    if (!info) continue;
    ++count;
    if (info->inode != 0 && !seen.emplace(info->device, info->inode).second) continue;
    bytes += info->size;
  }
  for (const auto& name : folders) {
    if (left <= 0) {
      complete = false;
      return;
    }
    add_up(fsys, folder / to_path(name), count, bytes, left, seen, complete);
  }
}

}  // namespace

HistoryUse history_use(FileSystem& fsys, const Job& job, std::int64_t cap) {
  HistoryUse use;
  const auto destination = to_path(job.destination);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::int64_t left = cap;
  if (const auto store = versions_dir(destination); is_folder(fsys, store))
    add_up(fsys, store, use.versions, use.version_bytes, left, seen, use.complete);
  if (const auto store = deleted_dir(destination); is_folder(fsys, store))
    add_up(fsys, store, use.deleted, use.deleted_bytes, left, seen, use.complete);
  return use;
}

std::string room_made_sentence(const RoomMade& made) {
  const auto oldest = [](std::int64_t n, const char* one, const char* many) {
    return n == 1 ? fmt::format("the oldest {}", one)
                  : fmt::format("{} of the oldest {}", text::group_thousands(std::to_string(n)), many);
  };
  std::string what;
  if (made.versions_removed != 0 && made.deleted_removed != 0) {
    what = oldest(made.versions_removed, "earlier version", "earlier versions") + " and " +
           text::count(made.deleted_removed, "deleted file");
  } else if (made.versions_removed != 0) {
    what = oldest(made.versions_removed, "earlier version", "earlier versions");
  } else {
    what = oldest(made.deleted_removed, "deleted file", "deleted files");
  }
  return fmt::format("Made room on the backup drive by removing {} ({}).", what,
                     text::byte_size(static_cast<double>(made.bytes_freed)));
}

RetentionResult run(FileSystem& fsys, const Job& job, Clock& clock) { return run(fsys, job, clock.now()); }
RetentionResult prune_versions(FileSystem& fsys, const Job& job, Clock& clock) {
  return prune_versions(fsys, job, clock.now());
}
RetentionResult purge_deleted(FileSystem& fsys, const Job& job, Clock& clock) {
  return purge_deleted(fsys, job, clock.now());
}
RetentionResult sweep_tmp(FileSystem& fsys, const Job& job, Clock& clock, double max_age_hours) {
  return sweep_tmp(fsys, job, clock.now(), max_age_hours);
}

}  // namespace vellowen::engine
