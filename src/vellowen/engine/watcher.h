// Watches one job's sources for changes and hands every reported path to its worker, so that a
// changed file is copied within seconds instead of at the next full pass. A hint, never the truth:
// the periodic full passes are, so a watch that cannot be had is no error, only a slower backup.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vellowen/config.h"
#include "vellowen/engine/notifier.h"

namespace vellowen::engine {

// One per job, owned by the job's worker. Life: constructed (not watching) -> start() -> watching
// -> stop(). start, stop, running and incomplete may be called from any thread; the callbacks run on
// the notifier's thread and must return quickly.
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
  // source covers (that folder's direct entries only). A folder the system will not watch (missing,
  // unreachable, no permission) is passed over. True when at least one folder is watched and the
  // notifier runs; false when the system has no notifier or no folder could be watched, and then
  // nothing is left behind. Failures other than a refused folder pass to the caller: the factory's,
  // and the notifier's when its thread cannot be started. Already watching: true, nothing changes.
  bool start();

  // Ends the watching: the notifier is told to stop and given at most timeout seconds to end its
  // thread; a thread still busy then is let go and ends by itself (it touches only the callbacks).
  // After it returns no new callback begins. Before start(), or again, it does nothing.
  void stop(double timeout = 5.0);

  // Whether a notifier is held and its thread is alive.
  bool running() const;

  // Whether the system's limit of watches left some folder unwatched; a watcher in that state does
  // not see every change, so its worker counts it as not watching.
  bool incomplete() const;

 private:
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

  const Job job_;
  const ChangeCallback on_change_;
  const std::function<void()> on_overflow_;
  const NotifierFactory factory_;

  mutable std::mutex mutex_;  // guards notifier_ only; never held while waiting for its thread
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace vellowen::engine
