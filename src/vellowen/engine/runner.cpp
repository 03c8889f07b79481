#include "vellowen/engine/runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "vellowen/engine/filters.h"
#include "vellowen/engine/planner.h"
#include "vellowen/engine/retention.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/sysio.h"
#include "vellowen/winutil/drives.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

constexpr const char* LEVEL_INFO = "info";
constexpr const char* LEVEL_WARNING = "warning";
constexpr const char* LEVEL_ERROR = "error";

std::string destination_meta_key(const Job& job) { return "destination:" + job.id; }

fs::path mirror_path(const Job& job, const std::string& rel_path) {
  return winutil::epath(to_path(job.destination) / to_path(rel_path));
}

bool exists_at(const fs::path& path) {
  try {
    sysio::stat(path, true);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

// Whether the destination no longer holds the files we recorded as copied: the first of up to
// VERIFY_SAMPLE "ok" rows that is missing fails the check.
bool sample_missing(const Job& job, Database& db) {
  int present = 0;
  for (const auto& row : db.iter_files(job.id, std::string(STATUS_OK), VERIFY_SAMPLE)) {
    if (!exists_at(mirror_path(job, row.rel_path))) return true;
    if (++present >= VERIFY_SAMPLE) break;
  }
  return false;
}

void set_offline(const Job& job, Database& db, RunReport& report) {
  report.offline = true;
  db.set_job_state(job.id, STATE_OFFLINE, std::string(MESSAGE_OFFLINE));
}

// Finished copies are recorded in groups of this many, or at least this often.
constexpr int COMMIT_EVERY = 64;
constexpr double COMMIT_SECONDS = 1.0;

// One copy's result as the pass's thread receives it.
struct Copied {
  CopyOutcome outcome;
  bool cancelled = false;
};

// A few threads that run copies while the pass's thread hands them out and records them. A copy
// spends most of its time waiting for the disk to confirm its data; a disk confirms several at
// once about as fast as one, so a handful in flight copies many small files far faster. Tasks not
// yet started when the pool is destroyed are dropped; running ones are waited for.
class CopyPool {
 public:
  explicit CopyPool(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~CopyPool() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      tasks_.clear();
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  std::future<Copied> submit(std::function<Copied()> task) {
    std::packaged_task<Copied()> packaged(std::move(task));
    auto result = packaged.get_future();
    {
      std::lock_guard guard(mutex_);
      tasks_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    return result;
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<Copied()> task;
      {
        std::unique_lock guard(mutex_);
        wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Copied()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Records one copy's outcome on its row, in the report and, for a failure that is final, as an event.
void record_outcome(const Job& job, Database& db, const Action& action, const CopyOutcome& outcome,
                    RunReport& report, Clock& clock) {
  if (outcome.status == STATUS_OK) {
    // Committed in groups by the caller: the copy itself is already safe on the disk, and a record
    // lost to a crash only means the next pass copies the file once more.
    db.mark_copied(job.id, action.rel_path, outcome.size, outcome.mtime_ns, false);
    report.copied += 1;
    report.bytes_copied += outcome.size;
  } else if (outcome.status == STATUS_SKIPPED) {
    // Time 0 makes sure the next scan that finds the file readable queues it again.
    db.record_seen(job.id, action.rel_path, action.src_path, action.size, 0, STATUS_SKIPPED, clock.now());
    report.skipped += 1;
  } else {
    const auto attempts = db.mark_failed(job.id, action.rel_path, outcome.status, outcome.message);
    if (outcome.status == STATUS_DEFERRED && attempts < MAX_ATTEMPTS) {
      report.deferred += 1;
    } else {
      db.mark_failed(job.id, action.rel_path, STATUS_ERROR, outcome.message);
      report.errors += 1;
      db.log_event(LEVEL_ERROR, fmt::format("Couldn't back up {}: {}", action.rel_path, outcome.message), job.id);
    }
  }
}

void _apply_copies(const Job& job, Database& db, const Plan& plan, RunReport& report, const CancelFlag& cancel,
                   const PassProgress& progress, Clock& clock) {
  const auto total_bytes = plan.total_bytes();
  if (total_bytes != 0 && !winutil::has_room_for(to_path(job.destination), static_cast<std::uint64_t>(total_bytes))) {
    report.errors += 1;
    db.log_event(LEVEL_ERROR, fmt::format("Not enough space on the backup drive for {} of changes.", _human(total_bytes)),
                 job.id);
    db.set_job_state(job.id, STATE_ERROR, std::string(MESSAGE_DRIVE_FULL));
    return;
  }
  const auto total = static_cast<std::int64_t>(plan.copies.size());
  CopyPool pool(static_cast<int>(std::min<std::int64_t>(COPY_THREADS, total)));
  // Copies handed out and not yet recorded, oldest first; outcomes are recorded in plan order.
  std::deque<std::pair<const Action*, std::future<Copied>>> in_flight;
  bool stopped = false;
  int uncommitted = 0;
  double last_commit = clock.monotonic();
  const auto record_oldest = [&] {
    auto [action, copied] = std::move(in_flight.front());
    in_flight.pop_front();
    const Copied done = copied.get();  // anything but Cancelled that a copy raised leaves the pass here
    if (done.cancelled) {
      stopped = true;
      return;
    }
    record_outcome(job, db, *action, done.outcome, report, clock);
    if (++uncommitted >= COMMIT_EVERY || clock.monotonic() - last_commit >= COMMIT_SECONDS) {
      db.commit();
      uncommitted = 0;
      last_commit = clock.monotonic();
    }
  };
  std::int64_t position = 0;
  for (const auto& action : plan.copies) {
    ++position;
    if (stopped || (cancel && cancel())) break;
    if (progress) progress(job.id, position, total, action.rel_path);
    in_flight.emplace_back(&action, pool.submit([&job, &action, &cancel, &clock] {
      try {
        return Copied{copy_file(job, action.rel_path, to_path(action.src_path), {}, cancel, 3, clock), false};
      } catch (const Cancelled&) {
        return Copied{{}, true};
      }
    }));
    while (static_cast<int>(in_flight.size()) >= 2 * COPY_THREADS) record_oldest();
  }
  // Whatever was under way when the pass stopped still finishes and is recorded: what was copied
  // stays recorded.
  while (!in_flight.empty()) record_oldest();
  db.commit();
}

void _apply_deletes(const Job& job, Database& db, const Plan& plan, RunReport& report, const CancelFlag& cancel,
                    Clock& clock) {
  for (const auto& action : plan.deletes) {
    if (cancel && cancel()) return;
    const auto outcome = remove_file(job, action.rel_path, clock);
    if (outcome.status == STATUS_OK) {
      db.forget_file(job.id, action.rel_path);
      report.deleted += 1;
    } else if (outcome.status == STATUS_DEFERRED) {
      report.deferred += 1;
    } else {
      report.errors += 1;
    }
  }
}

void apply(const Job& job, Database& db, const Plan& plan, RunReport& report, const CancelFlag& cancel,
           const PassProgress& progress, Clock& clock) {
  if (plan.is_empty()) return;
  db.set_job_state(job.id, STATE_COPYING, std::string(MESSAGE_COPYING));
  _apply_copies(job, db, plan, report, cancel, progress, clock);
  _apply_deletes(job, db, plan, report, cancel, clock);
}

// End-of-pass bookkeeping: the job's state word and message, and the summary event.
void _finish(const Job& job, Database& db, const RunReport& report, double scan_time) {
  if (report.held_deletions != 0) {
    db.set_job_state(job.id, STATE_HELD, report.hold_reason, scan_time);
    db.log_event(LEVEL_WARNING, report.hold_reason, job.id);
    return;
  }
  if (report.errors != 0) {
    db.set_job_state(job.id, STATE_ERROR, fmt::format("{} file(s) couldn't be backed up.", report.errors), scan_time);
    return;
  }
  if (!report.problems.empty()) {
    db.set_job_state(job.id, STATE_ERROR, report.problems.front(), scan_time);
    return;
  }
  const auto message = report.deferred != 0
                           ? fmt::format("{} file(s) are in use \u2014 will retry shortly.", report.deferred)
                           : std::string(MESSAGE_ALL_DONE);
  db.set_job_state(job.id, STATE_IDLE, message, scan_time);
  if (report.copied != 0 || report.deleted != 0) {
    auto summary = fmt::format("Backed up {} file(s) ({})", report.copied, _human(report.bytes_copied));
    summary += report.deleted != 0 ? fmt::format(", removed {}.", report.deleted) : std::string(".");
    db.log_event(LEVEL_INFO, summary, job.id);
  }
}

bool is_picked_file(const Job& job, const std::string& path) {
  const auto target = normal_form(path);
  for (const auto& file : job.files)
    if (normal_form(file) == target) return true;
  return false;
}

// Inserts commas between groups of three digits of the integer part of a formatted number.
std::string group_thousands(std::string number) {
  const auto dot = number.find('.');
  std::size_t end = dot == std::string::npos ? number.size() : dot;
  const std::size_t begin = (!number.empty() && number[0] == '-') ? 1 : 0;
  for (std::size_t i = end; i > begin + 3; i -= 3) number.insert(i - 3, ",");
  return number;
}

}  // namespace

std::string _human(std::int64_t bytes) {
  static const char* const UNITS[] = {"bytes", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  for (int u = 0; u < 5; ++u) {
    if (value < 1024 || u == 4) {
      if (u == 0) return group_thousands(fmt::format("{:.0f}", value)) + " bytes";
      return group_thousands(fmt::format("{:.1f}", value)) + " " + UNITS[u];
    }
    value /= 1024;
  }
  return {};  // not reached
}

bool ensure_state_matches_destination(const Job& job, Database& db) {
  const auto current = normal_form(job.destination);
  const auto key = destination_meta_key(job);
  const auto recorded = db.get_meta(key);
  std::string reason;
  if (recorded && *recorded != current) {
    reason = "The backup location changed, so everything is being copied to the new place.";
  } else if (sample_missing(job, db)) {
    reason = "The backup folder no longer has the files we copied there, so they're being copied again.";
  }
  if (!reason.empty()) {
    db.forget_job(job.id);
    db.log_event(LEVEL_INFO, reason, job.id);
  }
  db.set_meta(key, current);
  return !reason.empty();
}

RunReport run_once(const Job& job, Database& db, const CancelFlag& cancel, const PassProgress& progress,
                   Clock& clock) {
  const double started = clock.monotonic();
  RunReport report;
  report.job_id = job.id;
  if (!winutil::is_available(to_path(job.destination))) {
    set_offline(job, db, report);
    return report;
  }
  ensure_state_matches_destination(job, db);
  db.set_job_state(job.id, STATE_SCANNING, std::string(MESSAGE_CHECKING));
  const ScanResult scanned = scan(job, db, clock);
  report.problems = scanned.problems;
  const Plan work = plan(job, db, scanned);
  report.held_deletions = work.held_deletions;
  report.hold_reason = work.hold_reason;
  apply(job, db, work, report, cancel, progress, clock);

  const auto tidied = engine::run(job, clock.now());
  if (tidied.versions_removed + tidied.deleted_purged > 0) {
    db.log_event(LEVEL_INFO,
                 fmt::format("Tidied up {} old copies, freeing {}.", tidied.versions_removed + tidied.deleted_purged,
                             _human(tidied.bytes_reclaimed)),
                 job.id);
  }
  report.duration = clock.monotonic() - started;
  _finish(job, db, report, scanned.started_at);
  db.checkpoint();
  return report;
}

RunReport run_targeted(const Job& job, Database& db, const std::vector<std::string>& changed, const CancelFlag& cancel,
                       const PassProgress& progress, Clock& clock) {
  RunReport report;
  report.job_id = job.id;
  if (!winutil::is_available(to_path(job.destination))) {
    set_offline(job, db, report);
    return report;
  }
  const double started = clock.monotonic();
  const double started_at = clock.now();
  if (ensure_state_matches_destination(job, db)) return run_once(job, db, cancel, progress, clock);

  const Filters filters(job.exclude, job.include);
  ScanResult scratch;
  scratch.started_at = started_at;

  // Deletions keyed by file key, in the order first met; a later entry replaces the action.
  std::vector<Action> deletions;
  std::unordered_map<std::string, std::size_t> deletion_at;

  for (const auto& path : changed) {
    const auto rel = relative_for(job, path);
    if (!rel) continue;
    sysio::FileInfo status;
    try {
      // Links are treated as the full walk treats them: never followed, never copied.
      status = sysio::stat(winutil::epath(to_path(path)), false);
      if (status.kind == sysio::Kind::symlink) continue;
    } catch (const OsError&) {
      for (const auto& row : db.files_under(job.id, *rel)) {
        Action action{"delete", row.rel_path, row.src_path, 0};
        const auto [it, inserted] = deletion_at.try_emplace(row.rel_key, deletions.size());
        if (inserted) {
          deletions.push_back(std::move(action));
        } else {
          deletions[it->second] = std::move(action);
        }
      }
      continue;
    }
    if (status.kind == sysio::Kind::directory) {
      if (!filters.prunes_dir(*rel)) walk_subtree(job, db, to_path(path), *rel, filters, scratch);
    } else if (status.kind != sysio::Kind::regular) {
      continue;  // named pipes, sockets and devices are never opened
    } else if (is_picked_file(job, path) || filters.allows(*rel)) {
      reconcile_one(job, db, *rel, path, status, scratch);
    }
  }

  Plan work;
  work.copies = queued_copies(job, db);
  if (job.mirror_deletes) work.deletes = std::move(deletions);
  apply(job, db, work, report, cancel, progress, clock);
  report.duration = clock.monotonic() - started;
  _finish(job, db, report, started_at);
  return report;
}

}  // namespace vellowen::engine
