#include "vellowen/engine/copy_pool.h"

#include <algorithm>
#include <climits>

namespace vellowen::engine {

CopyPool::CopyPool(int threads, int per_lane, const Starter& start) : per_lane_(per_lane) {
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

CopyPool::~CopyPool() {
  std::deque<Item> dropped;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  // Dropped outside the lock: a task's destructor may do anything (a packaged task breaks its promise).
  dropped.clear();
}

void CopyPool::post(const std::string& lane, std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    tasks_.push_back({lane, std::move(task)});
  }
  wake_.notify_one();
}

void CopyPool::work() {
  // per_lane_ is set before any thread starts; a limit above the thread count limits nothing.
  const int limit = per_lane_ > 0 ? per_lane_ : INT_MAX;
  std::unique_lock guard(mutex_);
  for (;;) {
    // The oldest task whose lane has room.
    auto ready = tasks_.end();
    wake_.wait(guard, [&] {
      if (stopping_) return true;
      ready = std::find_if(tasks_.begin(), tasks_.end(), [&](const Item& item) {
        const auto it = running_.find(item.lane);
        return it == running_.end() || it->second < limit;
      });
      return ready != tasks_.end();
    });
    if (stopping_) return;
    Item item = std::move(*ready);
    tasks_.erase(ready);
    ++running_[item.lane];
    guard.unlock();
    item.task();
    item.task = nullptr;
    guard.lock();
    if (--running_[item.lane] == 0) running_.erase(item.lane);
    // A lane that was full may have room now: every waiting thread looks again.
    wake_.notify_all();
  }
}

}  // namespace vellowen::engine
