/*
 * Decides whether changed limits would cost the user stored history and, if so, words the question
 * to confirm it. Each before/after pair is first tested by comparing settings alone; only pairs
 * that keep less are counted at their destination. The counts are added up over all jobs, while
 * unreachable destinations are collected by name. Sentences are then built from those totals and
 * flags, and the figures are returned beside the text. An absent answer means the change can be
 * applied without asking.
 */
#include "vellowen/ui/history_change.h"

#include <string>

#include <fmt/format.h>

#include "vellowen/engine/retention.h"
#include "vellowen/ui/strings.h"

namespace vellowen::ui {
namespace {

// "A", "A and B", "A, B and C".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds a comma and i = 2, the last, adds "and".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// A limit of days that is set: 0 or less means none.
bool shorter_limit(long long before, long long after) { return after > 0 && (before <= 0 || after < before); }

}  // namespace

// For the day limits 0 means no limit, so 0 to 30 and 30 to 7 both count as less, while 30 to 0
// does not. For deleted files 30 to 0 is caught by the last test instead, because there 0 means
// they are no longer held.
bool keeps_less(const Job& before, const Job& after) {
  return after.versions.keep < before.versions.keep ||
         shorter_limit(before.versions.max_age_days, after.versions.max_age_days) ||
         shorter_limit(before.deleted_retention_days, after.deleted_retention_days) ||
         stops_holding_deleted(before, after);
}

bool stops_holding_deleted(const Job& before, const Job& after) {
  return before.deleted_retention_days > 0 && after.deleted_retention_days <= 0;
}

std::optional<nlohmann::ordered_json> removal_question(FileSystem& fsys, const std::vector<HistoryChange>& changes,
                                                       double now, HistoryScope scope) {
  engine::RemovalCount total;
  std::vector<std::string> not_connected;
  bool no_versions = false;
  bool no_deleted = false;
  long long deleted_days = 0;
  for (const auto& [before, after] : changes) {
    if (!keeps_less(before, after)) continue;
    const auto counted = engine::count_removals(fsys, before, after, now);
    // An unreachable destination adds nothing to the totals, but its name alone is enough to make
    // the question be asked.
    if (!counted.reachable) {
      not_connected.push_back(after.name);
    } else {
      total.versions += counted.versions;
      total.version_bytes += counted.version_bytes;
      total.deleted += counted.deleted;
      total.deleted_bytes += counted.deleted_bytes;
      if (counted.deleted > 0) deleted_days = after.deleted_retention_days;
    }
    // Taken from the settings, not from the count, so these two flags are raised for unreachable
    // destinations as well.
    if (after.versions.keep == 0 && before.versions.keep > 0) no_versions = true;
    if (stops_holding_deleted(before, after)) no_deleted = true;
  }
  const bool removes = total.versions > 0 || total.deleted > 0;
  // Keeping no versions, or no deleted files, removes history from now on even when nothing stored
  // goes today: asked about all the same.
  if (!removes && not_connected.empty() && !no_versions && !no_deleted) return std::nullopt;

  std::vector<std::string> sentences;
  const char* where = scope == HistoryScope::every_backup ? "your backups" : "this backup";
  if (total.versions > 0) {
    sentences.push_back(fmt::format("This removes {} ({}) from {}.", count(total.versions, "earlier version"),
                                    size(static_cast<double>(total.version_bytes)), where));
  }
  if (total.deleted > 0) {
    sentences.push_back(fmt::format("{} {} ({}) kept for more than {}.",
                                    total.versions > 0 ? "It also removes" : "This removes",
                                    count(total.deleted, "deleted file"),
                                    size(static_cast<double>(total.deleted_bytes)), count(deleted_days, "day")));
  }
  if (no_versions) sentences.push_back("No earlier versions will be kept from now on.");
  if (no_deleted)
    sentences.push_back("Files you delete from now on will be removed from the backup at once instead of being kept.");
  if (!not_connected.empty()) {
    // With a single backup being edited there is no need to name it; across all backups the names
    // tell the user which ones to connect.
    if (scope == HistoryScope::this_backup) {
      sentences.push_back(
          "The backup location isn't connected right now, so what this would remove there couldn't be counted.");
    } else {
      // One name gives "location of A isn't", two give "locations of A and B aren't".
      sentences.push_back(fmt::format(
          "The backup location{} of {} {} connected right now, so what this would remove there couldn't be counted.",
          not_connected.size() == 1 ? "" : "s", joined(not_connected), not_connected.size() == 1 ? "isn't" : "aren't"));
    }
  }
  // One version and no deleted file gives "it"; one of each makes 2 and gives "them". A sum of 0
  // never reaches that choice, since !removes is tested first both here and for the button, which
  // keeps the label in step with the closing question.
  const bool one = total.versions + total.deleted == 1;
  sentences.push_back(!removes ? (not_connected.empty() ? "Keep less history from now on?" : "Save the new limits anyway?")
                     : one    ? "Remove it?"
                              : "Remove them?");

  std::string question;
  // The space goes in front of every sentence but the first, so the text has none at either end.
  for (const auto& s : sentences) question += (question.empty() ? "" : " ") + s;
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& name : not_connected) names.push_back(name);
  return nlohmann::ordered_json{
      {"title", "Keep less history?"},
      {"question", question},
      {"button", !removes ? (not_connected.empty() ? "Keep less history" : "Save anyway") : one ? "Remove it" : "Remove them"},
      {"versions", total.versions},
      {"version_bytes", total.version_bytes},
      {"deleted", total.deleted},
      {"deleted_bytes", total.deleted_bytes},
      {"not_connected", std::move(names)},
  };
}

}  // namespace vellowen::ui
