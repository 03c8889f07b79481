#include "vellowen/ui/work_queue.h"

#include <algorithm>
#if defined(__linux__)
#include <pthread.h>
#endif

#include "vellowen/log.h"

namespace vellowen::ui {

WorkQueue::WorkQueue(std::string name, int threads, const Starter& start) : name_(std::move(name)) {
  // ids_ is filled before any work can be posted; a thread only reads it in close(), after that.
  for (int i = 0; i < threads; ++i) {
    try {
      auto body = [this] { loop(); };
      threads_.push_back(start ? start(body) : std::thread(body));
      ids_.push_back(threads_.back().get_id());
    } catch (const std::exception& e) {
      log::get("vellowen.ui")->warn("the thread {} couldn't be started ({}); going on with {}", name_, e.what(),
                                    threads_.size());
      break;
    }
  }
}

WorkQueue::~WorkQueue() { close(true); }

void WorkQueue::post(std::function<void()> work) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    if (!threads_.empty()) {
      queue_.push_back(std::move(work));
      wake_.notify_one();
      return;
    }
  }
  // No thread of its own: late rather than never.
  run(work);
}

void WorkQueue::run(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    log::failure(*log::get("vellowen.ui"), spdlog::level::err, "work on the thread " + name_ + " failed",
                 std::current_exception());
  }
}

void WorkQueue::close(bool drop_pending) {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    if (drop_pending) queue_.clear();
    wake_.notify_all();
  }
  // One of the queue's own threads ends by itself once its work is done; waiting here for the others
  // could wait for a thread that is waiting for this one.
  if (std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end()) return;
  std::lock_guard guard(join_mutex_);
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

void WorkQueue::loop() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
#endif
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock guard(mutex_);
      wake_.wait(guard, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    run(work);
  }
}

}  // namespace vellowen::ui
