#include "vellowen/engine/watcher.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "vellowen/log.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"

namespace vellowen::engine {
namespace {

auto watcher_log() { return log::get("vellowen.engine.watcher"); }

std::vector<std::string> picked_file_folders(const Job& job) {
  // Compared as the platform compares paths (letter case and either separator alike on Windows,
  // exactly elsewhere), by whole components: "/data2" is not inside "/data".
  std::vector<std::string> sources;
  sources.reserve(job.sources.size());
  for (const auto& source : job.sources) sources.push_back(normal_form(source));

  std::vector<std::string> folders;
  for (const auto& file : job.files) {
    std::string folder = to_utf8(to_path(file).parent_path());
    if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    const auto key = normal_form(folder);
    if (std::any_of(sources.begin(), sources.end(), [&](const auto& source) { return is_within(key, source); })) {
      continue;
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

// Registers one watch. A folder the system refuses is no failure: the full passes still see it.
bool try_watch(Notifier& notifier, const std::string& folder, bool recursive) {
  try {
    notifier.add_watch(to_path(folder), recursive);
    return true;
  } catch (const OsError& e) {
    watcher_log()->info("Changes in '{}' are seen only by full passes: {}", folder, e.what());
    return false;
  }
}

}  // namespace

void SourceWatcher::_Handler::dispatch(const Change& change) {
  if (change.kind == ChangeKind::overflow) {
    if (on_overflow_) on_overflow_();
    return;
  }
  for (const std::string* path : {&change.path, &change.new_path}) {
    if (!path->empty()) on_change_(*path);
  }
}

SourceWatcher::SourceWatcher(Job job, ChangeCallback on_change, std::function<void()> on_overflow,
                             NotifierFactory factory)
    : job_(std::move(job)),
      on_change_(std::move(on_change)),
      on_overflow_(std::move(on_overflow)),
      factory_(std::move(factory)) {
  if (!on_change_) throw std::invalid_argument("a source watcher needs a change callback");
  if (!factory_) throw std::invalid_argument("a source watcher needs a notifier factory");
}

SourceWatcher::~SourceWatcher() { stop(); }

bool SourceWatcher::start() {
  {
    std::lock_guard lock(mutex_);
    if (notifier_) return true;
  }
  auto notifier = factory_(std::make_shared<_Handler>(on_change_, on_overflow_));
  if (!notifier) return false;

  bool watching = false;
  for (const auto& source : job_.sources) {
    if (try_watch(*notifier, source, /*recursive=*/true)) watching = true;
  }
  for (const auto& folder : picked_file_folders(job_)) {
    if (try_watch(*notifier, folder, /*recursive=*/false)) watching = true;
  }
  if (!watching) return false;  // never started: the notifier goes without a thread to wait for

  notifier->start();
  std::lock_guard lock(mutex_);
  notifier_ = std::move(notifier);
  return true;
}

void SourceWatcher::stop(double timeout) {
  std::unique_ptr<Notifier> notifier;
  {
    std::lock_guard lock(mutex_);
    notifier = std::move(notifier_);
  }
  if (!notifier) return;
  notifier->stop();
  if (!notifier->join(timeout)) {
    watcher_log()->warn("The change notifier of job '{}' did not end within {} s; it was let go", job_.name,
                           timeout);
  }
}

bool SourceWatcher::running() const {
  std::lock_guard lock(mutex_);
  return notifier_ && notifier_->alive();
}

bool SourceWatcher::incomplete() const {
  std::lock_guard lock(mutex_);
  return notifier_ && notifier_->incomplete();
}

}  // namespace vellowen::engine
