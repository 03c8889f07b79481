/*
 * Remembers in the database's meta values which mount points a job's folders were on, and which
 * drives were met inside its sources. remember_mount records a mount point that mount_gone later
 * tests. For nested drives, load_nested_drives fills the recorded set once, and save_nested_drives
 * merges it with what a walk found and writes it back if it differs.
 */
#include "vellowen/engine/mounts.h"

#include <charconv>

#include <fmt/format.h>

#include "vellowen/engine/scanner.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::engine {
namespace {

// Whether path is folder itself or lies below it; sep separates their components.
bool at_or_below(const std::string& path, const std::string& folder, char sep) {
  // The separator check stops a shared prefix from counting: "a/b" covers "a/b" and "a/b/c" but
  // not "a/bc".
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == sep);
}

}  // namespace

std::string destination_mount_key(const Job& job) {
  // The path is part of the key, so a job given another destination does not inherit the old one's
  // mount point.
  return "destination_mount:" + job.id + ":" + normal_form(job.destination);
}

std::string source_mount_key(const Job& job, const std::string& source) {
  return "source_mount:" + job.id + ":" + normal_form(source);
}

void remember_mount(Database& db, const std::string& key, const std::string& path) {
  const auto mount_point = winutil::mount_point_of(to_path(path));
  // Finding no mount point leaves an earlier record in place.
  if (mount_point.empty()) return;
  if (db.get_meta(key) != mount_point) db.set_meta(key, mount_point);
}

bool mount_gone(Database& db, const std::string& key) {
  const auto recorded = db.get_meta(key);
  // With nothing recorded the answer is false: a mount never seen cannot be called gone.
  return recorded && !winutil::is_mounted(*recorded);
}

std::string nested_mounts_key(const Job& job) { return "nested_mounts:" + job.id; }

bool NestedDrives::hides(const std::string& rel_key) const {
  // The absent paths are turned into keys first, because rel_key is already in that form.
  for (const auto& rel : absent)
    if (at_or_below(rel_key, Database::key(rel), '/')) return true;
  return false;
}

std::vector<std::string> NestedDrives::recorded_above(const std::string& rel_path) const {
  // In key order a folder comes before every path below it.
  std::vector<std::string> above;
  // A drive recorded at rel_path itself is included too.
  for (const auto& [rel, device] : recorded)
    if (at_or_below(rel_path, rel, REL_SEP)) above.push_back(rel);
  return above;
}

void load_nested_drives(Database& db, const Job& job, NestedDrives& drives) {
  // Reading twice would add every name to by_parent again.
  if (drives.loaded) return;
  drives.loaded = true;
  const auto stored = db.get_meta(nested_mounts_key(job));
  if (!stored) return;
  // Read up to the first line this build cannot read: the drives left out are met again by the
  // next walk.
  const char* at = stored->data();
  const char* const end = at + stored->size();
  // Each entry is device, path length, path and a line end, as in "42 5 a/b c". The length lets a
  // path contain spaces or even line ends.
  while (at != end) {
    std::uint64_t device = 0;
    std::size_t length = 0;
    auto parsed = std::from_chars(at, end, device);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') break;
    parsed = std::from_chars(parsed.ptr + 1, end, length);
    if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ') break;
    at = parsed.ptr + 1;
    if (length == 0 || static_cast<std::size_t>(end - at) < length + 1 || at[length] != '\n') break;
    std::string rel(at, length);
    at += length + 1;
    // Splits off the last component: "a/b/c" is listed as "c" under "a/b", and a path with no
    // separator under the empty parent.
    const auto cut = rel.rfind(REL_SEP);
    drives.by_parent[cut == std::string::npos ? std::string() : rel.substr(0, cut)].push_back(
        cut == std::string::npos ? rel : rel.substr(cut + 1));
    drives.recorded.emplace(std::move(rel), device);
  }
}

void save_nested_drives(Database& db, const Job& job, NestedDrives& drives, bool complete) {
  if (!complete && drives.mounted.empty() && drives.ordinary.empty()) return;
  // The recorded set must be loaded by now, or drives known earlier would be missing from the
  // merge and lost on writing.
  load_nested_drives(db, job, drives);
  std::map<std::string, std::uint64_t> next;
  if (complete) {
    // Kept: the absent drives, and drives recorded inside them (not walked, so not met).
    for (const auto& [rel, device] : drives.recorded)
      for (const auto& away : drives.absent)
        if (at_or_below(rel, away, REL_SEP)) next.emplace(rel, device);
  } else {
    // An incomplete walk proves nothing about places it did not reach, so only folders it found to
    // be ordinary are dropped.
    next = drives.recorded;
    for (const auto& rel : drives.ordinary) next.erase(rel);
  }
  // Applied last, so a drive met in this walk replaces its recorded device number.
  for (const auto& [rel, device] : drives.mounted) next[rel] = device;
  if (next == drives.recorded) return;
  std::string value;
  for (const auto& [rel, device] : next) value += fmt::format("{} {} {}\n", device, rel.size(), rel);
  db.set_meta(nested_mounts_key(job), value);
}

}  // namespace vellowen::engine
