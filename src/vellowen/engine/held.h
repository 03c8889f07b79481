// Deletions the mass-deletion guard held back, and the user's answer to them. A full pass that
// holds records which rows it would have removed (the held set); the window lists them and takes
// one of two answers, tied to the set the user saw by its fingerprint: "remove" lets the next full
// pass remove exactly that set through the ordinary removal path (into the deleted-files store),
// "keep" leaves everything in the backup and stops asking until the held set changes. A full pass
// that finds another set holds again, whatever was answered before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/engine/planner.h"

namespace vellowen::engine {

// How many files a page of the listing holds, and how many folders it names.
inline constexpr std::int64_t HELD_PAGE_SIZE = 100;
inline constexpr std::size_t HELD_TOP_FOLDERS = 8;

enum class HoldAnswer { remove, keep };

// A folder holding held files, with how many of them and their recorded bytes.
struct HeldFolder {
  std::string folder;  // the source folder that held them
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// What a release of the hold would remove.
struct HeldListing {
  std::int64_t files = 0;
  std::int64_t bytes = 0;               // recorded sizes, summed
  std::vector<HeldFolder> folders;      // the HELD_TOP_FOLDERS folders with most files, most first
  std::vector<FileRow> rows;            // the asked page's rows, ascending by key
  std::int64_t page = 0;                // the page given (0-based), clamped to the last one
  std::int64_t pages = 0;               // 0 when nothing is held
  std::string fingerprint;              // of the whole set (held_fingerprint); empty when nothing is held
};

// A short text that is the same for the same set of file keys, in any order, and differs (but for
// a 64-bit collision) for any other set.
std::string held_fingerprint(std::vector<std::string> rel_keys);

// The job's held set as recorded by its last full pass that held, still-recorded rows only.
HeldListing held_listing(Database& db, const std::string& job_id, std::int64_t page,
                         std::int64_t page_size = HELD_PAGE_SIZE);

enum class AnswerOutcome {
  recorded,      // stored; "keep" also closed the hold's problem and published the job's state
  changed,       // the held set is not the one with that fingerprint any more: nothing stored
  nothing_held,  // no held set: nothing stored
};

// Records the answer to the held set with this fingerprint, with an "info" event. It lasts across
// restarts (a meta value) until a full pass holds another set or holds nothing.
// live: what the job's worker knows (changes waiting, folders unwatched), for the state "keep"
// publishes; without it the job's state is worked out from the database alone.
AnswerOutcome answer_hold(Database& db, const std::string& job_id, HoldAnswer answer, const std::string& fingerprint,
                          const std::optional<LiveFacts>& live = std::nullopt);

// The answer stored for the job's held set, with the fingerprint it was given for.
struct StoredAnswer {
  HoldAnswer answer;
  std::string fingerprint;
};
std::optional<StoredAnswer> stored_answer(Database& db, const std::string& job_id);

// Settles a full pass's plan with the stored answer. When the plan holds exactly the answered set:
// "remove" turns the held removals into the plan's deletions and forgets the answer, "keep" clears
// the hold (nothing removed, nothing to tell). Any other held set stays held, is recorded as the
// job's held set and forgets an answer given for another. A plan that judged deletions and holds
// nothing ends the hold. A plan that judged nothing (an incomplete scan) changes nothing.
void settle_hold(Database& db, const Job& job, Plan& plan);

}  // namespace vellowen::engine
