// A change handler for notifier tests: records every report, and can hold the notifier's thread
// inside its first report until released (so a test can change the disk while the notifier is known
// not to be reading) or throw from it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vellowen/engine/notifier.h"

namespace vellowen::testing {

using engine::Change;
using engine::ChangeKind;

// Waits for reports are bounded only so that a report that never comes fails the test instead of
// hanging it; nothing is measured.
inline constexpr auto REPORT_WAIT = std::chrono::seconds(30);

inline std::string kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::created: return "created";
    case ChangeKind::modified: return "modified";
    case ChangeKind::deleted: return "deleted";
    case ChangeKind::moved: return "moved";
    case ChangeKind::overflow: return "overflow";
  }
  return "?";
}

// Records every report; can hold the notifier's thread inside its first dispatch until released, so
// that a test can change the disk while the notifier is known not to be reading.
class Recorder : public engine::ChangeHandler {
 public:
  ~Recorder() override {
    if (on_destroy) on_destroy();
  }

  void dispatch(const Change& change) override {
    std::unique_lock lock(mutex_);
    changes_.push_back(change);
    changed_.notify_all();
    if (hold_first_ && !held_) {
      held_ = true;
      changed_.wait(lock, [&] { return released_; });
    }
    if (throw_first_ && changes_.size() == 1) throw std::runtime_error("handler failure");
  }

  void hold_first() { hold_first_ = true; }
  void throw_first() { throw_first_ = true; }
  // Waits until the thread is held in its first dispatch.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, REPORT_WAIT, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  bool wait_for(const std::function<bool(const Change&)>& match) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, REPORT_WAIT, [&] { return std::any_of(changes_.begin(), changes_.end(), match); });
  }
  bool wait_for(ChangeKind kind, const std::string& path, const std::string& new_path = {}) {
    return wait_for([&](const Change& c) { return c.kind == kind && c.path == path && c.new_path == new_path; });
  }
  std::size_t count(const std::function<bool(const Change&)>& match) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(changes_.begin(), changes_.end(), match));
  }
  std::size_t count(ChangeKind kind, const std::string& path) const {
    return count([&](const Change& c) { return c.kind == kind && c.path == path; });
  }
  std::size_t mentions(const std::string& path) const {
    return count([&](const Change& c) { return c.path == path || c.new_path == path; });
  }
  std::optional<Change> find(ChangeKind kind, const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : changes_) {
      if (c.kind == kind && c.path == path) return c;
    }
    return std::nullopt;
  }
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string text = "reports:\n";
    for (const auto& c : changes_) {
      text += fmt::format("  {} {}{}{}\n", kind_name(c.kind), c.path, c.new_path.empty() ? "" : " -> " + c.new_path,
                          c.folder ? " (folder)" : "");
    }
    return text;
  }

  std::function<void()> on_destroy;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Change> changes_;
  bool hold_first_ = false;
  bool held_ = false;
  bool released_ = false;
  bool throw_first_ = false;
};

}  // namespace vellowen::testing
