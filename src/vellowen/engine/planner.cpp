#include "vellowen/engine/planner.h"

#include <fmt/format.h>

#include "vellowen/db.h"

namespace vellowen::engine {

long long Plan::total_bytes() const {
  long long sum = 0;
  for (const auto& copy : copies) sum += copy.size;
  return sum;
}

bool Plan::is_empty() const { return copies.empty() && deletes.empty(); }

std::vector<Action> queued_copies(const Job& job, Database& db) {
  std::vector<Action> copies;
  for (const char* status : {STATUS_PENDING, STATUS_DEFERRED}) {
    for (const auto& row : db.iter_files(job.id, std::string(status)))
      copies.push_back({"copy", row.rel_path, row.src_path, row.size.value_or(0)});
  }
  return copies;
}

Plan plan(const Job& job, Database& db, const ScanResult& scan) {
  Plan result;
  result.copies = queued_copies(job, db);
  if (!scan.completed || !job.mirror_deletes) return result;

  // A full scan lists what its walk never met; a result made another way is judged by the stamps.
  std::vector<FileRow> stamped;
  if (!scan.vanished) stamped = db.missing_since(job.id, scan.started_at);
  const auto& vanished = scan.vanished ? *scan.vanished : stamped;
  if (vanished.empty()) return result;

  const auto missing = static_cast<long long>(vanished.size());
  const long long total = db.stats(job.id).files;
  if (missing >= MASS_DELETE_MINIMUM && total != 0 &&
      static_cast<double>(missing) / static_cast<double>(total) >= MASS_DELETE_FRACTION) {
    result.held_deletions = missing;
    result.hold_reason = fmt::format(
        "{} of {} files have disappeared from the source folder. Nothing has been removed from your backup. "
        "Check that the folder is still where you expect it.",
        missing, total);
    return result;
  }
  for (const auto& row : vanished) result.deletes.push_back({"delete", row.rel_path, row.src_path, 0});
  return result;
}

}  // namespace vellowen::engine
