// The copier puts one file into the mirror or takes one out, and owns the on-disk format of the
// destination's control folder: temporary copies in flight ("tmp"), previous versions of
// overwritten files ("versions") and the quarantine of files deleted at the source ("deleted").
// A mirror file is never seen half-written: every copy is written whole to a temporary file on the
// same volume, forced to disk and renamed over the mirror path in one step. Copies keep the holes
// of a sparse file (ranges never written, which read as zeros and take no room) where the
// destination's file system keeps holes: only the data is moved.
//
// Layout below a destination {dest} (rel: a file's relative path, platform separators):
//   {dest}/{rel}                               the mirror copy, with the source's times and mode
//   {dest}/.vellowen/tmp/{32 hex}.part         a copy in flight
//   {dest}/.vellowen/versions/{rel}/{name}     a former content of the mirror copy
//   {dest}/.vellowen/deleted/{rel}/{name}      the last mirror copy of a file deleted at the source
// {name} is chosen by stamped_path; listing a file's folder sorted by name gives its history.
//
// Stateless and lock-free: one pass per job runs at a time, so a job's files are never copied by
// two threads at once. Every file-system call goes through the given FileSystem with the
// extended-length path.
//
// Durability: a copy's data is forced to disk before its rename, but the names it created, renamed
// or linked are durable only once their folders are synced. copy_file and remove_file do not sync
// folders themselves; they report the folders they touched (CopyOutcome::touched), and the caller
// syncs them (sync_folders) before it records the outcome as done, once for a whole group of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

namespace fs = std::filesystem;

// Bytes moved per step of a copy; the one buffer a copy needs.
inline constexpr std::size_t CHUNK = 1048576;

// A copy written whole to its temporary file and not yet put in place (grouped durability).
struct StagedCopy {
  fs::path temporary;     // in extended-length form
  sysio::FileInfo info;   // the source's status the copy was taken from
};

// How copy_file makes a copy's data durable before the copy takes the mirror path.
enum class Durability {
  // The copy is forced to disk on its own (fsync) and put in place by copy_file.
  per_file,
  // The copy's data is not forced to disk (a large one's writeback is started): an "ok" outcome
  // holds the staged copy, still in the
  // tmp folder. The caller makes a whole group durable with one FileSystem::sync_volume and then
  // puts each copy in place with place_copy, or drops it with discard_copy. For many small files
  // this replaces a flush per file with one per group.
  grouped,
};

// The result of copying or removing one file.
struct CopyOutcome {
  std::string status;  // "ok", "skipped", "deferred" or "error"
  std::string message; // the reason, for anything but a plain success
  std::int64_t size = 0;     // after a copy: the source's size as read at the start of the attempt
  std::int64_t mtime_ns = 0; // after a copy: the source's modification time, likewise
  std::uint64_t device = 0;  // after a copy: the source's file identity (device, inode), likewise;
  std::uint64_t inode = 0;   // 0 where the system gives none
  bool versioned = false;    // the former mirror content was recorded as a version
  std::int64_t former_size = 0;      // when versioned: that content's size and modification time,
  std::int64_t former_mtime_ns = 0;  // which the version keeps
  // After a copy: the fingerprint (fingerprint.h) of the bytes written into the mirror, taken as
  // they were read from the source.
  std::string fingerprint;
  // Folders whose entries this call changed (created, renamed, linked or removed names), to be
  // synced before the outcome is recorded. Only filled for "ok".
  std::vector<fs::path> touched;
  // Folders a removal took out of the mirror because it left them empty (extended-length form):
  // the only folders of touched that may be missing when it is synced.
  std::vector<fs::path> removed_dirs;
  // With grouped durability: the copy waiting to be put in place (only for "ok").
  std::optional<StagedCopy> staged;

  bool ok() const { return status == "ok"; }
};

// Raised by copy_file when its cancel flag is found set (the engine is shutting down). Not a
// system error: it reaches the caller after the temporary file has been removed.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("The copy was cancelled.") {}
};

// Called after each step of a copy with the bytes done so far and the size read at the start.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
// Asked before each step of a copy; true means stop (Cancelled).
using CancelFlag = std::function<bool()>;

// Copies source into the mirror at {job.destination}/{rel_path}, recording the former mirror
// content as a version first when the job keeps versions (a hard link; a full copy with the same
// times and mode where linking fails). Up to `attempts` attempts (at least 1); a file locked by
// another program (a Windows sharing or lock violation; on Windows also any access or permission
// error) is tried again after 0.5 s, 1 s, ... taken from clock. Outcomes:
//   ok        the mirror holds the whole new content (size, mtime_ns, versioned filled in)
//   skipped   "Stored in the cloud, not on this PC." (a placeholder, when the job skips them)
//             "File no longer exists." (something on the way was not found)
//   deferred  "In use by another program — will retry." (locked on every attempt, or the source
//             changed while it was read: its size, modification time, status-change time or
//             identity differ after the copy from before it, so the copy could mix two contents;
//             a source seen changing is read again only if it has not changed during the wait
//             before that attempt)
//   error     "The backup drive is full." (at once, no retry)
//             elsewhere than on Windows, a permission refused, at once (no retry): on the source,
//             "Couldn't read '{name}': you don't have permission to open it." ({name}: rel_path's
//             last component); on the destination, "Couldn't write '{name}' to the backup: you
//             don't have permission to change '{path}'." naming the path(s) the system refused
//             otherwise the system error's own text
// After anything but ok the mirror path holds what it held before, and no temporary file of the
// call remains (unless removing it failed too). A rel_path that is empty, absolute, climbs with
// "..", or names the control folder is refused ("error", "[Errno 22] ...") and nothing is touched.
// Throws Cancelled when cancel answers true, or when the calling thread's stop token (StopScope,
// clock.h) ends a wait between attempts; other failures than system errors pass through.
// With Durability::grouped an "ok" outcome means staged (see Durability): the mirror path is not
// touched yet, and versioned is decided by place_copy.
CopyOutcome copy_file(FileSystem& fsys, const Job& job, const std::string& rel_path, const fs::path& source,
                      const Progress& progress = {}, const CancelFlag& cancel = {}, int attempts = 3,
                      Clock& clock = system_clock(), Durability durability = Durability::per_file);

// Puts a staged copy in place once its data is durable (after sync_volume): records the mirror's
// former content as a version as copy_file does, then renames the copy over the mirror path. The
// outcome is copy_file's: "ok" with touched holding the staging's folders and these; after a
// failure ("deferred" for a locked file, "error" otherwise, with copy_file's message for a full
// drive or a permission refused on the destination) the staged file has been removed and
// the mirror path holds what it held before. No retries.
// REQUIRES: staged is an "ok" outcome of copy_file(job, rel_path, ..., Durability::grouped).
CopyOutcome place_copy(FileSystem& fsys, const Job& job, const std::string& rel_path, const CopyOutcome& staged,
                       Clock& clock = system_clock());

// Removes a staged copy's temporary file (ignoring a failure: the tmp sweep takes it later).
void discard_copy(FileSystem& fsys, const CopyOutcome& staged) noexcept;

// Takes the mirror copy at {job.destination}/{rel_path} out of the mirror: moved into the
// quarantine when the job keeps deleted files (deleted_retention_days > 0), deleted outright
// otherwise; then removes the folders this left empty, never the destination itself. Only a file
// or a link is taken out: a folder at the mirror path is an error for that path and stays.
//   ok        done (empty message), or "Already absent from the backup." when nothing was there
//   deferred  "In use by another program — will retry." (locked; no retry here)
//   error     elsewhere than on Windows, a permission refused: "Couldn't take '{name}' out of the
//             backup: you don't have permission to change '{path}'." ({name}: rel_path's last
//             component; {path}: the path(s) the system refused)
//             otherwise the system error's own text (a folder there: "[Errno 21] Is a directory: ...";
//             a mirror path whose status cannot be read: that error, never "absent")
// After a failure the mirror copy is still in place.
CopyOutcome remove_file(FileSystem& fsys, const Job& job, const std::string& rel_path, Clock& clock = system_clock());

// The path for a new stored copy of rel_path in store (a destination's versions or deleted folder):
// {store}/{rel_path}/{stamp}{ext}, stamp the local time "%Y-%m-%dT%H-%M-%S" from clock, ext the
// name's extension ("report.docx": ".docx", "a.tar.gz": ".gz", "README" and ".profile": none).
// When that name is taken, {stamp}-1{ext}, {stamp}-2{ext}, ... with the stamp read again for each
// try. The name was free when looked at; nothing is created. Throws OsError when it cannot look.
// Whoever creates the stored copy does so without replacing anything (exclusive create, a hard link
// or a no-replace rename), so a name taken meanwhile is never overwritten.
fs::path stamped_path(FileSystem& fsys, const fs::path& store, const std::string& rel_path, Clock& clock = system_clock());

// The local time of `now` (seconds since 1970) as a stored copy's stamp, "%Y-%m-%dT%H-%M-%S".
std::string local_stamp(double now);

// When a stored copy was stored, read from the local time stamp that begins its name (as
// stamped_path makes them), in nanoseconds since 1970; nothing for a name without one.
std::optional<std::int64_t> stamp_ns(const std::string& name);

// The extension of a file name: from its last dot to the end, unless that dot is the name's only
// dot and its first character ("report.docx": ".docx", "a.tar.gz": ".gz", "README", ".profile": "").
std::string extension_of(const std::string& name);

// Copies the file at from (links followed) to a new file at to, with its content, access and
// modification times and permission bits (which carry the read-only flag), forced to disk. `to` is
// created exclusively: an existing name there is an error (EEXIST) and is left as it was. Throws
// OsError; a partial copy is removed first (unless removing it fails too). Paths are given in
// extended-length form.
void copy_whole(FileSystem& fsys, const fs::path& from, const fs::path& to);

// Whether the files at a and b hold the same bytes (links followed). Throws OsError when either
// cannot be read.
bool same_content(FileSystem& fsys, const fs::path& a, const fs::path& b);

// The name of a regular file directly in folder (a file's version folder) that holds what the file
// at path holds: the same size and modification time as info (path's status) and the same bytes.
// Only candidates with both the size and the time are read. Nothing when there is none, or the
// folder cannot be listed.
std::optional<std::string> identical_copy(FileSystem& fsys, const fs::path& folder, const fs::path& path,
                                          const sysio::FileInfo& info);

struct KeptVersion {
  std::string name;  // the stored copy's file name in rel's version folder
  bool made = false; // a new copy; false when an identical stored copy was found (identical_copy)
};

// Keeps what the regular file at `from` holds now as a version of rel in the destination's version
// store, unless the store holds it already (identical_copy). A new copy is written whole into the
// control folder's tmp (its folder made below the destination when missing), forced to disk, and
// only then given a fresh stamped_path name by a rename that replaces nothing: however the program
// is stopped, no version name ever holds part of a copy (what a stop leaves in tmp is swept).
// `from` changed while it was copied (size or modification time) fails with EBUSY, and nothing is
// stored. The folders whose names changed are added to touched; the caller syncs them
// (sync_folders) before it counts on the copy. Throws OsError.
KeptVersion keep_version(FileSystem& fsys, const fs::path& destination, const std::string& rel, const fs::path& from,
                         Clock& clock, std::vector<fs::path>& touched);

// Creates the destination's control folder and its tmp, versions and deleted folders, then marks the
// control folder hidden (ignoring a failure). The destination itself must exist and is never made
// here (PassDestination::reach decides when it may be). Throws OsError when a folder cannot be
// created. Returns the folders it created, outermost first.
// A pass calls it once, before it copies: copy_file and remove_file never make the control folder
// or its stores again, so a copy whose tmp folder has gone (a drive unplugged, a share dropped)
// fails instead of writing onto whatever disk holds that path now.
std::vector<fs::path> ensure_control_dirs(FileSystem& fsys, const fs::path& destination);

// Removes start and then each parent that this leaves empty, stopping at the first folder that
// cannot be removed (not empty, in use, anything) and never removing stop itself or anything not
// strictly inside it (compared in extended-length form). Never throws for a file-system failure.
// Returns the parents of the folders it removed (whose entries changed); the removed folders
// themselves (extended-length form) are added to removed when given.
std::vector<fs::path> prune_empty_dirs(FileSystem& fsys, const fs::path& start, const fs::path& stop,
                                       std::vector<fs::path>* removed = nullptr);

// Whether the destination's file system takes names that differ only in letter case for one name
// (FAT, exFAT, NTFS, SMB shares; always on Windows): a file with a mixed-case name is made in the
// control folder's tmp and looked up in another case, then removed. When it cannot tell (the probe
// cannot be made), it answers true, the reading that never lets two files overwrite each other.
bool destination_folds_case(FileSystem& fsys, const fs::path& destination);

// Syncs each folder once (duplicates skipped), so that the names a group of copies and removals
// of the destination changed survive a power cut: first the folders inside the control folder
// (and the control folder itself), then the destination, then the others, each set in the given
// order. A folder's sync makes every change of its entries durable at once, whichever copy made
// it; in this order no mirror file is replaced or taken out for good while the version or the
// quarantined copy that keeps its content could still be lost. A folder found missing fails the
// sync (the names the group put in it are gone with it: a drive unplugged, a folder deleted), unless
// it is among removed, the folders the group itself took away (CopyOutcome::removed_dirs), whose
// removal lives in their parents. Throws OsError at the first folder that fails.
void sync_folders(FileSystem& fsys, const fs::path& destination, const std::vector<fs::path>& folders,
                  const std::vector<fs::path>& removed = {});

}  // namespace vellowen::engine
