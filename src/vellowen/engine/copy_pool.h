// A few threads that run one pass's copies while the pass's own thread hands them out and records
// them. A copy spends most of its time waiting for the disk to confirm its data; a disk confirms
// several at once about as fast as one, so a handful in flight copies many small files far faster.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vellowen::engine {

template <typename Result>
class CopyPool {
 public:
  // How a worker thread is started; tests make it fail.
  using Starter = std::function<std::thread(std::function<void()>)>;

  // Starts up to `threads` workers. When a thread cannot be started the pool carries on with the
  // ones it has; when none can, the constructor throws the failure (std::system_error) and leaves
  // no thread behind.
  explicit CopyPool(int threads, const Starter& start = {}) {
    workers_.reserve(threads > 0 ? static_cast<std::size_t>(threads) : 0);
    try {
      for (int i = 0; i < threads; ++i) {
        auto body = [this] { work(); };
        workers_.push_back(start ? start(body) : std::thread(body));
      }
    } catch (...) {
      if (workers_.empty()) throw;
    }
  }
  // Tasks not yet started are dropped; running ones are waited for.
  ~CopyPool() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      tasks_.clear();
    }
    wake_.notify_all();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
  }
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }

  std::future<Result> submit(std::function<Result()> task) {
    std::packaged_task<Result()> packaged(std::move(task));
    auto result = packaged.get_future();
    {
      std::lock_guard guard(mutex_);
      tasks_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    return result;
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<Result()> task;
      {
        std::unique_lock guard(mutex_);
        wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vellowen::engine
