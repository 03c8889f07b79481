// The planner: after a full scan it decides what a pass does, which files to copy into the mirror
// and which mirrored files to remove because they have gone from the source. It reads the state
// database and the scan's result, writes nothing and touches no disk. A mass-deletion guard holds
// every removal back when too much of the source has vanished at once (an unplugged source drive,
// a moved folder): backed-up data is never removed on such evidence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/engine/scanner.h"

namespace vellowen {
class Database;
}

namespace vellowen::engine {

// Share of all tracked files, and least number, that must have vanished for the guard to hold.
inline constexpr double MASS_DELETE_FRACTION = 0.5;
inline constexpr long long MASS_DELETE_MINIMUM = 50;

// One thing to do.
struct Action {
  std::string kind;      // "copy" or "delete"
  std::string rel_path;  // the file's relative path in the mirror, case as recorded
  std::string src_path;  // the recorded source path; empty when the row holds none
  long long size = 0;    // copies: the recorded size (0 when none); deletes: 0

  bool operator==(const Action&) const = default;
};

// How a plan lists its copies.
enum class CopyListing {
  actions,  // as whole actions (Plan::copies)
  // as the rows' ids and sizes (Plan::copy_ids, copy_bytes): a few bytes per file, so a pass over
  // many files holds no path of a copy until it reads that copy's row, in batches (files_by_id)
  row_ids,
};

// The work of one pass.
struct Plan {
  std::vector<Action> copies;   // in copying order (CopyListing::actions)
  std::vector<std::int64_t> copy_ids;  // the copies' row ids in copying order (CopyListing::row_ids)
  long long copy_bytes = 0;     // the recorded sizes of the rows in copy_ids
  std::vector<Action> deletes;  // mirrored files to remove
  long long held_deletions = 0; // vanished files whose removal the guard withheld
  std::string hold_reason;      // the sentence that explains the hold; empty when nothing is held
  // The removals the guard withheld, each as it would have been planned (held.h settles them with
  // the user's answer); empty when nothing is held.
  std::vector<Action> held;
  // The plan judged the job's deletions (a completed scan of a job that mirrors deletions): what
  // it holds, or that nothing is held, is the truth of this pass.
  bool judged_deletions = false;
  // A targeted pass's files queued as new, for following moves (moves.h); empty otherwise.
  std::vector<ScanResult::NewFile> new_files;

  // Sum of the copies' sizes.
  long long total_bytes() const;
  // How many copies, in either listing.
  long long copy_count() const;
  // No copies and no deletes (held deletions do not count).
  bool is_empty() const;
};

// The work queue as copy actions: every "pending" row of the job, then every "deferred" one, each
// in the order the database returns them. Full and targeted passes both copy exactly these.
std::vector<Action> queued_copies(const Job& job, Database& db);
// The same queue into plan, in the listing asked for.
void queue_copies(const Job& job, Database& db, Plan& plan, CopyListing listing);

// Copies: every "pending" row, then every "deferred" row, in the database's order. Deletions, only
// after a completed scan of a job that mirrors deletions: the scan's vanished rows (for a result
// without them, every row it did not stamp: seen_at absent or before scan.started_at), unless at least MASS_DELETE_MINIMUM rows vanished and
// they are at least MASS_DELETE_FRACTION of all the job's rows; then none is planned, and the plan
// says how many were held and why, and lists them in held. Vanished rows whose file was found at another path of the job
// (scan.moved_elsewhere) are removed as the others but not counted by the guard: nothing is gone.
Plan plan(const Job& job, Database& db, const ScanResult& scan, CopyListing listing = CopyListing::actions);

}  // namespace vellowen::engine
