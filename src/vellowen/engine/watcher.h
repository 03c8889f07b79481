// Watches one job's sources for changes and hands every reported path to its worker, so that a
// changed file is copied within seconds instead of at the next full pass. A hint, never the truth:
// the periodic full passes are, so a watch that cannot be had is no error, only a slower backup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/engine/notifier.h"

namespace vellowen::engine {

// One per job, owned by the job's worker. Life: constructed (not watching) -> start() -> watching
// -> stop(); retry() between start() and stop() tries again what is not watched. Every member may be
// called from any thread (the worker's, while the notifier's thread runs); the callbacks run on the
// notifier's thread and must return quickly.
class SourceWatcher {
 public:
  // Receives one path per call: the entry that changed, as the notifier reported it.
  using ChangeCallback = std::function<void(const std::string& path)>;
  // Makes the platform's notifier around a handler, or nullptr when the system has none.
  using NotifierFactory = std::function<std::unique_ptr<Notifier>(std::shared_ptr<ChangeHandler>)>;

  // Nothing is watched until start(). on_change must not be empty (std::invalid_argument);
  // on_overflow may be: reports lost by the system are then passed over (the next full pass sees
  // what they were about).
  SourceWatcher(Job job, ChangeCallback on_change, std::function<void()> on_overflow = {},
                NotifierFactory factory = make_notifier);
  // Stops as stop() does, with its default deadline.
  ~SourceWatcher();

  SourceWatcher(const SourceWatcher&) = delete;
  SourceWatcher& operator=(const SourceWatcher&) = delete;

  // Watches every source folder with all below it, and the folder of each picked file that no
  // source covers (that folder's direct entries only): the roots. A root the system will not watch
  // (missing, unreachable, no permission) is passed over and listed by unwatched(). True when at
  // least one root is watched and the notifier runs; false when the system has no notifier or no
  // root could be watched, and then nothing is left behind. Failures other than a refused root pass
  // to the caller: the factory's, and the notifier's when its thread cannot be started. Already
  // watching: true, nothing changes.
  bool start();

  // Ends the watching: the notifier is told to stop and given at most timeout seconds to end its
  // thread; a thread still busy then is let go and ends by itself (it touches only the callbacks).
  // After it returns no new callback begins, and a retry() under way installs nothing. Before
  // start(), or again, it does nothing.
  void stop(double timeout = 5.0);

  // Whether a notifier is held and its thread is alive.
  bool running() const;

  // The folders whose changes are not reported at this moment, so that only full passes see them:
  // the roots that could not be watched, and what the notifier lists (folders below the roots that
  // could not be watched, or whose watch the system ended); every root when no notifier runs (before
  // start(), after stop(), when the system has none or none of the roots could be watched, or when
  // the notifier's thread ended on a failure). Paths as the job names the roots and the notifier the
  // folders below them.
  std::vector<std::string> unwatched() const;
  // How many folders unwatched() would list, without copying them.
  std::size_t unwatched_count() const;
  // Whether anything is unwatched (unwatched_count() > 0): a watcher in that state does not see
  // every change, so its worker counts it as not watching.
  bool incomplete() const;

  // Tries again to watch what unwatched() lists: the notifier's unwatched folders, and the roots it
  // refused; when no notifier runs (none could start, or its thread ended), makes and starts one as
  // start() does. Reports nothing: the caller runs a full pass afterwards, which sees what changed
  // meanwhile. When it returns, unwatched() tells the outcome. Failures of the factory or of starting
  // the notifier are logged, not thrown: everything stays unwatched until the next retry. Does
  // nothing before start() or after stop(). Waits for the notifier's thread to finish a report under
  // way. REQUIRES: not called from the callbacks, nor while holding anything they wait for.
  void retry();

 private:
  struct Root {
    std::string folder;
    bool recursive = false;
  };

  // What the notifier calls. Holds copies of the callbacks and nothing of the watcher: a notifier
  // thread let go past stop()'s deadline may still be inside it after the watcher is gone.
  class _Handler final : public ChangeHandler {
   public:
    _Handler(ChangeCallback on_change, std::function<void()> on_overflow)
        : on_change_(std::move(on_change)), on_overflow_(std::move(on_overflow)) {}

    // Passes on every path of the report, the old one before the new one for a move, with nothing
    // filtered; an overflow report goes to on_overflow instead.
    void dispatch(const Change& change) override;

   private:
    ChangeCallback on_change_;
    std::function<void()> on_overflow_;
  };

  // Makes a notifier, registers every root and starts it; installs it unless stop() came meanwhile
  // (generation). REQUIRES: start_mutex_ held.
  bool start_notifier(std::uint64_t generation);
  // Ends a notifier no longer held, with the deadline.
  void end_notifier(const std::shared_ptr<Notifier>& notifier, double timeout) const;

  const Job job_;
  const ChangeCallback on_change_;
  const std::function<void()> on_overflow_;
  const NotifierFactory factory_;
  const std::vector<Root> roots_;  // sources, then the picked files' own folders

  std::mutex start_mutex_;        // one start() or retry() at a time; never taken by stop()
  bool registered_once_ = false;  // guarded by start_mutex_: refusals met again are logged quietly
  mutable std::mutex mutex_;  // guards the fields below; never held while waiting for a thread
  std::shared_ptr<Notifier> notifier_;  // shared with a retry() under way
  std::vector<Root> refused_;           // roots the notifier could not watch
  bool wanted_ = false;                 // start() called and stop() not since
  std::uint64_t generation_ = 0;        // counts the calls of stop()
};

}  // namespace vellowen::engine
