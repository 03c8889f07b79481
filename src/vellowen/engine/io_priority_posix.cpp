#include "vellowen/engine/io_priority.h"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vellowen::engine {

#if defined(__linux__)
namespace {
// The kernel's I/O priority encoding (linux/ioprio.h, not installed everywhere): the class in the
// top bits, the level below. Who: 1 = a process or, given 0, the calling thread.
constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_CLASS_IDLE = 3;
constexpr int IOPRIO_WHO_PROCESS = 1;

long ioprio_get_thread() { return syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0); }
long ioprio_set_thread(int value) { return syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, value); }
}  // namespace

IdleIoScope::IdleIoScope() noexcept {
  const long former = ioprio_get_thread();
  if (former < 0) return;
  former_ = static_cast<int>(former);
  active_ = ioprio_set_thread(IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT) == 0;
}

IdleIoScope::~IdleIoScope() {
  if (active_) ioprio_set_thread(former_);
}
#else
IdleIoScope::IdleIoScope() noexcept = default;
IdleIoScope::~IdleIoScope() = default;
#endif

}  // namespace vellowen::engine
