/*
 * Pending paths sit in a list, and a hash index of iterators into it lets a repeated touch find
 * its entry without a scan; both must change together.
 */
#include "vellowen/engine/debouncer.h"

#include <algorithm>

namespace vellowen::engine {

Debouncer::Debouncer(double settle, double max_hold) : settle_(settle), max_hold_(max_hold) {}

void Debouncer::touch(const std::string& path, double now) {
  if (const auto it = index_.find(path); it != index_.end()) {
    it->second->last_seen = now;
    return;
  }
  order_.push_back(_Entry{path, now, now});
  index_.emplace(path, std::prev(order_.end()));
}

std::vector<std::string> Debouncer::due(double now) {
  std::vector<std::string> ready;
  for (auto it = order_.begin(); it != order_.end();) {
    if (now - it->last_seen >= settle_ || now - it->first_seen >= max_hold_) {
      // Erased while the path is still intact, since the next line moves the string that serves as
      // the key.
      index_.erase(it->path);
      ready.push_back(std::move(it->path));
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}

std::vector<std::string> Debouncer::drain() {
  std::vector<std::string> all;
  all.reserve(order_.size());
  for (auto& entry : order_) all.push_back(std::move(entry.path));
  order_.clear();
  index_.clear();
  return all;
}

std::optional<double> Debouncer::next_deadline(double now) const {
  if (order_.empty()) return std::nullopt;
  double earliest = 0.0;
  bool first = true;
  for (const auto& entry : order_) {
    // With settle 5 and max_hold 60, a path first touched at 0 and last at 58 has min(4, 1) = 1
    // second left at 59.
    const double wait = std::min(settle_ - (now - entry.last_seen), max_hold_ - (now - entry.first_seen));
    if (first || wait < earliest) earliest = wait;
    first = false;
  }
  // An overdue path gives a negative wait.
  return std::max(earliest, 0.0);
}

}  // namespace vellowen::engine
