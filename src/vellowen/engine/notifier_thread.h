// The one thread of a platform change notifier: started once, asked whether it still runs, and
// waited for with a time limit, past which it is let go (detached) to end by itself. The thread's
// body must hold its own share of everything it touches; this object keeps only what says the
// thread has ended, shared with the thread, so a detached thread never outlives what it uses.
//
// Also the hand-over of work to that thread (NotifierRequests): work that changes the table of
// watches while the notifier runs is done by the thread itself, between two reports, so it never
// races the thread's own bookkeeping of moves and removals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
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

// Work for the notifier's thread, asked for by other threads, which wait for it to be done.
//
//   not started --running()--> running --reader_ends()--> ended
//        |                        |
//        +----- cancel() ---------+----> cancelled (nothing more is run)
//
// Before the thread runs, work is run on the caller's thread at once (one at a time, and not while
// the thread is being started). While it runs, work is queued, the thread is woken and runs it in
// serve(); the caller waits. Once cancelled or ended, nothing is run. Thread-safe.
class NotifierRequests {
 public:
  // Runs work as described above; wake makes the notifier's thread call serve() soon. True when
  // the work was run (what it threw is thrown here); false when it was not (cancelled or ended).
  // Throws std::logic_error when called on the notifier's thread itself, which would wait for
  // itself. The work holds its own share of what it touches: once cancelled, the caller may
  // return while the thread still runs it.
  bool run(std::function<void()> work, const std::function<void()>& wake);

  // The owner, just before it starts the thread: work is queued from now on. undo_running() when
  // the thread could not be started after all.
  void running();
  void undo_running();
  // The thread, first thing: it is the one that serves.
  void reader_begins();
  // The thread: runs every queued request, in order.
  void serve();
  // Whether work waits to be served.
  bool waiting() const;
  // The thread, last thing: callers still waiting return without their work done.
  void reader_ends();
  // The owner, on stop: nothing more is run; callers waiting return (work already under way on the
  // thread finishes there).
  void cancel();

 private:
  struct Request {
    std::function<void()> work;
    bool done = false;
    std::exception_ptr error;
  };
  enum class Phase { not_started, running, ended };

  mutable std::mutex mutex_;
  std::condition_variable done_;
  Phase phase_ = Phase::not_started;
  bool cancelled_ = false;
  std::thread::id reader_;
  std::deque<std::shared_ptr<Request>> queue_;
};

}  // namespace vellowen::engine
