#include "vellowen/engine/io_priority.h"

#include <windows.h>

namespace vellowen::engine {

// Background processing mode lowers the thread's disk and memory priority; it is only for the
// calling thread, and ends with THREAD_MODE_BACKGROUND_END.
IdleIoScope::IdleIoScope() noexcept {
  active_ = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
}

IdleIoScope::~IdleIoScope() {
  if (active_) SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
}

}  // namespace vellowen::engine
