/*
 * Reduces the facts known about a job to one state word, one message and an error count.
 * publish_status gathers the database's stats and problems and the live facts, lets derive_status
 * choose, and stores the result. Live facts come from the caller or from the innermost
 * LiveFactsScope on the current thread, which lets code deep inside a pass publish without being
 * handed them.
 */
#include "vellowen/engine/job_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "vellowen/engine/orchestrator.h"
#include "vellowen/engine/runner.h"
#include "vellowen/engine/unprotected.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"

namespace vellowen::engine {
namespace {

// Points at the source_ of the innermost live scope on this thread; null when there is none.
thread_local const std::function<LiveFacts()>* current_source = nullptr;

bool is_failure(const ProblemRow& problem) {
  return problem.kind != PROBLEM_HELD && problem.kind != PROBLEM_OFFLINE;
}

// The result points into the given vector, so it holds only while that vector is alive and
// unchanged.
const ProblemRow* find_kind(const std::vector<ProblemRow>& problems, const char* kind) {
  const auto it = std::find_if(problems.begin(), problems.end(), [&](const ProblemRow& p) { return p.kind == kind; });
  return it == problems.end() ? nullptr : &*it;
}

std::string files_failed(std::int64_t n, const std::optional<std::pair<std::string, std::string>>& first_error) {
  // A single failed file gets the sentence for its own error; without its details, the plain count
  // is used.
  if (n == 1 && first_error) {
    const auto& [rel_path, error] = *first_error;
    return explain_failure(error, base_name(rel_path)).sentence;
  }
  return fmt::format("{} {} couldn't be backed up.", text::group_thousands(std::to_string(n)), n == 1 ? "file" : "files");
}

}  // namespace

// Remembers the scope it covers and the destructor puts that one back, so nested scopes must end
// in reverse order and on the thread that made them.
LiveFactsScope::LiveFactsScope(std::function<LiveFacts()> source)
    : source_(std::move(source)), previous_(current_source) {
  current_source = &source_;
}

LiveFactsScope::~LiveFactsScope() { current_source = previous_; }

std::optional<LiveFacts> current_live_facts() {
  // A scope made with an empty function counts as having no facts, as calling it would throw.
  if (!current_source || !*current_source) return std::nullopt;
  return (*current_source)();
}

bool first_copy_pending(const std::optional<JobStateRow>& state) { return !state || !state->last_scan_at; }

std::string waiting_message(std::int64_t waiting) {
  return fmt::format("Backing up {} {}\u2026", text::group_thousands(std::to_string(waiting)),
                     waiting == 1 ? "change" : "changes");
}

std::string unwatched_message(std::int64_t folders) {
  // The interval is worked out from POLL_SECONDS: 300 / 60 reads as 5 minutes.
  return fmt::format(
      "{} {} can't be watched for changes, so {} checked every {} minutes instead.",
      text::group_thousands(std::to_string(folders)), folders == 1 ? "folder" : "folders",
      folders == 1 ? "it is" : "they are", static_cast<int>(POLL_SECONDS / 60));
}

std::int64_t failing_problems(const std::vector<ProblemRow>& problems) {
  return std::count_if(problems.begin(), problems.end(), is_failure);
}

// The first case that applies wins: paused, offline, held, failures, files in error, unwatched
// folders, waiting changes, files in use, online-only files, all done. Moving a case changes which
// message hides the others.
JobStatus derive_status(const Stats& stats, const std::vector<ProblemRow>& problems,
                        const std::optional<LiveFacts>& live,
                        const std::optional<std::pair<std::string, std::string>>& first_error) {
  JobStatus status;
  // Set before any case is chosen, so even a paused or offline job carries its error count.
  status.errors = stats.errors + failing_problems(problems);
  const auto set = [&status](std::string word, std::string message) {
    status.word = std::move(word);
    status.message = std::move(message);
    return status;
  };
  if (live && live->paused) return set(STATE_PAUSED, MESSAGE_PAUSED);
  if (const auto* offline = find_kind(problems, PROBLEM_OFFLINE)) return set(STATE_OFFLINE, offline->message);
  if (const auto* held = find_kind(problems, PROBLEM_HELD)) return set(STATE_HELD, held->message);
  const auto failure = std::find_if(problems.begin(), problems.end(), is_failure);
  if (failure != problems.end()) {
    auto message = failure->message;
    // The first problem is named; the others are counted, so the card and the tray never read as
    // if it were the only one.
    if (const auto others = failing_problems(problems) - 1; others > 0)
      message += fmt::format(" {} other {} need{} your attention too.", text::group_thousands(std::to_string(others)),
                             others == 1 ? "problem" : "problems", others == 1 ? "s" : "");
    // Failed files are added to the problem's message: three failures and two failed files give
    // the first message, then "2 other problems need your attention too.", then "2 files couldn't
    // be backed up."
    if (stats.errors != 0) message += " " + files_failed(stats.errors, first_error);
    return set(STATE_ERROR, std::move(message));
  }
  if (stats.errors != 0) return set(STATE_ERROR, files_failed(stats.errors, first_error));
  if (live && live->unwatched != 0) return set(STATE_UNWATCHED, unwatched_message(live->unwatched));
  // Deferred files are taken out here because they have their own message below. With 5
  // outstanding, 2 deferred and 4 waiting in the worker, the message says 7 changes.
  const std::int64_t pending = stats.outstanding - stats.deferred;
  const std::int64_t waiting = pending + (live ? live->waiting : 0);
  if (waiting != 0) return set(STATE_WAITING, waiting_message(waiting));
  if (stats.deferred != 0)
    return set(STATE_IDLE, fmt::format("{} file(s) are in use \u2014 will retry shortly.", stats.deferred));
  // Files the user keeps online only are skipped by choice: no attention, but no "everything" either.
  if (stats.online_only != 0)
    return set(STATE_IDLE, fmt::format("Everything else is backed up; {} {} stored online only, not on this computer.",
                                       text::group_thousands(std::to_string(stats.online_only)),
                                       stats.online_only == 1 ? "file is" : "files are"));
  return set(STATE_IDLE, MESSAGE_ALL_DONE);
}

JobStatus publish_status(Database& db, const std::string& job_id, std::optional<double> scan_time,
                         const std::optional<LiveFacts>& live) {
  // Facts passed in win over the thread's own scope.
  const auto facts = live ? live : current_live_facts();
  const auto stats = db.stats(job_id);
  const auto problems = db.problems(job_id);
  std::optional<std::pair<std::string, std::string>> first_error;
  // The row is fetched only for exactly one error, the one case in which files_failed names a
  // file.
  if (stats.errors == 1) {
    const auto rows = db.iter_files(job_id, std::string(STATUS_ERROR), 1);
    if (!rows.empty()) first_error.emplace(rows.front().rel_path, rows.front().error.value_or(""));
  }
  auto status = derive_status(stats, problems, facts, first_error);
  db.set_job_state(job_id, status.word, status.message, scan_time);
  return status;
}

}  // namespace vellowen::engine
