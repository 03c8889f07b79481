// The hand-over between a thread that lists folders ahead of their use and the one thread that
// takes the listings, in the order both work them out: a queue bounded by how many entries its
// items hold, which the taker leaves for good once the next item is not the one it expects.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vellowen::engine {

template <class Item>
class AheadQueue {
 public:
  // most_held: the entries the items put and not yet taken may hold together. One item is always
  // let in when nothing is held, however many it holds.
  explicit AheadQueue(std::size_t most_held) : most_held_(most_held) {}
  AheadQueue(const AheadQueue&) = delete;
  AheadQueue& operator=(const AheadQueue&) = delete;

  // The producer: waits for room for an item holding `entries`; false (the item dropped) once
  // stop() was called.
  bool put(Item item, std::size_t entries) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || held_ == 0 || held_ + entries <= most_held_; });
    if (stopping_) return false;
    held_ += entries;
    ready_.push_back({std::move(item), entries});
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // The producer: nothing more comes.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // The taker: waits for the next item and takes it when expected(item) says it is the one it
  // expects. Nothing when it is not, or when the producer finished without one: the taker has
  // left the order the producer follows, and nothing is taken from then on.
  template <class Expected>
  std::optional<Item> take(const Expected& expected) {
    if (lost_) return std::nullopt;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty() || !expected(ready_.front().item)) {
      lost_ = true;
      return std::nullopt;
    }
    Held next = std::move(ready_.front());
    ready_.pop_front();
    held_ -= next.entries;
    lock.unlock();
    changed_.notify_all();
    return std::move(next.item);
  }

  // Ends the producer's wait for room, and every later put.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

 private:
  struct Held {
    Item item;
    std::size_t entries;
  };

  const std::size_t most_held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Held> ready_;
  std::size_t held_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  bool lost_ = false;  // the taker's thread only
};

}  // namespace vellowen::engine
