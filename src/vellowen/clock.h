// The clock seam: wall time, a monotonic clock and sleeping. Every rule that depends on time
// (retries, debouncing, worker waits, retention ages) asks a Clock, so tests can run it fast
// and exactly with a FakeClock instead of sleeping.
#pragma once

#include <memory>

namespace vellowen {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 UTC, from the wall clock.
  virtual double now() const = 0;
  // Seconds on a clock that never goes backwards (unrelated to the wall clock).
  virtual double monotonic() const = 0;
  // Blocks the calling thread for the given number of seconds (a FakeClock advances instead).
  virtual void sleep(double seconds) = 0;
};

// The real clock, shared by everything that is not given another.
Clock& system_clock();

}  // namespace vellowen
