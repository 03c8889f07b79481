#include "vellowen/engine/verify.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vellowen/engine/copier.h"
#include "vellowen/engine/destination.h"
#include "vellowen/engine/fingerprint.h"
#include "vellowen/engine/io_priority.h"
#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {

namespace {

using winutil::epath;

auto verify_log() { return log::get("vellowen.verify"); }

// Rows whose verification is recorded between commits (a commit per row would flush per file).
constexpr int COMMIT_EVERY = 64;

std::string name_of(const std::string& rel_path) { return to_utf8(to_path(rel_path).filename()); }

// The source's content as a verification reads it: its fingerprint, or why it could not be had.
struct SourceLook {
  enum { same_file, changed_since, gone, unreadable, stopped } state = unreadable;
  std::string fingerprint;
  std::string error;
};

// Reads the source when it still has the size and time the row recorded (otherwise it has simply
// changed since, and the next pass copies it). Only "missing" counts as gone.
SourceLook look_at_source(FileSystem& fsys, const FileRow& row, const std::function<bool()>& keep_going) {
  SourceLook look;
  const auto path = epath(to_path(row.src_path));
  const auto status = fsys.status(path, true);
  if (status.missing()) {
    look.state = SourceLook::gone;
    return look;
  }
  if (status.failed() || !status.exists()) {
    look.error = status.failed() ? std::string(status.error->what()) : "not readable";
    return look;
  }
  if (status.info.size != row.size.value_or(-1) || status.info.mtime_ns != row.mtime_ns.value_or(-1)) {
    look.state = SourceLook::changed_since;
    return look;
  }
  try {
    const auto read = fingerprint_file(fsys, path, keep_going);
    if (!read) {
      look.state = SourceLook::stopped;
      return look;
    }
    // Changed while it was read: judged as changed since.
    const auto after = fsys.status(path, true);
    if (!after.exists() || after.info.size != status.info.size || after.info.mtime_ns != status.info.mtime_ns) {
      look.state = SourceLook::changed_since;
      return look;
    }
    look.state = SourceLook::same_file;
    look.fingerprint = read->hex;
  } catch (const OsError& e) {
    look.error = e.what();
  }
  return look;
}

class Verifier {
 public:
  Verifier(FileSystem& fsys, const Job& job, Database& db, Clock& clock, const VerifyOptions& options,
           const PassDestination& destination)
      : fsys_(fsys), job_(job), db_(db), clock_(clock), options_(options), destination_(destination),
        root_(to_path(job.destination)) {}

  VerifyReport run(const std::vector<FileRow>& rows) {
    int since_commit = 0;
    std::int64_t position = 0;
    for (const auto& row : rows) {
      if (options_.progress) options_.progress(++position, static_cast<std::int64_t>(rows.size()), row.rel_path);
      if (!going()) {
        report_.stopped = true;
        break;
      }
      if (!judge(row)) {
        report_.stopped = true;
        break;
      }
      if (++since_commit == COMMIT_EVERY) {
        db_.commit();
        since_commit = 0;
      }
    }
    db_.commit();
    return std::move(report_);
  }

 private:
  bool going() const {
    if (current_stop_token().stop_requested()) return false;
    return !options_.keep_going || options_.keep_going();
  }

  std::function<bool()> stepper() {
    return [this] { return going(); };
  }

  void note(const FileRow& row, CopyVerdict verdict, std::string message) {
    report_.findings.push_back({row.rel_path, verdict, std::move(message)});
  }

  // Judges one copy; false when the run was stopped while reading it.
  bool judge(const FileRow& row) {
    const auto mirror = epath(root_ / to_path(row.rel_path));
    const auto status = fsys_.status(mirror, false);
    if (status.missing()) {
      // Only a drive still in place can say a copy is missing from it.
      if (!destination_.still_there()) return stop_offline();
      return missing(row);
    }
    if (status.failed()) {
      note(row, CopyVerdict::unreadable,
           fmt::format("Couldn't check the backup copy of '{}': {}", row.rel_path, status.error->what()));
      return true;
    }
    std::optional<FileFingerprint> copy;
    try {
      copy = fingerprint_file(fsys_, mirror, stepper());
    } catch (const OsError& e) {
      if (!destination_.still_there()) return stop_offline();
      note(row, CopyVerdict::unreadable, fmt::format("Couldn't check the backup copy of '{}': {}", row.rel_path, e.what()));
      return true;
    }
    if (!copy) return false;
    report_.bytes += copy->size;
    report_.checked += 1;

    const bool copy_sound = row.fingerprint && *row.fingerprint == copy->hex;
    const auto source = look_at_source(fsys_, row, stepper());
    if (source.state == SourceLook::stopped) return false;
    if (source.state == SourceLook::unreadable && !copy_sound) {
      // Nothing can be decided without the source; an unreadable source is never taken for damage.
      note(row, CopyVerdict::unreadable,
           fmt::format("Couldn't check '{}' against its source: {}", row.rel_path, source.error));
      return true;
    }
    if (!row.fingerprint) {
      // A copy made before fingerprints were kept: its content is taken as the fingerprint once the
      // unchanged source agrees (or can no longer tell).
      if (source.state != SourceLook::same_file || source.fingerprint == copy->hex) {
        db_.mark_verified(job_.id, row.rel_path, copy->hex, clock_.now());
        return true;
      }
      report_.damaged += 1;
      return mismatch(row, "The backup copy of '{}' differs from the file it was copied from, though the file's "
                           "size and time are the same, and nothing tells which is right. The backup copy was kept "
                           "as a version; check the file.");
    }
    if (copy_sound) {
      if (source.state == SourceLook::same_file && source.fingerprint != copy->hex) return source_changed(row);
      db_.mark_verified(job_.id, row.rel_path, copy->hex, clock_.now());
      return true;
    }
    report_.damaged += 1;
    if (source.state == SourceLook::same_file && source.fingerprint == *row.fingerprint) return heal(row);
    return mismatch(row, "The backup copy of '{}' is damaged, and the file at the source is no longer what was "
                         "copied, so it couldn't be put right. The damaged copy was kept as a version.");
  }

  bool stop_offline() {
    report_.offline = true;
    return false;
  }

  // The row is queued again: the next pass copies the file (or finds it gone at the source).
  bool missing(const FileRow& row) {
    db_.record_seen(job_.id, row.rel_path, row.src_path, row.size.value_or(0), 0, STATUS_PENDING, row.seen_at, false,
                    row.id);
    const auto message = fmt::format("The backup copy of '{}' was missing from the backup drive; it will be copied again.",
                                     name_of(row.rel_path));
    db_.log_event(LEVEL_WARNING, message, job_.id);
    note(row, CopyVerdict::missing, message);
    return true;
  }

  // The row goes into error, so the next pass copies the source again; the copy there now is kept
  // as a version first, so that whichever of the two was right is still at hand.
  bool mismatch(const FileRow& row, std::string_view sentence) {
    const auto message = fmt::format(fmt::runtime(sentence), row.rel_path);
    try {
      std::vector<fs::path> touched;
      keep_version(fsys_, root_, row.rel_path, epath(root_ / to_path(row.rel_path)), clock_, touched);
      sync_folders(fsys_, root_, touched);
    } catch (const OsError& e) {
      verify_log()->warn("couldn't keep the backup copy of '{}' as a version: {}", row.rel_path, e.what());
    }
    db_.mark_failed(job_.id, row.rel_path, STATUS_ERROR, message);
    db_.log_event(LEVEL_ERROR, message, job_.id);
    note(row, CopyVerdict::mismatch, message);
    return true;
  }

  // Copies the source over the damaged copy through the normal atomic copy; the damaged content is
  // not worth keeping, so this copy records no version.
  bool heal(const FileRow& row) {
    Job no_versions = job_;
    no_versions.versions.keep = 0;
    return recopy(row, no_versions, {}, CopyVerdict::healed, damaged_message(name_of(row.rel_path)), true);
  }

  // The copy holds what the source held before it changed unseen: it is kept as a version first.
  bool source_changed(const FileRow& row) {
    std::vector<fs::path> touched;
    try {
      keep_version(fsys_, root_, row.rel_path, epath(root_ / to_path(row.rel_path)), clock_, touched);
      if (row.size && row.mtime_ns)
        db_.record_version_fingerprint(job_.id, row.rel_path, *row.size, *row.mtime_ns, *row.fingerprint);
    } catch (const OsError& e) {
      note(row, CopyVerdict::unreadable,
           fmt::format("'{}' changed at the source without its time moving, but the backup copy couldn't be kept "
                       "as a version ({}); nothing was overwritten.",
                       row.rel_path, e.what()));
      return true;
    }
    return recopy(row, job_, std::move(touched), CopyVerdict::source_changed,
                  fmt::format("'{}' changed at the source without its modification time moving (or was damaged "
                              "there). The backup kept the copy it had as a version and copied the file again; "
                              "check that the file is as it should be.",
                              row.rel_path),
                  false);
  }

  bool recopy(const FileRow& row, const Job& job, std::vector<fs::path> touched, CopyVerdict verdict,
              const std::string& message, bool damage) {
    CopyOutcome outcome;
    try {
      outcome = copy_file(fsys_, job, row.rel_path, to_path(row.src_path), {}, {}, 3, clock_);
    } catch (const Cancelled&) {
      return false;
    }
    if (outcome.ok()) {
      touched.insert(touched.end(), outcome.touched.begin(), outcome.touched.end());
      try {
        sync_folders(fsys_, root_, touched, outcome.removed_dirs);
      } catch (const OsError& e) {
        outcome = CopyOutcome{};
        outcome.status = "error";
        outcome.message = e.what();
      }
    }
    if (!destination_.still_there()) return stop_offline();
    if (!outcome.ok()) {
      // The next pass tries again through its own copy (the row is no longer "ok").
      const auto failed = fmt::format("{} Copying it again failed: {}", message, outcome.message);
      db_.mark_failed(job_.id, row.rel_path, STATUS_ERROR, failed);
      db_.log_event(LEVEL_ERROR, failed, job_.id);
      note(row, verdict, failed);
    } else {
      const auto id = outcome.inode != 0 ? std::optional(FileId{outcome.device, outcome.inode}) : std::nullopt;
      db_.mark_copied(job_.id, row.rel_path, outcome.size, outcome.mtime_ns, true, id, outcome.fingerprint);
      db_.log_event(LEVEL_WARNING, message, job_.id);
      note(row, verdict, message);
    }
    if (damage) count_damage(row);
    return true;
  }

  void count_damage(const FileRow& row) {
    const double since = clock_.now() - DAMAGE_WINDOW_DAYS * 86400.0;
    const auto count = db_.record_damage(job_.destination, job_.id, row.rel_path, since);
    if (count < DAMAGE_WARN_COUNT) return;
    const auto sentence = drive_failing_message(count, job_.destination);
    if (db_.add_problem(job_.id, PROBLEM_DRIVE, job_.destination, sentence)) {
      db_.log_event(LEVEL_ERROR, sentence, job_.id);
      report_.drive_failing = true;
    }
  }

  FileSystem& fsys_;
  const Job& job_;
  Database& db_;
  Clock& clock_;
  const VerifyOptions& options_;
  const PassDestination& destination_;
  const fs::path root_;
  VerifyReport report_;
};

}  // namespace

std::string damaged_message(const std::string& name) {
  return fmt::format("The backup copy of '{}' was damaged on the backup drive and has been copied again.", name);
}

std::string drive_failing_message(std::int64_t damaged, const std::string& destination) {
  return fmt::format(
      "The backup drive may be failing: {} backup copies in {} were found damaged within {} days. They were "
      "copied again, but consider replacing the drive.",
      damaged, destination, DAMAGE_WINDOW_DAYS);
}

std::int64_t slice_files(std::int64_t files, double pass_seconds, long long cycle_days) {
  if (cycle_days <= 0 || files <= 0) return 0;
  const double cycle = static_cast<double>(cycle_days) * 86400.0;
  const auto share = static_cast<std::int64_t>(std::ceil(static_cast<double>(files) * pass_seconds / cycle));
  return std::clamp<std::int64_t>(share, 1, files);
}

VerifyReport verify_copies(FileSystem& fsys, const Job& job, Database& db, Clock& clock, const VerifyOptions& options) {
  const bool whole = !options.max_files && options.max_bytes == 0;
  const auto destination = PassDestination::reach(fsys, job, db);
  if (!destination) {
    VerifyReport report;
    report.offline = true;
    return report;
  }
  auto rows = db.verification_queue(job.id, options.max_files.value_or(std::numeric_limits<std::int64_t>::max()));
  if (options.max_bytes > 0) {
    // Copies in queue order until the cap; always at least one, so a copy larger than the cap is
    // still read in its turn.
    std::int64_t bytes = 0;
    std::size_t keep = 0;
    while (keep < rows.size() && (keep == 0 || bytes + rows[keep].size.value_or(0) <= options.max_bytes)) {
      bytes += rows[keep].size.value_or(0);
      ++keep;
    }
    rows.resize(keep);
  }
  VerifyReport report;
  {
    IdleIoScope idle;
    report = Verifier(fsys, job, db, clock, options, *destination).run(rows);
  }
  verify_log()->info("verified {} of {} copies of '{}' ({} bytes): {} damaged, {} other findings{}{}",
                     report.checked, rows.size(), job.name, report.bytes, report.damaged,
                     report.findings.size() - static_cast<std::size_t>(report.damaged), report.stopped ? ", stopped" : "",
                     report.offline ? ", drive gone" : "");
  if (!report.stopped && !report.offline) {
    // The drive problem lasts while the window holds enough damaged copies.
    const double since = clock.now() - DAMAGE_WINDOW_DAYS * 86400.0;
    if (!report.drive_failing) {
      std::vector<std::string> gone;
      for (const auto& problem : db.problems(job.id))
        if (problem.kind == PROBLEM_DRIVE && db.damage_count(job.destination, since) < DAMAGE_WARN_COUNT)
          gone.push_back(problem.message);
      if (!gone.empty()) db.drop_problems(job.id, gone);
    }
    if (whole) {
      std::int64_t problems = 0;
      for (const auto& finding : report.findings)
        if (finding.verdict != CopyVerdict::healed && finding.verdict != CopyVerdict::mismatch) ++problems;
      db.set_verification({job.id, clock.now(), report.checked, report.damaged, problems});
    }
  }
  return report;
}

}  // namespace vellowen::engine
