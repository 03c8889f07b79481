// Retention bounds the destination's two safety nets by the job's policy: how many previous
// versions each file keeps and how old they may grow, and how long files deleted at the source
// stay in the quarantine. It also sweeps away temporary files a crash left behind. Nothing else
// deletes stored copies of the user's files. Runs on the thread of a job's full pass, once at its
// end; a restore may list the same stores meanwhile. Before settings that keep less history are
// applied, the same rules count what they would remove, removing nothing.
//
// A stored file's age runs from the moment it was stored, read from the stamp in its name: a copy
// is kept for the policy's days after it was stored, however old or new its content's time. A name
// without a stamp goes by its modification time (by its status-change time when that lies in the
// future). Times past the year 2262 are held at the limit of nanoseconds in 64 bits. `now` is
// wall-clock seconds since 1970, from the Clock when absent.
// A file that cannot be removed stays, uncounted, for the next run.
#pragma once

#include <cstdint>
#include <string>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/file_system.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::engine {

struct RetentionResult {
  std::int64_t versions_removed = 0;
  std::int64_t deleted_purged = 0;
  std::int64_t bytes_reclaimed = 0;  // sizes of every file removed, temporary files included

  bool operator==(const RetentionResult&) const = default;
};

// prune_versions, then purge_deleted, then sweep_tmp (24 hours), all with the same now: the
// counts of the first two and the bytes of all three. A destination without a control folder gives
// an empty result. Throws OsError only when the temporary folder exists but cannot be listed.
RetentionResult run(FileSystem& fsys, const Job& job, double now);
RetentionResult run(FileSystem& fsys, const Job& job, Clock& clock = system_clock());

// In each file's folder of the versions store (names sorted by code point, so oldest first): the
// newest `keep` distinct contents stay (a content: a size and a modification time; every stored copy
// of a content that stays, stays) and the copies of older contents go; with max_age_days > 0 so
// does every other version more than max_age_days old (strictly; one whose time cannot be read
// stays). Both limits apply, so a file may be left with no version at all. Folders this empties are removed, never the store folder.
RetentionResult prune_versions(FileSystem& fsys, const Job& job, double now);
RetentionResult prune_versions(FileSystem& fsys, const Job& job, Clock& clock = system_clock());

// With deleted_retention_days > 0: every quarantined file modified earlier than now minus that
// many days (strictly; one whose time cannot be read stays), then the folders this empties, never
// the store folder. With 0 or less the quarantine is left untouched.
RetentionResult purge_deleted(FileSystem& fsys, const Job& job, double now);
RetentionResult purge_deleted(FileSystem& fsys, const Job& job, Clock& clock = system_clock());

// Every file directly in the temporary folder last changed earlier than now minus max_age_hours
// (subfolders are left alone), judged by when the file last changed (its status-change time), not
// by the source's modification time it carries; only bytes_reclaimed is filled. A live copy's
// temporary file is never that old. Throws OsError when the folder exists but cannot be listed.
RetentionResult sweep_tmp(FileSystem& fsys, const Job& job, double now, double max_age_hours = 24);
RetentionResult sweep_tmp(FileSystem& fsys, const Job& job, Clock& clock = system_clock(), double max_age_hours = 24);

// What a change of a job's history settings would remove from its destination, counted without
// removing anything: the stored copies that retention under `after` removes and under `before`
// keeps (what is due under both goes at the next pass either way). Counted by the same rules as
// prune_versions and purge_deleted, at `now`; a copy whose size cannot be read is not counted, as
// retention would not remove it either. A destination that cannot be reached
// (winutil::is_available) is not looked into: nothing counted, and `reachable` false.
struct RemovalCount {
  bool reachable = true;
  std::int64_t versions = 0;
  std::int64_t version_bytes = 0;
  std::int64_t deleted = 0;
  std::int64_t deleted_bytes = 0;

  bool operator==(const RemovalCount&) const = default;
};
RemovalCount count_removals(FileSystem& fsys, const Job& before, const Job& after, double now);

// Room made on a full destination for a pass's copies by removing the oldest of the job's stored
// history, when its destination has less than needed + headroom free (winutil::has_room_for).
//
// What may go: every earlier version of a file but its newest, and every quarantined file. Never a
// mirror file, never a temporary file, and never the newest earlier version of a file (however old
// it is), so every file that ever had an earlier content keeps one. They go oldest first, the two
// stores together, by the moment each copy stopped being current: when a version was replaced and
// when a deleted file was quarantined, both read from the stamp in the stored name (as retention
// dates them). Removal stops as soon as the volume has needed + headroom free.
//
// Nothing is removed unless removing everything that may go would make the copies fit: history is
// never thrown away for a pass that fails for want of space anyway. What a removal frees is judged
// by the file's size, counted once for names that share one file (hard links) and not at all for a
// version that is the mirror's own file; whether the copies fit is always read from the volume.
// A file that cannot be removed stays and the next one is tried. Folders emptied are removed, never
// the store folders. Free space that cannot be measured counts as room (as has_room_for does), and
// nothing is removed then.
struct RoomMade {
  bool fits = false;                 // needed + headroom free at the end
  std::int64_t versions_removed = 0;
  std::int64_t deleted_removed = 0;
  std::int64_t bytes_freed = 0;      // the room the removals gave back, by the files' sizes

  bool operator==(const RoomMade&) const = default;
  bool removed_any() const { return versions_removed + deleted_removed > 0; }
};
RoomMade make_room(FileSystem& fsys, const Job& job, std::uint64_t needed, double now,
                   std::uint64_t headroom = winutil::DEFAULT_HEADROOM);

// The space the job's stored history takes on its destination: the earlier versions and the
// deleted files in its control folder, each file counted once however many names it has. The walk
// stops after `cap` stored copies (complete false then: the figures are a lower bound), so a huge
// history answers in bounded time. A folder that cannot be listed is passed over.
struct HistoryUse {
  std::int64_t versions = 0;
  std::int64_t version_bytes = 0;
  std::int64_t deleted = 0;
  std::int64_t deleted_bytes = 0;
  bool complete = true;

  bool operator==(const HistoryUse&) const = default;
};
inline constexpr std::int64_t HISTORY_USE_CAP = 200'000;
HistoryUse history_use(FileSystem& fsys, const Job& job, std::int64_t cap = HISTORY_USE_CAP);

// What make_room removed, for the activity log and a notification: "Made room on the backup drive
// by removing 120 of the oldest earlier versions (2.3 GB).", "... removing the oldest deleted file
// (1.0 MB).", "... removing 120 of the oldest earlier versions and 4 deleted files (2.3 GB)."
std::string room_made_sentence(const RoomMade& made);

}  // namespace vellowen::engine
