// A clock for tests: time stands still until a test moves it, and a wait advances it at once
// instead of blocking, recording how long each wait was. A wait whose stop token is already
// requested returns false without advancing. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "vellowen/clock.h"

namespace vellowen::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double wall = 1'700'000'000.0, double mono = 1'000.0) : wall_(wall), mono_(mono) {}

  double now() const override {
    std::lock_guard guard(mutex_);
    return wall_;
  }
  double monotonic() const override {
    std::lock_guard guard(mutex_);
    return mono_;
  }
  using Clock::wait_for;
  // Advances both clocks by seconds and records the wait, unless stop is already requested.
  bool wait_for(double seconds, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard guard(mutex_);
    sleeps_.push_back(seconds);
    if (seconds > 0) {
      wall_ += seconds;
      mono_ += seconds;
    }
    return true;
  }

  // Moves both clocks forward without recording a sleep.
  void advance(double seconds) {
    std::lock_guard guard(mutex_);
    wall_ += seconds;
    mono_ += seconds;
  }
  // Sets the wall clock alone (as a user changing the system time would).
  void set_now(double wall) {
    std::lock_guard guard(mutex_);
    wall_ = wall;
  }
  std::vector<double> sleeps() const {
    std::lock_guard guard(mutex_);
    return sleeps_;
  }
  // Seconds slept in all.
  double slept() const {
    std::lock_guard guard(mutex_);
    double total = 0;
    for (double s : sleeps_) total += s;
    return total;
  }

 private:
  mutable std::mutex mutex_;
  double wall_;
  double mono_;
  std::vector<double> sleeps_;
};

}  // namespace vellowen::testing
