// The fault-injection half of the file-system table, shared by every platform.
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "vellowen/sysio.h"
#include "vellowen/sysio_internal.h"

namespace vellowen::sysio {
namespace {

struct Armed {
  Fault fault;
  int seen = 0;  // calls of this kind since it was armed
  bool spent = false;
};

std::atomic<bool> any_armed{false};
std::atomic<bool> counting{false};
std::mutex faults_mutex;
std::vector<Armed> armed;
std::array<std::atomic<int>, static_cast<std::size_t>(Call::count_)> counters{};

}  // namespace

int injected_error(Call call) {
  if (counting.load(std::memory_order_relaxed)) counters[static_cast<std::size_t>(call)]++;
  // Without an armed fault the call leaves here and never takes the mutex.
  if (!any_armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard guard(faults_mutex);
  int error = 0;
  // The loop has no early exit: each unspent fault of this kind counts the call, and if several
  // fire at once the one armed last gives the error.
  for (auto& a : armed) {
    if (a.fault.call != call || a.spent) continue;
    ++a.seen;
    // With nth 3, a one-shot fault fails the third call and is spent; a persistent one fails the
    // third and all later ones.
    if (a.seen == a.fault.nth || (a.fault.persistent && a.seen > a.fault.nth)) {
      error = a.fault.error;
      if (!a.fault.persistent) a.spent = true;
    }
  }
  return error;
}

void inject(const Fault& fault) {
  std::lock_guard guard(faults_mutex);
  armed.push_back({fault});
  any_armed = true;
  counting = true;
}

void clear_faults() {
  std::lock_guard guard(faults_mutex);
  armed.clear();
  any_armed = false;
  for (auto& c : counters) c = 0;
  // Counting stays on, so calls_made counts from zero after this; before the first inject or
  // clear_faults it stays 0.
  counting = true;
}

int calls_made(Call call) { return counters[static_cast<std::size_t>(call)].load(); }

}  // namespace vellowen::sysio
