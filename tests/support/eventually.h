// Waiting in a test for something another thread or process brings about: the condition is asked
// every 10 ms for at most a minute. The limit only keeps a broken build from hanging the suite; no
// test asserts how long anything took.
#pragma once

#include <chrono>
#include <thread>

namespace vellowen::testing {

// True as soon as pred() is; false when it never became true within the limit.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace vellowen::testing
