#include "vellowen/engine/runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vellowen/engine/filters.h"
#include "vellowen/engine/mounts.h"
#include "vellowen/engine/planner.h"
#include "vellowen/engine/retention.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/engine/copy_pool.h"
#include "vellowen/winutil/attrs.h"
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

// Whether a row's recorded source is not found any more: a mirror file missing with it is a
// removal cut short, not a sign of a changed or emptied destination.
bool source_gone(FileSystem& fsys, const std::string& src_path) {
  return !src_path.empty() && fsys.status(winutil::epath(to_path(src_path)), true).missing();
}

// Whether the destination no longer holds the files we recorded as copied: the first of up to
// VERIFY_SAMPLE "ok" rows whose mirror file is not found fails the check. A mirror file that cannot
// be read for another reason (a permission, a share that hiccuped) proves nothing either way and is
// passed over: it never makes the job forget its records.
// A row whose source file is gone as well is passed over too: that is a removal cut short after the
// file left the mirror and before its row was forgotten (its folders are synced first, so a power
// cut can end the pass right there). The pass finishes the removal; forgetting every row instead
// would leave the other files removed at the source in the mirror for good, with no row to remove
// them by.
bool sample_missing(FileSystem& fsys, const Job& job, Database& db) {
  int present = 0;
  for (const auto& row : db.iter_files(job.id, std::string(STATUS_OK), VERIFY_SAMPLE)) {
    const auto found = fsys.status(mirror_path(job, row.rel_path), true);
    if (found.missing()) {
      if (source_gone(fsys, row.src_path)) continue;
      return true;
    }
    if (found.exists() && ++present >= VERIFY_SAMPLE) break;
  }
  return false;
}

// Whether the destination can be written now: its drive is there, and the file system that held the
// mirror when a pass last reached it is still mounted (else the folder is what it left behind).
bool destination_reachable(FileSystem& fsys, const Job& job, Database& db) {
  return winutil::is_available(fsys, to_path(job.destination)) && !mount_gone(db, destination_mount_key(job));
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

// Records one copy's outcome on its row, in the report and, for a failure that is final, as an event.
void record_outcome(const Job& job, Database& db, const Action& action, const CopyOutcome& outcome,
                    RunReport& report, Clock& clock) {
  if (outcome.status == STATUS_OK) {
    // Committed in groups by the caller, after the group's folders were synced: the row says "ok"
    // only once the copy's data and its name are on the disk.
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

// The finished copies of one commit group, waiting for their folders to be synced.
class CopyGroup {
 public:
  void add(const Action& action, CopyOutcome outcome) {
    if (outcome.ok()) folders_.insert(folders_.end(), outcome.touched.begin(), outcome.touched.end());
    done_.push_back({&action, std::move(outcome)});
  }
  std::size_t size() const { return done_.size(); }

  // Syncs the group's folders, then records every outcome and commits. When a folder cannot be
  // synced, the group's copies are not durable and are recorded as errors with that failure.
  void flush(FileSystem& fsys, const Job& job, Database& db, RunReport& report, Clock& clock) {
    if (done_.empty()) return;
    std::string sync_error;
    try {
      sync_folders(fsys, to_path(job.destination), folders_);
    } catch (const OsError& e) {
      sync_error = e.what();
    }
    for (auto& [action, outcome] : done_) {
      if (outcome.ok() && !sync_error.empty()) {
        outcome.status = STATUS_ERROR;
        outcome.message = sync_error;
      }
      record_outcome(job, db, *action, outcome, report, clock);
    }
    db.commit();
    done_.clear();
    folders_.clear();
  }

 private:
  std::vector<std::pair<const Action*, CopyOutcome>> done_;
  std::vector<fs::path> folders_;
};

// The lane of a job's copies in a shared pool: the file system that holds its destination.
std::string copy_lane(const Job& job) {
  const auto mount = winutil::mount_point_of(to_path(job.destination));
  return mount.empty() ? job.destination : mount;
}

void _apply_copies(FileSystem& fsys, const Job& job, Database& db, const Plan& plan, RunReport& report,
                   const CancelFlag& cancel, const PassProgress& progress, Clock& clock, CopyPool* shared_pool) {
  const auto total_bytes = plan.total_bytes();
  if (total_bytes != 0 &&
      !winutil::has_room_for(fsys, to_path(job.destination), static_cast<std::uint64_t>(total_bytes))) {
    report.errors += 1;
    db.log_event(LEVEL_ERROR, fmt::format("Not enough space on the backup drive for {} of changes.", _human(total_bytes)),
                 job.id);
    db.set_job_state(job.id, STATE_ERROR, std::string(MESSAGE_DRIVE_FULL));
    return;
  }
  const auto total = static_cast<std::int64_t>(plan.copies.size());
  if (total == 0) return;
  // The engine's pool when the pass has one; otherwise a pool of the pass's own.
  std::optional<CopyPool> own;
  if (!shared_pool) own.emplace(static_cast<int>(std::min<std::int64_t>(COPY_THREADS, total)));
  CopyPool& pool = shared_pool ? *shared_pool : *own;
  const std::string lane = copy_lane(job);
  // The copies answer to the same stop as the pass (their retry waits end with it).
  const std::stop_token stop = current_stop_token();
  // Copies handed out and not yet recorded, oldest first; outcomes are recorded in plan order.
  std::deque<std::pair<const Action*, std::future<Copied>>> in_flight;
  bool stopped = false;
  CopyGroup group;
  double last_commit = clock.monotonic();
  const auto record_oldest = [&] {
    auto [action, copied] = std::move(in_flight.front());
    in_flight.pop_front();
    Copied done = copied.get();  // anything but Cancelled that a copy raised leaves the pass here
    if (done.cancelled) {
      stopped = true;
      return;
    }
    group.add(*action, std::move(done.outcome));
    if (group.size() >= static_cast<std::size_t>(COMMIT_EVERY) || clock.monotonic() - last_commit >= COMMIT_SECONDS) {
      group.flush(fsys, job, db, report, clock);
      last_commit = clock.monotonic();
    }
  };
  std::int64_t position = 0;
  for (const auto& action : plan.copies) {
    ++position;
    if (stopped || (cancel && cancel()) || stop.stop_requested()) {
      stopped = true;
      break;
    }
    if (progress) progress(job.id, position, total, action.rel_path);
    in_flight.emplace_back(&action, pool.submit(lane, [&fsys, &job, &action, &cancel, &clock, stop] {
      StopScope scope(stop);
      try {
        return Copied{copy_file(fsys, job, action.rel_path, to_path(action.src_path), {}, cancel, 3, clock), false};
      } catch (const Cancelled&) {
        return Copied{{}, true};
      }
    }));
    while (static_cast<int>(in_flight.size()) >= 2 * pool.lane_limit()) record_oldest();
  }
  // Whatever was under way when the pass stopped still finishes and is recorded: what was copied
  // stays recorded.
  while (!in_flight.empty()) record_oldest();
  group.flush(fsys, job, db, report, clock);
  if (stopped) report.cancelled = true;
}

void _apply_deletes(FileSystem& fsys, const Job& job, Database& db, const Plan& plan, RunReport& report,
                    const CancelFlag& cancel, Clock& clock, bool folds_case) {
  // On a destination that ignores case, a vanished name may share its mirror path with a name that
  // lives on (a rename that changed only the case): that mirror file is the other's now, so only
  // the vanished row goes. The names of every row, read once when the first deletion needs them.
  std::optional<std::unordered_map<std::string, int>> identities;
  const auto shared = [&](const std::string& rel_path) {
    if (!folds_case) return false;
    if (!identities) {
      identities.emplace();
      for (const auto& row : db.iter_files(job.id)) ++(*identities)[mirror_identity(row.rel_path, true)];
    }
    const auto it = identities->find(mirror_identity(rel_path, true));
    return it != identities->end() && it->second > 1;
  };
  // Removed files are forgotten in groups, each after the folders its removals changed are synced:
  // a row is never forgotten while its mirror file could come back after a power cut.
  std::vector<const Action*> removed;
  std::vector<fs::path> folders;
  const auto flush = [&] {
    if (removed.empty()) return;
    try {
      sync_folders(fsys, to_path(job.destination), folders);
    } catch (const OsError&) {
      // Not known to be gone: keep the rows, so the next full scan finds the files missing again.
      report.errors += static_cast<std::int64_t>(removed.size());
      removed.clear();
      folders.clear();
      return;
    }
    for (const auto* action : removed) db.forget_file(job.id, action->rel_path, false);
    db.commit();
    report.deleted += static_cast<std::int64_t>(removed.size());
    removed.clear();
    folders.clear();
  };
  const std::stop_token stop = current_stop_token();
  for (const auto& action : plan.deletes) {
    if ((cancel && cancel()) || stop.stop_requested()) {
      report.cancelled = true;
      break;
    }
    if (shared(action.rel_path)) {
      db.forget_file(job.id, action.rel_path, false);
      --(*identities)[mirror_identity(action.rel_path, true)];
      report.deleted += 1;
      continue;
    }
    auto outcome = remove_file(fsys, job, action.rel_path, clock);
    if (outcome.status == STATUS_OK) {
      removed.push_back(&action);
      folders.insert(folders.end(), outcome.touched.begin(), outcome.touched.end());
      if (removed.size() >= static_cast<std::size_t>(COMMIT_EVERY)) flush();
    } else if (outcome.status == STATUS_DEFERRED) {
      report.deferred += 1;
    } else {
      report.errors += 1;
    }
  }
  flush();
}

void apply(FileSystem& fsys, const Job& job, Database& db, const Plan& plan, RunReport& report,
           const CancelFlag& cancel, const PassProgress& progress, Clock& clock, bool folds_case, CopyPool* pool) {
  if (plan.is_empty()) return;
  db.set_job_state(job.id, STATE_COPYING, std::string(MESSAGE_COPYING));
  _apply_copies(fsys, job, db, plan, report, cancel, progress, clock, pool);
  if (!report.cancelled) _apply_deletes(fsys, job, db, plan, report, cancel, clock, folds_case);
  db.commit();
}

// Items not backed up because another holds their mirror path: errors of the pass, each with its
// sentence as a problem and an event.
void report_conflicts(const Job& job, Database& db, const ScanResult& scanned, RunReport& report) {
  for (const auto& sentence : scanned.conflicts) {
    report.errors += 1;
    report.problems.push_back(sentence);
    db.log_event(LEVEL_ERROR, sentence, job.id);
  }
}

// The mirror folders' own listings against the job's "ok" rows: a row whose mirror file is not
// there (a folder of the mirror deleted by hand) goes back to being copied. One listing per mirror
// folder, no status call per file. A folder that cannot be listed for another reason than "not
// found" proves nothing and is passed over. Returns how many rows went back.
std::int64_t requeue_missing(FileSystem& fsys, const Job& job, Database& db, bool folds_case) {
  // The names of the "ok" rows by mirror folder; only names are held, the rest is read for the few
  // rows found missing.
  std::unordered_map<std::string, std::vector<std::string>> by_folder;
  for (auto& rel : db.rel_paths(job.id, STATUS_OK)) {
    const auto cut = rel.rfind(REL_SEP);
    if (cut == std::string::npos) {
      by_folder[std::string()].push_back(std::move(rel));
    } else {
      by_folder[rel.substr(0, cut)].push_back(rel.substr(cut + 1));
    }
  }
  const auto destination = to_path(job.destination);
  std::int64_t missing = 0;
  std::unordered_set<std::string> names;
  for (const auto& [folder, wanted] : by_folder) {
    names.clear();
    try {
      for (auto& entry : fsys.list_dir(winutil::epath(folder.empty() ? destination : destination / to_path(folder))))
        names.insert(folds_case ? mirror_identity(entry.name, true) : std::move(entry.name));
    } catch (const OsError& e) {
      if (!sysio::is_missing_error(e)) continue;
    }
    for (const auto& name : wanted) {
      if (names.count(folds_case ? mirror_identity(name, true) : name) != 0) continue;
      std::string rel = folder;
      if (!rel.empty()) rel += REL_SEP;
      rel += name;
      const auto row = db.get_file(job.id, rel);
      if (!row) continue;
      // Gone from the source too (a removal cut short): the scan plans what is left of it.
      if (source_gone(fsys, row->src_path)) continue;
      db.record_seen(job.id, row->rel_path, row->src_path, row->size.value_or(0), row->mtime_ns.value_or(0),
                     STATUS_PENDING, row->seen_at.value_or(0.0), false);
      ++missing;
    }
  }
  db.commit();
  if (missing != 0) {
    db.log_event(LEVEL_INFO,
                 missing == 1 ? std::string("1 file was missing from the backup folder, so it's being copied again.")
                              : fmt::format("{} files were missing from the backup folder, so they're being copied again.",
                                            missing),
                 job.id);
  }
  return missing;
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

// Inserts commas between groups of three digits of the integer part of a formatted number.
std::string group_thousands(const std::string& number) {
  const auto dot = number.find('.');
  const std::size_t end = dot == std::string::npos ? number.size() : dot;
  const std::size_t begin = (!number.empty() && number[0] == '-') ? 1 : 0;
  std::string out = number.substr(0, begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin && (end - i) % 3 == 0) out += ',';
    out += number[i];
  }
  out += number.substr(end);
  return out;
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

bool ensure_state_matches_destination(FileSystem& fsys, const Job& job, Database& db) {
  const auto current = normal_form(job.destination);
  const auto key = destination_meta_key(job);
  const auto recorded = db.get_meta(key);
  std::string reason;
  if (recorded && *recorded != current) {
    reason = "The backup location changed, so everything is being copied to the new place.";
  } else if (sample_missing(fsys, job, db)) {
    reason = "The backup folder no longer has the files we copied there, so they're being copied again.";
  }
  if (!reason.empty()) {
    db.forget_job(job.id);
    db.log_event(LEVEL_INFO, reason, job.id);
  }
  db.set_meta(key, current);
  remember_mount(db, destination_mount_key(job), job.destination);
  return !reason.empty();
}

RunReport run_once(FileSystem& fsys, const Job& job, Database& db, const CancelFlag& cancel,
                   const PassProgress& progress, Clock& clock, CopyPool* pool) {
  const double started = clock.monotonic();
  RunReport report;
  report.job_id = job.id;
  if (!destination_reachable(fsys, job, db)) {
    set_offline(job, db, report);
    return report;
  }
  const bool folds_case = destination_folds_case(fsys, to_path(job.destination));
  if (!ensure_state_matches_destination(fsys, job, db)) requeue_missing(fsys, job, db, folds_case);
  db.set_job_state(job.id, STATE_SCANNING, std::string(MESSAGE_CHECKING));
  const ScanResult scanned = scan(fsys, job, db, clock, folds_case);
  report.problems = scanned.problems;
  report_conflicts(job, db, scanned, report);
  const Plan work = plan(job, db, scanned);
  report.held_deletions = work.held_deletions;
  report.hold_reason = work.hold_reason;
  apply(fsys, job, db, work, report, cancel, progress, clock, folds_case, pool);
  if (report.cancelled) {
    // Stopped part-way: what was copied is recorded, the rest stays queued for the next pass, and
    // the state word is left saying work is under way, never "backed up".
    report.duration = clock.monotonic() - started;
    return report;
  }

  const auto tidied = engine::run(fsys, job, clock.now());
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

namespace {

// The source a path of the job belongs to: the picked file itself, or the source folder holding it.
struct Owner {
  std::string root;     // the picked file or the source folder, as written in the job
  bool picked = false;
};

std::optional<Owner> owner_of(const Job& job, const std::string& path) {
  const auto target = normal_form(path);
  for (const auto& file : job.files)
    if (normal_form(file) == target) return Owner{file, true};
  for (const auto& source : job.sources)
    if (is_within(target, normal_form(source))) return Owner{source, false};
  return std::nullopt;
}

// Whether the place a path belongs to can be read right now: a source folder that exists as a
// folder, or for a picked file the folder holding it, on a file system still mounted. What a pass
// sees below an unplugged drive or a source it cannot read says nothing about what was deleted.
bool owner_readable(FileSystem& fsys, const Job& job, Database& db, const Owner& owner) {
  if (!owner.picked) return source_reachable(fsys, job, db, owner.root);
  const auto found = fsys.status(winutil::epath(to_path(owner.root).parent_path()), true);
  return found.exists() && found.info.kind == sysio::Kind::directory &&
         !mount_gone(db, source_mount_key(job, owner.root));
}

// Whether the full walk would reach this path: no folder between the source and the path is pruned
// by the filters or is a link (the walk never enters either). rel is the path's relative path.
bool walk_reaches(FileSystem& fsys, const Job& job, const Filters& filters, const Owner& owner,
                  const std::string& rel) {
  if (owner.picked) return true;
  const auto prefix = source_prefix(job, owner.root);
  // The relative path's folders below the source's own mirror folder, outermost first.
  std::vector<std::string> parts;
  for (std::size_t begin = 0;;) {
    const auto end = rel.find(REL_SEP, begin);
    parts.push_back(rel.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  const std::size_t first = prefix.empty() ? 0 : 1;  // the prefix is the source folder itself
  std::string ancestor = prefix;
  auto folder = to_path(owner.root);
  for (std::size_t i = first; i + 1 < parts.size(); ++i) {
    ancestor = ancestor.empty() ? parts[i] : ancestor + REL_SEP + parts[i];
    if (filters.prunes_dir(ancestor)) return false;
    folder /= to_path(parts[i]);
    const auto found = fsys.status(winutil::epath(folder), false);
    if (found.exists() && winutil::is_reparse_point(fsys, folder, &found.info)) return false;
  }
  return true;
}


}  // namespace

Plan plan_targeted(FileSystem& fsys, const Job& job, Database& db, const std::vector<std::string>& changed,
                   double started_at, RunReport& report, bool folds_case) {
  const Filters filters(job.exclude, job.include);
  ScanResult scratch;
  scratch.started_at = started_at;
  scratch.folds_case = folds_case;
  scratch.track_claims = may_collide(job, folds_case);
  scratch.check_recorded = true;

  // Deletions keyed by file key, in the order first met; a later entry replaces the action.
  std::vector<Action> deletions;
  std::unordered_map<std::string, std::size_t> deletion_at;

  for (const auto& path : changed) {
    const auto rel = relative_for(job, path);
    if (!rel) continue;
    const auto owner = owner_of(job, path);
    if (!owner || !walk_reaches(fsys, job, filters, *owner, *rel)) continue;
    // Links are treated as the full walk treats them: never followed, never copied; a picked file
    // is read through links, as the full scan reads it.
    const auto found = fsys.status(winutil::epath(to_path(path)), owner->picked);
    if (found.failed()) {
      // Not readable is not gone: nothing under it is removed; the path is tried again later.
      report.problems.push_back(fmt::format("Couldn't read '{}' ({}).", path, problem_reason(*found.error)));
      report.retry_paths.push_back(path);
      continue;
    }
    if (found.missing()) {
      if (!owner_readable(fsys, job, db, *owner)) {
        const auto problem = fmt::format("'{}' isn't available right now.", owner->root);
        if (std::find(report.problems.begin(), report.problems.end(), problem) == report.problems.end())
          report.problems.push_back(problem);
        report.retry_paths.push_back(path);
        continue;
      }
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
    const auto& status = found.info;
    if (!owner->picked && winutil::is_reparse_point(fsys, to_path(path), &status)) continue;
    if (status.kind == sysio::Kind::directory) {
      if (!filters.prunes_dir(*rel)) walk_subtree(fsys, job, db, to_path(path), *rel, filters, scratch);
    } else if (status.kind != sysio::Kind::regular) {
      continue;  // named pipes, sockets and devices are never opened
    } else if (owner->picked || filters.allows(*rel)) {
      reconcile_one(fsys, job, db, *rel, path, status, scratch);
    }
  }

  for (const auto& sentence : scratch.conflicts) {
    report.errors += 1;
    report.problems.push_back(sentence);
    db.log_event(LEVEL_ERROR, sentence, job.id);
  }
  Plan work;
  work.copies = queued_copies(job, db);
  if (job.mirror_deletes) work.deletes = std::move(deletions);
  return work;
}

RunReport run_targeted(FileSystem& fsys, const Job& job, Database& db, const std::vector<std::string>& changed,
                       const CancelFlag& cancel, const PassProgress& progress, Clock& clock, CopyPool* pool) {
  RunReport report;
  report.job_id = job.id;
  if (!destination_reachable(fsys, job, db)) {
    set_offline(job, db, report);
    return report;
  }
  const double started = clock.monotonic();
  const double started_at = clock.now();
  if (ensure_state_matches_destination(fsys, job, db)) return run_once(fsys, job, db, cancel, progress, clock, pool);

  const bool folds_case = destination_folds_case(fsys, to_path(job.destination));
  const Plan work = plan_targeted(fsys, job, db, changed, started_at, report, folds_case);
  apply(fsys, job, db, work, report, cancel, progress, clock, folds_case, pool);
  report.duration = clock.monotonic() - started;
  if (report.cancelled) return report;
  _finish(job, db, report, started_at);
  return report;
}

}  // namespace vellowen::engine
