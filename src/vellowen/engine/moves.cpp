#include "vellowen/engine/moves.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellowen/db.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/planner.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using winutil::epath;
using NewFile = ScanResult::NewFile;

// Renames whose rows are recorded together, after one sync of the folders they changed.
constexpr std::size_t GROUP_FILES = 256;
// Bytes compared per step when a match is confirmed by content.
constexpr std::size_t COMPARE_CHUNK = 256 * 1024;

struct IdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.inode * 0x9E3779B97F4A7C15ULL ^ id.device);
  }
};

// A vanished row and the new file it became.
struct Match {
  FileRow from;
  NewFile to;
};

// One rename in the mirror: a file, or a folder carrying every row below it.
struct Rename {
  std::string from;  // relative paths of the mirror entries
  std::string to;
  std::vector<const Match*> files;
  bool folder = false;
};

std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> parts;
  for (std::size_t begin = 0;;) {
    const auto end = rel.find(REL_SEP, begin);
    parts.push_back(rel.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += REL_SEP;
    out += parts[i];
  }
  return out;
}

// A relative path a rename may touch: names inside the mirror only, never the control folder.
bool safe_rel(const std::string& rel) {
  const auto parts = components(rel);
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == "..") return false;
  return text::fold(parts.front()) != text::fold(CONTROL_DIR_NAME);
}

fs::path mirror_of(const Job& job, const std::string& rel) { return to_path(job.destination) / to_path(rel); }

// The vanished "ok" rows paired with the new files that have their identity, size and time. An
// identity held by two vanished rows or two new files (hard links) pairs nothing: which copy went
// where cannot be told.
std::vector<Match> match(const std::vector<FileRow>& gone, const std::vector<NewFile>& fresh) {
  std::vector<Match> out;
  if (gone.empty() || fresh.empty()) return out;
  std::unordered_map<FileId, std::pair<std::size_t, int>, IdHash> by_id;
  for (std::size_t i = 0; i < gone.size(); ++i) {
    const auto& row = gone[i];
    if (row.status != STATUS_OK || !row.id) continue;
    auto& entry = by_id[*row.id];
    entry.first = i;
    ++entry.second;
  }
  if (by_id.empty()) return out;
  std::unordered_map<FileId, int, IdHash> fresh_count;
  for (const auto& file : fresh)
    if (by_id.count(file.id)) ++fresh_count[file.id];
  for (const auto& file : fresh) {
    const auto it = by_id.find(file.id);
    if (it == by_id.end() || it->second.second != 1 || fresh_count[file.id] != 1) continue;
    const auto& row = gone[it->second.first];
    if (row.size != file.size || row.mtime_ns != file.mtime_ns) continue;
    if (row.rel_key == Database::key(file.rel_path)) continue;
    if (!safe_rel(row.rel_path) || !safe_rel(file.rel_path)) continue;
    out.push_back({row, file});
  }
  return out;
}

// Reads until the buffer is full or the file ends.
std::size_t read_full(FileSystem& fsys, sysio::File& file, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto n = fsys.read(file, buffer + done, size - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Whether two files hold the same bytes; any failure to read either means no.
bool same_bytes(FileSystem& fsys, const fs::path& a, const fs::path& b) {
  try {
    auto first = fsys.open_read(a);
    auto second = fsys.open_read(b);
    const auto one = std::make_unique<char[]>(COMPARE_CHUNK);
    const auto two = std::make_unique<char[]>(COMPARE_CHUNK);
    for (;;) {
      const auto n = read_full(fsys, first, one.get(), COMPARE_CHUNK);
      const auto m = read_full(fsys, second, two.get(), COMPARE_CHUNK);
      if (n != m || std::memcmp(one.get(), two.get(), n) != 0) return false;
      if (n == 0) return true;
    }
  } catch (const OsError&) {
    return false;
  }
}

// Keeps the matches whose identity can be trusted: on a source whose file system may renumber
// files, an equal id may be another file, so the mirror copy must hold the new file's bytes.
void confirm(FileSystem& fsys, const Job& job, std::vector<Match>& matches) {
  std::unordered_map<std::string, bool> stable;  // by source folder
  std::erase_if(matches, [&](const Match& m) {
    const auto source = epath(to_path(m.to.src_path));
    const auto folder = to_utf8(source.parent_path());
    auto it = stable.find(folder);
    if (it == stable.end()) it = stable.emplace(folder, fsys.stable_file_ids(source)).first;
    if (it->second) return false;
    const auto mirror = epath(mirror_of(job, m.from.rel_path));
    const auto copy = fsys.status(mirror, false);
    if (!copy.exists() || copy.info.kind != sysio::Kind::regular || copy.info.size != m.to.size) return true;
    return !same_bytes(fsys, mirror, source);
  });
}

// Whether a and b (component lists) are one path, or one lies inside the other.
bool nested(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// Whether every row below the mirror folder `from` is among members, which all go to the same
// place below `to`, and the folder can be renamed as a whole: it is a folder in the mirror, and
// `to` is not there yet (or is `from` itself under another spelling, on a destination that ignores
// case).
bool moves_whole(FileSystem& fsys, const Job& job, Database& db, const std::string& from, const std::string& to,
                 std::size_t members, bool folds_case) {
  const bool same_entry = folds_case && text::fold(from) == text::fold(to);
  if (!same_entry) {
    const auto a = components(folds_case ? text::fold(from) : from);
    const auto b = components(folds_case ? text::fold(to) : to);
    if (nested(a, b)) return false;
  }
  // The members are rows below `from` (their paths begin with it), so equal counts are equal sets.
  if (db.files_under(job.id, from).size() != members) return false;
  const auto old_folder = fsys.status(epath(mirror_of(job, from)), false);
  if (!old_folder.exists() || old_folder.info.kind != sysio::Kind::directory) return false;
  if (!same_entry && !fsys.status(epath(mirror_of(job, to)), false).missing()) return false;
  // And the mirror folder holds nothing else: a file whose row is gone or was never made (a removal
  // still to come, a copy cut short) would travel along under a name the source never gave it.
  std::size_t held = 0;
  std::vector<fs::path> folders{epath(mirror_of(job, from))};
  while (!folders.empty()) {
    const auto folder = std::move(folders.back());
    folders.pop_back();
    try {
      for (const auto& entry : fsys.list_dir_status(folder)) {
        if (entry.info && entry.info->kind == sysio::Kind::directory) {
          folders.push_back(folder / to_path(entry.name));
        } else if (++held > members) {
          return false;
        }
      }
    } catch (const OsError&) {
      return false;
    }
  }
  return held == members;
}

// The renames that carry the matches: where every row below a folder went to the same place below
// one new folder, one rename of the folder (the highest such folder); every other match one rename
// of its file. Folders first, so that a file moved into a renamed folder finds it there.
std::vector<Rename> plan_renames(FileSystem& fsys, const Job& job, Database& db, const std::vector<Match>& matches,
                                 bool folds_case) {
  std::vector<Rename> folders;
  std::vector<Rename> files;
  const auto single = [&](const Match& m) { files.push_back({m.from.rel_path, m.to.rel_path, {&m}, false}); };

  // For each match, how many trailing names its old and new paths share below the folders that
  // would be renamed: the highest folder pair first, then lower ones when that fails.
  std::vector<std::vector<std::string>> from_parts(matches.size());
  std::vector<std::vector<std::string>> to_parts(matches.size());
  std::vector<std::size_t> shared(matches.size(), 0);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    from_parts[i] = components(matches[i].from.rel_path);
    to_parts[i] = components(matches[i].to.rel_path);
    const auto& a = from_parts[i];
    const auto& b = to_parts[i];
    std::size_t k = 0;
    while (k + 1 < a.size() && k + 1 < b.size() && a[a.size() - 1 - k] == b[b.size() - 1 - k]) ++k;
    shared[i] = k;
    if (k == 0) {
      single(matches[i]);
    } else {
      pending.push_back(i);
    }
  }
  while (!pending.empty()) {
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
    for (const auto i : pending) {
      groups[{joined(from_parts[i], from_parts[i].size() - shared[i]), joined(to_parts[i], to_parts[i].size() - shared[i])}]
          .push_back(i);
    }
    pending.clear();
    for (auto& [place, members] : groups) {
      if (moves_whole(fsys, job, db, place.first, place.second, members.size(), folds_case)) {
        Rename rename{place.first, place.second, {}, true};
        for (const auto i : members) rename.files.push_back(&matches[i]);
        folders.push_back(std::move(rename));
        continue;
      }
      for (const auto i : members) {
        if (--shared[i] == 0) {
          single(matches[i]);
        } else {
          pending.push_back(i);
        }
      }
    }
  }
  folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  return folders;
}

std::string hex_name() {
  std::string hex;
  for (char c : new_uuid())
    if (c != '-') hex += c;
  return hex + ".part";
}

// Makes a folder's changed entries durable now, or (a volume flushed whole after a group) later.
using SyncNow = std::function<void(const fs::path&)>;

// Renames from to to without replacing anything, making missing folders on the way, and makes it
// durable in an order that never loses the entry to a power cut: each new folder's own entry first,
// then the folder it arrived in, then the one it left (a cut in between leaves it under both names
// at worst, never under none). The tmp folder carries a rename that only changes the letter case on
// a destination that ignores it: to the destination both spellings name this very entry, so a
// rename straight to the new one would change nothing. False when it was not done, or was done and
// could not be made durable (nothing is recorded for it then; the pass copies and removes as usual).
// Folders are made only below base and on the destination's device (FileSystem::make_dirs_below).
bool durable_rename(FileSystem& fsys, const fs::path& from, const fs::path& to, const fs::path& tmp, bool via_tmp,
                    const SyncNow& sync_now, const fs::path& base, std::optional<std::uint64_t> device) {
  try {
    for (const auto& made : fsys.make_dirs_below(epath(base), epath(to.parent_path()), device))
      sync_now(made.parent_path());
  } catch (const OsError&) {
    return false;
  }
  std::optional<fs::path> via;
  try {
    if (via_tmp) {
      via = epath(tmp / to_path(hex_name()));
      fsys.rename_no_replace(epath(from), *via);
      try {
        fsys.rename_no_replace(*via, epath(to));
      } catch (const OsError&) {
        try {
          fsys.rename_no_replace(*via, epath(from));
        } catch (const OsError&) {
          // Left in the tmp folder: the pass copies the file to its new name and the removal of
          // the old one finds nothing, so the mirror is whole; the sweep of tmp takes this later.
        }
        throw;
      }
    } else {
      fsys.rename_no_replace(epath(from), epath(to));
    }
  } catch (const OsError&) {
    return false;
  }
  try {
    sync_now(epath(to.parent_path()));
    if (via) sync_now(via->parent_path());
    if (epath(from.parent_path()) != epath(to.parent_path())) sync_now(epath(from.parent_path()));
  } catch (const OsError&) {
    return false;
  }
  return true;
}

// Removes the folders a rename left empty; their removal need not be durable (nothing is in them).
void prune(FileSystem& fsys, const fs::path& start, const fs::path& stop, const SyncNow& sync_now) {
  for (const auto& parent : prune_empty_dirs(fsys, start, stop)) {
    try {
      sync_now(parent);
    } catch (const OsError&) {
    }
  }
}

// Renames one mirror entry (see durable_rename) and removes the folders it left empty; false when
// the entry was not renamed durably. Its previous versions stay under the name they were made for:
// a version is a former content of its own path, named with that path's extension.
bool rename_entry(FileSystem& fsys, const Job& job, const Rename& rename, bool folds_case, const SyncNow& sync_now,
                  std::optional<std::uint64_t> device) {
  const auto destination = to_path(job.destination);
  const auto from = mirror_of(job, rename.from);
  const bool via_tmp = folds_case && text::fold(rename.from) == text::fold(rename.to);
  if (!durable_rename(fsys, from, mirror_of(job, rename.to), tmp_dir(destination), via_tmp, sync_now, destination,
                      device))
    return false;
  prune(fsys, from.parent_path(), destination, sync_now);
  return true;
}

struct Carried {
  std::unordered_set<std::string> moved;  // file keys of the old rows moved and recorded
  long long not_moved = 0;                // matches left to copying and removal
};

// Carries out the renames, then rewrites their rows in groups (each after its renames are durable)
// and tells the user. Where the destination's volume can be flushed whole, a group's renames are
// made durable together by one flush before its rows are rewritten; otherwise each rename's folders
// are synced as it is made.
Carried carry_out(FileSystem& fsys, const Job& job, Database& db, const std::vector<Match>& matches,
                  RunReport& report, const CancelFlag& cancel, bool folds_case, PassDestination& dest) {
  Carried carried;
  const auto renames = plan_renames(fsys, job, db, matches, folds_case);
  const bool whole_volume = dest.whole_volume();
  const SyncNow sync_now = [&](const fs::path& folder) {
    if (!whole_volume) fsys.sync_dir(folder);
  };
  const auto stop = current_stop_token();
  std::vector<const Rename*> group;
  std::size_t group_files = 0;
  std::size_t told = 0;
  long long untold = 0;

  const auto flush = [&] {
    if (group.empty()) return;
    bool durable = true;
    if (whole_volume) {
      try {
        dest.sync_volume();
      } catch (const OsError&) {
        // Not known to be on the disk: the rows stay as they are, and the plan copies the new name
        // (over its own content, no version made) and removes the old one (already absent).
        durable = false;
      }
    }
    // Renamed in a folder that is no longer the destination (the drive left): nothing is recorded,
    // and the pass ends offline.
    if (!dest.still_there()) {
      durable = false;
      report.offline = true;
    }
    if (durable) {
      for (const auto* rename : group) {
        for (const auto* m : rename->files) {
          db.forget_file(job.id, m->from.rel_path, false);
          db.mark_copied(job.id, m->to.rel_path, m->to.size, m->to.mtime_ns, false, m->to.id);
          carried.moved.insert(m->from.rel_key);
        }
        report.moved += static_cast<std::int64_t>(rename->files.size());
      }
      db.commit();
      for (const auto* rename : group) {
        if (told < MOVE_EVENTS) {
          db.log_event(LEVEL_INFO, fmt::format("Moved '{}' to '{}' in the backup.", rename->from, rename->to), job.id);
          ++told;
        } else {
          ++untold;
        }
      }
    } else {
      for (const auto* rename : group) carried.not_moved += static_cast<long long>(rename->files.size());
    }
    group.clear();
    group_files = 0;
  };

  bool stopped = false;
  for (const auto& rename : renames) {
    if (!stopped && ((cancel && cancel()) || stop.stop_requested() || report.offline)) stopped = true;
    if (stopped || !rename_entry(fsys, job, rename, folds_case, sync_now, dest.device())) {
      carried.not_moved += static_cast<long long>(rename.files.size());
      continue;
    }
    group.push_back(&rename);
    group_files += rename.files.size();
    if (group_files >= GROUP_FILES) flush();
  }
  flush();
  if (untold != 0) {
    db.log_event(LEVEL_INFO,
                 untold == 1 ? std::string("Moved 1 more file or folder in the backup.")
                             : fmt::format("Moved {} more files or folders in the backup.",
                                           text::group_thousands(std::to_string(untold))),
                 job.id);
  }
  return carried;
}

std::vector<Match> confirmed_matches(FileSystem& fsys, const Job& job, const std::vector<FileRow>& gone,
                                     const std::vector<NewFile>& fresh) {
  auto matches = match(gone, fresh);
  confirm(fsys, job, matches);
  return matches;
}

}  // namespace

void prepare_move_candidates(const Job& job, ScanResult& result) {
  if (!job.mirror_deletes) return;
  result.collect_new = true;
  result.move_ids.reserve(result.known.size());
  for (const auto& known : result.known)
    if (known.row.ok && known.row.id) result.move_ids.push_back(*known.row.id);
  std::sort(result.move_ids.begin(), result.move_ids.end());
  result.move_ids.erase(std::unique(result.move_ids.begin(), result.move_ids.end()), result.move_ids.end());
}

void note_new_file(ScanResult& result, const std::string& rel_path, const std::string& src_path,
                   const sysio::FileInfo& status) {
  if (!result.collect_new) return;
  const auto id = file_id_of(status);
  if (!id) return;
  if (result.indexed && !std::binary_search(result.move_ids.begin(), result.move_ids.end(), *id)) return;
  result.new_files.push_back({rel_path, src_path, *id, status.size, status.mtime_ns});
}

void follow_moves(FileSystem& fsys, const Job& job, Database& db, ScanResult& scanned, RunReport& report,
                  const CancelFlag& cancel, bool folds_case, PassDestination& dest) {
  const auto fresh = std::move(scanned.new_files);
  scanned.new_files = {};
  scanned.move_ids = {};
  if (!job.mirror_deletes || !scanned.vanished || fresh.empty()) return;
  const auto matches = confirmed_matches(fsys, job, *scanned.vanished, fresh);
  if (matches.empty()) return;
  const auto carried = carry_out(fsys, job, db, matches, report, cancel, folds_case, dest);
  std::erase_if(*scanned.vanished, [&](const FileRow& row) { return carried.moved.count(row.rel_key) != 0; });
  scanned.moved_elsewhere += carried.not_moved;
}

void follow_moves(FileSystem& fsys, const Job& job, Database& db, Plan& plan, RunReport& report,
                  const CancelFlag& cancel, bool folds_case, PassDestination& dest) {
  const auto fresh = std::move(plan.new_files);
  plan.new_files = {};
  if (!job.mirror_deletes || plan.deletes.empty() || fresh.empty()) return;
  std::vector<FileRow> gone;
  for (const auto& action : plan.deletes)
    if (auto row = db.get_file(job.id, action.rel_path)) gone.push_back(std::move(*row));
  const auto matches = confirmed_matches(fsys, job, gone, fresh);
  if (matches.empty()) return;
  const auto carried = carry_out(fsys, job, db, matches, report, cancel, folds_case, dest);
  if (carried.moved.empty()) return;
  std::erase_if(plan.deletes, [&](const Action& action) { return carried.moved.count(Database::key(action.rel_path)) != 0; });
  // The moved files' rows are "ok" now: the queue is read again without them.
  const auto listing = plan.copy_ids.empty() && !plan.copies.empty() ? CopyListing::actions : CopyListing::row_ids;
  plan.copies.clear();
  plan.copy_ids.clear();
  plan.copy_bytes = 0;
  queue_copies(job, db, plan, listing);
}

}  // namespace vellowen::engine
