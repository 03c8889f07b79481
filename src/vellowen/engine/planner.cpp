/*
 * Turns the job's database rows and a scan's result into the work of one pass. The copy queue is
 * filled first and does not depend on the scan, so copies are planned even when the scan broke off
 * or removals are held. Deletions are judged afterwards, and vanished rows end up either in
 * deletes or in held, never split between them.
 */
#include "vellowen/engine/planner.h"

#include <algorithm>

#include <fmt/format.h>

#include "vellowen/db.h"

namespace vellowen::engine {

long long Plan::total_bytes() const {
  long long sum = copy_bytes;
  for (const auto& copy : copies) sum += copy.size;
  return sum;
}

long long Plan::copy_count() const { return static_cast<long long>(copies.size() + copy_ids.size()); }

bool Plan::is_empty() const { return copies.empty() && copy_ids.empty() && deletes.empty(); }

std::vector<Action> queued_copies(const Job& job, Database& db) {
  std::vector<Action> copies;
  for (const char* status : {STATUS_PENDING, STATUS_DEFERRED}) {
    for (const auto& row : db.iter_files(job.id, std::string(status)))
      copies.push_back({"copy", row.rel_path, row.src_path, row.size.value_or(0)});
  }
  return copies;
}

void queue_copies(const Job& job, Database& db, Plan& plan, CopyListing listing) {
  if (listing == CopyListing::actions) {
    plan.copies = queued_copies(job, db);
    return;
  }
  for (const char* status : {STATUS_PENDING, STATUS_DEFERRED}) {
    for (const auto& [id, size] : db.file_ids(job.id, std::string(status))) {
      plan.copy_ids.push_back(id);
      plan.copy_bytes += size;
    }
  }
}

Plan plan(const Job& job, Database& db, const ScanResult& scan, CopyListing listing) {
  Plan result;
  queue_copies(job, db, result, listing);
  // Returning here leaves judged_deletions false, so an empty held list is not mistaken for a
  // finding that nothing is held.
  if (!scan.completed || !job.mirror_deletes) return result;
  result.judged_deletions = true;

  // A full scan lists what its walk never met; a result made another way is judged by the stamps.
  std::vector<FileRow> stamped;
  if (!scan.vanished) stamped = db.missing_since(job.id, scan.started_at);
  const auto& vanished = scan.vanished ? *scan.vanished : stamped;
  if (vanished.empty()) return result;

  const auto missing = static_cast<long long>(vanished.size());
  // The min keeps gone from falling below zero when more moves are reported than rows vanished.
  // With 80 vanished and 40 moved, gone is 40, under the minimum of 50, so all 80 are removed.
  const auto gone = missing - std::min(missing, scan.moved_elsewhere);
  const long long total = db.stats(job.id).files;
  // 50 gone of 100 rows is held; 50 of 101 is not.
  if (gone >= MASS_DELETE_MINIMUM && total != 0 &&
      static_cast<double>(gone) / static_cast<double>(total) >= MASS_DELETE_FRACTION) {
    // Counts moved rows too, unlike the number in the message.
    result.held_deletions = missing;
    result.hold_reason = fmt::format(
        "{} of {} files have disappeared from the source folder. Nothing has been removed from your backup. "
        "Check that the folder is still where you expect it.",
        gone, total);
    for (const auto& row : vanished) result.held.push_back({"delete", row.rel_path, row.src_path, 0});
    return result;
  }
  for (const auto& row : vanished) result.deletes.push_back({"delete", row.rel_path, row.src_path, 0});
  return result;
}

}  // namespace vellowen::engine
