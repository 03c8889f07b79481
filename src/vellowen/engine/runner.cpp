#include "vellowen/engine/runner.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "vellowen/engine/ahead_queue.h"
#include "vellowen/engine/destination.h"
#include "vellowen/engine/filters.h"
#include "vellowen/engine/held.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/engine/mounts.h"
#include "vellowen/engine/moves.h"
#include "vellowen/engine/planner.h"
#include "vellowen/engine/progress.h"
#include "vellowen/engine/retention.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/engine/unprotected.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/engine/copy_pool.h"
#include "vellowen/winutil/attrs.h"
#include "vellowen/winutil/drives.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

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

// The system's words for a failure, without its number or paths: "[Errno 13] Permission denied:
// '/x'" reads "Permission denied". A text of another form is kept as it is.
std::string described(std::string_view text) {
  if (!text.starts_with("[Errno ") && !text.starts_with("[WinError ")) return std::string(text);
  const auto start = text.find("] ");
  if (start == std::string_view::npos) return std::string(text);
  auto rest = text.substr(start + 2);
  if (const auto quote = rest.find(": '"); quote != std::string_view::npos) rest = rest.substr(0, quote);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  return std::string(rest);
}

// Makes the destination's control folder once per pass, before the case probe and the copies rely
// on it, and makes a new one durable at once (it happens once per destination). A folder that
// cannot be made is left to the copies, which report why; the answer is the sentence for the
// user then, so that a pass with nothing to copy does not call a destination it cannot write to
// backed up either.
std::optional<std::string> prepare_control_folder(FileSystem& fsys, const Job& job) {
  const auto destination = to_path(job.destination);
  try {
    std::vector<fs::path> parents;
    for (const auto& made : ensure_control_dirs(fsys, destination)) parents.push_back(made.parent_path());
    sync_folders(fsys, destination, parents);
  } catch (const OsError& e) {
    return fmt::format("Can't write to the backup folder ({}).", described(e.what()));
  }
  return std::nullopt;
}

// The destination is out of reach: a problem of the job until a pass reaches it again (no event:
// a drive that comes and goes is no news).
void set_offline(const Job& job, Database& db, RunReport& report) {
  report.offline = true;
  db.add_problem(job.id, PROBLEM_OFFLINE, {}, MESSAGE_OFFLINE);
  publish_status(db, job.id);
}

// The destination was reached: it is not away any more.
void reached(const Job& job, Database& db) {
  for (const auto& problem : db.problems(job.id))
    if (problem.kind == PROBLEM_OFFLINE) db.drop_problems(job.id, {problem.message});
}

// Whether the pass about to run is the job's first.
bool first_pass(const Job& job, Database& db) { return first_copy_pending(db.get_job_state(job.id)); }

// Finished copies are recorded in groups of up to this many files, or this many bytes copied with
// grouped durability, or at least this often.
constexpr std::size_t GROUP_FILES = 256;
constexpr std::int64_t GROUP_BYTES = 64 * 1024 * 1024;
constexpr double COMMIT_SECONDS = 1.0;
// Files up to this size share one flush of the destination's volume per group; larger ones are
// forced to disk on their own as they are copied (their flush is worth its cost, and a group of
// them would hold a lot of unflushed data).
constexpr std::int64_t GROUPED_FILE_BYTES = 4 * 1024 * 1024;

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
    // The copy's own status read names the file whose content the mirror now holds.
    const auto id = outcome.inode != 0 ? std::optional(FileId{outcome.device, outcome.inode}) : std::nullopt;
    if (outcome.versioned) {
      // The version is the former mirror copy, with its times; the row still holds that copy's
      // fingerprint (a scan replaces only the size and time it observed).
      if (const auto before = db.get_file(job.id, action.rel_path); before && before->fingerprint)
        db.record_version_fingerprint(job.id, action.rel_path, outcome.former_size, outcome.former_mtime_ns,
                                      *before->fingerprint);
    }
    db.mark_copied(job.id, action.rel_path, outcome.size, outcome.mtime_ns, false, id,
                   outcome.fingerprint.empty() ? std::nullopt : std::optional(outcome.fingerprint));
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
      // The row keeps the stored text; the log gets a sentence naming the file by its whole
      // relative path. The copier's own sentences name only the file, so the path goes before them.
      auto sentence = explain_failure(outcome.message, action.rel_path).sentence;
      if (sentence == outcome.message) sentence = fmt::format("Couldn't back up {}: {}", action.rel_path, outcome.message);
      db.log_event(LEVEL_ERROR, sentence, job.id);
      if (report.failures.size() < MAX_LISTED) report.failures.push_back(std::move(sentence));
    }
  }
}

// The finished copies of one commit group. Copies made with grouped durability are staged: the
// group makes their data durable with one flush of the destination's volume, then puts them in
// place. Then the group's folders are synced, and only then are the outcomes recorded, so a row
// says "ok" only once the copy's data and its name are on the disk.
//
// On a volume that can be flushed whole, one more flush after the copies are in place makes every
// name the group changed durable (versions, renames, folders made) instead of a sync per folder. In
// program order each version is linked before its copy takes the mirror path, so whatever a flush
// makes durable never holds a replaced mirror file without the version that keeps its content.
//
// Before anything is put in place and again before anything is recorded, the destination must still
// be the folder the pass began with (PassDestination::still_there). When it is not (the drive was
// unplugged or unmounted, the share dropped), the group is dropped unrecorded and the pass is over:
// its rows stay as they were and the job is offline.
//
// Every whole-volume flush goes through the pass's one handle on the volume, and the system tells
// a write error only once to each handle: the flush that hears of it cannot tell which of the files
// written so far it hit, so from then on no copy of this pass is recorded as done.
class CopyGroup {
 public:
  CopyGroup(FileSystem& fsys, const Job& job, PassDestination& destination)
      : fsys_(fsys), job_(job), destination_(destination), whole_volume_(destination.whole_volume()) {}
  ~CopyGroup() {
    for (const auto& [action, outcome] : done_) discard_copy(fsys_, outcome);
  }
  CopyGroup(const CopyGroup&) = delete;
  CopyGroup& operator=(const CopyGroup&) = delete;

  // Folders whose entries changed for the group's sake (folders made for its copies).
  void note_folders(const std::vector<fs::path>& folders) { folders_.insert(folders_.end(), folders.begin(), folders.end()); }

  void add(Action action, CopyOutcome outcome) {
    if (outcome.staged) staged_bytes_ += outcome.size;
    done_.emplace_back(std::move(action), std::move(outcome));
  }
  bool full() const { return done_.size() >= GROUP_FILES || staged_bytes_ >= GROUP_BYTES; }

  // Whether the destination went away under the pass: nothing more is recorded then.
  bool lost() const { return lost_; }

  // When a flush or a folder cannot be synced, the group's copies are not durable and are recorded
  // as errors with that failure (staged ones removed, so the mirror keeps what it held).
  void flush(Database& db, RunReport& report, Clock& clock) {
    if (done_.empty()) return;
    if (lost_ || !destination_.still_there()) return drop();
    const auto destination = to_path(job_.destination);
    place_staged(clock);
    std::string sync_error;
    try {
      if (!whole_volume_) {
        // The folders this group changed: those made for it and those its copies touched.
        std::vector<fs::path> folders = std::move(folders_);
        for (const auto& [action, outcome] : done_)
          if (outcome.ok()) folders.insert(folders.end(), outcome.touched.begin(), outcome.touched.end());
        sync_folders(fsys_, destination, folders);
      } else if (std::any_of(done_.begin(), done_.end(), [](const auto& d) { return d.second.ok(); })) {
        flush_volume();
      }
    } catch (const OsError& e) {
      sync_error = flush_failure(e);
    }
    if (sync_error.empty()) sync_error = volume_error_;
    // Synced, but to the same disk the pass began on? Renamed into a folder that is no longer the
    // destination, the copies are not in the backup.
    if (!destination_.still_there()) return drop();
    for (auto& [action, outcome] : done_) {
      if (outcome.ok() && !sync_error.empty()) {
        outcome.status = STATUS_ERROR;
        outcome.message = sync_error;
      }
      record_outcome(job_, db, action, outcome, report, clock);
    }
    db.commit();
    done_.clear();
    folders_.clear();
    staged_bytes_ = 0;
  }

 private:
  // Drops the group unrecorded: the destination is not the one the pass began with.
  void drop() {
    lost_ = true;
    for (const auto& [action, outcome] : done_) discard_copy(fsys_, outcome);
    done_.clear();
    folders_.clear();
    staged_bytes_ = 0;
  }

  // A flush of the whole volume through the pass's handle; its first error stays the pass's.
  void flush_volume() {
    try {
      destination_.sync_volume();
    } catch (const OsError& e) {
      if (volume_error_.empty()) volume_error_ = flush_failure(e);
      throw;
    }
  }

  void place_staged(Clock& clock) {
    if (std::none_of(done_.begin(), done_.end(), [](const auto& d) { return d.second.staged.has_value(); })) return;
    std::string flush_error;
    try {
      flush_volume();
    } catch (const OsError& e) {
      flush_error = flush_failure(e);
    }
    if (flush_error.empty()) flush_error = volume_error_;
    for (auto& [action, outcome] : done_) {
      if (!outcome.staged) continue;
      if (!flush_error.empty()) {
        discard_copy(fsys_, outcome);
        outcome = CopyOutcome{};
        outcome.status = STATUS_ERROR;
        outcome.message = flush_error;
        continue;
      }
      outcome = place_copy(fsys_, job_, action.rel_path, outcome, clock);
    }
  }

  // A flush's failure as the copies' message: a full disk in the user's words.
  static std::string flush_failure(const OsError& e) {
    return e.code() == ENOSPC ? std::string(MESSAGE_DRIVE_FULL) : std::string(e.what());
  }

  FileSystem& fsys_;
  const Job& job_;
  PassDestination& destination_;
  const bool whole_volume_;
  std::vector<std::pair<Action, CopyOutcome>> done_;
  std::vector<fs::path> folders_;
  std::int64_t staged_bytes_ = 0;
  std::string volume_error_;  // the first write error a flush of the volume reported in this pass
  bool lost_ = false;
};

// The lane of a job's copies in a shared pool: the file system that holds its destination.
std::string copy_lane(const Job& job) {
  const auto mount = winutil::mount_point_of(to_path(job.destination));
  return mount.empty() ? job.destination : mount;
}

// Copies with grouped durability go to the pool in runs of up to this many files or bytes, which
// one task copies one after another: a first backup of many small files wakes a pool thread (and
// the pass waiting for its results) once per run instead of once per file.
constexpr std::size_t RUN_FILES = 32;
constexpr std::int64_t RUN_BYTES = 4 * 1024 * 1024;

// Rows of a plan listed by id are read this many at a time.
constexpr std::size_t ROW_BATCH = 512;

// Hands out a plan's copies in order; a plan that lists row ids has its rows read in batches, so
// only a batch's paths are in memory at a time.
class CopySource {
 public:
  CopySource(Database& db, const Plan& plan) : db_(db), plan_(plan) {}

  std::optional<Action> next() {
    if (plan_.copy_ids.empty()) {
      if (next_ == plan_.copies.size()) return std::nullopt;
      return plan_.copies[next_++];
    }
    while (in_batch_ == batch_.size()) {
      if (next_ == plan_.copy_ids.size()) return std::nullopt;
      const auto end = std::min(next_ + ROW_BATCH, plan_.copy_ids.size());
      batch_ = db_.files_by_id({plan_.copy_ids.begin() + static_cast<std::ptrdiff_t>(next_),
                                plan_.copy_ids.begin() + static_cast<std::ptrdiff_t>(end)});
      next_ = end;
      in_batch_ = 0;
    }
    auto& row = batch_[in_batch_++];
    return Action{"copy", std::move(row.rel_path), std::move(row.src_path), row.size.value_or(0)};
  }

 private:
  Database& db_;
  const Plan& plan_;
  std::size_t next_ = 0;  // the next action or id of the plan to take
  std::vector<FileRow> batch_;
  std::size_t in_batch_ = 0;
};

// Makes room for the plan's copies from the job's stored history when they don't fit; true when
// they fit now. What was removed is told in a warning event and the report.
bool make_room_for(FileSystem& fsys, const Job& job, Database& db, std::int64_t total_bytes, RunReport& report,
                   Clock& clock) {
  const auto made = make_room(fsys, job, static_cast<std::uint64_t>(total_bytes), clock.now());
  if (made.removed_any()) {
    report.room_made = room_made_sentence(made);
    // A warning: the backup goes on, but history the user kept is gone and the drive is full.
    db.log_event(LEVEL_WARNING, report.room_made, job.id);
  }
  return made.fits;
}

void _apply_copies(FileSystem& fsys, const Job& job, Database& db, const Plan& plan, RunReport& report,
                   const CancelFlag& cancel, const PassProgress& progress, Clock& clock, CopyPool* shared_pool,
                   PassDestination& dest, WhenFull when_full) {
  const auto total_bytes = plan.total_bytes();
  if (total_bytes != 0 &&
      !winutil::has_room_for(fsys, to_path(job.destination), static_cast<std::uint64_t>(total_bytes)) &&
      (when_full == WhenFull::fail || !make_room_for(fsys, job, db, total_bytes, report, clock))) {
    // The sentence is the state's until a pass has room for its copies (no second event for it).
    report.add_problem(PROBLEM_SPACE, {},
                       fmt::format("Not enough space on the backup drive for {} of changes.", _human(total_bytes)));
    db.set_job_state(job.id, STATE_ERROR, std::string(MESSAGE_DRIVE_FULL));
    return;
  }
  const auto total = plan.copy_count();
  if (total == 0) return;
  // Copies tell the pass's meter (when a worker runs the pass) of every chunk they move.
  ProgressMeter* meter = current_meter();
  if (meter) meter->planned(total, total_bytes);
  // The engine's pool when the pass has one; otherwise a pool of the pass's own.
  std::optional<CopyPool> own;
  if (!shared_pool) own.emplace(static_cast<int>(std::min<std::int64_t>(COPY_THREADS, total)));
  CopyPool& pool = shared_pool ? *shared_pool : *own;
  const std::string lane = copy_lane(job);
  // The copies answer to the same stop as the pass (their retry waits end with it).
  const std::stop_token stop = current_stop_token();
  // Copies handed out and not yet recorded, oldest first; outcomes are recorded in plan order. A
  // deque keeps each action where it is while its copy runs. When the pass leaves by an exception,
  // the copies still running are waited for before their actions go (and their staged files are
  // dropped).
  // Each entry is a run of copies one task makes one after another (see RUN_FILES).
  struct InFlight {
    std::vector<Action> actions;
    std::future<std::vector<Copied>> copied;
  };
  struct InFlightQueue {
    FileSystem& fsys;
    std::deque<InFlight> entries;
    ~InFlightQueue() {
      for (auto& entry : entries) {
        if (!entry.copied.valid()) continue;
        try {
          for (const auto& copied : entry.copied.get()) discard_copy(fsys, copied.outcome);
        } catch (...) {
          // The pass is already leaving with its own exception.
        }
      }
    }
  } queue{fsys, {}};
  auto& in_flight = queue.entries;
  bool stopped = false;
  // Small files share one flush per group where the destination's volume can be flushed whole.
  const bool grouped = dest.whole_volume();
  CopyGroup group(fsys, job, dest);
  // The mirror's folders are made here, in plan order, the first time a copy needs one, and each
  // creation is synced with the group that is open then: never later than the group of the first
  // copy that relies on it. (Copies making them as they go would race each other, and a copy that
  // found a folder another had just made could be recorded before that folder was durable.)
  std::unordered_set<fs::path::string_type> ready_folders;
  const auto destination = winutil::epath(to_path(job.destination));
  const auto prepare_folder = [&](const std::string& rel_path) {
    auto folder = winutil::epath(to_path(job.destination) / to_path(rel_path)).parent_path();
    if (!ready_folders.insert(folder.native()).second) return;
    try {
      // Below the destination and on its disk only: never the destination itself, nor folders on
      // the disk under an unmounted drive's mount point.
      std::vector<fs::path> parents;
      for (const auto& made : fsys.make_dirs_below(destination, folder, dest.device())) parents.push_back(made.parent_path());
      group.note_folders(parents);
    } catch (const OsError&) {
      ready_folders.erase(folder.native());  // the copy makes it itself, or says why it cannot
    }
  };
  double last_commit = clock.monotonic();
  const auto record_oldest = [&] {
    // Anything but Cancelled that a copy raised leaves the pass here.
    std::vector<Copied> done = in_flight.front().copied.get();
    std::vector<Action> actions = std::move(in_flight.front().actions);
    in_flight.pop_front();
    for (std::size_t i = 0; i < done.size(); ++i) {
      if (done[i].cancelled) {
        stopped = true;
        continue;
      }
      group.add(std::move(actions[i]), std::move(done[i].outcome));
      if (group.full() || clock.monotonic() - last_commit >= COMMIT_SECONDS) {
        group.flush(db, report, clock);
        last_commit = clock.monotonic();
        if (group.lost()) stopped = true;
      }
    }
  };
  // The run being gathered: copies with the same durability, handed to the pool together.
  std::vector<Action> run;
  std::int64_t run_bytes = 0;
  Durability run_durability = Durability::per_file;
  const auto hand_out_run = [&] {
    if (run.empty()) return;
    auto& entry = in_flight.emplace_back(InFlight{std::move(run), {}});
    run = {};
    run_bytes = 0;
    const std::vector<Action>* actions = &entry.actions;
    entry.copied = pool.submit(lane, [&fsys, &job, actions, &cancel, &clock, stop, durability = run_durability, meter] {
      StopScope scope(stop);
      std::vector<Copied> out;
      out.reserve(actions->size());
      bool cancelled = false;
      for (const auto& action : *actions) {
        // Once one copy of the run is cancelled, the rest are not begun.
        if (cancelled) {
          out.push_back(Copied{{}, true});
          continue;
        }
        std::int64_t told = 0;  // bytes of this copy the meter has been told of
        Progress tell;
        if (meter) {
          tell = [meter, &told](std::int64_t done, std::int64_t) {
            meter->moved(done - told);
            told = done;
          };
        }
        try {
          out.push_back(Copied{
              copy_file(fsys, job, action.rel_path, to_path(action.src_path), tell, cancel, 3, clock, durability), false});
          if (meter) meter->finished(action.size - told);
        } catch (const Cancelled&) {
          cancelled = true;
          out.push_back(Copied{{}, true});
        } catch (...) {
          // The pass leaves with this failure: the run's copies staged so far go with it.
          for (const auto& copied : out) discard_copy(fsys, copied.outcome);
          throw;
        }
      }
      return out;
    });
    while (static_cast<int>(in_flight.size()) >= 2 * pool.lane_limit()) record_oldest();
  };
  CopySource source(db, plan);
  std::int64_t position = 0;
  while (auto next = source.next()) {
    ++position;
    if (stopped || (cancel && cancel()) || stop.stop_requested()) {
      stopped = true;
      break;
    }
    if (progress) progress(job.id, position, total, next->rel_path);
    prepare_folder(next->rel_path);
    const auto durability =
        grouped && next->size <= GROUPED_FILE_BYTES ? Durability::grouped : Durability::per_file;
    // A copy forced to disk on its own waits for the disk: it runs alone, beside the others.
    if (!run.empty() && (durability != run_durability || durability == Durability::per_file)) hand_out_run();
    run_durability = durability;
    run_bytes += next->size;
    run.push_back(std::move(*next));
    if (durability == Durability::per_file || run.size() >= RUN_FILES || run_bytes >= RUN_BYTES) hand_out_run();
  }
  // Copies gathered but not handed out when the pass stopped are simply not made.
  if (!stopped) hand_out_run();
  // Whatever was under way when the pass stopped still finishes and is recorded: what was copied
  // stays recorded.
  while (!in_flight.empty()) record_oldest();
  group.flush(db, report, clock);
  if (group.lost()) {
    report.offline = true;
  } else if (stopped) {
    report.cancelled = true;
  }
}

void _apply_deletes(FileSystem& fsys, const Job& job, Database& db, const Plan& plan, RunReport& report,
                    const CancelFlag& cancel, Clock& clock, bool folds_case, PassDestination& dest) {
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
  std::vector<fs::path> emptied;  // folders the removals took away
  const auto flush = [&] {
    if (removed.empty()) return;
    const auto done = [&] {
      removed.clear();
      folders.clear();
      emptied.clear();
    };
    // Taken out of a folder that is no longer the destination? Then nothing is known of the
    // backup: the rows stay, and the pass ends offline.
    if (!dest.still_there()) {
      report.offline = true;
      return done();
    }
    try {
      sync_folders(fsys, to_path(job.destination), folders, emptied);
    } catch (const OsError& e) {
      // Not known to be gone: keep the rows, so the next full scan finds the files missing again.
      report.add_problem(PROBLEM_REMOVE, {},
                         fmt::format("Couldn't finish removing {} from the backup folder ({}).",
                                     text::count(static_cast<long long>(removed.size()), "file"), described(e.what())));
      return done();
    }
    if (!dest.still_there()) {
      report.offline = true;
      return done();
    }
    for (const auto* action : removed) db.forget_file(job.id, action->rel_path, false);
    db.commit();
    report.deleted += static_cast<std::int64_t>(removed.size());
    done();
  };
  const std::stop_token stop = current_stop_token();
  for (const auto& action : plan.deletes) {
    if (report.offline) break;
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
      emptied.insert(emptied.end(), outcome.removed_dirs.begin(), outcome.removed_dirs.end());
      if (removed.size() >= GROUP_FILES) flush();
    } else if (outcome.status == STATUS_DEFERRED) {
      report.deferred += 1;
    } else {
      // The row stays, so the next full scan finds the file gone again and tries once more.
      report.add_problem(PROBLEM_REMOVE, action.src_path,
                         outcome.message.starts_with("Couldn't ")
                             ? outcome.message
                             : fmt::format("Couldn't remove {} from the backup folder ({}).", action.rel_path,
                                           described(outcome.message)));
    }
  }
  flush();
}

void apply(FileSystem& fsys, const Job& job, Database& db, const Plan& plan, RunReport& report,
           const CancelFlag& cancel, const PassProgress& progress, Clock& clock, bool folds_case, CopyPool* pool,
           PassDestination& dest, WhenFull when_full) {
  if (plan.is_empty() || report.offline) return;
  db.set_job_state(job.id, STATE_COPYING, std::string(MESSAGE_COPYING));
  _apply_copies(fsys, job, db, plan, report, cancel, progress, clock, pool, dest, when_full);
  if (!report.cancelled && !report.offline) _apply_deletes(fsys, job, db, plan, report, cancel, clock, folds_case, dest);
  db.commit();
}

// Items not backed up because another holds their mirror path: errors of the pass, each with its
// sentence as a problem and an event.
void report_conflicts(const ScanResult& scanned, RunReport& report) {
  for (std::size_t i = 0; i < scanned.conflicts.size(); ++i)
    report.add_problem(PROBLEM_CONFLICT, i < scanned.conflict_paths.size() ? scanned.conflict_paths[i] : std::string(),
                       scanned.conflicts[i]);
}

// A scan's problems (folders and entries that couldn't be read or reached) into the report.
void report_scan_problems(const ScanResult& scanned, RunReport& report) {
  for (std::size_t i = 0; i < scanned.problems.size(); ++i)
    report.add_problem(PROBLEM_READ, i < scanned.problem_paths.size() ? scanned.problem_paths[i] : std::string(),
                       scanned.problems[i]);
}

// The mirror folders' own listings against the job's "ok" rows: a row whose mirror file is not
// there (a folder of the mirror deleted by hand) goes back to being copied. One listing per mirror
// folder, no status call per file. A folder that cannot be listed for another reason than "not
// found" proves nothing and is passed over. Returns how many rows went back.
//
// Run after a full scan, it takes the "ok" rows from the scan's index of the rows as the scan began
// where a row's key is its relative path (elsewhere than on Windows) instead of reading them all
// again; a row the scan has since found changed is queued already, and one it found gone from the
// source is left to the deletions.
// Whether the relative folder outer holds folder (the top, "", holds every other one).
bool holds_folder(std::string_view outer, std::string_view folder) {
  return outer.empty() || (folder.size() > outer.size() && folder.compare(0, outer.size(), outer) == 0 &&
                           folder[outer.size()] == REL_SEP);
}

// The relative folder a relative path lies in ("" for the top).
std::string_view folder_of(std::string_view rel) {
  const auto cut = rel.rfind(REL_SEP);
  return cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut);
}

fs::path mirror_folder(const fs::path& destination, std::string_view folder) {
  return winutil::epath(folder.empty() ? destination : destination / to_path(std::string(folder)));
}

// Lists the mirror folders the check of the mirror's listings takes, in its order, on a thread of
// its own ahead of it, holding at most listing_ahead_limit() names not yet taken. The check goes
// through the relative paths in byte order with a chain of the folders holding the current one;
// every path below a folder comes in one stretch, so each folder is listed once. For the real file
// system only: a test's stand-in is listed one call at a time, in the order its faults are planned
// for.
class MirrorListingsAhead {
 public:
  using Names = std::vector<std::string>;

  // REQUIRES: rels (sorted) outlives this.
  MirrorListingsAhead(FileSystem& fsys, const fs::path& destination, const std::vector<std::string_view>& rels)
      : fsys_(fsys), destination_(destination), rels_(rels), queue_(listing_ahead_limit()), thread_([this] { run(); }) {}
  ~MirrorListingsAhead() {
    queue_.stop();
    thread_.join();
  }
  MirrorListingsAhead(const MirrorListingsAhead&) = delete;
  MirrorListingsAhead& operator=(const MirrorListingsAhead&) = delete;

  // The listing of folder, when it is the next one listed, or what listing it threw; nothing
  // when it is not (the caller lists for itself from then on).
  std::optional<Names> take(const fs::path& folder) {
    auto next = queue_.take([&](const Listed& item) { return item.folder == folder; });
    if (!next) return std::nullopt;
    if (next->error) std::rethrow_exception(next->error);
    return std::move(next->names);
  }

 private:
  struct Listed {
    fs::path folder;
    Names names;
    std::exception_ptr error;
  };

  void run() {
    std::vector<std::string_view> open;  // as the check's chain holds them
    for (const auto rel : rels_) {
      const auto folder = folder_of(rel);
      while (!open.empty() && open.back() != folder && !holds_folder(open.back(), folder)) open.pop_back();
      if (!open.empty() && open.back() == folder) continue;
      open.push_back(folder);
      Listed listed{mirror_folder(destination_, folder), {}, nullptr};
      try {
        for (auto& entry : fsys_.list_dir(listed.folder)) listed.names.push_back(std::move(entry.name));
      } catch (...) {
        listed.error = std::current_exception();
      }
      const auto names = listed.names.size();
      if (!queue_.put(std::move(listed), names)) return;
    }
    queue_.finish();
  }

  FileSystem& fsys_;
  const fs::path destination_;
  const std::vector<std::string_view>& rels_;
  AheadQueue<Listed> queue_;
  std::thread thread_;  // last: started once everything it uses is there
};

std::int64_t requeue_missing(FileSystem& fsys, const Job& job, Database& db, bool folds_case, const PassDestination& dest,
                             const ScanResult* scanned = nullptr) {
  // The rows' relative paths in byte order (the scan's index is in it already): every path below
  // one folder then comes in one stretch, so each folder is listed once, and only the listings of
  // the current folder and the folders holding it are kept. Only names are held; the rest is read
  // for the few rows found missing.
  std::vector<std::string> read;
  std::vector<std::string_view> rels;
  if (NATIVE_STYLE == PathStyle::posix && scanned && scanned->indexed) {
    for (const auto& known : scanned->known)
      if (known.row.ok) rels.push_back(known.row.rel_key);
  } else {
    read = db.rel_paths(job.id, STATUS_OK);
    std::sort(read.begin(), read.end());
    rels.assign(read.begin(), read.end());
  }
  struct Listing {
    std::string folder;
    bool readable = true;  // false: it could not be listed for another reason than "not found"
    std::unordered_set<std::string> names;
  };
  std::vector<Listing> chain;  // outermost first
  const auto destination = to_path(job.destination);
  std::unique_ptr<MirrorListingsAhead> ahead;
  if (&fsys == &sysio::real_file_system() && !rels.empty()) {
    try {
      ahead = std::make_unique<MirrorListingsAhead>(fsys, destination, rels);
    } catch (const std::system_error&) {
      // No thread to spare: each folder is listed when it is reached.
    }
  }
  std::vector<std::string> missing_rels;
  for (const auto rel_view : rels) {
    const auto cut = rel_view.rfind(REL_SEP);
    const auto folder = cut == std::string_view::npos ? std::string_view() : rel_view.substr(0, cut);
    const auto name = cut == std::string_view::npos ? rel_view : rel_view.substr(cut + 1);
    while (!chain.empty() && chain.back().folder != folder && !holds_folder(chain.back().folder, folder)) chain.pop_back();
    if (chain.empty() || chain.back().folder != folder) {
      Listing listing{std::string(folder), true, {}};
      try {
        const auto path = mirror_folder(destination, folder);
        auto taken = ahead ? ahead->take(path) : std::nullopt;
        if (!taken) {
          taken.emplace();
          for (auto& entry : fsys.list_dir(path)) taken->push_back(std::move(entry.name));
        }
        listing.names.reserve(taken->size());
        for (auto& entry : *taken) listing.names.insert(folds_case ? mirror_identity(entry, true) : std::move(entry));
      } catch (const OsError& e) {
        listing.readable = sysio::is_missing_error(e);
      }
      chain.push_back(std::move(listing));
    }
    const auto& here = chain.back();
    if (!here.readable) continue;
    const std::string wanted(name);
    if (here.names.count(folds_case ? mirror_identity(wanted, true) : wanted) != 0) continue;
    missing_rels.emplace_back(rel_view);
  }
  ahead.reset();
  // Files missing because the drive left while its folders were listed prove nothing: a drive
  // pulled mid-pass leaves an empty folder where the mirror was.
  if (!missing_rels.empty() && !dest.still_there()) return 0;
  std::int64_t missing = 0;
  for (const auto& rel : missing_rels) {
    const auto row = db.get_file(job.id, rel);
    if (!row) continue;
    // Gone from the source too (a removal cut short): the scan plans what is left of it.
    if (source_gone(fsys, row->src_path)) continue;
    db.record_seen(job.id, row->rel_path, row->src_path, row->size.value_or(0), row->mtime_ns.value_or(0),
                   STATUS_PENDING, row->seen_at.value_or(0.0), false);
    ++missing;
  }
  db.commit();
  if (missing != 0) {
    db.log_event(LEVEL_INFO,
                 missing == 1 ? std::string("1 file was missing from the backup folder, so it's being copied again.")
                              : fmt::format("{} were missing from the backup folder, so they're being copied again.",
                                            text::count(missing, "file")),
                 job.id);
  }
  return missing;
}

bool at_or_below(const std::string& path, const std::string& folder) {
  return !path.empty() && is_within(normal_form(path), normal_form(folder));
}

// End-of-pass bookkeeping: the problems the pass found are recorded (each new one also as an
// event), those it proved gone are dropped, the job's state is worked out anew, and the summary
// event is logged.
//
// A full pass looked at everything: the open problems become exactly its own. A targeted pass
// looked only at its changed paths: it drops the problems at or below a path it covered without
// trouble, and those of the whole job that it met again without trouble (a failed pass, room for
// the copies); a hold and the problems elsewhere stay until the next full pass.
void _finish(const Job& job, Database& db, const RunReport& report, double scan_time, bool full,
             const std::vector<std::string>& covered = {}) {
  // A tree on a failing share can give thousands of problems: looked up by sentence, not searched.
  std::unordered_map<std::string_view, const PassProblem*> records;
  for (const auto& record : report.problem_records) records.emplace(record.message, &record);
  std::vector<PassProblem> found;
  for (const auto& sentence : report.problems) {
    const auto it = records.find(sentence);
    found.push_back(it != records.end() ? *it->second : PassProblem{PROBLEM_READ, {}, sentence});
  }
  if (report.held_deletions != 0) found.push_back({PROBLEM_HELD, {}, report.hold_reason});
  std::unordered_set<std::string_view> found_messages;
  for (const auto& problem : found) found_messages.insert(problem.message);
  std::vector<std::string> gone;
  std::unordered_set<std::string> still_open;  // open before the pass and found again: written once only
  for (const auto& open : db.problems(job.id)) {
    if (found_messages.count(open.message) != 0) {
      still_open.insert(open.message);
      continue;
    }
    // A drive that may be failing is the verification's to judge (verify.h), not a pass's.
    bool proven = full && open.kind != PROBLEM_DRIVE;
    if (!full) {
      if (open.kind == PROBLEM_FAILURE || open.kind == PROBLEM_SPACE || open.kind == PROBLEM_OFFLINE ||
          open.kind == PROBLEM_DESTINATION) {
        proven = true;
      } else if (open.kind != PROBLEM_HELD && !open.path.empty()) {
        // Covered, and nothing the pass found lies at or below that path.
        proven = std::any_of(covered.begin(), covered.end(), [&](const std::string& path) {
          return at_or_below(open.path, path) &&
                 std::none_of(found.begin(), found.end(), [&](const PassProblem& p) { return at_or_below(p.path, path); });
        });
      }
    }
    if (proven) gone.push_back(open.message);
  }
  db.drop_problems(job.id, gone);
  for (const auto& problem : found) {
    if (still_open.count(problem.message) != 0) continue;
    if (!db.add_problem(job.id, problem.kind, problem.path, problem.message)) continue;
    // Told once, when it first appears.
    db.log_event(problem.kind == PROBLEM_HELD ? LEVEL_WARNING : LEVEL_ERROR, problem.message, job.id);
  }
  publish_status(db, job.id, scan_time);
  if (report.held_deletions == 0 && report.errors == 0 && report.problems.empty() &&
      (report.copied != 0 || report.deleted != 0)) {
    // A pass that only removed files says so, rather than "Backed up 0 files (0 bytes)".
    std::string summary;
    if (report.copied == 0) {
      summary = fmt::format("Removed {} deleted from your folders.", text::count(report.deleted, "file"));
    } else {
      summary = fmt::format("Backed up {} ({})", text::count(report.copied, "file"), _human(report.bytes_copied));
      summary += report.deleted != 0 ? fmt::format(", removed {}.", text::group_thousands(std::to_string(report.deleted)))
                                     : std::string(".");
    }
    db.log_event(LEVEL_INFO, summary, job.id);
  }
}

}  // namespace

void RunReport::add_problem(std::string kind, std::string path, std::string message) {
  if (problem_set.size() != problems.size()) problem_set = {problems.begin(), problems.end()};
  if (!problem_set.insert(message).second) return;
  errors += 1;
  problems.push_back(message);
  problem_records.push_back(PassProblem{std::move(kind), std::move(path), std::move(message)});
}

std::string _human(std::int64_t bytes) { return text::byte_size(static_cast<double>(bytes)); }

bool ensure_state_matches_destination(FileSystem& fsys, const Job& job, Database& db, const PassDestination* dest) {
  const auto current = normal_form(job.destination);
  const auto key = destination_meta_key(job);
  const auto recorded = db.get_meta(key);
  std::string reason;
  if (recorded && *recorded != current) {
    reason = "The backup location changed, so everything is being copied to the new place.";
  } else if (sample_missing(fsys, job, db)) {
    // Files missing because the drive left while they were looked for prove nothing.
    if (dest && !dest->still_there()) return false;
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
                   const PassProgress& progress, Clock& clock, CopyPool* pool, WhenFull when_full) {
  const double started = clock.monotonic();
  RunReport report;
  report.job_id = job.id;
  auto dest = PassDestination::reach(fsys, job, db);
  if (!dest) {
    set_offline(job, db, report);
    return report;
  }
  reached(job, db);
  const auto unwritable = prepare_control_folder(fsys, job);
  const bool folds_case = destination_folds_case(fsys, to_path(job.destination));
  const bool reset = ensure_state_matches_destination(fsys, job, db, &*dest);
  if (!reset) {
    if (!dest->still_there()) {
      set_offline(job, db, report);
      return report;
    }
  }
  if (auto* meter = current_meter()) meter->begin(first_pass(job, db));
  db.set_job_state(job.id, STATE_SCANNING, std::string(MESSAGE_CHECKING));
  ScanResult scanned = scan(fsys, job, db, clock, folds_case);
  // The mirror's listings against the rows that were backed up: a mirror file deleted by hand goes
  // back to being copied (with a mirror that was replaced, every row was forgotten above instead).
  if (!reset) requeue_missing(fsys, job, db, folds_case, *dest, &scanned);
  scanned.known = {};  // the index of the rows is not needed past here
  if (unwritable) report.add_problem(PROBLEM_DESTINATION, {}, *unwritable);
  report_scan_problems(scanned, report);
  report_conflicts(scanned, report);
  follow_moves(fsys, job, db, scanned, report, cancel, folds_case, *dest);
  Plan work = plan(job, db, scanned, CopyListing::row_ids);
  // A hold the user answered for exactly this set is released or kept as they chose.
  settle_hold(db, job, work);
  report.held_deletions = work.held_deletions;
  report.hold_reason = work.hold_reason;
  apply(fsys, job, db, work, report, cancel, progress, clock, folds_case, pool, *dest, when_full);
  // A drive pulled after the scan, with nothing left to copy that would have met its absence: the
  // pass cannot say the job is backed up onto a drive that is not there.
  if (!report.offline && !report.cancelled && !dest->still_there()) report.offline = true;
  if (report.offline) {
    // The destination went away during the pass: what was copied before is recorded, the rest
    // waits, and the job waits for the drive.
    set_offline(job, db, report);
    report.duration = clock.monotonic() - started;
    return report;
  }
  if (report.cancelled) {
    // Stopped part-way: what was copied is recorded, the rest stays queued for the next pass, and
    // the state word is left saying work is under way, never "backed up".
    report.duration = clock.monotonic() - started;
    return report;
  }

  if (auto* meter = current_meter()) meter->set_phase(PHASE_TIDYING);
  const auto tidied = engine::run(fsys, job, clock.now());
  if (tidied.versions_removed + tidied.deleted_purged > 0) {
    db.log_event(LEVEL_INFO,
                 fmt::format("Tidied up {}, freeing {}.",
                             text::count(tidied.versions_removed + tidied.deleted_purged, "old copy", "old copies"),
                             _human(tidied.bytes_reclaimed)),
                 job.id);
  }
  report.duration = clock.monotonic() - started;
  _finish(job, db, report, scanned.started_at, true);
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


// Tells, once per pass for each, whether the recorded nested drives (mounts.h) at or above changed
// paths are absent: the folder is missing while the folder holding it is there, or it is an empty
// folder on that folder's device (the mount point left behind). What a pass sees below an absent
// drive says nothing about what was deleted. A folder missing together with the folder holding it
// is below a missing folder, which the pass handles as it handles any. At most two statuses and a
// listing per drive, only for paths below one.
class NestedDriveCheck {
 public:
  NestedDriveCheck(FileSystem& fsys, const Job& job, Database& db, NestedDrives& nested)
      : fsys_(fsys), job_(job), db_(db), nested_(nested) {}

  // The folder, as the source names it, of the outermost absent drive at or above rel; absent
  // when there is none.
  std::optional<std::string> absent_above(const std::string& rel) {
    if constexpr (!TELLS_NESTED_DRIVES) return std::nullopt;
    load_nested_drives(db_, job_, nested_);
    if (nested_.recorded.empty()) return std::nullopt;
    for (const auto& drive : nested_.recorded_above(rel)) {
      auto [at, added] = verdicts_.try_emplace(drive);
      if (added) at->second = judge(drive);
      if (at->second) return at->second;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> judge(const std::string& drive) {
    const auto folder = source_for(job_, drive);
    if (!folder) return std::nullopt;
    const auto path = to_path(*folder);
    const auto found = fsys_.status(winutil::epath(path), false);
    if (found.failed()) return std::nullopt;  // the changed path's own status says what it can
    const auto holder = fsys_.status(winutil::epath(path.parent_path()), true);
    if (found.missing()) {
      if (holder.missing()) return std::nullopt;
      return folder;
    }
    if (found.info.kind != sysio::Kind::directory || !holder.exists() || holder.info.device != found.info.device)
      return std::nullopt;  // still mounted, or no folder at all any more
    try {
      if (fsys_.list_dir(winutil::epath(path)).empty()) return folder;
    } catch (const OsError&) {
      return std::nullopt;  // as above: the changed path's own status tells
    }
    nested_.ordinary.push_back(drive);
    return std::nullopt;
  }

  FileSystem& fsys_;
  const Job& job_;
  Database& db_;
  NestedDrives& nested_;
  std::unordered_map<std::string, std::optional<std::string>> verdicts_;
};

// The paths as the source folders spell them now. Windows finds a name in any letter case, so after
// a rename that changed only the case the old name still finds the file: that is the file under its
// new name, not a second one. A path is left as given elsewhere, and when its folder cannot be
// listed or holds no such name. Each folder is listed once per pass, however many of its files
// changed.
class PresentSpelling {
 public:
  explicit PresentSpelling(FileSystem& fsys) : fsys_(fsys) {}

  std::string operator()(const std::string& path) {
    if constexpr (!IS_WINDOWS) return path;
    const auto given = to_path(path);
    const auto name = to_utf8(given.filename());
    if (name.empty()) return path;
    const auto& names = names_in(given.parent_path());
    if (names.exact.count(name)) return path;
    const auto found = names.by_folded.find(text::fold(name));
    return found == names.by_folded.end() ? path : to_utf8(given.parent_path() / to_path(found->second));
  }

 private:
  struct Names {
    std::unordered_set<std::string> exact;
    std::unordered_map<std::string, std::string> by_folded;  // the first name listed of each folded form
  };

  const Names& names_in(const fs::path& folder) {
    const auto [at, added] = folders_.try_emplace(to_utf8(folder));
    if (!added) return at->second;
    try {
      for (auto& entry : fsys_.list_dir(winutil::epath(folder))) {
        at->second.by_folded.try_emplace(text::fold(entry.name), entry.name);
        at->second.exact.insert(std::move(entry.name));
      }
    } catch (const OsError&) {
      // Not listed: every name in it stays as given.
    }
    return at->second;
  }

  FileSystem& fsys_;
  std::unordered_map<std::string, Names> folders_;
};

}  // namespace

Plan plan_targeted(FileSystem& fsys, const Job& job, Database& db, const std::vector<std::string>& changed,
                   double started_at, RunReport& report, bool folds_case, CopyListing listing) {
  const Filters filters(job.exclude, job.include);
  ScanResult scratch;
  scratch.started_at = started_at;
  scratch.folds_case = folds_case;
  scratch.track_claims = may_collide(job, folds_case);
  scratch.check_recorded = true;
  scratch.collect_new = job.mirror_deletes;

  // Deletions keyed by file key, in the order first met; a later entry replaces the action.
  std::vector<Action> deletions;
  std::unordered_map<std::string, std::size_t> deletion_at;

  PresentSpelling present_spelling(fsys);
  NestedDriveCheck nested_drives(fsys, job, db, scratch.nested);
  const auto add_problem = [&report](std::string problem, std::string path) {
    report.add_problem(PROBLEM_READ, std::move(path), std::move(problem));
  };
  for (const auto& given : changed) {
    const auto path = present_spelling(given);
    // Under its present spelling among the changed paths too: handled there, once.
    if (path != given && std::find(changed.begin(), changed.end(), path) != changed.end()) continue;
    const auto rel = relative_for(job, path);
    if (!rel) continue;
    const auto owner = owner_of(job, path);
    if (!owner || !walk_reaches(fsys, job, filters, *owner, *rel)) continue;
    if (const auto away = owner->picked ? std::nullopt : nested_drives.absent_above(*rel)) {
      add_problem(fmt::format("'{}' isn't available right now.", *away), *away);
      report.retry_paths.push_back(path);
      continue;
    }
    // Links are treated as the full walk treats them: never followed, never copied; a picked file
    // is read through links, as the full scan reads it.
    const auto found = fsys.status(winutil::epath(to_path(path)), owner->picked);
    if (found.failed()) {
      // Not readable is not gone: nothing under it is removed; the path is tried again later.
      add_problem(fmt::format("Couldn't read '{}' ({}).", path, problem_reason(*found.error)), path);
      report.retry_paths.push_back(path);
      continue;
    }
    if (found.missing()) {
      if (!owner_readable(fsys, job, db, *owner)) {
        add_problem(fmt::format("'{}' isn't available right now.", owner->root), owner->root);
        report.retry_paths.push_back(path);
        continue;
      }
      // Only what came from there: a picked file and a folder of the job can share a name.
      const auto gone = normal_form(path);
      for (const auto& row : db.files_under(job.id, *rel)) {
        if (!is_within(normal_form(row.src_path), gone)) continue;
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
      if (!filters.prunes_dir(*rel))
        walk_subtree(fsys, job, db, to_path(path), *rel, filters, scratch, status.device);
    } else if (status.kind != sysio::Kind::regular) {
      continue;  // named pipes, sockets and devices are never opened
    } else if (owner->picked || filters.allows(*rel)) {
      reconcile_one(fsys, job, db, *rel, path, status, scratch);
    }
  }

  report_conflicts(scratch, report);
  // What a walk below a changed folder couldn't read or reach: not backed up either.
  report_scan_problems(scratch, report);
  // Absent nested drives a walk met below a changed folder: the pass did not back them up either.
  for (const auto& drive : scratch.nested.absent)
    if (const auto folder = source_for(job, drive))
      add_problem(fmt::format("'{}' isn't available right now.", *folder), *folder);
  save_nested_drives(db, job, scratch.nested, false);
  Plan work;
  queue_copies(job, db, work, listing);
  if (job.mirror_deletes) work.deletes = std::move(deletions);
  work.new_files = std::move(scratch.new_files);
  return work;
}

RunReport run_targeted(FileSystem& fsys, const Job& job, Database& db, const std::vector<std::string>& changed,
                       const CancelFlag& cancel, const PassProgress& progress, Clock& clock, CopyPool* pool,
                       WhenFull when_full) {
  RunReport report;
  report.job_id = job.id;
  auto dest = PassDestination::reach(fsys, job, db);
  if (!dest) {
    set_offline(job, db, report);
    return report;
  }
  const double started = clock.monotonic();
  const double started_at = clock.now();
  if (ensure_state_matches_destination(fsys, job, db, &*dest)) {
    dest.reset();  // the full pass takes its own look
    return run_once(fsys, job, db, cancel, progress, clock, pool, when_full);
  }
  if (!dest->still_there()) {
    set_offline(job, db, report);
    return report;
  }
  reached(job, db);
  if (auto* meter = current_meter()) meter->begin(first_pass(job, db));

  if (const auto unwritable = prepare_control_folder(fsys, job)) report.add_problem(PROBLEM_DESTINATION, {}, *unwritable);
  const bool folds_case = destination_folds_case(fsys, to_path(job.destination));
  Plan work = plan_targeted(fsys, job, db, changed, started_at, report, folds_case, CopyListing::row_ids);
  follow_moves(fsys, job, db, work, report, cancel, folds_case, *dest);
  apply(fsys, job, db, work, report, cancel, progress, clock, folds_case, pool, *dest, when_full);
  report.duration = clock.monotonic() - started;
  if (report.offline) {
    // Every changed path waits for the next pass, as in any pass that ends offline.
    set_offline(job, db, report);
    return report;
  }
  if (report.cancelled) return report;
  _finish(job, db, report, started_at, false, changed);
  return report;
}

}  // namespace vellowen::engine
