// A clock for tests of threads that wait: time stands still until the test moves it, and a wait
// blocks until the test has moved the clock past its end (or its stop token is requested). The test
// can wait for the threads under test to be "quiet": all of them waiting, none of them due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <list>
#include <utility>

#include "vellowen/clock.h"

namespace vellowen::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double mono = 1'000.0) : wall_(wall), mono_(mono) {}

  double now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  double monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  using Clock::wait_for;
  bool wait_for(double seconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    const double deadline = mono_ + (seconds > 0 ? seconds : 0);
    const auto mine = waits_.insert(waits_.end(), {deadline, stop});
    changed_.notify_all();
    const bool done = changed_.wait(lock, stop, [&] { return mono_ >= deadline; });
    waits_.erase(mine);
    changed_.notify_all();
    return done;
  }

  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    wall_ += seconds;
    mono_ += seconds;
    changed_.notify_all();
  }

  // Waits (in real time, at most real_limit seconds) until exactly `waiters` threads are waiting
  // and none of their waits has ended, on this clock or by a stop request: the threads have done
  // all they had to do up to now. False when that did not happen in time.
  bool await_quiet(int waiters, double real_limit = 60.0) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(real_limit), [&] {
      if (static_cast<int>(waits_.size()) != waiters) return false;
      for (const auto& [deadline, stop] : waits_)
        if (deadline <= mono_ || stop.stop_requested()) return false;
      return true;
    });
  }
  // Seconds from now until the earliest wait ends (negative when none is waiting).
  double next_wake() const {
    std::lock_guard lock(mutex_);
    double earliest = -1.0;
    for (const auto& [deadline, stop] : waits_)
      if (earliest < 0 || deadline - mono_ < earliest) earliest = deadline - mono_;
    return earliest;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  double wall_;
  double mono_;
  std::list<std::pair<double, std::stop_token>> waits_;
};

}  // namespace vellowen::testing
