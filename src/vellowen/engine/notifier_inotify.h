// The Linux change notifier with settings of its own, beyond what make_notifier() gives: a limit of
// watches below the system's, so that "the limit is reached" can be met on demand (by a test, or by
// a whole-worker test through EngineServices::notifiers) without changing the machine's settings.
// Linux only.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "vellowen/engine/notifier.h"

namespace vellowen::engine {

struct InotifyOptions {
  // At most this many watches at a time for the notifier: a further one is refused as the system
  // refuses one past its own limit (ENOSPC), with the same warning. Shared, so that its maker can
  // raise or lower it while the notifier runs; lowering it ends no watch already held. Empty: only
  // the system's limit.
  std::shared_ptr<std::atomic<std::size_t>> max_watches;
};

// As make_notifier(handler), with options. Throws OsError when the system refuses a notifier.
std::unique_ptr<Notifier> make_inotify_notifier(std::shared_ptr<ChangeHandler> handler, InotifyOptions options);

}  // namespace vellowen::engine
