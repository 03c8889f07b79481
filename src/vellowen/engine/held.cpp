/*
 * Carries a held-back set of deletions from the pass that found it to the pass that acts on the
 * answer. held_listing reads the recorded rows and fingerprints their keys, answer_hold stores an
 * answer only while that fingerprint still matches, and settle_hold compares it with the
 * fingerprint of the next plan's held set. The job's held rows, its meta value and its open
 * problems in the database are the shared state, so listing, answering and settling need not
 * happen in one run.
 */
#include "vellowen/engine/held.h"
#include "vellowen/text.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vellowen/engine/job_status.h"
#include "vellowen/paths.h"

namespace vellowen::engine {
namespace {

std::string answer_key(const std::string& job_id) { return "hold_answer:" + job_id; }

const char* word_of(HoldAnswer answer) { return answer == HoldAnswer::remove ? "remove" : "keep"; }

// The folder a held row came from, as the user knows it: the source path's folder.
std::string folder_of(const FileRow& row) {
  // A row without a source path is grouped by its path in the backup instead.
  const auto& path = row.src_path.empty() ? row.rel_path : row.src_path;
  return to_utf8(to_path(path).parent_path());
}

std::vector<std::string> keys_of(const std::vector<Action>& actions) {
  std::vector<std::string> keys;
  keys.reserve(actions.size());
  for (const auto& action : actions) keys.push_back(Database::key(action.rel_path));
  return keys;
}

void forget_answer(Database& db, const std::string& job_id) {
  if (const auto stored = db.get_meta(answer_key(job_id)); stored && !stored->empty()) db.set_meta(answer_key(job_id), "");
}

}  // namespace

std::string held_fingerprint(std::vector<std::string> rel_keys) {
  std::sort(rel_keys.begin(), rel_keys.end());
  // Sorting and dropping duplicates makes the text depend on the set alone, not on the order or
  // repetition of the keys.
  rel_keys.erase(std::unique(rel_keys.begin(), rel_keys.end()), rel_keys.end());
  // FNV-1a over the keys, each ended by a zero byte (no key holds one).
  std::uint64_t hash = 14695981039346656037ULL;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (const auto& key : rel_keys) {
    for (const char c : key) mix(static_cast<unsigned char>(c));
    // The end byte keeps key borders in the hash: without it "ab", "c" and "a", "bc" would mix the
    // same bytes.
    mix(0);
  }
  return fmt::format("{}-{:016x}", rel_keys.size(), hash);
}

HeldListing held_listing(Database& db, const std::string& job_id, std::int64_t page, std::int64_t page_size) {
  HeldListing listing;
  auto rows = db.held_files(job_id);
  if (rows.empty()) return listing;
  // At least 1, since the page count below divides by it.
  page_size = std::max<std::int64_t>(page_size, 1);
  listing.files = static_cast<std::int64_t>(rows.size());
  std::vector<std::string> keys;
  std::map<std::string, HeldFolder> folders;
  for (const auto& row : rows) {
    keys.push_back(row.rel_key);
    // A row with no recorded size, or a negative one, counts as 0 bytes.
    const auto size = std::max<std::int64_t>(row.size.value_or(0), 0);
    listing.bytes += size;
    auto& folder = folders[folder_of(row)];
    folder.files += 1;
    folder.bytes += size;
  }
  listing.fingerprint = held_fingerprint(std::move(keys));
  for (auto& [name, folder] : folders) {
    folder.folder = name;
    listing.folders.push_back(std::move(folder));
  }
  // Stable, so folders with equally many files keep the map's order by name.
  std::stable_sort(listing.folders.begin(), listing.folders.end(),
                   [](const HeldFolder& a, const HeldFolder& b) { return a.files > b.files; });
  if (listing.folders.size() > HELD_TOP_FOLDERS) listing.folders.resize(HELD_TOP_FOLDERS);
  // Rounds up: 250 files at 100 a page make 3 pages. Asking for page 7 then gives page 2, rows 200
  // to 249. The early return for no rows keeps the upper bound of the clamp from falling below 0.
  listing.pages = (listing.files + page_size - 1) / page_size;
  listing.page = std::clamp<std::int64_t>(page, 0, listing.pages - 1);
  const auto begin = rows.begin() + listing.page * page_size;
  const auto end = rows.begin() + std::min(listing.files, (listing.page + 1) * page_size);
  listing.rows.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
  return listing;
}

std::optional<StoredAnswer> stored_answer(Database& db, const std::string& job_id) {
  const auto stored = db.get_meta(answer_key(job_id));
  if (!stored) return std::nullopt;
  // The value has the form word:fingerprint; a missing colon or an unknown word reads as no
  // answer.
  const auto cut = stored->find(':');
  if (cut == std::string::npos) return std::nullopt;
  const auto word = stored->substr(0, cut);
  if (word != "remove" && word != "keep") return std::nullopt;
  return StoredAnswer{word == "remove" ? HoldAnswer::remove : HoldAnswer::keep, stored->substr(cut + 1)};
}

AnswerOutcome answer_hold(Database& db, const std::string& job_id, HoldAnswer answer, const std::string& fingerprint,
                          const std::optional<LiveFacts>& live) {
  // Only the count and the fingerprint matter here, so the smallest page is asked for.
  const auto listing = held_listing(db, job_id, 0, 1);
  if (listing.files == 0) return AnswerOutcome::nothing_held;
  if (listing.fingerprint != fingerprint) return AnswerOutcome::changed;
  db.set_meta(answer_key(job_id), fmt::format("{}:{}", word_of(answer), fingerprint));
  const auto files = text::count(listing.files, "file");
  // "remove" deletes nothing here and leaves the hold's problem open; settle_hold moves the files
  // into a later plan's deletions.
  if (answer == HoldAnswer::remove) {
    db.log_event(LEVEL_INFO, fmt::format("{} deleted from the source will be removed from the backup too, as you chose.", files),
                 job_id);
    return AnswerOutcome::recorded;
  }
  db.log_event(LEVEL_INFO,
               fmt::format("{} deleted from the source will stay in the backup, as you chose.", files), job_id);
  // Answered: the hold asks nothing of the user any more.
  std::vector<std::string> held;
  for (const auto& problem : db.problems(job_id))
    if (problem.kind == PROBLEM_HELD) held.push_back(problem.message);
  // Must come before publishing: derive_status reports the job as held for as long as it finds a
  // held problem.
  db.drop_problems(job_id, held);
  publish_status(db, job_id, std::nullopt, live);
  return AnswerOutcome::recorded;
}

void settle_hold(Database& db, const Job& job, Plan& plan) {
  // Without this check, the empty held list of a plan that judged nothing would be taken for the
  // end of the hold.
  if (!plan.judged_deletions) return;
  if (plan.held.empty()) {
    forget_answer(db, job.id);
    if (!db.held_files(job.id).empty()) db.set_held(job.id, {});
    return;
  }
  // The fingerprint works on its own copy, so the keys are still there to be recorded below.
  auto keys = keys_of(plan.held);
  const auto fingerprint = held_fingerprint(keys);
  const auto answer = stored_answer(db, job.id);
  if (answer && answer->fingerprint == fingerprint) {
    plan.held_deletions = 0;
    plan.hold_reason.clear();
    if (answer->answer == HoldAnswer::remove) {
      // Exactly the set the user saw: removed as any deletion is, and then nothing is held.
      plan.deletes.insert(plan.deletes.end(), std::make_move_iterator(plan.held.begin()),
                          std::make_move_iterator(plan.held.end()));
      // The actions were moved from, so the emptied shells must not stay in the plan.
      plan.held.clear();
      forget_answer(db, job.id);
      db.set_held(job.id, {});
      return;
    }
    plan.held.clear();
    return;  // kept: the held set and the answer stay as they are
  }
  // Forgotten at once, or the old answer would apply unasked if its set turned up again later.
  forget_answer(db, job.id);
  db.set_held(job.id, keys);
}

}  // namespace vellowen::engine
