// The clock seam: wall time, a monotonic clock and waiting. Every rule that depends on time
// (retries, debouncing, worker waits, retention ages) asks a Clock, so tests can run it fast
// and exactly with a FakeClock instead of sleeping.
//
// Waits are interruptible: wait_for ends at once when its stop token is requested. A thread that
// does work on behalf of something stoppable (a job worker's pass, the copies it hands out) names
// that work's token with a StopScope; waits deep inside the work that have no token of their own
// (a retry, the database's busy wait) use the thread's current one.
#pragma once

#include <memory>
#include <stop_token>

namespace vellowen {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 UTC, from the wall clock.
  virtual double now() const = 0;
  // Seconds on a clock that never goes backwards (unrelated to the wall clock).
  virtual double monotonic() const = 0;
  // Waits the given number of seconds, or less when stop is requested first (also when it already
  // was). True when the whole time passed, false when the stop cut it short. A FakeClock advances
  // instead of blocking.
  virtual bool wait_for(double seconds, std::stop_token stop) = 0;
  // wait_for with the calling thread's current stop token (StopScope).
  bool wait_for(double seconds);
  // An uninterruptible wait of the given number of seconds.
  void sleep(double seconds) { wait_for(seconds, std::stop_token()); }
};

// The real clock, shared by everything that is not given another.
Clock& system_clock();

// The stop token of the work the calling thread is doing (none outside any StopScope).
std::stop_token current_stop_token();

// Names the stop token of the calling thread's work for the scope's life; scopes nest, and leaving
// one restores the token that was current before it.
class StopScope {
 public:
  explicit StopScope(std::stop_token token);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token token_;
  const std::stop_token* previous_;
};

}  // namespace vellowen
