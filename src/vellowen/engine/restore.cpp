#include "vellowen/engine/restore.h"

#include "vellowen/engine/fingerprint.h"

#include <algorithm>
#include <cerrno>

#include "vellowen/engine/copier.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/winutil/attrs.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using winutil::epath;

bool is_any_sep(char c) { return c == '/' || c == '\\'; }

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

RestoreResult failure(std::string error) {
  RestoreResult result;
  result.error = std::move(error);
  return result;
}

// rel_dir as the prefix of its entries' relative paths: system separators, none repeated, none at
// either end.
std::string tidy_rel(std::string_view rel) {
  std::string out;
  for (char c : rel) {
    if (c == '/' || c == REL_SEP) {
      if (!out.empty() && out.back() != REL_SEP) out += REL_SEP;
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == REL_SEP) out.pop_back();
  return out;
}

std::string join_rel(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + REL_SEP + name;
}

// The place in the job's sources that a mirrored file goes back to: source_for's answer, held
// inside the source it lies in (or the picked file's own folder) by path_inside, and strictly below
// it (a source's own folder is no file's place).
std::optional<fs::path> place_in_sources(FileSystem& fsys, const Job& job, const std::string& rel) {
  const auto found = source_for(job, rel);
  if (!found) return std::nullopt;
  const fs::path target = to_path(*found);
  if (std::find(job.files.begin(), job.files.end(), *found) != job.files.end())
    return path_inside(fsys, target.parent_path(), to_utf8(target.filename()));
  for (const auto& source : job.sources) {
    const auto below = target.lexically_relative(to_path(source));
    if (below.empty() || below == "." || *below.begin() == "..") continue;
    return path_inside(fsys, to_path(source), to_utf8(below));
  }
  return std::nullopt;
}

// A stored copy to read: store/rel/version_id (or store/rel when version_id is empty, the live
// copy), when it lies inside store and is a regular file itself (not a link).
std::optional<fs::path> stored_copy(FileSystem& fsys, const fs::path& store, const std::string& rel,
                                    const std::string& version_id) {
  auto path = path_inside(fsys, store, rel);
  if (!path) return std::nullopt;
  if (!version_id.empty()) {
    if (!is_plain_name(version_id)) return std::nullopt;
    *path /= to_path(version_id);
  }
  const auto found = fsys.status(epath(*path), false);
  if (!found.exists() || found.info.kind != sysio::Kind::regular) return std::nullopt;
  return path;
}

// Keeps the file at target as a version of rel (unless the store holds its content already) and
// makes that durable before the caller replaces the file; answers the stored copy's file name.
std::string keep_replaced(FileSystem& fsys, const fs::path& destination, const std::string& rel, const fs::path& target,
                          Clock& clock) {
  const auto store = versions_dir(destination);
  // The copy is written into the version folder: never through a link planted in the store.
  if (!path_inside(fsys, store, rel)) throw OsError(ELOOP, to_utf8(store / to_path(rel)));
  std::vector<fs::path> touched;
  auto kept = keep_version(fsys, destination, rel, epath(target), clock, touched);
  sync_folders(fsys, destination, touched);
  return std::move(kept.name);
}

// The longest a file name may be: 255 bytes on Linux file systems, 255 UTF-16 units on Windows
// (never more units than its UTF-8 bytes).
constexpr std::size_t NAME_MAX_BYTES = 255;

// A fresh name for a restore's temporary file beside target: ".{name}.{32 hex}{RESTORING_SUFFIX}",
// hidden where a leading dot hides, and never one a user's own file is likely to have. A long
// name is cut (never inside a character) so that the whole fits in one file name.
fs::path temporary_for(const fs::path& target) {
  std::string tag = ".";
  for (char c : new_uuid())
    if (c != '-') tag += c;
  tag += RESTORING_SUFFIX;
  const auto name = to_utf8(target.filename());
  std::size_t keep = std::min(name.size(), NAME_MAX_BYTES - 1 - tag.size());
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return target.parent_path() / to_path("." + name.substr(0, keep) + tag);
}

// A restore stopped part-way (the program killed, the machine off) leaves its hidden temporary
// beside the file. The next restore of that file takes away those of its name last changed more
// than an hour ago: no restore still running writes to one that long untouched. Failures are
// ignored; the backup never takes such a file in either way.
void sweep_left_temporaries(FileSystem& fsys, const fs::path& target, Clock& clock) {
  const auto prefix = "." + to_utf8(target.filename()).substr(0, 8);
  const auto cutoff_ns = static_cast<std::int64_t>((clock.now() - 3600) * 1e9);
  try {
    for (const auto& item : fsys.list_dir_status(epath(target.parent_path()))) {
      if (!item.info || item.info->kind != sysio::Kind::regular || !is_restore_temporary(item.name) ||
          !item.name.starts_with(prefix))
        continue;
      const auto changed = item.info->ctime_ns != 0 ? item.info->ctime_ns : item.info->mtime_ns;
      if (changed < cutoff_ns) fsys.unlink(epath(target.parent_path() / to_path(item.name)));
    }
  } catch (const OsError&) {
  }
}

// The common end of both restores: origin written whole over target through a temporary file
// beside it, after the file there (if any) has been kept as a version of rel.
RestoreResult put_back(FileSystem& fsys, const Job& job, const std::string& rel, const fs::path& origin,
                       const fs::path& target, Clock& clock, bool beside = false,
                       const std::optional<std::string>& expected = std::nullopt) {
  RestoreResult result;
  const auto folder = target.parent_path();
  // Set once the temporary file is whole: the one file a failure after that removes. Until then
  // copy_whole removes what it made itself, and a name that was taken is never touched.
  std::optional<fs::path> temporary;
  try {
    std::vector<fs::path> touched;
    for (const auto& made : fsys.make_dirs(epath(folder))) touched.push_back(made.parent_path());
    if (!beside) {
      const auto there = fsys.status(epath(target), false);
      if (there.failed()) throw *there.error;  // unreadable is not absent: it might be overwritten unkept
      if (there.exists() && there.info.kind == sysio::Kind::regular)
        result.replaced_copy = keep_replaced(fsys, to_path(job.destination), rel, target, clock);
    }

    sweep_left_temporaries(fsys, target, clock);
    // Created exclusively under a name of this restore's own: whatever holds a name already (a
    // user's file, a link that would lead the copy elsewhere) is neither written through nor
    // removed.
    for (int tries = 1; !temporary; ++tries) {
      const auto candidate = temporary_for(target);
      try {
        copy_whole(fsys, epath(origin), epath(candidate));
        temporary = candidate;
      } catch (const OsError& e) {
        if (e.code() != EEXIST || tries >= 5) throw;  // taken since it was chosen: choose again
      }
    }
    // What was written is read back against the stored copy before it takes the file's place.
    if (!same_content(fsys, origin, *temporary)) {
      result.error = MSG_NOT_SAME;
      try {
        fsys.unlink(epath(*temporary));
      } catch (const OsError&) {
        // Left behind under its hidden name, which the backup never takes in.
      }
      return result;
    }
    // The same as the stored copy, but the stored copy itself may have rotted on the drive: what
    // was written is held against the fingerprint its copy recorded.
    if (expected) {
      const auto read = fingerprint_file(fsys, epath(*temporary));
      if (read && read->hex != *expected) {
        result.error = MSG_DAMAGED;
        result.damaged = true;
        try {
          fsys.unlink(epath(*temporary));
        } catch (const OsError&) {
          // Left behind under its hidden name, which the backup never takes in.
        }
        return result;
      }
    }
    auto written = target;
    if (!beside) {
      fsys.rename(epath(*temporary), epath(target));
    } else {
      // Beside the file: a name of its own, never one that is taken.
      const double now = clock.now();
      for (int attempt = 0;; ++attempt) {
        written = folder / to_path(beside_name(to_utf8(target.filename()), now, attempt));
        try {
          fsys.rename_no_replace(epath(*temporary), epath(written));
          break;
        } catch (const OsError& e) {
          if (e.code() != EEXIST || attempt >= 100) throw;
        }
      }
    }
    temporary.reset();
    touched.push_back(epath(folder));
    for (const auto& each : touched) fsys.sync_dir(each);
    result.restored = to_utf8(written);
  } catch (const OsError& e) {
    result.error = e.what();
    if (temporary) {
      try {
        fsys.unlink(epath(*temporary));
      } catch (const OsError&) {
        // Left behind under its hidden name, which no later restore chooses again.
      }
    }
  }
  return result;
}

}  // namespace

bool stays_below(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return false;
  if (!rel.empty() && is_any_sep(rel.front())) return false;
  if constexpr (IS_WINDOWS) {
    if (rel.find(':') != std::string_view::npos) return false;
  }
  while (true) {
    const auto end = std::find_if(rel.begin(), rel.end(), is_any_sep);
    const std::string_view part(rel.data(), static_cast<std::size_t>(end - rel.begin()));
    if (part == "." || part == "..") return false;
    if constexpr (IS_WINDOWS) {
      if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return false;
    }
    if (end == rel.end()) return true;
    rel.remove_prefix(part.size() + 1);
  }
}

std::optional<fs::path> path_inside(FileSystem& fsys, const fs::path& root, std::string_view rel) {
  if (!stays_below(rel)) return std::nullopt;
  fs::path path = root;
  bool examine = true;  // until the first component that is not there
  for (const auto& part : to_path(rel)) {
    if (part.empty()) continue;  // a trailing or repeated separator
    path /= part;
    if (!examine) continue;
    const auto found = fsys.status(epath(path), false);
    if (found.missing()) {
      examine = false;
    } else if (found.failed() || winutil::is_reparse_point(fsys, epath(path), &found.info)) {
      return std::nullopt;
    }
  }
  return path;
}

bool is_mirror_rel(std::string_view rel) {
  if (!stays_below(rel)) return false;
  const auto head = rel.substr(0, rel.find_first_of("/\\"));  // split as stays_below splits
  if constexpr (IS_WINDOWS) return text::lower(head) != text::lower(CONTROL_DIR_NAME);
  return head != CONTROL_DIR_NAME;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), is_any_sep) && stays_below(name);
}

std::vector<Entry> browse(FileSystem& fsys, const Job& job, const std::string& rel_dir) {
  if (!is_mirror_rel(rel_dir)) return {};
  const auto folder = path_inside(fsys, to_path(job.destination), rel_dir);
  if (!folder) return {};
  std::vector<sysio::StatEntry> listed;
  try {
    listed = fsys.list_dir_status(epath(*folder));
  } catch (const OsError&) {
    return {};
  }
  const auto prefix = tidy_rel(rel_dir);
  std::vector<Entry> entries;
  for (const auto& item : listed) {
    if (item.name == CONTROL_DIR_NAME || !item.info) continue;
    auto info = *item.info;
    if (info.kind == sysio::Kind::symlink) {  // described as what it leads to
      const auto target = fsys.status(epath(*folder / to_path(item.name)), true);
      if (!target.exists()) continue;
      info = target.info;
    }
    entries.push_back({item.name, join_rel(prefix, item.name), info.kind == sysio::Kind::directory, info.size,
                       seconds(info.mtime_ns), ""});
  }
  // Lower-cased once per entry, not per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(text::lower(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool a_folder = entries[a.second].is_folder;
    if (a_folder != entries[b.second].is_folder) return a_folder;
    return a.first < b.first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  return sorted;
}

std::vector<Version> versions_for(FileSystem& fsys, const Job& job, const std::string& rel_path) {
  if (rel_path.empty() || !is_mirror_rel(rel_path)) return {};
  const auto destination = to_path(job.destination);
  std::vector<Version> versions;
  if (const auto live = path_inside(fsys, destination, rel_path)) {
    const auto found = fsys.status(epath(*live), false);
    if (found.exists() && found.info.kind == sysio::Kind::regular)
      versions.push_back({"", seconds(found.info.mtime_ns), found.info.size, true});
  }
  if (const auto folder = path_inside(fsys, versions_dir(destination), rel_path)) {
    try {
      for (const auto& item : fsys.list_dir_status(epath(*folder))) {
        if (!item.info) break;
        if (item.info->kind != sysio::Kind::regular) continue;
        versions.push_back({item.name, seconds(item.info->mtime_ns), item.info->size, false});
      }
    } catch (const OsError&) {
    }
  }
  // The live copy first, then the stored ones newest first; of copies with the same size and time
  // (the same content, kept twice) only the first stays.
  std::stable_sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
    if (a.is_current != b.is_current) return a.is_current;
    return a.at > b.at;
  });
  std::vector<Version> distinct;
  for (auto& version : versions) {
    const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const Version& kept) {
      return kept.size == version.size && kept.at == version.at;
    });
    if (!seen) distinct.push_back(std::move(version));
  }
  return distinct;
}

std::vector<Entry> stored_copies(FileSystem& fsys, const fs::path& root) {
  const auto found = fsys.status(epath(root), true);
  if (!found.exists() || found.info.kind != sysio::Kind::directory) return {};

  struct Folder {
    fs::path path;
    std::string rel;
    std::string name;  // rel's last component
  };
  std::vector<Entry> entries;
  std::vector<Folder> stack{{root, "", ""}};
  while (!stack.empty()) {
    const auto folder = std::move(stack.back());
    stack.pop_back();
    std::vector<sysio::StatEntry> listed;
    try {
      listed = fsys.list_dir_status(epath(folder.path));
    } catch (const OsError&) {
      continue;
    }
    std::vector<Folder> below;
    for (const auto& item : listed) {
      if (!item.info) continue;
      if (item.info->kind == sysio::Kind::directory) {
        below.push_back({folder.path / to_path(item.name), join_rel(folder.rel, item.name), item.name});
      } else if (item.info->kind == sysio::Kind::regular && !folder.rel.empty()) {
        const auto stamp = stamp_ns(item.name);
        const double modified = seconds(item.info->mtime_ns);
        entries.push_back({folder.name, folder.rel, false, item.info->size, modified, item.name,
                           stamp ? seconds(*stamp) : modified});
      }
    }
    // Subfolders in listing order, each before its later siblings: top down.
    stack.insert(stack.end(), std::make_move_iterator(below.rbegin()), std::make_move_iterator(below.rend()));
  }
  return entries;
}

std::vector<Entry> deleted_items(FileSystem& fsys, const Job& job) {
  auto entries = stored_copies(fsys, deleted_dir(to_path(job.destination)));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.deleted_at > b.deleted_at; });
  return entries;
}

RestoreResult restore(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id,
                      const std::optional<std::string>& destination, Clock& clock) {
  if (rel_path.empty() || !is_mirror_rel(rel_path)) return failure(MSG_NO_PLACE);
  const auto target = destination ? std::optional<fs::path>(to_path(*destination)) : place_in_sources(fsys, job, rel_path);
  if (!target) return failure(MSG_NO_PLACE);
  const auto mirror = to_path(job.destination);
  const auto origin = version_id.empty() ? stored_copy(fsys, mirror, rel_path, "")
                                         : stored_copy(fsys, versions_dir(mirror), rel_path, version_id);
  if (!origin) return failure(MSG_NO_COPY);
  return put_back(fsys, job, rel_path, *origin, *target, clock);
}

RestoreResult restore_deleted(FileSystem& fsys, const Job& job, const std::string& quarantine_rel,
                              const std::string& version_id, Clock& clock) {
  if (quarantine_rel.empty() || !is_mirror_rel(quarantine_rel)) return failure(MSG_NO_PLACE);
  if (!is_plain_name(version_id)) return failure(MSG_NO_COPY);
  const auto origin = stored_copy(fsys, deleted_dir(to_path(job.destination)), quarantine_rel, version_id);
  if (!origin) return failure(MSG_NO_COPY);
  const auto target = place_in_sources(fsys, job, quarantine_rel);
  if (!target) return failure(MSG_NO_PLACE);
  return put_back(fsys, job, quarantine_rel, *origin, *target, clock);
}

std::string beside_name(const std::string& name, double now, int attempt) {
  const auto ext = extension_of(name);
  auto stem = name.substr(0, name.size() - ext.size());
  auto stamp = local_stamp(now);  // "%Y-%m-%dT%H-%M-%S"
  stamp[10] = ' ';
  if (attempt == 0) stamp.resize(16);  // to the minute
  auto tag = " (restored " + stamp + ")";
  if (attempt > 1) tag += " (" + std::to_string(attempt) + ")";
  tag += ext;
  if (tag.size() >= NAME_MAX_BYTES) tag = tag.substr(0, NAME_MAX_BYTES - 1);  // an absurd extension
  std::size_t keep = std::min(stem.size(), NAME_MAX_BYTES - tag.size());
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + tag;
}

namespace {

RestorePlace refused_place(const char* sentence) {
  RestorePlace place;
  place.error = sentence;
  return place;
}

// The full path a restore of rel writes to under target (for beside: the file's own place, which
// put_back names anew), or the sentence refusing it.
RestorePlace place_for(FileSystem& fsys, const Job& job, const std::string& rel, const RestoreTarget& target) {
  if (rel.empty() || !is_mirror_rel(rel)) return refused_place(MSG_NO_PLACE);
  std::optional<fs::path> path;
  if (target.placement == Placement::elsewhere) {
    if (!is_full_path(target.folder)) return refused_place(MSG_NO_FOLDER);
    const auto chosen = to_path(target.folder);
    const auto found = fsys.status(epath(chosen), true);
    if (!found.exists() || found.info.kind != sysio::Kind::directory) return refused_place(MSG_NO_FOLDER);
    path = path_inside(fsys, chosen, rel);
    if (!path) return refused_place(MSG_NO_PLACE);
    // Never into the backup itself, however the chosen folder and the file's path meet it.
    const auto mirror = real_form(job.destination);
    if (is_within(real_form(to_utf8(*path)), mirror) || is_within(real_form(target.folder), mirror))
      return refused_place(MSG_INSIDE_BACKUP);
  } else {
    path = place_in_sources(fsys, job, rel);
    if (!path) return refused_place(MSG_NO_PLACE);
  }
  RestorePlace place;
  place.path = to_utf8(*path);
  return place;
}

}  // namespace

RestorePlace plan_restore(FileSystem& fsys, const Job& job, const std::string& rel_path, const RestoreTarget& target,
                          Clock& clock) {
  auto place = place_for(fsys, job, rel_path, target);
  if (!place.error.empty()) return place;
  const auto path = to_path(place.path);
  if (target.placement == Placement::beside) {
    const double now = clock.now();
    for (int attempt = 0; attempt <= 100; ++attempt) {
      const auto candidate = path.parent_path() / to_path(beside_name(to_utf8(path.filename()), now, attempt));
      if (fsys.status(epath(candidate), false).missing()) {
        place.path = to_utf8(candidate);
        return place;
      }
    }
    return refused_place(MSG_NO_PLACE);
  }
  const auto there = fsys.status(epath(path), false);
  place.replaces = there.exists() && there.info.kind == sysio::Kind::regular;
  return place;
}

RestorePlace plan_restore_folder(FileSystem& fsys, const Job& job, const std::string& rel_dir,
                                 const RestoreTarget& target) {
  if (target.placement == Placement::elsewhere) return place_for(fsys, job, rel_dir, target);
  if (rel_dir.empty() || !is_mirror_rel(rel_dir)) return refused_place(MSG_NO_PLACE);
  const auto found = source_for(job, rel_dir);
  if (!found) return refused_place(MSG_NO_PLACE);
  RestorePlace place;
  place.path = *found;
  return place;
}

namespace {

// The fingerprint known for the stored copy at path (version_id "" for the live copy), if any.
std::optional<std::string> known_for(FileSystem& fsys, const KnownFingerprint& known, const std::string& version_id,
                                     const fs::path& path) {
  if (!known) return std::nullopt;
  const auto found = fsys.status(epath(path), true);
  if (!found.exists()) return std::nullopt;
  return known(version_id, found.info.size, found.info.mtime_ns);
}

// The newest copy of rel_path other than version_id that holds its known fingerprint.
void offer_sound_copy(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id,
                      const KnownFingerprint& known, RestoreResult& result) {
  const auto mirror = to_path(job.destination);
  for (const auto& copy : versions_for(fsys, job, rel_path)) {
    if (copy.version_id == version_id) continue;
    const auto path = copy.version_id.empty() ? stored_copy(fsys, mirror, rel_path, "")
                                              : stored_copy(fsys, versions_dir(mirror), rel_path, copy.version_id);
    if (!path) continue;
    const auto expected = known_for(fsys, known, copy.version_id, *path);
    if (!expected) continue;
    try {
      const auto read = fingerprint_file(fsys, epath(*path));
      if (read && read->hex == *expected) {
        result.offer_version_id = copy.version_id;
        result.offer_at = copy.at;
        return;
      }
    } catch (const OsError&) {
      // Unreadable: not offered.
    }
  }
}

}  // namespace

RestoreResult restore_to(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id,
                         const RestoreTarget& target, Clock& clock, const KnownFingerprint& known) {
  const auto place = place_for(fsys, job, rel_path, target);
  if (!place.error.empty()) return failure(place.error);
  const auto mirror = to_path(job.destination);
  const auto origin = version_id.empty() ? stored_copy(fsys, mirror, rel_path, "")
                                         : stored_copy(fsys, versions_dir(mirror), rel_path, version_id);
  if (!origin) return failure(MSG_NO_COPY);
  auto result = put_back(fsys, job, rel_path, *origin, to_path(place.path), clock,
                         target.placement == Placement::beside, known_for(fsys, known, version_id, *origin));
  if (result.damaged) offer_sound_copy(fsys, job, rel_path, version_id, known, result);
  return result;
}

RestoreResult restore_deleted_to(FileSystem& fsys, const Job& job, const std::string& quarantine_rel,
                                 const std::string& version_id, const RestoreTarget& target, Clock& clock) {
  if (quarantine_rel.empty() || !is_mirror_rel(quarantine_rel)) return failure(MSG_NO_PLACE);
  if (!is_plain_name(version_id)) return failure(MSG_NO_COPY);
  const auto origin = stored_copy(fsys, deleted_dir(to_path(job.destination)), quarantine_rel, version_id);
  if (!origin) return failure(MSG_NO_COPY);
  const auto place = place_for(fsys, job, quarantine_rel, target);
  if (!place.error.empty()) return failure(place.error);
  return put_back(fsys, job, quarantine_rel, *origin, to_path(place.path), clock,
                  target.placement == Placement::beside);
}

namespace {

struct Planned {
  std::string rel;
  std::string version_id;
  std::int64_t size = 0;
};

// Runs one restore per planned file, in order, counting and telling progress; stops between files.
template <class One>
ManyRestored restore_each(const std::vector<Planned>& planned, const ManyProgress& progress, const StopAsked& stop,
                          ManyRestored done, One&& one) {
  std::int64_t bytes_total = 0;
  for (const auto& file : planned) bytes_total += file.size;
  const auto files_total = static_cast<std::int64_t>(planned.size() + done.failed.size());
  std::int64_t files_done = static_cast<std::int64_t>(done.failed.size());
  std::int64_t bytes_done = 0;
  if (progress) progress(files_done, files_total, bytes_done, bytes_total);
  for (const auto& file : planned) {
    if (stop && stop()) {
      done.stopped = true;
      break;
    }
    const auto result = one(file);
    if (result.ok()) {
      ++done.restored;
      if (!result.replaced_copy.empty()) ++done.kept;
    } else {
      done.failed.emplace_back(file.rel, result.error);
    }
    ++files_done;
    bytes_done += file.size;
    if (progress) progress(files_done, files_total, bytes_done, bytes_total);
  }
  return done;
}

// Whether the file at path already holds what the copy described by info holds (same size and
// modification time, the test the backup itself uses): restoring it again would change nothing.
bool already_there(FileSystem& fsys, const fs::path& path, const sysio::FileInfo& info) {
  const auto there = fsys.status(epath(path), false);
  return there.exists() && there.info.kind == sysio::Kind::regular && there.info.size == info.size &&
         there.info.mtime_ns == info.mtime_ns;
}

}  // namespace

ManyRestored restore_folder(FileSystem& fsys, const Job& job, const std::string& rel_dir, const RestoreTarget& target,
                            const ManyProgress& progress, const StopAsked& stop, Clock& clock) {
  ManyRestored done;
  const auto mirror = to_path(job.destination);
  const auto top = is_mirror_rel(rel_dir) ? path_inside(fsys, mirror, rel_dir) : std::nullopt;
  if (!top) {
    done.failed.emplace_back(rel_dir, MSG_NO_PLACE);
    return done;
  }
  // The mirror's files below the folder, top down; links are passed over, never entered.
  std::vector<Planned> planned;
  std::vector<std::pair<fs::path, std::string>> stack{{*top, tidy_rel(rel_dir)}};
  while (!stack.empty()) {
    const auto [folder, rel] = std::move(stack.back());
    stack.pop_back();
    std::vector<sysio::StatEntry> listed;
    try {
      listed = fsys.list_dir_status(epath(folder));
    } catch (const OsError& e) {
      done.failed.emplace_back(rel, e.what());
      continue;
    }
    for (const auto& item : listed) {
      if (rel.empty() && item.name == CONTROL_DIR_NAME) continue;
      if (!item.info) {
        // Never left out in silence: a file the summary would not count.
        const auto path = folder / to_path(item.name);
        done.failed.emplace_back(join_rel(rel, item.name), OsError(item.error, to_utf8(path)).what());
        continue;
      }
      if (item.info->kind == sysio::Kind::directory) {
        stack.emplace_back(folder / to_path(item.name), join_rel(rel, item.name));
      } else if (item.info->kind == sysio::Kind::regular) {
        planned.push_back({join_rel(rel, item.name), "", item.info->size});
      }
    }
  }
  std::sort(planned.begin(), planned.end(), [](const Planned& a, const Planned& b) { return a.rel < b.rel; });
  return restore_each(planned, progress, stop, std::move(done), [&](const Planned& file) {
    // A file already as the backup holds it is left as it is (and counts as restored).
    if (target.placement != Placement::beside) {
      const auto place = place_for(fsys, job, file.rel, target);
      const auto copy = fsys.status(epath(mirror / to_path(file.rel)), false);
      if (place.error.empty() && copy.exists() && already_there(fsys, to_path(place.path), copy.info)) {
        RestoreResult same;
        same.restored = place.path;
        return same;
      }
    }
    return restore_to(fsys, job, file.rel, "", target, clock);
  });
}

ManyRestored restore_deleted_many(FileSystem& fsys, const Job& job, const std::vector<DeletedPick>& picks,
                                  const RestoreTarget& target, const ManyProgress& progress, const StopAsked& stop,
                                  Clock& clock) {
  std::vector<Planned> planned;
  const auto store = deleted_dir(to_path(job.destination));
  for (const auto& pick : picks) {
    std::int64_t size = 0;
    if (is_mirror_rel(pick.rel_path) && is_plain_name(pick.version_id)) {
      if (const auto copy = stored_copy(fsys, store, pick.rel_path, pick.version_id)) {
        const auto found = fsys.status(epath(*copy), false);
        if (found.exists()) size = found.info.size;
      }
    }
    planned.push_back({pick.rel_path, pick.version_id, size});
  }
  return restore_each(planned, progress, stop, ManyRestored{}, [&](const Planned& file) {
    return restore_deleted_to(fsys, job, file.rel, file.version_id, target, clock);
  });
}

}  // namespace vellowen::engine
