// One backup pass of one job: the full pass (verify the recorded state, scan, plan, copy and
// remove, tidy the stores, record the outcome) and the targeted pass over the paths the watcher
// reported. A pass needs no thread of its own; it runs on its caller's thread, and a failure about
// one file never leaves it. What lasts is in the database: file rows, the job's state word and
// message, and events for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/copy_pool.h"
#include "vellowen/engine/destination.h"
#include "vellowen/engine/planner.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

// The attempt count at which a file in use is reported as an error instead of put off again.
inline constexpr std::int64_t MAX_ATTEMPTS = 5;
// How many copies run at once during a pass (outcomes are still recorded in plan order).
inline constexpr int COPY_THREADS = 8;
// How many failed files a report names.
inline constexpr std::size_t MAX_LISTED = 100;
// How many copied files are checked for presence in the destination before every pass.
inline constexpr int VERIFY_SAMPLE = 25;

// Job-state words and their fixed messages.
inline constexpr const char* STATE_IDLE = "idle";
inline constexpr const char* STATE_SCANNING = "scanning";
inline constexpr const char* STATE_COPYING = "copying";
inline constexpr const char* STATE_OFFLINE = "offline";
inline constexpr const char* STATE_HELD = "held";
inline constexpr const char* STATE_ERROR = "error";
inline constexpr const char* MESSAGE_CHECKING = "Checking for changes\u2026";
inline constexpr const char* MESSAGE_COPYING = "Copying your files\u2026";
inline constexpr const char* MESSAGE_OFFLINE = "Waiting for the backup drive to be reconnected.";
inline constexpr const char* MESSAGE_ALL_DONE = "Everything is backed up.";
inline constexpr const char* MESSAGE_DRIVE_FULL = "The backup drive is full.";

// One problem of a pass: its kind (job_status.h), the source path it is about (empty: the whole
// job) and its sentence. A problem stays recorded until a later pass proves it gone.
struct PassProblem {
  std::string kind;
  std::string path;
  std::string message;
};

// The outcome of one pass.
struct RunReport {
  std::string job_id;
  std::int64_t copied = 0;          // files copied into the mirror
  std::int64_t deleted = 0;         // files taken out of the mirror (already-absent ones included)
  std::int64_t moved = 0;           // files whose mirror copy was renamed after them (moves.h)
  std::int64_t skipped = 0;         // planned copies the copier declined
  std::int64_t deferred = 0;        // copies and removals put off because a file was in use
  // Copies and removals that failed, and every problem of the pass (a folder or entry that couldn't
  // be read, a batch refused for space, ...): the count shown wherever the pass is reported.
  std::int64_t errors = 0;
  std::int64_t bytes_copied = 0;
  std::int64_t held_deletions = 0;  // deletions withheld by the mass-deletion guard
  std::string hold_reason;
  // The destination was out of reach at the start (nothing else happened), or went away during the
  // pass (what was recorded before stays; nothing after it was recorded).
  bool offline = false;
  std::vector<std::string> problems;  // sentences for the user: the full scan's, or the targeted pass's
  std::vector<PassProblem> problem_records;  // the kind and path of each sentence in problems
  // The sentence naming each of the first MAX_LISTED files that failed for good (explain_failure of
  // its error with its relative path; the copier's own sentences after "Couldn't back up {rel_path}: ").
  std::vector<std::string> failures;
  // Changed paths a targeted pass could not judge (unreadable, or their source out of reach): the
  // caller offers them to a later pass instead of taking them for deleted.
  std::vector<std::string> retry_paths;
  double duration = 0.0;            // seconds
  // The pass was stopped part-way (its cancel flag, or its thread's stop token): what it copied is
  // recorded, the rest waits for the next pass, and neither the state nor the summary was written.
  bool cancelled = false;
  // Stored history removed to make room for the copies: the sentence the activity log got (empty
  // when nothing was removed).
  std::string room_made;

  // Adds a problem (once per sentence) and counts it as an error.
  void add_problem(std::string kind, std::string path, std::string message);

  // Errors, offline, held deletions or problems; deferred and skipped files alone are no trouble.
  bool had_trouble() const { return errors != 0 || offline || held_deletions != 0 || !problems.empty(); }

  // The sentences in problems, kept by add_problem for its look-up (a pass over a tree of
  // unreadable entries adds tens of thousands); rebuilt when problems was filled some other way.
  std::unordered_set<std::string> problem_set;
};

// What a pass does when its copies don't fit on the destination with the free-space headroom to
// spare (winutil::has_room_for).
enum class WhenFull {
  // Removes the oldest stored history first, as far as that makes them fit (make_room,
  // retention.h): a warning event says what went, and so does the report's room_made. When even all
  // of it would not make them fit, nothing is removed and the pass goes on as with fail.
  make_room,
  // Copies nothing: the shortage is a problem of the pass ("Not enough space on the backup drive for
  // {size} of changes.", the job state "The backup drive is full.").
  fail,
};

// Called on the pass's thread before each copy: job id, 1-based position, number of copies, path.
using PassProgress = std::function<void(const std::string& job_id, std::int64_t position, std::int64_t total,
                                        const std::string& rel_path)>;

// The cancel flag (copier.h) is asked before each copy and removal and between the chunks of every
// copy; copies run on several threads, so it may be asked from several threads at once. The calling
// thread's stop token (StopScope, clock.h) stops a pass the same way, and also ends the walk of a
// full scan between two folders (Cancelled leaves the pass then) and every wait of its copies.
// pool: the engine's copy pool, shared by every job (copies go into the lane of the destination's
// file system); without one the pass starts up to COPY_THREADS threads of its own.

// The full pass. Database failures and other unexpected errors leave at once (the job state stays
// at the last word set); every failure about one file is recorded on its row instead.
RunReport run_once(FileSystem& fsys, const Job& job, Database& db, const CancelFlag& cancel = {}, const PassProgress& progress = {},
                   Clock& clock = system_clock(), CopyPool* pool = nullptr, WhenFull when_full = WhenFull::make_room);

// The targeted pass over changed absolute paths (in order). Falls back to a full pass when the
// recorded state had to be discarded. Runs no retention and no checkpoint. It never copies what the
// full walk would skip (a path below a pruned folder or a link), and it removes rows only below a
// path that is not found while its source can be read; a path whose status fails otherwise, whose
// source is out of reach, or that lies at or below an absent drive mounted inside its source
// (mounts.h), is a problem of the pass and goes into retry_paths.
RunReport run_targeted(FileSystem& fsys, const Job& job, Database& db, const std::vector<std::string>& changed,
                       const CancelFlag& cancel = {}, const PassProgress& progress = {},
                       Clock& clock = system_clock(), CopyPool* pool = nullptr, WhenFull when_full = WhenFull::make_room);

// Checks that the recorded state still describes the destination (same destination as last time,
// and a sample of copied files still present); when not, forgets the job's rows and logs why.
// Returns true when the recorded state was discarded.
// A mirror file that cannot be read for another reason than "not found" counts neither way, and
// with the pass's destination given, files missing while the destination is no longer the folder
// the pass began with prove nothing either (nothing is forgotten; the caller finds it gone).
bool ensure_state_matches_destination(FileSystem& fsys, const Job& job, Database& db,
                                      const PassDestination* dest = nullptr);

// The targeted pass's reconciliation and plan for the changed paths, without copying: rows are
// written (batched) as the pass would write them; problems and retry paths go into report.
// folds_case: the destination ignores letter case (destination_folds_case).
Plan plan_targeted(FileSystem& fsys, const Job& job, Database& db, const std::vector<std::string>& changed,
                   double started_at, RunReport& report, bool folds_case = false,
                   CopyListing listing = CopyListing::actions);

// A byte count for people: "0 bytes", "1,023 bytes", "1.5 KB", "1,024.0 KB", "2.0 GB".
std::string _human(std::int64_t bytes);

}  // namespace vellowen::engine
