#include "vellowen/engine/scanner.h"

#include "vellowen/clock.h"
#include "vellowen/engine/copier.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "vellowen/db.h"
#include "vellowen/engine/ahead_queue.h"
#include "vellowen/engine/filters.h"
#include "vellowen/engine/mounts.h"
#include "vellowen/engine/moves.h"
#include "vellowen/engine/progress.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/winutil/attrs.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {

namespace {
constexpr std::size_t DEFAULT_LISTING_AHEAD = 65536;
std::atomic<std::size_t> listing_ahead_entries{DEFAULT_LISTING_AHEAD};
}  // namespace

std::size_t listing_ahead_limit() { return listing_ahead_entries.load(std::memory_order_relaxed); }

void set_listing_ahead_limit(std::size_t entries) {
  listing_ahead_entries.store(entries == 0 ? DEFAULT_LISTING_AHEAD : entries, std::memory_order_relaxed);
}

namespace {

// Names compared the platform's way: ignoring case on Windows, exactly elsewhere.
bool same_name(std::string_view a, std::string_view b) {
  if constexpr (IS_WINDOWS) return text::lower(a) == text::lower(b);
  return a == b;
}

// The components of an absolute, lexically normal path, root parts included, empty ones left out.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(to_utf8(part));
  return out;
}

// The path joined the way the platform joins a folder and a relative path.
std::string join(const std::string& folder, const std::string& rel) {
  if (rel.empty()) return folder;
  return to_utf8(to_path(folder) / to_path(rel));
}

// Whether the mirror already holds this file: the copy at the destination has exactly its size and
// modification time. Any failure to read it means no. The mirror folder is looked at once for the
// files of one folder in a row (result.mirror_folder): one that is missing holds none of them.
bool mirror_identical(FileSystem& fsys, const Job& job, const std::string& rel_path, const sysio::FileInfo& status,
                      ScanResult& result) {
  const auto cut = rel_path.rfind(REL_SEP);
  if (cut != std::string::npos) {
    const std::string_view folder(rel_path.data(), cut);
    if (!result.mirror_folder || result.mirror_folder->rel_path != folder) {
      std::string name(folder);
      const auto holder = fsys.status(winutil::epath(to_path(job.destination) / to_path(name)), true);
      result.mirror_folder = ScanResult::MirrorFolder{std::move(name), holder.missing()};
    }
    if (result.mirror_folder->missing) return false;
  }
  const auto copy = fsys.status(winutil::epath(to_path(job.destination) / to_path(rel_path)), true);
  return copy.exists() && copy.info.kind == sysio::Kind::regular && copy.info.size == status.size &&
         copy.info.mtime_ns == status.mtime_ns;
}

// The sentence for an item that cannot be backed up because another holds its mirror path: the
// relative paths when they differ, the source paths when they do not.
std::string conflict_sentence(const ScanResult::Claim& loser, const ScanResult::Claim& winner) {
  const bool same = loser.rel_path == winner.rel_path;
  return fmt::format("Couldn't back up '{}': the backup drive can't keep it apart from '{}'.",
                     same ? loser.src_path : loser.rel_path, same ? winner.src_path : winner.rel_path);
}

bool same_source(const std::string& a, const std::string& b) { return normal_form(a) == normal_form(b); }

// Whether the item is what the mirror holds at its path: its row is "ok" with this source.
bool in_mirror(Database& db, const Job& job, const ScanResult::Claim& item) {
  const auto row = db.get_file(job.id, item.rel_path);
  return row && row->status == STATUS_OK && same_source(row->src_path, item.src_path);
}

// Which of two items holding one mirror path is backed up: true when a wins.
bool wins(Database& db, const Job& job, const ScanResult::Claim& a, const ScanResult::Claim& b) {
  const bool a_in = in_mirror(db, job, a);
  if (a_in != in_mirror(db, job, b)) return a_in;
  return std::tie(a.rel_path, a.src_path) < std::tie(b.rel_path, b.src_path);
}

// The loser gives up its mirror path: a sentence, and no row of its own.
void give_up(Database& db, const Job& job, const ScanResult::Claim& loser, const ScanResult::Claim& winner,
             ScanResult& result) {
  result.conflicts.push_back(conflict_sentence(loser, winner));
  result.conflict_paths.push_back(loser.src_path);
  if (Database::key(loser.rel_path) != Database::key(winner.rel_path)) db.forget_file(job.id, loser.rel_path, false);
}

// A recorded item of an earlier pass that holds the same mirror path as `item` and whose source is
// still there (a targeted pass sees only the changed files).
std::optional<ScanResult::Claim> recorded_rival(FileSystem& fsys, const Job& job, Database& db,
                                               const ScanResult::Claim& item, ScanResult& result) {
  const bool folds_case = result.folds_case;
  const auto still_there = [&](const std::string& src) {
    return fsys.status(winutil::epath(to_path(src)), false).exists();
  };
  if (const auto row = db.get_file(job.id, item.rel_path)) {
    if (!same_source(row->src_path, item.src_path) && still_there(row->src_path))
      return ScanResult::Claim{row->rel_path, row->src_path};
    return std::nullopt;
  }
  if (!folds_case) return std::nullopt;
  // A new name: another row whose name differs only in case (in any of its components). The rows
  // are read once per pass, by identity.
  if (!result.recorded) {
    result.recorded.emplace();
    for (auto& row : db.iter_files(job.id)) {
      auto identity = mirror_identity(row.rel_path, true);
      result.recorded->emplace(std::move(identity), ScanResult::Claim{std::move(row.rel_path), std::move(row.src_path)});
    }
  }
  const auto it = result.recorded->find(mirror_identity(item.rel_path, true));
  if (it != result.recorded->end() && it->second.rel_path != item.rel_path && still_there(it->second.src_path))
    return it->second;
  return std::nullopt;
}

// The loser of a top clash gives up the name once per pass: one sentence for it, a picked file
// or a whole folder, and never a row of its own.
bool lose_top_name(Database& db, const Job& job, ScanResult::TopClash& clash, const std::string& rel_path,
                   ScanResult& result) {
  const auto& loser = clash.file_holds ? clash.folder : clash.file;
  if (!clash.told) {
    clash.told = true;
    result.conflicts.push_back(conflict_sentence(loser, clash.file_holds ? clash.file : clash.folder));
    result.conflict_paths.push_back(loser.src_path);
  }
  db.forget_file(job.id, rel_path, false);
  return false;
}

// The mirror's own entry decides a top clash (see reconcile_one): a folder there keeps the name for
// the folder, anything else gives it to the picked file while that is a regular file.
std::unordered_map<std::string, ScanResult::TopClash>::iterator settle_top_clash(
    FileSystem& fsys, const Job& job, const std::string& identity, ScanResult::Claim file, ScanResult::Claim folder,
    ScanResult& result) {
  ScanResult::TopClash clash{std::move(file), std::move(folder)};
  const auto there = fsys.status(winutil::epath(to_path(job.destination) / to_path(clash.file.rel_path)), false);
  if (!there.exists() || there.info.kind != sysio::Kind::directory) {
    const auto picked = fsys.status(winutil::epath(to_path(clash.file.src_path)), true);
    clash.file_holds = picked.exists() && picked.info.kind == sysio::Kind::regular;
  }
  return result.top_clashes.emplace(identity, std::move(clash)).first;
}

// The folder at the top of the source whose name has this mirror identity, if there is one: on a
// destination that ignores case, whichever spelling the source gives it.
std::optional<ScanResult::Claim> top_folder_named(FileSystem& fsys, const std::string& source,
                                                  const std::string& identity, const ScanResult& result) {
  std::vector<std::string> names;
  if (!result.folds_case) {
    names.push_back(identity);
  } else {
    try {
      for (auto& entry : fsys.list_dir(winutil::epath(to_path(source))))
        if (mirror_identity(entry.name, true) == identity) names.push_back(std::move(entry.name));
    } catch (const OsError&) {
      // Not listed: no folder known to be there.
    }
  }
  for (const auto& name : names) {
    const auto inside = join(source, name);
    const auto found = fsys.status(winutil::epath(to_path(inside)), false);
    if (found.exists() && found.info.kind == sysio::Kind::directory) return ScanResult::Claim{name, inside};
  }
  return std::nullopt;
}

// Whether an item may take its mirror path as far as the top of the mirror goes: false when it is
// a picked file, or lies below a folder, whose name the other of the two keeps (see reconcile_one).
bool holds_top_name(FileSystem& fsys, const Job& job, Database& db, const std::string& rel_path,
                    const std::string& src_path, ScanResult& result) {
  const auto cut = rel_path.find(REL_SEP);
  const bool below = cut != std::string::npos;  // else a picked file, or a file at the top of the only source
  const auto head = rel_path.substr(0, cut);
  const auto identity = mirror_identity(head, result.folds_case);
  const auto picked = std::find_if(job.files.begin(), job.files.end(), [&](const std::string& file) {
    return mirror_identity(base_name(file), result.folds_case) == identity;
  });
  if (picked == job.files.end() || (!below && !same_source(*picked, src_path))) return true;

  auto it = result.top_clashes.find(identity);
  if (it == result.top_clashes.end()) {
    std::optional<ScanResult::Claim> folder;
    if (below) {
      // The folder's source path: the item's without the components below the folder.
      auto path = to_path(src_path);
      for (auto n = std::count(rel_path.begin(), rel_path.end(), REL_SEP); n > 0; --n) path = path.parent_path();
      folder = ScanResult::Claim{head, to_utf8(path)};
    } else {
      // The picked file before any file below the folder (a targeted pass, or a folder with no
      // file of the job): the folder of a source of that name, or one the only source holds.
      for (const auto& source : job.sources) {
        const auto prefix = source_prefix(job, source);
        if (!prefix.empty() && mirror_identity(prefix, result.folds_case) == identity)
          folder = ScanResult::Claim{prefix, source};
      }
      if (!folder && job.sources.size() == 1) folder = top_folder_named(fsys, job.sources.front(), identity, result);
      if (!folder) return true;
    }
    it = settle_top_clash(fsys, job, identity, {base_name(*picked), *picked}, std::move(*folder), result);
  }
  if (it->second.file_holds == below) return lose_top_name(db, job, it->second, rel_path, result);
  return true;
}

// Claims the mirror path of one observed item; false when another item holds it and wins.
bool claim(FileSystem& fsys, const Job& job, Database& db, const std::string& rel_path, const std::string& src_path,
           ScanResult& result) {
  if (!result.track_claims) return true;
  if (!job.files.empty() && !holds_top_name(fsys, job, db, rel_path, src_path, result)) return false;
  const ScanResult::Claim item{rel_path, src_path};
  const auto identity = mirror_identity(rel_path, result.folds_case);
  auto it = result.claims.find(identity);
  if (it == result.claims.end() && result.check_recorded) {
    if (auto rival = recorded_rival(fsys, job, db, item, result))
      it = result.claims.emplace(identity, std::move(*rival)).first;
  }
  if (it == result.claims.end()) {
    result.claims.emplace(identity, item);
    return true;
  }
  if (same_source(it->second.src_path, src_path) && it->second.rel_path == rel_path) return true;
  if (wins(db, job, it->second, item)) {
    give_up(db, job, item, it->second, result);
    return false;
  }
  give_up(db, job, it->second, item, result);
  it->second = item;
  return true;
}

struct Folder {
  fs::path path;       // as the source names it (listed in its extended-length form)
  std::string rel;     // its relative path
  std::string shown;   // as named in a problem sentence
  std::optional<std::uint64_t> device;  // the device it is on, when known
  bool was_drive = false;  // a recorded nested drive, now on the device of the folder holding it
};

// Lists the folders of a walk ahead of it, on a thread of its own and in the order the walk takes
// them, so that reading the folders and their entries' statuses (the system's work) runs beside
// the walk's comparing and recording (the program's). It goes into exactly the folders the walk
// goes into: those its listings show as folders, not links, that the filters do not prune. It holds
// at most listing_ahead_limit() entries the walk has not taken yet.
class ListingAhead {
 public:
  ListingAhead(FileSystem& fsys, const Filters& filters, const fs::path& folder, const std::string& rel)
      : fsys_(fsys), filters_(filters), queue_(listing_ahead_limit()) {
    thread_ = std::thread([this, folder, rel] { run(folder, rel); });
  }
  ~ListingAhead() {
    queue_.stop();
    thread_.join();
  }
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // The listing of the walk's next folder (listed: its extended-length path), or what listing it
  // threw. Nothing when the walk has left the order this follows: it lists for itself from then on.
  std::optional<std::vector<sysio::StatEntry>> take(const fs::path& listed) {
    auto next = queue_.take([&](const Listed& item) { return item.listed == listed; });
    if (!next) return std::nullopt;
    if (next->error) std::rethrow_exception(next->error);
    return std::move(next->entries);
  }

 private:
  struct Listed {
    fs::path listed;
    std::vector<sysio::StatEntry> entries;
    std::exception_ptr error;
  };

  void run(const fs::path& folder, const std::string& rel) {
    std::vector<std::pair<fs::path, std::string>> stack;
    stack.emplace_back(folder, rel);
    while (!stack.empty()) {
      auto [path, rel_dir] = std::move(stack.back());
      stack.pop_back();
      Listed listed{winutil::epath(path), {}, nullptr};
      try {
        listed.entries = fsys_.list_dir_status(listed.listed);
      } catch (...) {
        listed.error = std::current_exception();
      }
      // Folders to go into, pushed in listing order as the walk pushes them.
      for (const auto& entry : listed.entries) {
        if (!entry.info || entry.info->kind != sysio::Kind::directory) continue;
        auto inside = path / to_path(entry.name);
        if (winutil::is_reparse_point(fsys_, inside, &*entry.info)) continue;
        std::string child = rel_dir.empty() ? entry.name : rel_dir + REL_SEP + entry.name;
        if (!filters_.prunes_dir(child)) stack.emplace_back(std::move(inside), std::move(child));
      }
      const auto entries = listed.entries.size();
      if (!queue_.put(std::move(listed), entries)) return;
    }
    queue_.finish();
  }

  FileSystem& fsys_;
  const Filters& filters_;
  AheadQueue<Listed> queue_;
  std::thread thread_;
};

// Whether a walk on this file system lists ahead: on the real one. A test's stand-in for it is
// walked one call at a time, in the order its faults are planned for.
bool lists_ahead(FileSystem& fsys) { return &fsys == &sysio::real_file_system(); }

// Starts listing a folder's tree ahead of its walk, where the walk lists ahead and a thread can be
// had.
std::unique_ptr<ListingAhead> list_ahead(FileSystem& fsys, const Filters& filters, const fs::path& folder,
                                         const std::string& rel_dir) {
  if (!lists_ahead(fsys)) return nullptr;
  try {
    return std::make_unique<ListingAhead>(fsys, filters, folder, rel_dir);
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: the walk lists as it goes
  }
}

void walk_folders(FileSystem& fsys, const Job& job, Database& db, const fs::path& folder, const std::string& rel_dir,
                  const Filters& filters, ScanResult& result, std::optional<std::uint64_t> device, ListingAhead* ahead);

// A recorded nested drive that is not there: its files are not available, not deleted.
void note_absent(ScanResult& result, const std::string& rel, const std::string& shown) {
  result.nested.absent.push_back(rel);
  result.add_problem(fmt::format("'{}' isn't available right now.", shown), shown);
}

}  // namespace

std::string problem_reason(const std::exception& error) {
  if (const auto* os = dynamic_cast<const OsError*>(&error)) {
    if (os->winerror()) return error.what();  // the Windows text carries its own description
    const auto description = os_error_description(os->code());
    if (!description.empty()) return description;
  }
  return error.what();
}

bool source_reachable(FileSystem& fsys, const Job& job, Database& db, const std::string& source,
                      std::uint64_t* device) {
  const auto found = fsys.status(winutil::epath(to_path(source)), true);
  if (!found.exists() || found.info.kind != sysio::Kind::directory || mount_gone(db, source_mount_key(job, source)))
    return false;
  if (device) *device = found.info.device;
  return true;
}

bool may_collide(const Job& job, bool folds_case) {
  return folds_case || job.sources.size() > 1 || !job.files.empty();
}

std::string mirror_identity(const std::string& rel_path, bool folds_case) {
  return folds_case ? text::fold(rel_path) : rel_path;
}

std::string source_prefix(const Job& job, const std::string& source) {
  if (job.sources.size() <= 1) return "";
  fs::path normal = to_path(source).lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();  // "a/b/" -> "a/b"
  std::string name = to_utf8(normal.filename());
  if (name == "." || name == "..") name.clear();  // nothing left of a relative path
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  while (!name.empty() && is_slash(name.back())) name.pop_back();
  std::size_t begin = 0;
  while (begin < name.size() && is_slash(name[begin])) ++begin;
  name.erase(0, begin);
  return name.empty() ? "root" : name;
}

std::optional<std::string> relative_for(const Job& job, const std::string& path) {
  const auto target = normal_form(path);
  for (const auto& picked : job.files)
    if (normal_form(picked) == target) return base_name(picked);

  for (const auto& source : job.sources) {
    const auto root = normal_form(source);
    if (target == root) {
      const auto prefix = source_prefix(job, source);
      if (prefix.empty()) return std::nullopt;
      return prefix;
    }
    if (!is_within(target, root)) continue;
    // The part below the source, in the given path's own letter case: skip as many components of
    // the (absolute, normal) given path as the source has.
    std::error_code ec;
    const auto given = components(fs::absolute(to_path(path), ec).lexically_normal());
    const auto skip = components(to_path(root)).size();
    if (ec || given.size() <= skip) continue;
    std::string rel = source_prefix(job, source);
    for (std::size_t i = skip; i < given.size(); ++i) {
      if (!rel.empty()) rel += REL_SEP;
      rel += given[i];
    }
    return rel;
  }
  return std::nullopt;
}

std::optional<std::string> source_for(const Job& job, const std::string& rel_path) {
  std::string rel = rel_path;
  std::replace(rel.begin(), rel.end(), '/', REL_SEP);
  rel.erase(0, std::min(rel.find_first_not_of(REL_SEP), rel.size()));

  for (const auto& picked : job.files)
    if (same_name(base_name(picked), rel)) return picked;
  if (job.sources.empty()) return std::nullopt;
  if (job.sources.size() == 1) return join(job.sources.front(), rel);

  const auto cut = rel.find(REL_SEP);
  const auto head = rel.substr(0, cut);
  const auto tail = cut == std::string::npos ? std::string() : rel.substr(cut + 1);
  for (const auto& source : job.sources)
    if (same_name(source_prefix(job, source), head)) return join(source, tail);
  return std::nullopt;
}

ScanResult scan(FileSystem& fsys, const Job& job, Database& db, const Clock& clock, bool folds_case) {
  ScanResult result;
  result.started_at = clock.now();
  result.folds_case = folds_case;
  result.track_claims = may_collide(job, folds_case);
  const Filters filters(job.exclude, job.include);
  // The first source's listing starts at once, beside the reading of the job's rows below (each
  // source is still checked right before its walk, as if nothing had been listed yet).
  std::unique_ptr<ListingAhead> first_ahead;
  const std::string* first_source = nullptr;
  if (lists_ahead(fsys)) {
    const auto reachable = std::find_if(job.sources.begin(), job.sources.end(),
                                        [&](const std::string& source) { return source_reachable(fsys, job, db, source); });
    if (reachable != job.sources.end()) {
      first_source = &*reachable;
      first_ahead = list_ahead(fsys, filters, to_path(*reachable), source_prefix(job, *reachable));
    }
  }
  db.file_index(
      job.id, [&](std::size_t count) { result.known.reserve(count); },
      [&](IndexRow&& row) { result.known.push_back({std::move(row), false}); });
  // Looked up by binary search, so put in byte order of the keys (the order the rest of the pass
  // also takes them in).
  std::sort(result.known.begin(), result.known.end(),
            [](const auto& a, const auto& b) { return a.row.rel_key < b.row.rel_key; });
  result.indexed = true;
  prepare_move_candidates(job, result);
  std::vector<std::string> reached;  // the sources and picked files read, for their mount points

  for (const auto& source : job.sources) {
    std::uint64_t device = 0;
    const bool early = &source == first_source;
    if (!source_reachable(fsys, job, db, source, &device)) {
      if (early) first_ahead.reset();
      result.completed = false;
      result.add_problem(fmt::format("'{}' isn't available right now.", source), source);
      continue;
    }
    reached.push_back(source);
    const auto prefix = source_prefix(job, source);
    auto ahead = early ? std::move(first_ahead) : list_ahead(fsys, filters, to_path(source), prefix);
    walk_folders(fsys, job, db, to_path(source), prefix, filters, result, device, ahead.get());
  }

  for (const auto& picked : job.files) {
    const auto found = fsys.status(winutil::epath(to_path(picked)), true);
    if (mount_gone(db, source_mount_key(job, picked))) {
      result.completed = false;
      result.add_problem(fmt::format("'{}' isn't available right now.", picked), picked);
      continue;
    }
    // Gone: its row goes unstamped, and the planner treats it as deleted at the source.
    if (found.missing()) continue;
    if (found.failed()) {
      // Not readable is not gone: keep every deletion of this pass off.
      ++result.unreadable;
      result.completed = false;
      result.add_problem(fmt::format("Couldn't read '{}' ({}).", picked, problem_reason(*found.error)), picked);
      continue;
    }
    const sysio::FileInfo& status = found.info;
    if (status.kind != sysio::Kind::regular) {
      result.add_problem(fmt::format("'{}' is no longer a file.", picked), picked);
      result.completed = false;
      continue;
    }
    reached.push_back(picked);
    ++result.files_seen;
    if (auto* meter = current_meter()) meter->scanned();
    reconcile_one(fsys, job, db, base_name(picked), picked, status, result);
  }

  db.commit();
  if (result.completed) {
    // Never met by a complete walk. Read again, so that a row this scan forgot (an item that lost
    // its mirror path) or wrote is not taken for a file gone from the source.
    std::vector<FileRow> vanished;
    // Rows below an absent nested drive were not met either: they are not available, not gone.
    const bool any_absent = !result.nested.absent.empty();
    for (const auto& k : result.known) {
      if (k.met || (any_absent && result.nested.hides(k.row.rel_key))) continue;
      auto row = db.get_file_by_key(job.id, k.row.rel_key);
      if (row && row->seen_at.value_or(0.0) < result.started_at) vanished.push_back(std::move(*row));
    }
    result.vanished = std::move(vanished);
  }
  for (const auto& place : reached) remember_mount(db, source_mount_key(job, place), place);
  save_nested_drives(db, job, result.nested, result.completed);
  return result;
}

void walk_subtree(FileSystem& fsys, const Job& job, Database& db, const fs::path& folder, const std::string& rel_dir,
                  const Filters& filters, ScanResult& result, std::optional<std::uint64_t> device) {
  const auto ahead = list_ahead(fsys, filters, folder, rel_dir);
  walk_folders(fsys, job, db, folder, rel_dir, filters, result, device, ahead.get());
}

namespace {

void walk_folders(FileSystem& fsys, const Job& job, Database& db, const fs::path& folder, const std::string& rel_dir,
                  const Filters& filters, ScanResult& result, std::optional<std::uint64_t> device, ListingAhead* ahead) {
  auto& nested = result.nested;
  if constexpr (TELLS_NESTED_DRIVES) {
    load_nested_drives(db, job, nested);
  } else {
    device.reset();  // never compared: see TELLS_NESTED_DRIVES
  }
  std::vector<Folder> stack;
  stack.push_back({folder, rel_dir, to_utf8(folder), device});
  const auto stop = current_stop_token();
  while (!stack.empty()) {
    // A walk of a large tree is long: a stop or pause of the work ends it between two folders.
    if (stop.stop_requested()) throw Cancelled();
    Folder current = std::move(stack.back());
    stack.pop_back();
    const fs::path listed = winutil::epath(current.path);

    std::vector<sysio::StatEntry> entries;
    try {
      auto taken = ahead ? ahead->take(listed) : std::nullopt;
      entries = taken ? std::move(*taken) : fsys.list_dir_status(listed);
    } catch (const std::exception& error) {
      result.completed = false;
      ++result.unreadable;
      result.add_problem(fmt::format("Couldn't read '{}' ({}).", current.shown, problem_reason(error)), current.shown);
      continue;
    }
    if (current.was_drive) {
      // The mount point left behind holds nothing; with content, the folder is an ordinary one now.
      if (entries.empty()) {
        note_absent(result, current.rel, current.shown);
        continue;
      }
      nested.ordinary.push_back(current.rel);
    }
    // The recorded nested drives this folder holds (only where its device is known): each one
    // missing from the listing is absent, unless the filters leave it out of the job.
    const std::vector<std::string>* held = nullptr;
    if (current.device && !nested.by_parent.empty()) {
      const auto it = nested.by_parent.find(current.rel);
      if (it != nested.by_parent.end()) held = &it->second;
    }
    if (held) {
      for (const auto& name : *held) {
        const auto listed = std::find_if(entries.begin(), entries.end(), [&](const sysio::StatEntry& entry) {
          return entry.name == name && (entry.info || entry.error != ENOENT);
        });
        if (listed != entries.end()) continue;
        const auto rel = current.rel.empty() ? name : current.rel + REL_SEP + name;
        if (!filters.prunes_dir(rel)) note_absent(result, rel, to_utf8(current.path / to_path(name)));
      }
    }

    for (const auto& entry : entries) {
      // The status comes with the listing, read without following links. An entry removed since
      // the listing is simply gone; any other failure leaves the scan incomplete.
      if (!entry.info) {
        if (entry.error == ENOENT) continue;
        ++result.unreadable;
        result.completed = false;
        // Not known to be a file or a folder: neither backed up nor looked into, so the pass says
        // so (and a later one tries again) instead of passing over it.
        const auto shown = to_utf8(current.path / to_path(entry.name));
        result.add_problem(fmt::format("Couldn't read '{}' ({}).", shown, problem_reason(OsError(entry.error))), shown);
        continue;
      }
      const sysio::FileInfo& status = *entry.info;
      std::string rel = current.rel.empty() ? entry.name : current.rel + REL_SEP + entry.name;
      // Junctions, symbolic links and other reparse points: never followed, never copied.
      if (winutil::is_reparse_point(status)) {
        ++result.skipped;
        continue;
      }
      if (status.kind == sysio::Kind::directory) {
        // Recorded and shown as the source names it; system calls take the extended form (listed).
        fs::path path = current.path / to_path(entry.name);
        if (!filters.prunes_dir(rel)) {
          // On another device than its folder: a drive mounted here, walked as any folder. A
          // recorded drive on the same device is the mount point left behind or an ordinary folder
          // now; its listing tells which.
          bool was_drive = false;
          if (current.device && status.device != *current.device) {
            nested.mounted[rel] = status.device;
          } else if (held) {
            was_drive = std::find(held->begin(), held->end(), entry.name) != held->end();
          }
          std::string shown = to_utf8(path);
          Folder next{std::move(path), std::move(rel), std::move(shown), std::nullopt, was_drive};
          if constexpr (TELLS_NESTED_DRIVES) next.device = status.device;
          stack.push_back(std::move(next));
        }
        continue;
      }
      // Named pipes, sockets and devices are no files to back up: opening a pipe would block the
      // pass until some other program writes to it.
      if (!IS_WINDOWS && status.kind != sysio::Kind::regular) {
        ++result.skipped;
        continue;
      }
      if (!filters.allows(rel)) continue;
      ++result.files_seen;
      if (auto* meter = current_meter()) meter->scanned();
      // The file's path as the folder's path joined with its name reads it (no path object per file).
      std::string src_path = current.shown;
      if (!src_path.empty() && src_path.back() != '/' && src_path.back() != static_cast<char>(fs::path::preferred_separator))
        src_path += static_cast<char>(fs::path::preferred_separator);
      src_path += entry.name;
      reconcile_one(fsys, job, db, rel, src_path, status, result);
    }
  }
}

}  // namespace

void reconcile_one(FileSystem& fsys, const Job& job, Database& db, const std::string& rel_path, const std::string& src_path,
                   const sysio::FileInfo& status, ScanResult& result) {
  if (!claim(fsys, job, db, rel_path, src_path, result)) return;
  ScanResult::Known* known = nullptr;
  if (result.indexed) {
    const auto key = Database::key(rel_path);
    const auto it = std::lower_bound(result.known.begin(), result.known.end(), key,
                                     [](const ScanResult::Known& k, const std::string& wanted) { return k.row.rel_key < wanted; });
    if (it != result.known.end() && it->row.rel_key == key) {
      known = &*it;
      known->met = true;
    }
  }
  const double seen = result.started_at;
  const auto id = file_id_of(status);
  const auto record = [&](const char* word) {
    db.record_seen(job.id, rel_path, src_path, status.size, status.mtime_ns, word, seen, false, id);
  };
  if (job.skip_cloud_placeholders && winutil::is_dehydrated(fsys, to_path(src_path), &status)) {
    ++result.skipped;
    record(STATUS_SKIPPED);
    return;
  }
  // Unchanged (the row is "ok" with exactly this size and time): the common case of every periodic
  // scan. A full scan knows it from its index and writes nothing; a targeted pass moves seen_at
  // only, in one statement, so status, attempts and error stay.
  // The unchanged content's file is this one: its identity is kept current (rows of an older
  // layout have none), written only when it differs.
  if (result.indexed) {
    if (known && known->row.ok && known->row.size == status.size && known->row.mtime_ns == status.mtime_ns) {
      if (id && known->row.id != id) db.set_file_id(job.id, rel_path, id);
      return;
    }
  } else if (db.touch_if_unchanged(job.id, rel_path, status.size, status.mtime_ns, seen, id)) {
    return;
  }
  // A full scan's index holds every row of the job: no row there is no row at all.
  const bool has_row = result.indexed ? known != nullptr : db.get_file(job.id, rel_path).has_value();
  if (!has_row && mirror_identical(fsys, job, rel_path, status, result)) {
    record(STATUS_OK);  // adopted: the mirror already holds it
    // Perhaps under another spelling (a destination that ignores case), or a move's rename made
    // before a power cut: a move still puts the entry and the rows right.
    note_new_file(result, rel_path, src_path, status);
    return;
  }
  ++result.changed;
  record(STATUS_PENDING);
  note_new_file(result, rel_path, src_path, status);
}

}  // namespace vellowen::engine
