// The source scanner: walks a job's sources and picked files, compares every file with what the
// state database records and records the outcome (unchanged, new or changed and queued, already
// identical in the mirror and adopted, or a cloud placeholder left alone). It never copies or
// deletes. It also maps between source paths and mirror-relative paths in both directions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/db.h"
#include "vellowen/config.h"
#include "vellowen/engine/mounts.h"
#include "vellowen/paths.h"
#include "vellowen/file_system.h"

namespace vellowen {
class Database;
}

namespace vellowen::engine {

class Filters;

// The separator of relative paths: "\" on Windows, "/" elsewhere.
inline constexpr char REL_SEP = IS_WINDOWS ? '\\' : '/';

// The outcome of one scan, filled in as it goes.
struct ScanResult {
  double started_at = 0;  // wall-clock start; the seen_at stamp of every file this scan observed
  long long files_seen = 0;  // files reconciled: walked files the filters allow, picked regular files
  long long changed = 0;     // files this scan queued as pending
  long long skipped = 0;     // links and other reparse points, special files, cloud placeholders
  long long unreadable = 0;  // folders that could not be listed, entries whose status failed
  bool completed = true;     // false once any part of the sources was out of reach
  std::vector<std::string> problems;  // sentences for the user, in the order met
  std::vector<std::string> problem_paths;  // the source path each problem is about, by position

  // One mirror path, one source file. Set by the caller: the destination takes names that differ
  // only in letter case for one (see destination_folds_case).
  bool folds_case = false;
  // Whether two items can claim one mirror path at all: a destination that ignores case, several
  // sources, or picked files. A single source on a case-keeping destination cannot collide (its
  // file system already keeps the names apart), so no claim is kept for it.
  bool track_claims = false;
  // Set by the caller of a targeted pass, which sees only some files: claims are also checked
  // against the rows and source files of earlier passes.
  bool check_recorded = false;
  struct Claim {
    std::string rel_path;
    std::string src_path;
  };
  // The item that holds each mirror path in this pass, by mirror identity (mirror_identity).
  std::unordered_map<std::string, Claim> claims;
  // For a targeted pass on a destination that ignores case: the recorded rows by mirror identity,
  // read once when a new name first needs them.
  std::optional<std::unordered_map<std::string, Claim>> recorded;
  // A picked file and a folder at the top of the mirror (a folder of the only source, or the
  // folder of one of several sources) under one name, which the mirror cannot hold as both a file
  // and a folder: which of the two keeps the name, decided once per pass where they first meet
  // (see reconcile_one). By the name's mirror identity.
  struct TopClash {
    Claim file;    // the picked file, under its name
    Claim folder;  // the folder, under its name, with its source path
    bool file_holds = false;  // the picked file keeps the name; else the folder does
    bool told = false;        // the item that lost has its sentence in conflicts
  };
  std::unordered_map<std::string, TopClash> top_clashes;
  // One sentence per source item that is not backed up because another holds its mirror path.
  std::vector<std::string> conflicts;
  std::vector<std::string> conflict_paths;  // the source path of each item in conflicts, by position

  // Records a problem sentence about a source path.
  void add_problem(std::string sentence, std::string path) {
    problems.push_back(std::move(sentence));
    problem_paths.push_back(std::move(path));
  }

  // A full scan's view of the job's rows as it began, ascending by key, each marked once the walk
  // meets its file: an unchanged file is told from it without a write to the database. Kept after
  // the scan for the caller's check of the mirror, which lets it go.
  struct Known {
    IndexRow row;
    bool met = false;
  };
  std::vector<Known> known;
  bool indexed = false;  // known was read (a full scan); a targeted pass asks the database instead
  // Set by a full scan that completed: the rows whose files the walk never met, none of them
  // written by this scan — the files gone from the source, for the planner. Absent otherwise.
  std::optional<std::vector<FileRow>> vanished;

  // A file this pass queued as pending, or adopted as it found no row for it, as observed: where a
  // file that vanished from another path of the job may have gone (moves.h).
  struct NewFile {
    std::string rel_path;
    std::string src_path;
    FileId id;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  // Whether new_files is filled (a job that mirrors deletions). A full scan keeps only the files
  // whose identity is in move_ids (sorted: the identities of the rows that were "ok" when it
  // began), so a first scan of a large tree holds no list of it; a targeted pass keeps every one.
  bool collect_new = false;
  std::vector<FileId> move_ids;
  std::vector<NewFile> new_files;
  // Rows of vanished whose file was found at another path of the job but could not be renamed to
  // it in the mirror: they are copied and removed as any other, and the mass-deletion guard does
  // not count them.
  long long moved_elsewhere = 0;
  // The mirror folder a new file was last looked for in (its relative path), and whether that
  // folder was missing: the mirror holds none of the files of a folder it lacks, so a first backup
  // does not look for each of them in turn.
  struct MirrorFolder {
    std::string rel_path;
    bool missing = false;
  };
  std::optional<MirrorFolder> mirror_folder;
  // The drives mounted inside the sources as the walk met them (mounts.h). The rows below one
  // that is absent are not available: never among vanished.
  NestedDrives nested;
};

// The name of a mirror path as the destination tells names apart: the relative path itself, or
// its case-folded form on a destination that ignores letter case.
std::string mirror_identity(const std::string& rel_path, bool folds_case);
// The reason in a problem sentence: the system's description of an OsError's number (the whole
// text for a Windows error, or when there is no description), else the error's own text.
std::string problem_reason(const std::exception& error);

// Whether a source folder of the job can be read now: it exists as a folder on a file system that
// is still mounted where it was (a source whose drive was unmounted is out of reach, not emptied:
// the folder left behind is the mount point). When it can, *device (if given) is the device the
// folder is on.
bool source_reachable(FileSystem& fsys, const Job& job, Database& db, const std::string& source,
                      std::uint64_t* device = nullptr);

// Whether two items of the job can ever claim one mirror path (see ScanResult::track_claims).
bool may_collide(const Job& job, bool folds_case);

// The mirror folder of one source of the job: "" for a job with at most one source; otherwise the
// source's last component (after resolving "." and "..", separators trimmed), or "root" for a
// drive root.
std::string source_prefix(const Job& job, const std::string& source);

// The relative path of an absolute source path, or absent when it lies outside the job (the root
// of a single-source job has none either). Picked files first, then sources in order; compared
// the platform's way (case-insensitive with either separator on Windows, exact elsewhere). The
// part below the source keeps the letter case of the given path.
std::optional<std::string> relative_for(const Job& job, const std::string& path);

// The source path a mirrored file belongs to, or absent: a picked file whose name is the whole
// relative path, else the source (single-source job) or the source whose prefix is the first
// component, joined with the rest. Names are compared the platform's way.
std::optional<std::string> source_for(const Job& job, const std::string& rel_path);

// The most entries a listing made ahead of its use holds not yet taken: the walk's listing of a
// source (names with their status) and the mirror listing check's (names). Tests lower it to reach
// a full listing's wait with a small tree; 0 restores the default (65,536).
std::size_t listing_ahead_limit();
void set_listing_ahead_limit(std::size_t entries);

// Walks every source of the job in order, then its picked files, reconciling each file into the
// database without committing, then commits once. Only new, changed and adopted files (and cloud
// placeholders) are written: an unchanged file's row, seen_at included, is left as it was, and the
// files gone from the source are listed in the result's vanished instead of told by their stamps. A missing source, an unlistable folder, an
// unreadable entry or a picked file that is no longer a regular file or whose status cannot be read
// (for another reason than "not found") leaves completed false. A picked file that is not found is
// passed over silently, and so is an entry that vanished between its folder's listing and its
// status: both are simply gone.
// A source or picked file whose file system is no longer mounted (mounts.h) is out of reach as a
// missing source is; the mount point of every source and picked file read is recorded at the end.
// A drive mounted inside a source that is absent now is a problem ("'{folder}' isn't available
// right now.") that leaves completed as it is: the rows below it are simply not vanished, and the
// rest of the job's deletions still happen. The nested drives met are recorded at the end.
// Database errors pass to the caller; anything about one file or folder does not.
// folds_case: the destination ignores letter case (see ScanResult::folds_case).
ScanResult scan(FileSystem& fsys, const Job& job, Database& db, const Clock& clock = system_clock(),
                bool folds_case = false);

// Reconciles every file below folder (whose relative path is rel_dir; "" for a single-source
// root) into result, depth-first with an explicit stack, one listing per folder, entries read
// without following links. Folders the filters prune are never listed; links and other reparse
// points are counted in skipped and never followed; on Linux anything that is not a regular file
// or a folder (named pipes, sockets, devices) is counted in skipped and never opened. Writes are
// batched, not committed.
// A folder below the top on another device than the folder holding it is a nested drive: walked
// as any folder, and noted in result.nested (device: the top folder's device, when known; without
// it, drives directly below the top are not told). A recorded nested drive missing from its
// folder's listing, or now an empty folder on that folder's device, is absent: a problem in
// result.problems and its relative path in result.nested.absent; nothing below it is met. Now a
// folder with content on that device, it is an ordinary folder again and walked as one.
void walk_subtree(FileSystem& fsys, const Job& job, Database& db, const std::filesystem::path& folder, const std::string& rel_dir,
                  const Filters& filters, ScanResult& result, std::optional<std::uint64_t> device = std::nullopt);

// Records one observed file (status as read by the walk), stamping its row with result.started_at;
// batched, not committed. A cloud placeholder (when the job skips them) is recorded "skipped"; a
// file without a row whose mirror copy has exactly its size and modification time is adopted as
// "ok"; an "ok" row with exactly that size and time is left alone in a full scan (result.known)
// and only stamped otherwise; anything else is queued "pending" and counted in changed. Every row
// written records the file's identity (its device and inode), an unchanged "ok" row's is brought
// up to date, and new and adopted files are noted where a moved file may have gone (new_files).
// Before that, the file claims its mirror path (result.claims). When another item of the job holds
// the same mirror path (two sources with one folder name, a picked file named like a file at the
// top of the source, or names differing only in case on a destination that ignores case), one of
// them is backed up, the same one on every pass whatever the listing order: the one already in the
// mirror (its row "ok" with that source), else the first by code point of (relative path, source
// path). Every other gets a sentence in result.conflicts, is not recorded, and a row of its own is
// forgotten, so it is never copied over the first nor taken out of the mirror in its place.
// A picked file named like a folder at the top of the mirror that holds files of the job (a
// folder of the only source, or the folder of one of several sources) is such a collision too,
// of the file with the whole folder (result.top_clashes): the mirror's own entry of that name
// decides, so that neither is ever copied onto the other's place. A folder there keeps the name for
// the folder; anything else (the picked file's copy, or nothing yet) leaves it to the picked file,
// unless that is not a regular file now. The one that lost gets one sentence per pass naming both
// (the folder as a whole), none of its files is recorded, and their rows are forgotten.
void reconcile_one(FileSystem& fsys, const Job& job, Database& db, const std::string& rel_path, const std::string& src_path,
                   const sysio::FileInfo& status, ScanResult& result);

}  // namespace vellowen::engine
