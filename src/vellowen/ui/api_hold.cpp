// The bridge's answers about what the user must act on beyond a pass's own words: the deletions
// the mass-deletion guard held back (their listing and the user's answer) and a backup that has
// not been brought up to date for days.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "vellowen/engine/held.h"
#include "vellowen/engine/mounts.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api.h"
#include "vellowen/ui/api_args.h"
#include "vellowen/ui/strings.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::ui {
namespace {

constexpr double DAY_SECONDS = 86400.0;

std::string files_and_size(std::int64_t files, std::int64_t bytes) {
  return fmt::format("{} ({})", count(files, "file"), size(static_cast<double>(bytes)));
}

// The calendar day of an epoch time in the local time zone, "2026-03-05".
std::string local_day(double time) {
  const auto t = static_cast<std::time_t>(time);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &t);
#else
  localtime_r(&t, &parts);
#endif
  return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// What brings the destination back, as the end of the stale sentence: the drive to connect, the
// share to reach or the folder that must be there.
std::string reach_hint([[maybe_unused]] Database& db, const Job& job) {
  const auto& destination = job.destination;
  if (destination.size() > 2 && is_slash(destination[0]) && is_slash(destination[1])) {
    // "\\server\share": the share, not the folder inside it.
    const char sep = destination[0];
    std::string share = destination.substr(0, 2);
    int parts = 0;
    for (std::size_t i = 2; i < destination.size() && parts < 2; ++i) {
      if (is_slash(destination[i])) {
        if (++parts == 2) break;
        share += sep;
      } else {
        share += destination[i];
      }
    }
    return fmt::format("make sure '{}' is reachable", share);
  }
#ifdef _WIN32
  if (destination.size() >= 2 && destination[1] == ':') {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(destination[0])));
    const char* system = std::getenv("SystemDrive");
    const char system_letter =
        system && system[0] ? static_cast<char>(std::toupper(static_cast<unsigned char>(system[0]))) : 'C';
    if (letter != system_letter) {
      std::string label = fmt::format("{}:", letter);
      for (const auto& drive : winutil::list_drives()) {
        if (!drive.root.empty() && std::toupper(static_cast<unsigned char>(drive.root[0])) == letter &&
            !drive.label.empty())
          label = drive.label;
      }
      return fmt::format("connect the backup drive '{}'", label);
    }
  }
#else
  // A drive the desktop mounts for removable media: its mount point is named after its label.
  if (const auto mount = db.get_meta(engine::destination_mount_key(job));
      mount && (mount->starts_with("/media/") || mount->starts_with("/run/media/") || mount->starts_with("/mnt/"))) {
    const auto label = to_utf8(to_path(*mount).filename());
    if (!label.empty()) return fmt::format("connect the backup drive '{}'", label);
  }
#endif
  return fmt::format("make sure the folder '{}' is there", destination);
}

}  // namespace

std::optional<Api::Stale> Api::_stale(const Config& config, const Job& job, const std::optional<JobStateRow>& state,
                                      const Stats& stats, bool paused) {
  if (config.stale_after_days <= 0 || !job.enabled || paused) return std::nullopt;
  double last = stats.last_copy_at;
  if (state && state->last_scan_at) last = std::max(last, *state->last_scan_at);
  if (last <= 0) return std::nullopt;  // no pass has finished yet: nothing is out of date
  const double now = clock_.now();
  const double age = now - last;
  if (age <= static_cast<double>(config.stale_after_days) * DAY_SECONDS) return std::nullopt;
  const auto days = static_cast<long long>(std::floor(age / DAY_SECONDS));
  return Stale{fmt::format("Not backed up for {} \u2014 {}.", count(days, "day"), reach_hint(*db_, job)),
               local_day(now)};
}

Json Api::held_deletions(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  std::int64_t page = 0;
  if (const auto* v = a.get(1)) {
    const auto n = count_of(*v);
    if (!n) a.wrong(1, "a page number");
    page = *n;
  }
  const auto listing = engine::held_listing(*db_, job->id, page);
  if (listing.files == 0) {
    return Json{{"ok", true}, {"held", false}, {"name", job->name},
                {"headline", "Nothing is waiting for your answer."}, {"detail", ""}};
  }
  Json folders = Json::array();
  for (const auto& folder : listing.folders) {
    folders.push_back(Json{{"folder", text::escape_bytes(folder.folder)},
                           {"text", files_and_size(folder.files, folder.bytes)}});
  }
  Json files = Json::array();
  for (const auto& row : listing.rows) {
    files.push_back(Json{{"path", text::escape_bytes(row.src_path.empty() ? row.rel_path : row.src_path)},
                         {"size_text", size(static_cast<double>(row.size.value_or(0)))}});
  }
  const auto first = listing.page * engine::HELD_PAGE_SIZE + 1;
  const auto last = first + static_cast<std::int64_t>(listing.rows.size()) - 1;
  const auto retention =
      job->deleted_retention_days > 0
          ? fmt::format(" If you remove them, you can still restore them for {}.", count(job->deleted_retention_days, "day"))
          : std::string();
  return Json{
      {"ok", true},
      {"held", true},
      {"name", job->name},
      {"fingerprint", listing.fingerprint},
      {"files_count", listing.files},
      {"headline", fmt::format("{} {} gone from the folders you back up.", files_and_size(listing.files, listing.bytes),
                               listing.files == 1 ? "is" : "are")},
      {"detail", "They're still in your backup. Remove them from the backup too if you deleted them on purpose, or "
                 "keep them if they should still be there." + retention},
      {"folders_title", "Where they were"},
      {"folders", std::move(folders)},
      {"files", std::move(files)},
      {"page", listing.page},
      {"pages", listing.pages},
      {"page_text", fmt::format("Files {} to {} of {}", text::group_thousands(std::to_string(first)),
                                text::group_thousands(std::to_string(last)),
                                text::group_thousands(std::to_string(listing.files)))},
  };
}

Json Api::answer_hold(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto word = a.text(1);
  if (word != "remove" && word != "keep") a.wrong(1, "\"remove\" or \"keep\"");
  const auto answer = word == "remove" ? engine::HoldAnswer::remove : engine::HoldAnswer::keep;
  // The state "keep" publishes counts the changes the worker holds, never "backed up" over them.
  const auto worker = engine_ ? engine_->worker(job->id) : nullptr;
  const auto live = worker ? std::optional<engine::LiveFacts>(worker->live_facts()) : std::nullopt;
  switch (engine::answer_hold(*db_, job->id, answer, a.text(2), live)) {
    case engine::AnswerOutcome::changed:
      return Json{{"ok", false},
                  {"changed", true},
                  {"error", "The files waiting for your answer have changed since you looked. Here they are again."}};
    case engine::AnswerOutcome::nothing_held:
      return Json{{"ok", false}, {"changed", true}, {"error", "Nothing is waiting for your answer any more."}};
    case engine::AnswerOutcome::recorded:
      break;
  }
  if (answer == engine::HoldAnswer::keep)
    return Json{{"ok", true}, {"message", "They'll stay in your backup. You'll be asked again if more files disappear."}};
  // The next full pass removes exactly the answered set; it runs now.
  if (engine_) engine_->run_now(job->id);
  return Json{{"ok", true}, {"message", "They're being removed from your backup now."}};
}

}  // namespace vellowen::ui
