#include "vellowen/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vellowen {
namespace {

// The token of the innermost StopScope of the thread, which holds it; none outside any scope. Only a
// pointer is kept per thread: an object with a destructor there would be destroyed at the thread's
// end, which the Windows build's runtime may do after it has already freed the thread's storage.
thread_local const std::stop_token* current_token = nullptr;

std::stop_token token_or_none() { return current_token ? *current_token : std::stop_token(); }

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  bool wait_for(double seconds, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (!(seconds > 0)) return true;
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(span);
      return true;
    }
    // A private mutex and condition: the stop callback of wait() notifies it, nothing else does.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, span, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

bool Clock::wait_for(double seconds) { return wait_for(seconds, token_or_none()); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::stop_token current_stop_token() { return token_or_none(); }

StopScope::StopScope(std::stop_token token) : token_(std::move(token)), previous_(current_token) {
  current_token = &token_;
}

StopScope::~StopScope() { current_token = previous_; }

}  // namespace vellowen
