// How far a running pass has got, for the window and the tray: what it is doing (looking through
// the sources, copying, tidying up), how many files and bytes of those planned are done, and once
// there is enough to go on, how long the rest should take.
//
// A worker owns one ProgressMeter and names it for its thread while a pass runs (MeterScope); the
// pass reports into current_meter() from its own thread and its copies report from the copy
// threads. Readers on any thread take a snapshot. A pass with no meter (the command line's) reports
// nothing and pays nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vellowen/clock.h"

namespace vellowen::engine {

// What a pass is doing.
inline constexpr const char* PHASE_SCANNING = "scanning";  // looking through the sources for changes
inline constexpr const char* PHASE_COPYING = "copying";    // copying and removing in the mirror
inline constexpr const char* PHASE_TIDYING = "tidying";    // removing versions and deleted files past their time

// A time left is given only once the copying has run this long: before that a rate is a guess.
inline constexpr double ESTIMATE_AFTER_SECONDS = 5.0;

struct ProgressSnapshot {
  std::string phase;
  std::int64_t files_seen = 0;   // entries looked at while scanning
  std::int64_t files_done = 0;   // copies finished (copied, put off or failed) of files_total
  std::int64_t files_total = 0;  // copies planned
  std::int64_t bytes_done = 0;   // bytes of bytes_total moved so far, the copies under way included
  std::int64_t bytes_total = 0;  // bytes of the planned copies
  std::optional<double> seconds_left;  // while copying, past ESTIMATE_AFTER_SECONDS of it
  bool first = false;            // the pass is the job's first full one

  bool operator==(const ProgressSnapshot&) const = default;
};

// Thread-safe. Times come from the clock's monotonic reading.
class ProgressMeter {
 public:
  explicit ProgressMeter(Clock& clock = system_clock());

  // A pass begins: counts start from nothing and the phase is scanning.
  void begin(bool first);
  // The pass has ended: no snapshot until the next begin.
  void end();
  void set_phase(const char* phase);
  // n more entries looked at.
  void scanned(std::int64_t n = 1);
  // The copies the pass plans, and the phase becomes copying; the clock for the estimate starts.
  void planned(std::int64_t files, std::int64_t bytes);
  // delta more bytes moved by a copy under way (negative when a copy starts over).
  void moved(std::int64_t delta);
  // One copy finished; rest: the bytes of its planned size not told by moved() (its size less what
  // it told, so the file counts whole however it ended).
  void finished(std::int64_t rest);

  // What the pass is doing now; absent when no pass runs.
  std::optional<ProgressSnapshot> snapshot() const;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  bool running_ = false;
  ProgressSnapshot now_;
  double copying_since_ = 0;
};

// The estimate: seconds left given the share done of files and of bytes after `elapsed` seconds
// of copying; absent when nothing is done yet. Both shares count, so neither many small files nor
// one large one throws it far off.
std::optional<double> seconds_left(const ProgressSnapshot& progress, double elapsed);

// Names the meter of the calling thread's pass for the scope's life; scopes nest.
class MeterScope {
 public:
  explicit MeterScope(ProgressMeter* meter);
  ~MeterScope();
  MeterScope(const MeterScope&) = delete;
  MeterScope& operator=(const MeterScope&) = delete;

 private:
  ProgressMeter* previous_;
};

// The meter of the calling thread's pass, or null.
ProgressMeter* current_meter();

}  // namespace vellowen::engine
