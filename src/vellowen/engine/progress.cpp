/*
 * Keeps one pass's counts behind a mutex, so one thread can read them while others advance them.
 * begin() clears them, planned() sets the totals and starts the clock for the estimate, and
 * snapshot() hands out a bounded copy. MeterScope makes a meter reachable through current_meter()
 * without passing it along.
 */
#include "vellowen/engine/progress.h"

#include <algorithm>

namespace vellowen::engine {
namespace {

// Each thread has its own pointer, so a new thread finds null until it opens a MeterScope itself.
thread_local ProgressMeter* current = nullptr;

}  // namespace

ProgressMeter::ProgressMeter(Clock& clock) : clock_(clock) {}

void ProgressMeter::begin(bool first) {
  std::lock_guard guard(mutex_);
  running_ = true;
  now_ = ProgressSnapshot{};
  now_.phase = PHASE_SCANNING;
  now_.first = first;
  copying_since_ = 0;
}

void ProgressMeter::end() {
  std::lock_guard guard(mutex_);
  running_ = false;
}

void ProgressMeter::set_phase(const char* phase) {
  std::lock_guard guard(mutex_);
  now_.phase = phase;
}

void ProgressMeter::scanned(std::int64_t n) {
  std::lock_guard guard(mutex_);
  now_.files_seen += n;
}

void ProgressMeter::planned(std::int64_t files, std::int64_t bytes) {
  std::lock_guard guard(mutex_);
  now_.phase = PHASE_COPYING;
  now_.files_total = files;
  now_.bytes_total = bytes;
  now_.files_done = 0;
  now_.bytes_done = 0;
  // Starting the clock here keeps scanning time out of the estimate.
  copying_since_ = clock_.monotonic();
}

void ProgressMeter::moved(std::int64_t delta) {
  std::lock_guard guard(mutex_);
  // A negative delta takes bytes back; the count stops at zero.
  now_.bytes_done = std::max<std::int64_t>(0, now_.bytes_done + delta);
}

// Bytes and file count change under one lock, so no snapshot shows one without the other.
void ProgressMeter::finished(std::int64_t rest) {
  std::lock_guard guard(mutex_);
  now_.bytes_done = std::max<std::int64_t>(0, now_.bytes_done + rest);
  ++now_.files_done;
}

std::optional<ProgressSnapshot> ProgressMeter::snapshot() const {
  std::lock_guard guard(mutex_);
  if (!running_) return std::nullopt;
  ProgressSnapshot out = now_;
  // A file that grew while it was copied can carry the count past the plan.
  out.bytes_done = std::min(out.bytes_done, out.bytes_total);
  out.files_done = std::min(out.files_done, out.files_total);
  if (out.phase == PHASE_COPYING) {
    const double elapsed = clock_.monotonic() - copying_since_;
    if (elapsed >= ESTIMATE_AFTER_SECONDS) out.seconds_left = seconds_left(out, elapsed);
  }
  return out;
}

std::optional<double> seconds_left(const ProgressSnapshot& progress, double elapsed) {
  double shares = 0;
  int counted = 0;
  // A total of zero is left out of the average, so a plan of only empty files is judged by file
  // count alone.
  if (progress.files_total > 0) {
    shares += static_cast<double>(progress.files_done) / static_cast<double>(progress.files_total);
    ++counted;
  }
  if (progress.bytes_total > 0) {
    shares += static_cast<double>(progress.bytes_done) / static_cast<double>(progress.bytes_total);
    ++counted;
  }
  if (counted == 0) return std::nullopt;
  const double done = shares / counted;
  if (done <= 0) return std::nullopt;
  if (done >= 1) return 0.0;
  // With 50 of 100 files and a quarter of the bytes done after 30 seconds, done is 0.375 and 50
  // seconds remain.
  return elapsed * (1 - done) / done;
}

// Remembering the outer meter lets scopes nest, provided they end in reverse order on the same
// thread.
MeterScope::MeterScope(ProgressMeter* meter) : previous_(current) { current = meter; }

MeterScope::~MeterScope() { current = previous_; }

ProgressMeter* current_meter() { return current; }

}  // namespace vellowen::engine
