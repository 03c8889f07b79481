// The real clock's waits: whole when nothing stops them, and cut short by a stop request from
// another thread every time, also when the request lands as the wait begins or ends.
#include "vellowen/clock.h"

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace vellowen {
namespace {

TEST(SystemClock, AWaitNobodyStopsLastsItsWholeTime) {
  Clock& clock = system_clock();
  std::stop_source stop;
  const double start = clock.monotonic();
  EXPECT_TRUE(clock.wait_for(0.05, stop.get_token()));
  EXPECT_GE(clock.monotonic() - start, 0.05);
}

TEST(SystemClock, AStopFromAnotherThreadEndsTheWaitEveryTime) {
  // Many rounds, so that the request also meets the wait while it is registering or removing its
  // stop callback. A lost wake-up there leaves the waiter blocked for good.
  for (int round = 0; round < 300; ++round) {
    std::stop_source stop;
    std::atomic<bool> started{false};
    std::optional<bool> whole;
    std::thread waiter([&] {
      started = true;
      whole = system_clock().wait_for(600, stop.get_token());
    });
    while (!started) std::this_thread::yield();
    stop.request_stop();
    waiter.join();
    ASSERT_EQ(whole, false) << "round " << round;
  }
}

}  // namespace
}  // namespace vellowen
