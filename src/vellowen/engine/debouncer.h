// Turns a stream of "this path changed" notes into batches of paths that have gone quiet. A path is
// ready once it has been untouched for `settle` seconds, or once it has been held for `max_hold`
// seconds since its first touch, whichever comes first. Owns no clock, no thread and no lock: every
// call that needs the time is given `now` (seconds, on any clock the caller keeps to), and the caller
// makes sure no two calls run at once.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellowen::engine {

class Debouncer {
 public:
  // Any values are accepted, negative ones included.
  explicit Debouncer(double settle = 5.0, double max_hold = 60.0);

  // Records a change of the path at now. A path not pending joins at the end of the order with both
  // times set to now; a pending one keeps its place and first time, and its last time becomes now
  // (assigned, so an earlier now moves it back). Paths are keys exactly as given: no case folding
  // and no normalisation.
  void touch(const std::string& path, double now);

  // Removes and returns, in first-touch order, every path ready at now: now - last >= settle or
  // now - first >= max_hold. The others stay with their times unchanged.
  std::vector<std::string> due(double now);

  // Removes and returns every pending path in first-touch order, ready or not.
  std::vector<std::string> drain();

  // Seconds from now until the earliest pending path becomes ready, never below 0.0 (0.0: something
  // is ready now); absent when nothing is pending.
  std::optional<double> next_deadline(double now) const;

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const std::string& path) const { return index_.contains(path); }

  double settle() const { return settle_; }
  double max_hold() const { return max_hold_; }

 private:
  struct _Entry {
    std::string path;
    double first_seen;  // first touch since the path last left the pending set
    double last_seen;   // most recent touch
  };

  double settle_;
  double max_hold_;
  std::list<_Entry> order_;  // first-touch order
  std::unordered_map<std::string, std::list<_Entry>::iterator> index_;
};

}  // namespace vellowen::engine
