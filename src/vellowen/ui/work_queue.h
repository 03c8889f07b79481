// Work handed to threads of its own, in order of arrival: the tray's menu actions (one thread, so
// the window's loop never waits for them) and the page's calls (several at once).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellowen::ui {

class WorkQueue {
 public:
  // Makes a thread running body (std::thread by default); tests make it fail.
  using Starter = std::function<std::thread(std::function<void()>)>;

  // Starts `threads` threads named `name` (the system keeps 15 bytes of it). A thread that cannot be
  // started is done without: the queue runs on those it got, and with none at all post() runs the
  // work on the caller's thread. Never throws for want of threads.
  WorkQueue(std::string name, int threads, const Starter& start = {});
  // close(true).
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues work; ignored once closed. A failure escaping the work is logged. Any thread.
  void post(std::function<void()> work);
  // How many threads the queue got.
  std::size_t threads() const { return threads_.size(); }

  // Takes no more work and ends the threads once the queue is done (drop_pending: once the work
  // already running is done). Waits for them, except when called from one of them (which returns
  // at once). Idempotent.
  void close(bool drop_pending);

 private:
  void loop();
  void run(const std::function<void()>& work);

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;  // written once, by the constructor
};

}  // namespace vellowen::ui
