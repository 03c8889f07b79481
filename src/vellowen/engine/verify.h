// Verification of the mirror: backup copies are read back and compared with the fingerprint their
// copy recorded (fingerprint.h), so bytes the backup drive lets rot are found before a restore
// needs them, and put right from the source.
//
// A copy is judged by reading it and, while the source still has the size and time the row
// recorded, the source too:
//   copy = recorded, source = recorded (or changed since)  sound: the row is stamped verified
//   copy ≠ recorded, source = recorded    damaged on the backup drive: copied again through the
//                                         normal atomic copy (the damaged copy is not kept as a
//                                         version), an event, and a count per drive; the third
//                                         such copy within DAMAGE_WINDOW_DAYS raises a problem
//                                         saying the drive may be failing
//   copy = recorded, source ≠ recorded    the source changed without its time moving (or rotted):
//   (same size and time)                  the copy is kept as a version, the source copied, an
//                                         event names the file
//   copy ≠ recorded, source ≠ recorded,   nothing can tell which is right: the copy is kept as a
//   or source changed since / gone        version (so the pass that copies the source again later
//                                         overwrites nothing unkept), the row is put in error with a
//                                         sentence (the list of what isn't protected shows it)
// A copy made before fingerprints were kept takes the fingerprint it holds, once the source (same
// size and time) is found to hold the same; a source that differs is the last case above.
// A copy or a source that cannot be read is never taken for damage or for a deletion: it is
// counted as not checked and left as it is. A copy missing from the drive is not damage: its row
// is queued to be copied again by the next pass (and reported as missing).
//
// Runs on the caller's thread at idle disk priority (io_priority.h). It ends early, between two
// reads of CHUNK bytes, when the caller's keep_going answers false (copies are waiting, a pause)
// or the thread's stop token is requested. Never runs beside a pass of the same job: the caller
// holds the job's pass (its worker's turn, or the pass lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

// The third copy found damaged on one drive within this many days raises DRIVE_FAILING.
inline constexpr int DAMAGE_WINDOW_DAYS = 30;
inline constexpr std::int64_t DAMAGE_WARN_COUNT = 3;
// The open problem PROBLEM_DRIVE (job_status.h) says a drive may be failing; a full pass does not
// drop it, a verification does once fewer than DAMAGE_WARN_COUNT copies were damaged in the window.
// The rolling check reads at most this many bytes after one full pass, so a pass's turn never
// reads for long (about half a minute on a USB 3 disk). It always reads at least one copy.
inline constexpr std::int64_t SLICE_MAX_BYTES = 2LL * 1024 * 1024 * 1024;

// The sentence of a copy found damaged and copied again ({name}: the file's name).
std::string damaged_message(const std::string& name);
// The sentence of the problem raised when a drive may be failing.
std::string drive_failing_message(std::int64_t damaged, const std::string& destination);

// One copy's verdict.
enum class CopyVerdict {
  sound,           // holds its fingerprint
  healed,          // damaged on the drive, copied again
  source_changed,  // the source changed without its time moving: kept as a version, copied again
  mismatch,        // differs from its fingerprint and nothing tells which is right: a problem on the row
  missing,         // not on the drive: queued to be copied again
  unreadable,      // the copy or the source could not be read: not judged
};

struct VerifyFinding {
  std::string rel_path;
  CopyVerdict verdict = CopyVerdict::sound;
  std::string message;  // the sentence for the user (empty for a sound copy)
};

struct VerifyReport {
  std::int64_t checked = 0;  // copies read back and judged
  std::int64_t bytes = 0;    // bytes read back from the drive
  std::int64_t damaged = 0;  // copies that differ from their fingerprint (healed, mismatch)
  // Everything that was not sound, in the order met.
  std::vector<VerifyFinding> findings;
  bool offline = false;        // the destination was out of reach (nothing was read)
  bool stopped = false;        // keep_going or a stop request ended it before the end
  bool drive_failing = false;  // this run raised the drive problem
};

// What to read, and how the caller is told.
struct VerifyOptions {
  // At most this many copies, in the order of Database::verification_queue; absent: every copy.
  std::optional<std::int64_t> max_files;
  // Stop choosing more copies once this many bytes (recorded sizes) were read; 0: no cap.
  std::int64_t max_bytes = 0;
  // Asked before each read step; false ends the run (stopped).
  std::function<bool()> keep_going;
  // Before each copy is read: its position (from 1) among the copies chosen, how many were chosen,
  // and its relative path.
  std::function<void(std::int64_t position, std::int64_t total, const std::string& rel_path)> progress;
};

// Reads back the copies chosen by options, judges each and acts as the table above says. A whole
// run (no max_files, no max_bytes) that ends without a stop is recorded as the job's last
// verification (Database::set_verification). Throws DbError for the database's failures; a file's
// failure never leaves it.
VerifyReport verify_copies(FileSystem& fsys, const Job& job, Database& db, Clock& clock, const VerifyOptions& options);

// How many copies the rolling check reads after one full pass so that every copy of a job of
// `files` copies is read at least once every cycle_days, with full passes every pass_seconds:
// ceil(files * pass_seconds / cycle), at least 1; 0 when cycle_days is 0 (turned off) or there
// are no files.
std::int64_t slice_files(std::int64_t files, double pass_seconds, long long cycle_days);

}  // namespace vellowen::engine
