/*
 * Turns a job's sources and picked files into a fixed list of roots, registers them with a
 * platform notifier, and forwards each reported path to the job's callback. Starting and retrying
 * share one path that builds a notifier, offers it the roots, starts it and only then installs it
 * under the state mutex. Slow work, such as registering folders or joining a thread, runs outside
 * that mutex, so a stop can come in between; a generation number taken beforehand and compared at
 * the end tells whether one did.
 */
#include "vellowen/engine/watcher.h"

#include <algorithm>
#include <iterator>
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

// With the source "/data" and the files "/data/x/a.txt", "/data2/b.txt" and "/data2/c.txt", the
// result is just "/data2": the first folder lies inside the source, and the third file's folder is
// already listed.
std::vector<std::string> picked_file_folders(const Job& job) {
  // Compared as the platform compares paths (letter case and either separator alike on Windows,
  // exactly elsewhere), by whole components: "/data2" is not inside "/data".
  std::vector<std::string> sources;
  sources.reserve(job.sources.size());
  for (const auto& source : job.sources) sources.push_back(normal_form(source));

  std::vector<std::string> folders;
  for (const auto& file : job.files) {
    std::string folder = to_utf8(to_path(file).parent_path());
    // A bare file name has no parent part and so gives no folder to watch.
    if (folder.empty() || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    const auto key = normal_form(folder);
    if (std::any_of(sources.begin(), sources.end(), [&](const auto& source) { return is_within(key, source); })) {
      continue;
    }
    folders.push_back(std::move(folder));
  }
  return folders;
}

// Registers one watch. A folder the system refuses is no failure: the full passes still see it. At
// start the refusal is logged; a retry that meets it again says so only at debug level, as it comes
// back every few minutes. A notifier stopped meanwhile refuses too.
bool try_watch(Notifier& notifier, const std::string& folder, bool recursive, bool again) {
  try {
    notifier.add_watch(to_path(folder), recursive);
    return true;
  } catch (const OsError& e) {
    watcher_log()->log(again ? spdlog::level::debug : spdlog::level::info,
                       "Changes in '{}' are seen only by full passes: {}", folder, e.what());
    return false;
  } catch (const std::logic_error&) {
    return false;
  }
}

}  // namespace

void SourceWatcher::_Handler::dispatch(const Change& change) {
  if (change.kind == ChangeKind::overflow) {
    if (on_overflow_) on_overflow_();
    return;
  }
  // An empty path is skipped, so a report with only one path set makes one call and a move from a
  // to b makes two.
  for (const std::string* path : {&change.path, &change.new_path}) {
    if (!path->empty()) on_change_(*path);
  }
}

SourceWatcher::SourceWatcher(Job job, ChangeCallback on_change, std::function<void()> on_overflow,
                             NotifierFactory factory)
    : job_(std::move(job)),
      on_change_(std::move(on_change)),
      on_overflow_(std::move(on_overflow)),
      factory_(std::move(factory)),
      roots_([this] {
        std::vector<Root> roots;
        for (const auto& source : job_.sources) roots.push_back(Root{source, true});
        for (auto& folder : picked_file_folders(job_)) roots.push_back(Root{std::move(folder), false});
        return roots;
      }()) {
  if (!on_change_) throw std::invalid_argument("a source watcher needs a change callback");
  if (!factory_) throw std::invalid_argument("a source watcher needs a notifier factory");
}

SourceWatcher::~SourceWatcher() { stop(); }

bool SourceWatcher::start() {
  std::lock_guard one_at_a_time(start_mutex_);
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // Set before anything can fail, so that after a start() that returned false or threw, retry()
    // still tries.
    wanted_ = true;
    if (notifier_) return true;
    generation = generation_;
  }
  return start_notifier(generation);
}

bool SourceWatcher::start_notifier(std::uint64_t generation) {
  std::shared_ptr<Notifier> notifier = factory_(std::make_shared<_Handler>(on_change_, on_overflow_));
  if (!notifier) return false;

  // Read before the flag is set below, so the first round of refusals is logged at info level and
  // later rounds at debug level.
  const bool again = registered_once_;
  bool watching = false;
  std::vector<Root> refused;
  for (const auto& root : roots_) {
    if (try_watch(*notifier, root.folder, root.recursive, again)) {
      watching = true;
    } else {
      refused.push_back(root);
    }
  }
  registered_once_ = true;
  if (!watching) return false;  // never started: the notifier goes without a thread to wait for

  notifier->start();
  {
    std::lock_guard lock(mutex_);
    // If start() read generation 0 and stop() ran during the registration, the count is now 1:
    // this notifier is not installed. stop() found no notifier to end, so it has to be ended here.
    if (generation_ == generation) {
      notifier_ = std::move(notifier);
      refused_ = std::move(refused);
      return true;
    }
  }
  end_notifier(notifier, 5.0);  // stop() came meanwhile
  return false;
}

void SourceWatcher::end_notifier(const std::shared_ptr<Notifier>& notifier, double timeout) const {
  notifier->stop();
  if (!notifier->join(timeout)) {
    watcher_log()->warn("The change notifier of job '{}' did not end within {} s; it was let go", job_.name,
                        timeout);
  }
}

void SourceWatcher::stop(double timeout) {
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(mutex_);
    wanted_ = false;
    // Counted even when no notifier is held, since that is how a start or retry still building one
    // learns of the stop.
    ++generation_;
    notifier = std::move(notifier_);
    refused_.clear();
  }
  if (notifier) end_notifier(notifier, timeout);
}

bool SourceWatcher::running() const {
  std::lock_guard lock(mutex_);
  return notifier_ && notifier_->alive();
}

std::vector<std::string> SourceWatcher::unwatched() const {
  std::vector<std::string> folders;
  std::lock_guard lock(mutex_);
  const bool watching = notifier_ && notifier_->alive();
  // The refused list means something only beside a live notifier; otherwise every root counts.
  // With 4 roots, 1 refused and 2 folders listed by the notifier, the result has 3 entries, and 4
  // once its thread has ended.
  for (const auto& root : watching ? refused_ : roots_) folders.push_back(root.folder);
  if (watching) {
    auto below = notifier_->unwatched_folders();
    folders.insert(folders.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return folders;
}

std::size_t SourceWatcher::unwatched_count() const {
  std::lock_guard lock(mutex_);
  if (!notifier_ || !notifier_->alive()) return roots_.size();
  return refused_.size() + notifier_->unwatched_count();
}

bool SourceWatcher::incomplete() const { return unwatched_count() > 0; }

void SourceWatcher::retry() {
  std::lock_guard one_at_a_time(start_mutex_);
  std::shared_ptr<Notifier> notifier;
  std::vector<Root> refused;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (!wanted_) return;
    // The shared pointer keeps the notifier alive through the calls below even if stop() drops the
    // watcher's own reference meanwhile.
    notifier = notifier_;
    refused = refused_;
    generation = generation_;
  }
  if (notifier && !notifier->alive()) {
    // Its thread ended on a failure: nothing is watched through it any more, so a new one is made.
    {
      std::lock_guard lock(mutex_);
      // A stop() since the snapshot has already taken this notifier and ends it itself.
      if (generation_ != generation) return;
      notifier_.reset();
      refused_.clear();
    }
    watcher_log()->info("The change notifier of job '{}' had ended; a new one is started", job_.name);
    // Its thread is no longer alive, so no time is allowed for waiting.
    end_notifier(notifier, 0.0);
    notifier.reset();
  }
  if (!notifier) {
    try {
      // Uses the generation from the snapshot, so a stop() at any moment since then still prevents
      // the install. A false result needs no handling: no notifier is held, and the next retry()
      // comes here again.
      start_notifier(generation);
    } catch (const std::exception& e) {
      watcher_log()->warn("The change notifier of job '{}' could not be started: {}", job_.name, e.what());
    }
    return;
  }

  notifier->retry_unwatched();
  std::vector<Root> still;
  for (const auto& root : refused) {
    if (!try_watch(*notifier, root.folder, root.recursive, /*again=*/true)) still.push_back(root);
  }
  std::lock_guard lock(mutex_);
  // Differs only if stop() ran meanwhile, as other installs wait for start_mutex_; the outcome is
  // then dropped, leaving the cleared list as it is.
  if (notifier_ == notifier) refused_ = std::move(still);
}

}  // namespace vellowen::engine
