// The one thread of a platform change notifier: started once, asked whether it still runs, and
// waited for with a time limit, past which it is let go (detached) to end by itself. The thread's
// body must hold its own share of everything it touches; this object keeps only what says the
// thread has ended, shared with the thread, so a detached thread never outlives what it uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vellowen::engine {

class NotifierThread {
 public:
  NotifierThread() = default;
  // The owner joins first; a thread still running then is let go rather than left joinable.
  ~NotifierThread() {
    if (thread_.joinable()) thread_.detach();
  }
  NotifierThread(const NotifierThread&) = delete;
  NotifierThread& operator=(const NotifierThread&) = delete;

  // Runs body on a new thread; the thread counts as ended once body returns or throws. Throws
  // std::logic_error when called a second time, std::system_error when no thread can be had.
  void start(std::function<void()> body);
  bool started() const { return started_; }
  // Waits at most timeout seconds for the thread to end. True when it has ended (or was never
  // started); false when it still runs, in which case it is detached.
  // REQUIRES: not called from the thread itself.
  bool join(double timeout_seconds);
  // Whether the thread has been started and has not ended.
  bool alive() const;

 private:
  struct End {
    std::mutex mutex;
    bool finished = false;
    std::condition_variable ended;
  };
  std::shared_ptr<End> end_ = std::make_shared<End>();
  std::atomic<bool> started_{false};
  std::mutex thread_mutex_;  // guards thread_
  std::thread thread_;
};

}  // namespace vellowen::engine
