// A change notifier for tests: no thread and no system watches. It records what its owner asks of
// it (the watches registered, start, stop, the deadlines given to join, the retries) and keeps the
// handler, so a test can deliver reports itself. Each behaviour a test may want to provoke is a plain
// setting: folders whose registration fails, folders it does not watch, a start that throws, a
// thread that does not end or that ends by itself. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vellowen/engine/notifier.h"
#include "vellowen/os_error.h"

namespace vellowen::testing {

// What the test sets up and what every notifier of one factory records. Outlives the notifiers,
// which their owner may destroy at any time.
struct FakeNotifierLog {
  struct Watch {
    std::string folder;
    bool recursive = false;
    bool operator==(const Watch&) const = default;
    friend void PrintTo(const Watch& w, std::ostream* os) {
      *os << "{" << w.folder << (w.recursive ? ", recursive}" : ", direct entries}");
    }
  };

  // Settings.
  std::map<std::string, int> refused;  // folder -> errno its registration fails with (OsError)
  std::function<void()> on_start;      // run by start(); may throw
  bool join_ends = true;               // what join() answers: false plays a thread that does not end
  int failed_thread = 0;               // the nth notifier made (from 1) plays a thread that ended by
                                       // itself on a failure: its alive() answers false
  std::vector<std::string> unwatched;  // what unwatched_folders() answers
  std::function<void()> on_retry;      // run by retry_unwatched() (under no lock; may change settings)
  bool unavailable = false;            // the factory answers nullptr: no notifier on this system

  // Records.
  int made = 0;
  std::vector<Watch> watches;  // registrations that succeeded, in order, before start or after
  int retries = 0;             // calls of retry_unwatched()
  std::shared_ptr<engine::ChangeHandler> handler;  // of the notifier made last
  bool started = false;
  int stops = 0;
  std::vector<double> joins;  // the deadline of each join() call
  bool destroyed = false;

  mutable std::mutex mutex;
};

class FakeNotifier final : public engine::Notifier {
 public:
  // The `number`th notifier of its factory (from 1).
  FakeNotifier(std::shared_ptr<FakeNotifierLog> log, int number) : log_(std::move(log)), number_(number) {}
  ~FakeNotifier() override {
    std::lock_guard lock(log_->mutex);
    log_->destroyed = true;
  }

  void add_watch(const std::filesystem::path& folder, bool recursive) override {
    std::lock_guard lock(log_->mutex);
    const auto refused = log_->refused.find(folder.string());
    if (refused != log_->refused.end()) throw OsError(refused->second, folder.string());
    log_->watches.push_back({folder.string(), recursive});
  }

  void start() override {
    std::function<void()> on_start;
    {
      std::lock_guard lock(log_->mutex);
      on_start = log_->on_start;
    }
    if (on_start) on_start();
    std::lock_guard lock(log_->mutex);
    log_->started = true;
  }

  void stop() override {
    std::lock_guard lock(log_->mutex);
    ++log_->stops;
  }

  bool join(double timeout_seconds) override {
    std::lock_guard lock(log_->mutex);
    log_->joins.push_back(timeout_seconds);
    if (log_->join_ends) ended_ = true;
    return ended_;
  }

  bool alive() const override {
    std::lock_guard lock(log_->mutex);
    return log_->started && !ended_ && log_->failed_thread != number_;
  }

  std::vector<std::string> unwatched_folders() const override {
    std::lock_guard lock(log_->mutex);
    return log_->unwatched;
  }

  void retry_unwatched() override {
    std::function<void()> on_retry;
    {
      std::lock_guard lock(log_->mutex);
      ++log_->retries;
      on_retry = log_->on_retry;
    }
    if (on_retry) on_retry();
  }

  std::vector<std::string> watched_folders() const override {
    std::lock_guard lock(log_->mutex);
    std::vector<std::string> folders;
    for (const auto& w : log_->watches) folders.push_back(w.folder);
    return folders;
  }

 private:
  std::shared_ptr<FakeNotifierLog> log_;
  const int number_;
  bool ended_ = false;  // guarded by log_->mutex
};

// A notifier factory that makes FakeNotifiers recording into log.
inline std::function<std::unique_ptr<engine::Notifier>(std::shared_ptr<engine::ChangeHandler>)> fake_notifier_factory(
    std::shared_ptr<FakeNotifierLog> log) {
  return [log](std::shared_ptr<engine::ChangeHandler> handler) -> std::unique_ptr<engine::Notifier> {
    std::lock_guard lock(log->mutex);
    if (log->unavailable) return nullptr;
    ++log->made;
    log->handler = std::move(handler);
    return std::make_unique<FakeNotifier>(log, log->made);
  };
}

}  // namespace vellowen::testing
