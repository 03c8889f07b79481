// What a job's state is, worked out from everything known about it instead of taken from whichever
// pass ended last: the files in error or put off, the problems no later pass has proven gone, the
// changes noted and not yet backed up, the folders whose changes are not reported, and whether the
// job is paused. "Everything is backed up." is said only when all of those are empty.
//
// The state is published into the state database (the job's state word and message), where the
// window, the tray and `vellowen status` in any process read it. A pass publishes at its end; a
// worker publishes whenever what it alone knows (waiting changes, unwatched folders) changes. A pass
// under way writes its own working words ("scanning", "copying") directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vellowen/db.h"

namespace vellowen::engine {

// Job-state words beside the pass's own (runner.h) and "paused" (orchestrator.h).
// Changes are noted and waiting for their settle time, or queued for the next pass.
inline constexpr const char* STATE_WAITING = "waiting";
// Some folders' changes are not reported; full passes look at them every POLL_SECONDS.
inline constexpr const char* STATE_UNWATCHED = "unwatched";

// How often a job with folders it cannot watch is walked in full.
inline constexpr double POLL_SECONDS = 300.0;

// Kinds of open problems (the problems table of the state database).
inline constexpr const char* PROBLEM_READ = "read";            // a source entry or folder couldn't be read or reached
inline constexpr const char* PROBLEM_CONFLICT = "conflict";    // an item lost its mirror path to another
inline constexpr const char* PROBLEM_SPACE = "space";          // a batch of copies didn't fit
inline constexpr const char* PROBLEM_DESTINATION = "destination";  // the backup folder can't be written
inline constexpr const char* PROBLEM_REMOVE = "remove";        // a file couldn't be taken out of the mirror
inline constexpr const char* PROBLEM_HELD = "held";            // deletions held back by the guard
inline constexpr const char* PROBLEM_OFFLINE = "offline";      // the destination was out of reach
inline constexpr const char* PROBLEM_FAILURE = "failure";      // a pass failed as a whole
inline constexpr const char* PROBLEM_DRIVE = "drive";          // the backup drive may be failing (verify.h)

// What only a running worker knows.
struct LiveFacts {
  bool paused = false;
  std::int64_t waiting = 0;                 // changed paths noted and not yet handed to a pass
  std::int64_t unwatched = 0;               // folders whose changes are not reported
};

// The live facts of the worker whose thread this is, for a publish made inside one of its passes.
// A thread with no scope (the command line's one-shot passes) has none.
class LiveFactsScope {
 public:
  explicit LiveFactsScope(std::function<LiveFacts()> source);
  ~LiveFactsScope();
  LiveFactsScope(const LiveFactsScope&) = delete;
  LiveFactsScope& operator=(const LiveFactsScope&) = delete;

 private:
  std::function<LiveFacts()> source_;
  const std::function<LiveFacts()>* previous_;
};
// The current thread's live facts, when a scope provides them.
std::optional<LiveFacts> current_live_facts();

// A job's state as shown everywhere.
struct JobStatus {
  std::string word;
  std::string message;
  // Files that couldn't be backed up plus open problems that are failures (not the hold or the
  // drive being away): the count the pass line, `status` and the window all show.
  std::int64_t errors = 0;
};

// The state from facts. first_error: the first file in error (its relative path and stored error
// text), named with the sentence for its failure when it is the only one; more files read
// "1,204 files couldn't be backed up." (the list of what isn't protected names them).
JobStatus derive_status(const Stats& stats, const std::vector<ProblemRow>& problems,
                        const std::optional<LiveFacts>& live,
                        const std::optional<std::pair<std::string, std::string>>& first_error = std::nullopt);

// How many of the problems count as errors.
std::int64_t failing_problems(const std::vector<ProblemRow>& problems);

// Works the job's state out from the database and the current thread's live facts (or the given
// ones) and stores it; scan_time, when given, becomes the job's last_scan_at. Returns what it stored.
JobStatus publish_status(Database& db, const std::string& job_id, std::optional<double> scan_time = std::nullopt,
                         const std::optional<LiveFacts>& live = std::nullopt);

// Whether the job has never finished a pass (no state, or no time of a finished scan): its first
// copy is still being made, and nothing said about it yet is a verdict.
bool first_copy_pending(const std::optional<JobStateRow>& state);

// "Backing up 3 changes…", "Backing up 1 change…".
std::string waiting_message(std::int64_t waiting);
// The sentence of a job with folders it cannot watch.
std::string unwatched_message(std::int64_t folders);

}  // namespace vellowen::engine
