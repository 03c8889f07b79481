// The bridge's settings, update notice and restore screens: program-wide settings, the update
// check (it only looks), the download page, browsing the mirror, versions, deleted files and
// putting a file back.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "vellowen/app_info.h"
#include "vellowen/engine/preview.h"
#include "vellowen/engine/restore.h"
#include "vellowen/engine/retention.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api.h"
#include "vellowen/ui/api_args.h"
#include "vellowen/ui/deleted_groups.h"
#include "vellowen/ui/history_change.h"
#include "vellowen/ui/strings.h"
#include "vellowen/updates.h"
#include "vellowen/winutil/drives.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::ui {
namespace {

// Answers the page's requests about settings, updates, used space and the contents of a backup,
// and restores single files. The backup methods share one path: take a config snapshot, look up
// the job, ask the engine, then shape the result into JSON with both exact and readable text.
// Paths and version ids leave in escaped form and are unescaped when they return, so names with
// invalid bytes survive the trip. Changing settings is the one place that edits the config, and it
// does so on a copy under the lock before committing.
auto settings_log() { return log::get("vellowen.ui.api"); }

// The shared answer for a check that gave no result. check_for_updates also takes it as a base and
// adds a message.
Json not_checked() { return Json{{"ok", true}, {"available", false}, {"checked", false}}; }

// The stored time of the last check; a stored text that is not a number is a failure.
std::optional<double> last_check(Database& db) {
  const auto stored = db.get_meta(updates::META_KEY_LAST_CHECK);
  // Nothing stored means no check has been recorded yet, which is kept apart from a stored text
  // that can't be read.
  if (!stored) return std::nullopt;
  double value = 0;
  const auto* end = stored->data() + stored->size();
  const auto [stop, error] = std::from_chars(stored->data(), end, value);
  // The whole text has to be a number. For "12abc" from_chars reads 12 without an error but stops
  // at the "a", so comparing the stop position with the end is what refuses it.
  if (error != std::errc() || stop != end)
    throw std::runtime_error(fmt::format("the stored time of the last update check is not a number: '{}'", *stored));
  return value;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The answer of a restore that failed: one sentence about the file, never the raw error (the
// restore's own sentences about where a copy may go are said as they are).
Json restore_failed(const engine::RestoreResult& result, const std::string& name) {
  return Json{{"ok", false}, {"error", restore_error(result.error, name)}};
}

// What the database knows each stored copy of rel_path should hold: the mirror copy's row (while
// the copy has the row's size and time), and the fingerprints of versions made from it.
engine::KnownFingerprint known_fingerprint(Database& db, const std::string& job_id, const std::string& rel_path) {
  // The ids are copied into the returned function but the database is held by reference, so the
  // function must not outlive it.
  return [&db, job_id, rel_path](const std::string& version_id, std::int64_t size,
                                 std::int64_t mtime_ns) -> std::optional<std::string> {
    // An empty version id means the mirror copy. A stored version is looked up by path, size and
    // time, and its id isn't part of the lookup.
    if (!version_id.empty()) return db.version_fingerprint(job_id, rel_path, size, mtime_ns);
    const auto row = db.get_file(job_id, rel_path);
    // A row says nothing about a copy whose size or time differs from it, so any mismatch gives no
    // fingerprint instead of a misleading one.
    if (!row || row->status != STATUS_OK || row->size != size || row->mtime_ns != mtime_ns) return std::nullopt;
    return row->fingerprint;
  };
}

// A damaged copy is never restored silently: the answer says so, and offers the newest sound copy.
Json restore_damaged(const engine::RestoreResult& result) {
  Json answer{{"ok", false}, {"damaged", true}};
  // Without a sound copy the answer has no offer field, which tells the page that there is nothing
  // to suggest.
  if (result.offer_version_id) {
    answer["error"] = fmt::format("{} The newest undamaged copy is from {}; you can restore that one instead.",
                                  engine::MSG_DAMAGED, when(result.offer_at));
    answer["offer"] = Json{{"version_id", text::escape_bytes(*result.offer_version_id)}, {"at", result.offer_at}};
  } else {
    answer["error"] = fmt::format("{} No undamaged copy of it was found in the backup.", engine::MSG_DAMAGED);
  }
  return answer;
}

// At most this many files of one deleted group are listed; the group's count covers them all.
constexpr std::size_t DELETED_FILES_SHOWN = 500;

// Encodes three bytes as four characters and pads the last group with "=". An empty input gives an
// empty text.
std::string base64(std::string_view bytes) {
  static constexpr char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto byte = [&](std::size_t k) -> std::uint32_t {
      // Bytes past the end count as zero, so a short last group can be computed like a full one.
      return i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u;
    };
    // The three bytes form one 24-bit number that is then cut into four 6-bit digits. "Ma" gives
    // 0x4D6100 and the digits 19, 22, 4 and 0, which come out as "TWE=" once the missing third
    // byte turns the last digit into padding.
    const std::uint32_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
    out += DIGITS[n >> 18 & 63];
    out += DIGITS[n >> 12 & 63];
    out += i + 1 < bytes.size() ? DIGITS[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? DIGITS[n & 63] : '=';
  }
  return out;
}

// Where a restored file went, in one sentence: put back, restored to a path, or saved beside.
std::string restored_sentence(const std::string& name, engine::Placement placement, const std::string& written) {
  switch (placement) {
    case engine::Placement::beside:
      // Only the file name is shown, as the folder is the one the user already knows.
      return fmt::format("A copy of {} has been saved beside it as '{}'.", name,
                         text::replace_invalid(to_utf8(to_path(written).filename())));
    case engine::Placement::elsewhere:
      return fmt::format("{} has been restored to '{}'.", name, text::replace_invalid(written));
    case engine::Placement::original:
      break;
  }
  return fmt::format("{} has been put back.", name);
}

}  // namespace

// An address in the config wins over the built-in one. Both may be empty, so callers have to check
// the result.
std::string Api::manifest_address(const Config& config) const {
  return config.update_url.empty() ? updates::default_manifest_url() : config.update_url;
}

// The force flag overrides three things: the setting that turns checks off, the waiting time
// between checks, and a version the user chose to skip.
Json Api::check_for_updates(Args& a) {
  const bool force = a.truth_or(0, false);
  const auto config = snapshot();
  if (!config->check_for_updates && !force) return not_checked();
  const auto address = manifest_address(*config);
  if (address.empty()) {
    auto answer = not_checked();
    answer["message"] = "This build doesn't have an update location set.";
    return answer;
  }
  // With force set, the stored time isn't read at all, so an unreadable value there can't block a
  // check the user asked for.
  if (!force && !updates::due(last_check(*db_), clock_.now())) return not_checked();

  const auto info = updates::fetch(address);
  // A failed check waits its week too, so an unreachable address is not asked at every start.
  db_->set_meta(updates::META_KEY_LAST_CHECK, fmt::format("{:.6f}", clock_.now()));
  if (!info.ok()) {
    // The reason goes to the log only; the page gets the same answer as if no check had been made.
    settings_log()->info("update check: {}", info.error);
    return not_checked();
  }
  const bool newer = updates::is_newer(info.version);
  // The skipped version has to equal the published one exactly, so the next release is announced
  // again. With nothing skipped the stored value is empty and matches no version.
  if (newer && !force && db_->get_meta(updates::META_KEY_SKIPPED) == info.version)
    return Json{{"ok", true}, {"available", false}, {"checked", true}};
  return Json{
      {"ok", true},
      {"available", newer},
      {"checked", true},
      {"version", info.version},
      {"url", info.url},
      {"notes", info.notes},
      {"current", APP_VERSION},
      {"headline", fmt::format("Version {} is available", info.version)},
      {"detail", info.notes.empty() ? fmt::format("You're using {}.", APP_VERSION) : info.notes},
  };
}

Json Api::skip_update(Args& a) {
  db_->set_meta(updates::META_KEY_SKIPPED, as_text(a.value(0)));
  return Json{{"ok", true}};
}

Json Api::open_download_page(Args& a) {
  const auto* given = a.get(0);
  const auto address = given ? as_text(*given) : std::string();
  // Only web addresses go on to the fetch below; a missing argument is an empty text and is
  // refused here as well.
  if (!starts_with_ignoring_case(address, "http://") && !starts_with_ignoring_case(address, "https://"))
    return Json{{"ok", false}, {"error", "That download link isn't valid."}};
  // Only the address the configured manifest publishes right now is ever opened.
  const auto manifest = manifest_address(*snapshot());
  // An empty manifest address skips the fetch, and the test below then refuses the link.
  const auto info = manifest.empty() ? updates::UpdateInfo{} : updates::fetch(manifest);
  if (manifest.empty() || !info.ok() || info.url != address)
    return Json{{"ok", false}, {"error", "That download link didn't match the published one."}};
  opener_.open_address(address);
  return Json{{"ok", true}};
}

// Works in three stages: read every given value, build a changed copy of the config and ask about
// lost history if need be, then commit. A return or a failure in the first two leaves the current
// settings as they were.
Json Api::update_settings(Args& a) {
  if (!a.get(0)) a.wrong(0, "a record");
  const auto settings = a.record_or_empty(0);
  // Every value is read before anything changes: a bad count changes nothing.
  std::optional<bool> start_with_windows;
  std::optional<bool> check_for_updates;
  std::optional<long long> keep_versions;
  std::optional<long long> deleted_retention_days;
  if (const auto it = settings.find("start_with_windows"); it != settings.end()) start_with_windows = truthy(*it);
  if (const auto it = settings.find("check_for_updates"); it != settings.end()) check_for_updates = truthy(*it);
  std::optional<bool> make_room_from_history;
  if (const auto it = settings.find("make_room_from_history"); it != settings.end())
    make_room_from_history = truthy(*it);
  if (const auto it = settings.find("keep_versions"); it != settings.end())
    keep_versions = as_count(*it, "keep_versions");
  if (const auto it = settings.find("deleted_retention_days"); it != settings.end())
    deleted_retention_days = as_count(*it, "deleted_retention_days");
  std::optional<long long> stale_after_days;
  if (const auto it = settings.find("stale_after_days"); it != settings.end())
    stale_after_days = as_count(*it, "stale_after_days");

  // Keeping less history removes stored copies at the next pass: unless the call says the user
  // agreed, such a change is answered with the question instead and nothing changes.
  const bool confirmed = a.truth_or(1, false);

  // Held from reading the config to committing it, so a second edit can't start from the same old
  // copy and overwrite this one.
  std::lock_guard edit(lock_);
  Config changed = *snapshot();
  if (start_with_windows) changed.start_with_windows = *start_with_windows;
  if (check_for_updates) changed.check_for_updates = *check_for_updates;
  if (make_room_from_history) changed.make_room_from_history = *make_room_from_history;
  if (stale_after_days) changed.stale_after_days = *stale_after_days;
  std::vector<HistoryChange> history;
  for (auto& job : changed.jobs) {
    // A copy taken before the edits, since keeps_less needs the job's old and new limits side by
    // side.
    const Job before = job;
    if (keep_versions) job.versions.keep = *keep_versions;
    if (deleted_retention_days) job.deleted_retention_days = *deleted_retention_days;
    // Once the user has agreed, nothing is collected here and the list stays empty.
    if (!confirmed && keeps_less(before, job)) history.push_back({before, job});
  }
  // This comes before the commit, so the page can show the question and send the same settings
  // again with the second argument true.
  if (const auto question = removal_question(fsys_, history, clock_.now(), HistoryScope::every_backup))
    return Json{{"ok", false}, {"confirm", *question}};
  // Read now because changed is moved into commit before the callback gets to use the value.
  const bool sign_in = changed.start_with_windows;
  // Saved first, so the file and the sign-in entry never disagree over a value refused part-way.
  commit(std::move(changed), [&] {
    // The sign-in entry is touched only when the page sent that setting, not on each save.
    if (start_with_windows) apply_sign_in_(sign_in);
  });
  return Json{{"ok", true}};
}

Json Api::space_used(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto destination = to_path(job->destination);
  // A drive that isn't connected is a normal state on this screen, so the answer is ok with
  // connected set to false, unlike browse_backup, which answers with an error.
  if (!winutil::is_available(fsys_, destination))
    return Json{{"ok", true}, {"connected", false}, {"sentence", NOT_CONNECTED}};
  // The mirror's size comes from the database's totals, while the history is measured at the
  // destination.
  const auto mirror = db_->stats(job->id).ok_bytes;
  const auto history = engine::history_use(fsys_, *job);
  // If the history couldn't be counted completely, the size is a lower bound and the text says so:
  // "5 MB" becomes "at least 5 MB".
  const auto at_least = [&](const std::string& text) { return history.complete ? text : "at least " + text; };
  const auto history_text = at_least(size(static_cast<double>(history.version_bytes + history.deleted_bytes)));
  const auto history_detail = fmt::format("{} and {}", count(history.versions, "earlier version"),
                                          count(history.deleted, "deleted file"));
  const auto usage = winutil::usage(fsys_, destination);
  // Free space may be unknown. The text is then empty, and the sentence leaves out its last part.
  const auto free_text = usage ? size(static_cast<double>(usage->free_bytes)) : std::string();
  auto sentence = fmt::format("Backed-up files {} \u00b7 history {} ({})", size(static_cast<double>(mirror)),
                              history_text, history_detail);
  if (!free_text.empty()) sentence += fmt::format(" \u00b7 {} free on the drive", free_text);
  return Json{
      {"ok", true},
      {"connected", true},
      {"mirror_text", size(static_cast<double>(mirror))},
      {"history_text", history_text},
      {"history_detail", history_detail},
      {"free_text", free_text},
      {"sentence", sentence},
  };
}

Json Api::browse_backup(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  // Kept in escaped form so it can go back to the page unchanged; only the engine gets the
  // unescaped bytes.
  const auto rel_dir = a.text_or(1, "");
  if (!winutil::is_available(fsys_, to_path(job->destination))) return Json{{"ok", false}, {"error", NOT_CONNECTED}};
  const double now = clock_.now();
  Json entries = Json::array();
  // Each entry's rel_path is escaped, so the page can pass it straight back as the next folder to
  // open.
  for (const auto& e : engine::browse(fsys_, *job, text::unescape_bytes(rel_dir))) {
    entries.push_back(Json{
        {"name", e.name},
        {"rel_path", text::escape_bytes(e.rel_path)},
        {"is_folder", e.is_folder},
        {"size_text", e.is_folder ? std::string() : size(static_cast<double>(e.size))},
        {"when", when(e.modified, now)},
    });
  }
  return Json{{"ok", true}, {"entries", std::move(entries)}, {"rel_dir", rel_dir}};
}

Json Api::versions_of(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto rel_path = a.text(1);
  const auto bytes = text::unescape_bytes(rel_path);
  // Read once, so that every time in the list is worded relative to the same moment.
  const double now = clock_.now();
  // The live copy first, then the stored ones newest first, each content once.
  const auto listed = engine::versions_for(fsys_, *job, bytes);
  // Two copies made within one minute read alike to the minute: those are told to the second.
  std::map<long long, int> in_minute;
  // Dividing by 60 and rounding down numbers the minutes: times 120 and 179 both fall in minute 2,
  // while 180 falls in minute 3. This pass has to finish before the next loop, because the first
  // of two close copies needs to know about the second.
  for (const auto& v : listed) ++in_minute[static_cast<long long>(std::floor(v.at / 60))];
  Json versions = Json::array();
  for (const auto& v : listed) {
    const bool shared = in_minute[static_cast<long long>(std::floor(v.at / 60))] > 1;
    versions.push_back(Json{
        {"version_id", text::escape_bytes(v.version_id)},
        {"when", shared ? when_to_second(v.at, now) : when(v.at, now)},
        {"size_text", size(static_cast<double>(v.size))},
        {"is_current", v.is_current},
    });
  }
  return Json{{"ok", true}, {"versions", std::move(versions)}, {"name", basename(bytes)}, {"rel_path", rel_path}};
}

Json Api::preview_version(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  // An empty version id is the default when the page names no version.
  const auto shown = engine::preview(fsys_, *job, a.path(1), a.path_or(2, ""));
  switch (shown.kind) {
    case engine::Preview::Kind::text:
      return Json{{"ok", true}, {"kind", "text"}, {"text", shown.bytes}, {"cut", shown.cut}};
    case engine::Preview::Kind::image:
      // Image bytes are not valid text in general and JSON strings have to be, so they travel as
      // base64 along with their type.
      return Json{{"ok", true}, {"kind", "image"}, {"mime", shown.mime}, {"data", base64(shown.bytes)}};
    case engine::Preview::Kind::none:
      break;
  }
  // Content that can't be shown is not an error: the page gets ok with the kind "none".
  return Json{{"ok", true}, {"kind", "none"}};
}

Json Api::deleted_files(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const double now = clock_.now();
  // Builds one file's record. With folder "docs" and path "docs/a/b.txt", cutting 4 + 1 characters
  // leaves "a/b.txt", so the path must start with the group's folder and a separator.
  const auto file_record = [&](const DeletedFile& file, const std::string& folder) {
    const auto& e = file.entry;
    return Json{
        {"name", basename(e.rel_path)},
        {"rel_path", text::escape_bytes(e.rel_path)},
        {"version_id", text::escape_bytes(e.version_id)},
        {"size_text", size(static_cast<double>(e.size))},
        {"when", when(file.deleted_at, now)},
        {"deleted", deleted_when(file.deleted_at, now)},
        // Where it was below the group's folder, for showing.
        {"path", text::replace_invalid(folder.empty() ? e.rel_path : e.rel_path.substr(folder.size() + 1))},
    };
  };
  Json groups = Json::array();
  std::size_t total = 0;
  for (const auto& group : deleted_groups(fsys_, *job)) {
    // Counts whole groups, so the total includes files that the limit below keeps out of the list.
    total += group.files.size();
    Json files = Json::array();
    for (std::size_t i = 0; i < group.files.size() && i < DELETED_FILES_SHOWN; ++i)
      files.push_back(file_record(group.files[i], group.folder));
    // An empty folder marks a file deleted on its own, which is named after the group's first
    // file, so such a group must hold at least one.
    const bool one = group.folder.empty();
    // The size test comes first because the subtraction is unsigned and would wrap for a short
    // group. With 620 files, 500 are listed and 120 are reported as more.
    const auto more = group.files.size() > DELETED_FILES_SHOWN ? group.files.size() - DELETED_FILES_SHOWN : 0;
    // The folder field is for showing. The page sends folder_rel and deleted_at back to
    // restore_deleted_folder, which finds the same group by them, including the files not listed.
    groups.push_back(Json{
        {"kind", one ? "file" : "folder"},
        {"name", one ? basename(group.files.front().entry.rel_path) : basename(group.folder)},
        {"folder", text::replace_invalid(group.folder)},
        {"folder_rel", text::escape_bytes(group.folder)},
        {"deleted_at", group.deleted_at},
        {"count", group.files.size()},
        {"count_text", count(static_cast<long long>(group.files.size()), "file")},
        {"size_text", size(static_cast<double>(group.bytes))},
        {"when", when(group.deleted_at, now)},
        {"deleted", deleted_when(group.deleted_at, now)},
        {"files", std::move(files)},
        {"more", more},
        {"more_text", more != 0 ? count(static_cast<long long>(more), "more file") : std::string()},
    });
  }
  return Json{{"ok", true}, {"groups", std::move(groups)}, {"total", total}};
}

// Restores one file from the mirror or from a stored version. Unlike the folder restores it runs
// within the call, so the answer already holds the outcome.
Json Api::restore_file(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto rel_path = a.path(1);
  const auto version_id = a.path_or(2, "");
  const auto name = basename(rel_path);
  const auto target = restore_target(a.record_or_empty(3));
  // The engine gets a lookup for known fingerprints, so it has something to compare a copy's
  // content with.
  const auto result = engine::restore_to(fsys_, *job, rel_path, version_id, target, clock_,
                                         known_fingerprint(*db_, job->id, rel_path));
  // Tested before the general failure, because a damaged copy has its own answer with a possible
  // offer, which restore_failed would lose.
  if (result.damaged) return restore_damaged(result);
  if (!result.ok()) return restore_failed(result, name);
  // Logged only after success; the failed and damaged answers above return without an event.
  db_->log_event(LEVEL_INFO, fmt::format("Restored {}.", name), job->id);
  auto message = restored_sentence(name, target.placement, result.restored);
  // A non-empty replaced_copy means a file stood at the target and was kept, so the sentence is
  // added only when something was really replaced.
  if (!result.replaced_copy.empty()) message += " The version that was there has been kept in your file history.";
  return Json{{"ok", true}, {"message", message}, {"path", text::escape_bytes(result.restored)}};
}

Json Api::restore_deleted_file(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto rel_path = a.path(1);
  const auto name = basename(rel_path);
  const auto target = restore_target(a.record_or_empty(3));
  // The version id is required here, whereas restore_file allows it to be left out, since a
  // deleted file has no current copy in the mirror to fall back on.
  const auto result = engine::restore_deleted_to(fsys_, *job, rel_path, a.path(2), target, clock_);
  if (!result.ok()) return restore_failed(result, name);
  db_->log_event(LEVEL_INFO, restored_event(name), job->id);
  auto message = restored_sentence(name, target.placement, result.restored);
  if (!result.replaced_copy.empty()) message += " The file that was there has been kept in your file history.";
  return Json{{"ok", true}, {"message", message}};
}

}  // namespace vellowen::ui
