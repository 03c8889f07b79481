// Reading at idle priority: the disk serves the calling thread's reads and writes only when no
// other program wants it, so a background check never slows the user's own work. One form per
// platform (io_priority_posix.cpp: the thread's I/O scheduling class; io_priority_windows.cpp: the
// thread's background processing mode).
#pragma once

namespace vellowen::engine {

// For its lifetime the calling thread's disk access runs at idle priority; the thread's former
// priority comes back when it ends. Where the system refuses (or has no such priority), nothing
// changes and the work simply runs at the usual priority. Must end on the thread that made it.
class IdleIoScope {
 public:
  IdleIoScope() noexcept;
  ~IdleIoScope();
  IdleIoScope(const IdleIoScope&) = delete;
  IdleIoScope& operator=(const IdleIoScope&) = delete;

  // Whether the thread runs at idle priority now (the system took the request).
  bool active() const noexcept { return active_; }

 private:
  bool active_ = false;
  int former_ = 0;
};

}  // namespace vellowen::engine
