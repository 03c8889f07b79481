#include "vellowen/engine/notifier_thread.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vellowen::engine {

void NotifierThread::start(std::function<void()> body) {
  std::lock_guard lock(thread_mutex_);
  if (started_) throw std::logic_error("the change notifier is started only once");
  thread_ = std::thread([end = end_, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // The body reports its own failures; the thread ends all the same.
    }
    {
      std::lock_guard guard(end->mutex);
      end->finished = true;
    }
    end->ended.notify_all();
  });
  started_ = true;
}

bool NotifierThread::join(double timeout_seconds) {
  std::lock_guard thread_lock(thread_mutex_);
  if (!thread_.joinable()) return !alive();
  bool ended;
  {
    std::unique_lock lock(end_->mutex);
    ended = end_->ended.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_seconds)),
                                 [&] { return end_->finished; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // it holds its own share of everything it touches
  }
  return ended;
}

bool NotifierThread::alive() const {
  if (!started_) return false;
  std::lock_guard lock(end_->mutex);
  return !end_->finished;
}

}  // namespace vellowen::engine
