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

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/file_system.h"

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

}  // namespace vellowen::engine
