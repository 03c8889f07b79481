/*
 * Runs a notifier's thread and passes other threads' work to it. The owner calls running() before
 * start(); the thread's body then calls reader_begins(), serve() when woken, and reader_ends()
 * last. A caller of run() queues a request and sleeps on done_ until serve() marks it done, or
 * until reader_ends() or cancel() gives it up.
 */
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
  // Set only once the thread exists, so a start that throws can be tried again.
  started_ = true;
}

bool NotifierThread::join(double timeout_seconds) {
  std::lock_guard thread_lock(thread_mutex_);
  // Nothing to join: never started, or joined or detached by an earlier call. After a detach this
  // answers at once, without waiting.
  if (!thread_.joinable()) return !alive();
  bool ended;
  {
    std::unique_lock lock(end_->mutex);
    // The predicate is tested before sleeping, so a timeout of 0 or -1 still returns true for a
    // finished thread.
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

bool NotifierRequests::run(std::function<void()> work, const std::function<void()>& wake) {
  std::unique_lock lock(mutex_);
  if (cancelled_ || phase_ == Phase::ended) return false;
  if (phase_ == Phase::not_started) {
    // No thread to race: run here, holding the lock so that the thread is not started meanwhile.
    work();
    return true;
  }
  if (std::this_thread::get_id() == reader_) {
    throw std::logic_error("the change notifier's own thread cannot wait for itself");
  }
  auto request = std::make_shared<Request>();
  request->work = std::move(work);
  queue_.push_back(request);
  // Queued first, then woken: a thread that wakes early blocks on mutex_ until the wait below
  // releases it.
  wake();
  done_.wait(lock, [&] { return request->done || cancelled_ || phase_ == Phase::ended; });
  if (!request->done) {
    // Not taken yet, or taken and under way: either way the caller no longer waits for it.
    std::erase(queue_, request);
    return false;
  }
  if (request->error) std::rethrow_exception(request->error);
  return true;
}

void NotifierRequests::running() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::running;
}

void NotifierRequests::undo_running() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::not_started;
}

void NotifierRequests::reader_begins() {
  std::lock_guard lock(mutex_);
  reader_ = std::this_thread::get_id();
}

void NotifierRequests::serve() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty() && !cancelled_) {
    auto request = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the work runs, so that cancel() can get in and free the waiting caller.
    lock.unlock();
    try {
      request->work();
    } catch (...) {
      request->error = std::current_exception();
    }
    lock.lock();
    request->done = true;
    // All callers share done_, so all are woken; those whose request is not done sleep again.
    done_.notify_all();
  }
}

bool NotifierRequests::waiting() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

void NotifierRequests::reader_ends() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::ended;
  queue_.clear();
  done_.notify_all();
}

void NotifierRequests::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  queue_.clear();
  done_.notify_all();
}

}  // namespace vellowen::engine
