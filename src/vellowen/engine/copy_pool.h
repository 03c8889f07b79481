// A few threads that run copies while the passes that hand them out record the results. A copy
// spends most of its time waiting for the disk to confirm its data; a disk confirms several at once
// about as fast as one, so a handful in flight copies many small files far faster.
//
// One pool serves every job of the engine. Each task names its lane (the destination's drive): at
// most `per_lane` tasks of one lane run at once, so three jobs backing up to one disk share that
// disk's threads instead of each bringing its own, while a job on another drive is not held up.
// Tasks of one lane start in the order they were handed in.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellowen::engine {

class CopyPool {
 public:
  // How a worker thread is started; tests make it fail.
  using Starter = std::function<std::thread(std::function<void()>)>;

  // Starts up to `threads` workers; per_lane 0 or below means no limit per lane. When a thread
  // cannot be started the pool carries on with the ones it has; when none can, the constructor
  // throws the failure (std::system_error) and leaves no thread behind.
  explicit CopyPool(int threads, int per_lane = 0, const Starter& start = {});
  // Tasks not yet started are dropped (their futures report a broken promise); running ones are
  // waited for. REQUIRES: not called from one of the pool's own tasks.
  ~CopyPool();
  CopyPool(const CopyPool&) = delete;
  CopyPool& operator=(const CopyPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }
  // How many tasks of one lane may run at once (the thread count when there is no limit).
  int lane_limit() const { return per_lane_ > 0 && per_lane_ < size() ? per_lane_ : size(); }

  // Queues a task in a lane; it runs on one of the pool's threads. Any thread may call this.
  void post(const std::string& lane, std::function<void()> task);

  template <typename Fn>
  auto submit(const std::string& lane, Fn&& fn) -> std::future<decltype(fn())> {
    using Result = decltype(fn());
    auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(fn));
    auto result = packaged->get_future();
    post(lane, [packaged] { (*packaged)(); });
    return result;
  }

 private:
  struct Item {
    std::string lane;
    std::function<void()> task;
  };
  void work();

  int per_lane_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> tasks_;
  std::map<std::string, int, std::less<>> running_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vellowen::engine
