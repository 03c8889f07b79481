// A clock for tests: time stands still until a test moves it, and a wait advances it at once
// instead of blocking, recording how long each wait was. A wait whose stop token is already
// requested returns false without advancing. A test may have something happen at each wait (a lock
// released part-way through a retry loop). Thread-safe.
#pragma once

#include <functional>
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
    std::function<void()> hook;
    {
      std::lock_guard guard(mutex_);
      sleeps_.push_back(seconds);
      if (seconds > 0) {
        wall_ += seconds;
        mono_ += seconds;
      }
      hook = on_wait_;
    }
    if (hook) hook();
    return true;
  }

  // Runs hook after each wait that advanced the clock, on the waiting thread and without the
  // clock's lock (the hook may read the clock); an empty hook removes it.
  void on_wait(std::function<void()> hook) {
    std::lock_guard guard(mutex_);
    on_wait_ = std::move(hook);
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
  std::function<void()> on_wait_;
};

}  // namespace vellowen::testing
