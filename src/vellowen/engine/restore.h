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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/engine/filters.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

namespace fs = std::filesystem;

// The answer when a path cannot be placed in the job's sources (or is refused as outside input).
inline constexpr const char* MSG_NO_PLACE = "Couldn't work out where that file belongs.";
// The answer when the copy asked for is not (or no longer) a stored file.
inline constexpr const char* MSG_NO_COPY = "That copy is no longer available.";
// The answer when the copy written beside the target does not read back as the stored copy.
// The answer when a folder chosen to restore to lies in the backup itself.
inline constexpr const char* MSG_INSIDE_BACKUP = "Choose a folder outside the backup to restore to.";
// The answer when a folder chosen to restore to is not a folder that can be reached.
inline constexpr const char* MSG_NO_FOLDER = "That folder can't be found. Choose another one.";
inline constexpr const char* MSG_NOT_SAME =
    "The restored copy didn't read back the same as the backup's, so the file was left as it was.";

// One line of a listing.
struct Entry {
  std::string name;
  std::string rel_path;    // below the mirror root, system separators (deleted items: the deleted file's)
  bool is_folder = false;
  std::int64_t size = 0;   // bytes, as the file system reports them
  double modified = 0.0;   // seconds since 1970
  std::string version_id;  // deleted items only: the file name of the quarantined copy
  double deleted_at = 0.0; // deleted items only: when the copy was taken out of the backup (its
                           // name's stamp; its modification time when the name carries none)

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

// Where a restore writes.
enum class Placement {
  original,   // the file's own place in the sources (source_for), as it was
  elsewhere,  // below a folder the user chose: {folder}/{rel_path}, the tree as in the backup
  beside,     // beside the file's own place: "{stem} (restored {YYYY-MM-DD HH-MM}){ext}" (see beside_name)
};

struct RestoreTarget {
  Placement placement = Placement::original;
  std::string folder;  // elsewhere: the chosen folder, a full path
};

// Where a restore would write, worked out before it runs.
struct RestorePlace {
  std::string path;       // the full path of the file written; empty when refused
  bool replaces = false;  // a regular file is there now (the restore keeps it in the history first)
  std::string error;      // why there is no place (one sentence); empty when there is one
};

// The answer when the stored copy asked for does not hold the fingerprint its copy recorded: the
// backup drive has damaged it. Nothing is written.
inline constexpr const char* MSG_DAMAGED = "The backup's copy of this file is damaged, so it wasn't restored.";

// What the backup knows a stored copy of the file being restored should hold: the fingerprint
// (fingerprint.h) for the copy with this version_id ("" for the live copy in the mirror) when it
// has this size and modification time; absent when nothing is known.
using KnownFingerprint =
    std::function<std::optional<std::string>(const std::string& version_id, std::int64_t size, std::int64_t mtime_ns)>;

struct RestoreResult {
  std::string restored;       // full path of the file written; empty unless the restore succeeded
  std::string replaced_copy;  // file name of the stored copy made of the file that was at the target;
                              // set exactly when such a copy was made (even if a later step failed)
  std::string error;          // one sentence, or the system error's own text; empty on success
  // MSG_DAMAGED: the copy asked for is damaged. Then, when one is found, the newest other stored
  // copy of the file that reads back as its fingerprint says (offer_version_id: "" for the live copy).
  bool damaged = false;
  std::optional<std::string> offer_version_id;
  double offer_at = 0.0;      // that copy's modification time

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

// Every retrievable copy of one mirrored file: the live copy first when it is a regular file (empty
// version_id, is_current), then every regular file of its version folder, named by its file name,
// dated by its own modification time, newest first. A copy with the same size and time as one
// listed before it (the same content stored twice, or a stored copy of what the live copy holds)
// is left out. Folders and links in the version folder are passed over; reading stops at the first
// entry whose information cannot be read. An empty or refused rel_path gives none.
std::vector<Version> versions_for(FileSystem& fsys, const Job& job, const std::string& rel_path);

// Every stored copy below root, a store laid out as the version store and the quarantine are (a
// folder per file, named by the file's relative path, holding one file per copy), in walk order:
// the tree is walked top down, unreadable folders skipped and links not followed; each regular
// file below a folder is one Entry whose rel_path is its folder's path relative to root, name that
// path's last component, version_id the copy's own file name, with its size, modification time and
// deleted_at (when it was stored: the stamp its name begins with, else its modification time).
// Files directly in root are passed over. No folder at root: none. No file content is read.
std::vector<Entry> stored_copies(FileSystem& fsys, const fs::path& root);

// Every copy in the quarantine, the most recently deleted first (by deleted_at, stable): the tree
// is walked top down, unreadable folders skipped and links not followed; each regular file below a
// folder is one Entry whose rel_path is its folder's path relative to the quarantine (the deleted
// file's relative path), name that path's last component, version_id the copy's own file name,
// deleted_at the stamp its name begins with (its modification time when it has none). A file
// deleted, made again and deleted again appears twice. No quarantine folder: none.
std::vector<Entry> deleted_items(FileSystem& fsys, const Job& job);

// ---- Restoring

// Writes a copy of rel_path back: the stored version named version_id, or the live copy in the
// mirror when it is empty; to `destination` when given (a full file path chosen by the program, never
// one from the window), else to the file's own place in the sources (source_for). Checks, in order:
//   rel_path empty, refused by stays_below or naming the control folder, no place in the sources,
//   or a link on the way there (path_inside below the source or picked file's folder)   MSG_NO_PLACE
//   version_id not a plain name, or the copy not a regular file (links on its way refused) MSG_NO_COPY
// Then the target's folder and missing parents are made; a regular file at the target is kept in
// the version store of rel_path by keep_version (copied whole through the control folder's tmp and
// renamed to a fresh stamped_path, or an identical stored copy found), made durable, and named in
// replaced_copy; the copy to restore is written whole beside the target into a new file created
// exclusively under a hidden name of its own, ".{name}.{32 hex}" RESTORING_SUFFIX (the name cut to
// fit, is_restore_temporary), read back against the copy it came from (MSG_NOT_SAME when it
// differs: the temporary goes and the target stays), and renamed over the target in one step; the
// target's folder is synced. No other file in the target's folder is written, replaced or removed, whatever
// its name. A system error ends it with the error's own text: the target is then either untouched
// or completely replaced, and the temporary file this restore made is removed (unless removing it
// failed too). A version folder reached through a link is refused with the system's "too many
// levels of symbolic links" error rather than written through.
RestoreResult restore(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id = "",
                      const std::optional<std::string>& destination = std::nullopt, Clock& clock = system_clock());

// The name a "keep both" restore gives a copy of `name` restored at `now` (seconds since 1970, local
// time): "{stem} (restored {YYYY-MM-DD HH-MM}){ext}" ("report.docx" at 09:11 on 17 December 2026:
// "report (restored 2026-12-17 09-11).docx"), with ext as the version store reads it; attempt > 0
// names the next choice when that one is taken: the seconds added, then " (2)", " (3)", ... after
// them. The stem is cut (never inside a UTF-8 character) so that the whole fits in 255 bytes.
std::string beside_name(const std::string& name, double now, int attempt = 0);

// Where restore(job, rel_path, ..., target) would write, and whether a file is there now; nothing
// is written. Refused with the restores' own sentences: MSG_NO_PLACE (as restore), and for
// elsewhere MSG_NO_FOLDER (not an existing folder, or not a full path) or MSG_INSIDE_BACKUP (at or
// below the job's destination). A beside place is the first free beside_name next to the file's
// own place.
RestorePlace plan_restore(FileSystem& fsys, const Job& job, const std::string& rel_path, const RestoreTarget& target,
                          Clock& clock = system_clock());

// Where restore_folder(job, rel_dir, target) would put a folder: for where it was, the folder in
// the sources (source_for; a source's own folder included); for elsewhere, {folder}/{rel_dir}, with
// plan_restore's refusals. replaces is always false (each file is judged as it is restored).
RestorePlace plan_restore_folder(FileSystem& fsys, const Job& job, const std::string& rel_dir,
                                 const RestoreTarget& target);

// restore to the place plan_restore gives for target. Beside, the copy never replaces anything: a
// name taken since it was planned moves on to the next beside_name.
// With known: when a fingerprint is known for the copy, the copy written is read back against it
// too before it takes the target's place; one that differs is MSG_DAMAGED (the target stays as it
// was), and the other copies of the file (versions_for, newest first) whose fingerprints are known
// are read until one holds its fingerprint, which is offered.
RestoreResult restore_to(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id,
                         const RestoreTarget& target, Clock& clock = system_clock(), const KnownFingerprint& known = {});

// restore_deleted to the place plan_restore gives for target (the deleted file's rel_path).
RestoreResult restore_deleted_to(FileSystem& fsys, const Job& job, const std::string& quarantine_rel,
                                 const std::string& version_id, const RestoreTarget& target,
                                 Clock& clock = system_clock());

// ---- Restoring many files

// One quarantined copy to put back: a deleted_items Entry's rel_path and version_id.
struct DeletedPick {
  std::string rel_path;
  std::string version_id;
};

// What a folder restore did.
struct ManyRestored {
  std::int64_t restored = 0;  // files written whole
  std::int64_t kept = 0;      // of those, files that were there and were kept in the history first
  std::vector<std::pair<std::string, std::string>> failed;  // rel_path and its error, in order
  bool stopped = false;       // `stop` answered true before every file was done
};

// Told after each file: files and bytes done (failed files counted as done) of those found.
using ManyProgress = std::function<void(std::int64_t files_done, std::int64_t files_total, std::int64_t bytes_done,
                                        std::int64_t bytes_total)>;
// Asked before each file; true ends the restore there.
using StopAsked = std::function<bool()>;

// Every regular file below rel_dir in the mirror (its live copies, as the mirror holds them now;
// rel_dir "" is the whole mirror, never the control folder; links are neither followed nor
// restored), each through restore_to, one whole file at a time, in name order. A stop or a
// failure leaves only whole files: each file is either as it was or restored, with the file it
// replaced kept in the history. An unreadable folder of the mirror, or an entry whose status can't
// be read, is one failure (its path and the system's text): nothing is left out unsaid. rel_dir refused as outside input: one failure with MSG_NO_PLACE.
ManyRestored restore_folder(FileSystem& fsys, const Job& job, const std::string& rel_dir, const RestoreTarget& target,
                            const ManyProgress& progress = {}, const StopAsked& stop = {},
                            Clock& clock = system_clock());

// Each quarantined copy through restore_deleted_to, in the order given, as restore_folder does.
ManyRestored restore_deleted_many(FileSystem& fsys, const Job& job, const std::vector<DeletedPick>& picks,
                                  const RestoreTarget& target, const ManyProgress& progress = {},
                                  const StopAsked& stop = {}, Clock& clock = system_clock());

// Puts a quarantined copy (a deleted_items Entry's rel_path and version_id) back at its place in
// the sources, the copy staying in the quarantine. Checks, in order: quarantine_rel empty or refused
// as in restore (MSG_NO_PLACE); version_id not a plain name or the copy not a regular file
// (MSG_NO_COPY); no place in the sources (MSG_NO_PLACE). Then exactly as restore: a file made there
// since the deletion is kept as a stored version of quarantine_rel first, and the copy arrives
// through the same temporary file and one-step rename, so a failure leaves the target whole.
RestoreResult restore_deleted(FileSystem& fsys, const Job& job, const std::string& quarantine_rel,
                              const std::string& version_id, Clock& clock = system_clock());

}  // namespace vellowen::engine
