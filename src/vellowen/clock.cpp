#include "vellowen/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Stopped waits lean on std::stop_callback, whose removal waits on a std::binary_semaphore. Where
// libstdc++ has no futex it builds that semaphore on an atomic wait that can miss its wake-up, and a
// stopped wait then never returns; the Windows toolchain file switches it to POSIX semaphores.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAVE_LINUX_FUTEX) && !_GLIBCXX_USE_POSIX_SEMAPHORE
#error "build with -D_GLIBCXX_USE_POSIX_SEMAPHORE=1 (cmake/mingw-w64.cmake sets it)"
#endif

namespace vellowen {
namespace {

// A plain pointer to the innermost StopScope's token. A thread-local object with a destructor
// would be destroyed at thread exit, which the Windows runtime may do after it has already freed
// the thread's storage: the stop token's release then lands on freed memory.
thread_local const std::stop_token* current_token = nullptr;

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

bool Clock::wait_for(double seconds) { return wait_for(seconds, current_stop_token()); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::stop_token current_stop_token() { return current_token ? *current_token : std::stop_token(); }

StopScope::StopScope(std::stop_token token) : token_(std::move(token)), previous_(current_token) {
  current_token = &token_;
}

StopScope::~StopScope() { current_token = previous_; }

}  // namespace vellowen
