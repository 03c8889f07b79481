// Restore: browsing the mirror one folder at a time, listing the stored copies of a file and the
// files deleted at the source, and putting any of them back. Everything is read from the job's
// destination and written only into the job's sources, except that a file a restore replaces is
// first kept as the newest stored version of its path, so that the restore itself can be undone.
//
// The functions keep no state and take no lock: they run on the window's call threads while the
// job's worker may be copying into the same mirror, which replaces every file in one step, so a
// restore reads one whole copy. Every file-system call goes through the given FileSystem with the
// extended-length path. Nothing here throws for a missing or unreadable file or folder: listings
// come back shorter or empty, restores report in RestoreResult::error.
//
// Paths and version ids come from the web page and are outside input: each one is held inside its
// root by path_inside / is_plain_name before anything is read or written (see there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

namespace fs = std::filesystem;

// The answer when a path cannot be placed in the job's sources (or is refused as outside input).
inline constexpr const char* MSG_NO_PLACE = "Couldn't work out where that file belongs.";
// The answer when the copy asked for is not (or no longer) a stored file.
inline constexpr const char* MSG_NO_COPY = "That copy is no longer available.";
// Ends the name of the copy in flight beside a target (see restore).
inline constexpr const char* RESTORING_SUFFIX = ".restoring";

// One line of a listing.
struct Entry {
  std::string name;
  std::string rel_path;    // below the mirror root, system separators (deleted items: the deleted file's)
  bool is_folder = false;
  std::int64_t size = 0;   // bytes, as the file system reports them
  double modified = 0.0;   // seconds since 1970
  std::string version_id;  // deleted items only: the file name of the quarantined copy

  bool operator==(const Entry&) const = default;
};

// One retrievable copy of a file.
struct Version {
  std::string version_id;  // empty for the live copy in the mirror, else the stored file's name
  double at = 0.0;         // that copy's modification time, seconds since 1970
  std::int64_t size = 0;
  bool is_current = false; // the live copy in the mirror

  bool operator==(const Version&) const = default;
};

struct RestoreResult {
  std::string restored;       // full path of the file written; empty unless the restore succeeded
  std::string replaced_copy;  // file name of the stored copy made of the file that was at the target;
                              // set exactly when such a copy was made (even if a later step failed)
  std::string error;          // one sentence, or the system error's own text; empty on success

  bool ok() const { return error.empty(); }
};

// ---- Containment of outside input

// Whether rel, a relative path sent by the window, cannot climb out of the folder it is joined to,
// read by this system's rules or with "/" and "\" both taken as separators: it holds no NUL
// character, does not begin with a separator of either kind, and no component between separators
// of either kind is "." or "..". On Windows it also holds no ":" (no drive, no alternate stream) and
// no component ends in "." or " " (which the system would trim into another name). The empty text
// (the root itself) passes. A pure text check: links are path_inside's part.
bool stays_below(std::string_view rel);

// The full path of rel below root when it lies inside root however it is read: stays_below(rel),
// and nothing below root on the way to it, the last component included, is a symbolic link,
// junction or other reparse point (links are never followed out of a mirror or a source; the
// backup itself never copies through one, so a link there means the place changed since). Only
// what exists is examined, without following links: the components from the first missing one on
// are joined as text. A component whose status cannot be read (for another reason than not being
// there) refuses the path. root itself is trusted and may be or lie below a link.
// The answer is root joined with rel by this system's rules ("" gives root); absent when refused.
// Never throws for a file-system failure.
std::optional<fs::path> path_inside(FileSystem& fsys, const fs::path& root, std::string_view rel);

// Whether rel, a relative path from the window, may name something in the mirror: stays_below,
// and it does not lead into the control folder (never listed, never mirrored; on Windows compared
// without regard to letter case). The empty text (the mirror's root) passes.
bool is_mirror_rel(std::string_view rel);

// Whether name is one plain file name: not empty, no separator of either kind, and stays_below.
bool is_plain_name(std::string_view name);

// ---- Browsing

// The direct entries of one folder of the mirror (rel_dir "" for its root), folders first, then by
// name in lower case; entries that compare equal keep the listing's order. The control folder is
// never listed. Size, time and kind are read following links; an entry whose information cannot be
// read is left out. rel_path is rel_dir joined with the name by the system separator. A folder that
// cannot be read, and a rel_dir refused as outside input or naming the control folder, give none.
std::vector<Entry> browse(FileSystem& fsys, const Job& job, const std::string& rel_dir = "");

// Every retrievable copy of one mirrored file, newest first (a stable sort, so a stored version with
// exactly the live copy's time stays behind it): the live copy when it is a regular file (empty
// version_id, is_current), then every regular file of its version folder, named by its file name
// and dated by its own modification time. Folders and links in the version folder are passed over;
// reading stops at the first entry whose information cannot be read. An empty or refused rel_path
// gives none.
std::vector<Version> versions_for(FileSystem& fsys, const Job& job, const std::string& rel_path);

// Every stored copy below root, a store laid out as the version store and the quarantine are (a
// folder per file, named by the file's relative path, holding one file per copy), in walk order:
// the tree is walked top down, unreadable folders skipped and links not followed; each regular
// file below a folder is one Entry whose rel_path is its folder's path relative to root, name that
// path's last component, version_id the copy's own file name, with its size and modification time.
// Files directly in root are passed over. No folder at root: none. No file content is read.
std::vector<Entry> stored_copies(FileSystem& fsys, const fs::path& root);

// Every copy in the quarantine, newest first (stable): the tree is walked top down, unreadable
// folders skipped and links not followed; each regular file below a folder is one Entry whose
// rel_path is its folder's path relative to the quarantine (the deleted file's relative path), name
// that path's last component, version_id the copy's own file name. A file deleted, made again and
// deleted again appears twice. No quarantine folder: none.
std::vector<Entry> deleted_items(FileSystem& fsys, const Job& job);

// ---- Restoring

// Writes a copy of rel_path back: the stored version named version_id, or the live copy in the
// mirror when it is empty; to `destination` when given (a full file path chosen by the program, never
// one from the window), else to the file's own place in the sources (source_for). Checks, in order:
//   rel_path empty, refused by stays_below or naming the control folder, no place in the sources,
//   or a link on the way there (path_inside below the source or picked file's folder)   MSG_NO_PLACE
//   version_id not a plain name, or the copy not a regular file (links on its way refused) MSG_NO_COPY
// Then the target's folder and missing parents are made; a regular file at the target is copied
// whole (content, times, mode) to a fresh stamped_path in the version store of rel_path, which is
// synced and named in replaced_copy; the copy to restore is written whole beside the target into
// a new file created exclusively under a hidden name of its own, ".{name}.{32 hex}"
// RESTORING_SUFFIX (the name cut to fit), and renamed over the target in one step; the target's
// folder is synced. No other file in the target's folder is written, replaced or removed, whatever
// its name. A system error ends it with the error's own text: the target is then either untouched
// or completely replaced, and the temporary file this restore made is removed (unless removing it
// failed too). A version folder reached through a link is refused with the system's "too many
// levels of symbolic links" error rather than written through.
RestoreResult restore(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id = "",
                      const std::optional<std::string>& destination = std::nullopt, Clock& clock = system_clock());

// Puts a quarantined copy (a deleted_items Entry's rel_path and version_id) back at its place in
// the sources, the copy staying in the quarantine. Checks, in order: quarantine_rel empty or refused
// as in restore (MSG_NO_PLACE); version_id not a plain name or the copy not a regular file
// (MSG_NO_COPY); no place in the sources (MSG_NO_PLACE). Then exactly as restore: a file made there
// since the deletion is kept as a stored version of quarantine_rel first, and the copy arrives
// through the same temporary file and one-step rename, so a failure leaves the target whole.
RestoreResult restore_deleted(FileSystem& fsys, const Job& job, const std::string& quarantine_rel,
                              const std::string& version_id, Clock& clock = system_clock());

}  // namespace vellowen::engine
