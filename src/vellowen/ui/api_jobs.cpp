// The bridge's job management: the pickers, estimates and the destination verdict of the set-up
// screen, adding, reading, editing and removing jobs, run now, pause, resume and opening a backup.
#include <fmt/format.h>

#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api.h"
#include "vellowen/ui/api_args.h"
#include "vellowen/ui/history_change.h"
#include "vellowen/ui/pickers.h"
#include "vellowen/ui/strings.h"
#include "vellowen/winutil/cloud.h"
#include "vellowen/winutil/drives.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::ui {
namespace {

// A source folder's size is estimated for this long at most while the destination is judged.
constexpr double CHECK_ESTIMATE_SECONDS = 2.0;

// The tone decides the rest: "warn" and "good" let the choice through, and any other tone puts the
// detail into "error" as well. A "warn" repeats its detail in "warnings". Because detail can be
// used more than once it is copied, while the headline and space text are moved.
Json verdict(std::string_view tone, std::string headline, std::string detail, std::string space_text = {}) {
  const bool ok = tone == "warn" || tone == "good";
  Json warnings = Json::array();
  if (tone == "warn") warnings.push_back(detail);
  return Json{
      {"ok", ok},
      {"tone", tone},
      {"headline", std::move(headline)},
      {"detail", detail},
      {"error", ok ? std::string() : detail},
      {"space_text", std::move(space_text)},
      {"warnings", std::move(warnings)},
  };
}

// Whether another backup already uses this destination: the same folder, or one inside the other
// (their mirrors would overwrite and prune each other's files). The sentence saying so, or absent.
std::optional<std::string> used_by_another(const Config& config, const std::string& editing,
                                           const std::string& destination) {
  // Each destination is compared in two forms, and a match in either one is a clash. Both forms of
  // one side are only ever compared with the same form of the other.
  const auto written = normal_form(destination);
  const auto real = real_form(destination);
  for (const auto& other : config.jobs) {
    // Without this skip, a backup being edited would clash with its own unchanged destination.
    if (other.id == editing) continue;
    const auto other_written = normal_form(other.destination);
    const auto other_real = real_form(other.destination);
    const auto name = other.name;
    // Equality is tested before the two nesting checks, so that the same folder gets its own
    // sentence and not the one about lying inside another.
    if (written == other_written || real == other_real) {
      return fmt::format("The backup '{}' already keeps its copy in that folder. Give each backup a folder of its "
                         "own, so they don't overwrite each other's files.",
                         name);
    }
    // Nesting is checked in both directions because the sentence differs. With another backup in
    // D:\Backup, choosing D:\Backup\Photos stops here; with the two swapped, the next check
    // answers.
    if (is_within(written, other_written) || is_within(real, other_real)) {
      return fmt::format("That folder is inside the backup location of '{}'. Give each backup a folder of its own, "
                         "so they don't overwrite each other's files.",
                         name);
    }
    if (is_within(other_written, written) || is_within(other_real, real)) {
      return fmt::format("The backup location of '{}' is inside that folder. Give each backup a folder of its own, "
                         "so they don't overwrite each other's files.",
                         name);
    }
  }
  return std::nullopt;
}

// A destination without its trailing separators, except that a root keeps the one that makes it
// a root ("/", "E:\"): without it "E:" would name the current folder of drive E.
std::string without_trailing_separators(std::string path) {
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && is_separator(path.back())) {
    // Looks at what would be left before cutting. "E:\data\" becomes "E:\data", but "E:\" would
    // leave "E:" and so stays whole on Windows. "//" loses one separator and stops at "/", since
    // cutting again would leave nothing.
    const auto shorter = path.substr(0, path.size() - 1);
    const bool root = shorter.empty() || (IS_WINDOWS && shorter.size() == 2 && shorter[1] == ':');
    if (root) break;
    path = shorter;
  }
  return path;
}

}  // namespace

// Having no dialogs and getting no choice back look alike to the caller: ok with a null path, not
// an error. A chosen path is escaped so that it can travel in the JSON text.
Json Api::browse_folder(Args& a) {
  const auto title = a.text_or(0, "Choose a folder");
  const auto d = dialogs();
  const auto chosen = d ? d->choose_folder(title) : std::nullopt;
  return Json{{"ok", true}, {"path", chosen ? Json(text::escape_bytes(*chosen)) : Json(nullptr)}};
}

// As with the folder picker, no choice is no error: the list simply comes back empty.
Json Api::browse_files(Args& a) {
  const auto title = a.text_or(0, "Choose files to back up");
  const auto d = dialogs();
  Json paths = Json::array();
  if (d)
    for (const auto& p : d->choose_files(title)) paths.push_back(text::escape_bytes(p));
  return Json{{"ok", true}, {"paths", std::move(paths)}};
}

// The walk has a time limit. When it stops early the figures cover only what was counted so far,
// which the sentence admits with "or more".
Json Api::estimate(Args& a) {
  const auto e = estimate_folder(a.path(0), ESTIMATE_LIMIT_SECONDS, fsys_, clock_);
  auto sentence = fmt::format("about {}, {}", count(e.files, "file"), size(static_cast<double>(e.bytes)));
  if (!e.complete) sentence += " or more";
  return Json{{"ok", true}, {"files", e.files}, {"bytes", e.bytes}, {"text", sentence}};
}

// The checks run from what rules the choice out to what merely deserves a warning: nothing chosen,
// an invalid job, a clash with another backup, too little space, then the advice. The first one
// that applies gives the verdict, so later ones may assume the earlier ones passed. Nothing is
// saved here.
Json Api::check_destination(Args& a) {
  const auto source = a.path_or(0, "");
  const auto destination = a.path_or(1, "");
  const auto files = a.paths_or_none(2);
  // The backup being edited, whose own destination is no conflict.
  const auto editing = a.text_or(3, "");

  // The "none" tone counts as not ok, so this sentence goes out as the error too, but with an
  // empty headline.
  if (destination.empty()) return verdict("none", "", "Choose where to save the backup.");
  const auto space = winutil::usage(fsys_, to_path(destination));

  // A throwaway job is filled in so that the set-up screen applies the same validate() as add_job
  // and update_job. It is never added to the configuration.
  Job check;
  check.name = "check";
  if (!source.empty()) check.sources = {source};
  check.destination = destination;
  check.files = files;
  try {
    check.validate();
  } catch (const ConfigError& e) {
    return verdict("bad", "That won't work", e.what());
  }
  // The clash check comes before the estimate, so a destination that is refused anyway does not
  // cost the time of walking the source folder.
  if (auto clash = used_by_another(*snapshot(), editing, destination)) return verdict("bad", "That won't work", *clash);

  Estimate e;
  std::string subject;
  // A source folder takes precedence: when one is given, only its size is estimated and the picked
  // files are not added. The subject is chosen alongside, to fit the sentence about missing space.
  if (!source.empty()) {
    e = estimate_folder(source, CHECK_ESTIMATE_SECONDS, fsys_, clock_);
    subject = "That folder is";
  } else {
    e = estimate_files(files, fsys_);
    subject = files.size() == 1 ? "That file is" : "Those files are";
  }
  const auto bytes = static_cast<double>(e.bytes);
  const auto space_text = space ? fmt::format("{} free of {}", size(static_cast<double>(space->free_bytes)),
                                              size(static_cast<double>(space->total_bytes)))
                                : std::string();
  // When the free space could not be read, this check and the low-space one below are skipped and
  // the space text stays empty. A backup exactly as large as the free space passes here.
  if (space && bytes > static_cast<double>(space->free_bytes)) {
    return verdict("bad", "Not enough space",
                   fmt::format("{} {}, but there's only {} free on that drive.", subject, size(bytes),
                               size(static_cast<double>(space->free_bytes))),
                   space_text);
  }

  // The choice is valid and fits: a synced folder, the same drive, room to spare.
  auto answer = [&]() -> Json {
    // One path stands for the whole choice in the account and drive comparisons: the source
    // folder, or else the first picked file. With neither, both comparisons are skipped.
    const std::string origin = !source.empty() ? source : !files.empty() ? files.front() : std::string();
    // The synced folder is judged before the drive, since it may well lie on the same drive as the
    // files. Asked the other way round, it would be reported as "Same drive" and the online copy
    // would go unmentioned.
    if (const auto provider = winutil::provider_for(destination)) {
      if (!origin.empty() && winutil::same_account(origin, destination)) {
        return verdict("warn", fmt::format("Same {} folder", *provider),
                       fmt::format("Both are inside {}, so this is a second copy in the same account rather than an "
                                   "independent backup. It still protects against edits and deletions.",
                                   *provider));
      }
      return verdict("good", fmt::format("Synced to {}", *provider),
                     fmt::format("This folder syncs to {0}, so a copy is kept online too \u2014 that protects you even "
                                 "if this drive fails. Just check your {0} account has room for it.",
                                 *provider));
    }
    if (!origin.empty() && winutil::same_volume(fsys_, to_path(origin), to_path(destination))) {
      return verdict("warn", "Same drive",
                     "This is the same drive your files are on. It protects against accidental changes and deletions, "
                     "but not against the drive itself failing.",
                     space_text);
    }
    // Asks for half as much again as the files take now, as room for versions and growth. Files of
    // 100 GB with 140 GB free give the warning; with 150 GB free they do not.
    if (space && bytes * 1.5 > static_cast<double>(space->free_bytes)) {
      return verdict("warn", "Running low on space",
                     "There isn't much spare room there, so future changes may not fit.", space_text);
    }
    return verdict("good", "Good choice!", "This is a different drive, which helps keep your backup safe.", space_text);
  }();
  // A folder that is not there yet is made by the first pass; said only while its drive is here.
  const auto place = to_path(destination);
  // Both conditions on the place are needed: on a drive that is not connected the folder would
  // look missing too, and the note would promise to create something that may already exist.
  if (answer["ok"] == true && winutil::is_available(fsys_, place) &&
      fsys_.status(winutil::epath(place), true).missing()) {
    answer["note"] = fmt::format("The folder '{}' will be created when the first backup runs.", base_name(destination));
  }
  return answer;
}

// The arguments are read before the lock is taken, so a malformed call ends without holding up
// other edits. The job is then built in a copy of the configuration, and nothing is stored until
// commit.
Json Api::add_job(Args& a) {
  const auto name = a.text(0);
  const auto* sources_arg = a.get(1);
  if (!sources_arg || !sources_arg->is_array()) a.wrong(1, "a list");
  const auto sources = path_list(*sources_arg, "the folders");
  const auto destination = a.path(2);
  const auto files = a.paths_or_none(3);
  const auto options = a.record_or_empty(4);

  // The lock is held from the snapshot to the commit. Otherwise two edits could start from the
  // same configuration and the later commit would drop the earlier one's change.
  std::lock_guard edit(lock_);
  Config changed = *snapshot();
  // The name falls back step by step: the one given, the first folder's own name, the first file's
  // name, then "Backup". The last step also covers a path that yields no name.
  std::string base = name;
  if (base.empty()) {
    if (!sources.empty()) {
      base = base_name(sources.front());
    } else if (!files.empty()) {
      base = base_name(files.front());
    }
    if (base.empty()) base = "Backup";
  }
  base = text::trim(base);
  std::string unique = base;
  // Letter case is ignored, so "photos" blocks "Photos".
  const auto taken = [&changed](const std::string& candidate) {
    const auto wanted = text::lower(candidate);
    for (const auto& job : changed.jobs)
      if (text::lower(job.name) == wanted) return true;
    return false;
  };
  // Numbering starts at 2, as the unnumbered name counts as the first. With "Photos" and "Photos
  // (2)" taken, the new one becomes "Photos (3)".
  for (long long n = 2; taken(unique); ++n) unique = fmt::format("{} ({})", base, n);

  Job job = Job::create(unique, sources, destination);
  job.files = files;
  // An option left out keeps the value Job::create gave it; only those present are overwritten.
  if (const auto it = options.find("keep_versions"); it != options.end())
    job.versions.keep = whole_count(*it, "keep_versions");
  if (const auto it = options.find("deleted_retention_days"); it != options.end())
    job.deleted_retention_days = whole_count(*it, "deleted_retention_days");
  // Must come before the commit: a job that breaks a rule throws ConfigError here, while the
  // stored configuration is still untouched.
  job.validate();

  // The job is copied in, not moved, because its id is still needed for the event and the answer
  // after changed has been given away.
  changed.jobs.push_back(job);
  commit(std::move(changed));
  db_->log_event(LEVEL_INFO, fmt::format("Now backing up {}.", unique), job.id);
  return Json{{"ok", true}, {"job_id", job.id}};
}

// Folders and picked files are merged into one list, folders first, with "kind" telling them
// apart. Paths are escaped here, and update_job unescapes the destination it gets back.
Json Api::job_detail(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  Json items = Json::array();
  for (const auto& s : job->sources) items.push_back(Json{{"path", text::escape_bytes(s)}, {"kind", "folder"}});
  for (const auto& f : job->files) items.push_back(Json{{"path", text::escape_bytes(f)}, {"kind", "file"}});
  return Json{
      {"ok", true},
      {"id", job->id},
      {"name", job->name},
      {"destination", text::escape_bytes(job->destination)},
      {"enabled", job->enabled},
      {"keep_versions", job->versions.keep},
      {"deleted_retention_days", job->deleted_retention_days},
      {"items", std::move(items)},
  };
}

// Only the keys present in the record are changed, and the rest of the job keeps its values. The
// record itself must be given, since a call without one is refused rather than taken as no change.
Json Api::update_job(Args& a) {
  const auto id = a.text(0);
  if (!a.get(1)) a.wrong(1, "a record");
  const auto changes = a.record_or_empty(1);

  std::lock_guard edit(lock_);
  Config changed = *snapshot();
  // stored points into the changed copy, while job is a second copy that takes the edits. Keeping
  // the two apart leaves the old settings available for comparison until the edit is accepted.
  auto* stored = changed.job(id);
  if (!stored) return not_found();
  const auto before = stored->destination;
  Job job = *stored;

  if (const auto it = changes.find("name"); it != changes.end()) {
    const auto new_name = text::trim(as_text(*it));
    const auto wanted = text::lower(new_name);
    // The job's own entry is skipped, so a backup can be renamed from "photos" to "Photos". Unlike
    // add_job, which numbers a duplicate, an edit that takes another backup's name is refused.
    for (const auto& other : changed.jobs) {
      if (other.id != id && text::lower(text::trim(other.name)) == wanted)
        return Json{{"ok", false}, {"error", fmt::format("There's already a backup called '{}'.", new_name)}};
    }
    job.name = new_name;
  }
  if (const auto it = changes.find("sources"); it != changes.end()) job.sources = path_list(*it, "sources");
  if (const auto it = changes.find("files"); it != changes.end()) job.files = path_list(*it, "files");
  // An empty destination is ignored and the current one stays. Trailing separators are cut, so the
  // path is stored in one spelling.
  if (const auto it = changes.find("destination"); it != changes.end() && truthy(*it))
    job.destination = without_trailing_separators(text::unescape_bytes(as_text(*it)));
  if (const auto it = changes.find("enabled"); it != changes.end()) job.enabled = truthy(*it);
  // The policy is rebuilt as a whole, so the age limit, which this record cannot change, has to be
  // carried over by hand.
  if (const auto it = changes.find("keep_versions"); it != changes.end())
    job.versions = VersionPolicy{whole_count(*it, "keep_versions"), job.versions.max_age_days};
  if (const auto it = changes.find("deleted_retention_days"); it != changes.end())
    job.deleted_retention_days = whole_count(*it, "deleted_retention_days");
  job.validate();
  // Keeping less history removes stored copies at the next pass: asked first, unless confirmed.
  if (!a.truth_or(2, false)) {
    // Returns before anything is committed, so an unconfirmed edit leaves the job as it was. The
    // caller repeats the call with a true third argument to go ahead.
    if (const auto question = removal_question(fsys_, {{*stored, job}}, clock_.now(), HistoryScope::this_backup))
      return Json{{"ok", false}, {"confirm", *question}};
  }

  // A move is a different folder, compared the platform's way (letter case ignored on Windows).
  const bool moved = normal_form(job.destination) != normal_form(before);
  *stored = job;
  // stored points into changed and must not be used once this move has been made; the destination
  // for the message was copied out earlier for that reason.
  commit(std::move(changed), [&] {
    // The old mirror's records describe none of the new place: the next pass copies everything.
    if (moved) db_->forget_job(id);
  });
  const auto message = moved ? fmt::format("Changes saved. Everything will be copied to the new location; your "
                                           "previous backup is still at {}.",
                                           before)
                             : std::string("Changes saved.");
  return Json{{"ok", true}, {"message", message}, {"moved", moved}};
}

// Only the configuration entry goes. The answer names where the copies remain, so the user can
// still find them.
Json Api::remove_job(Args& a) {
  const auto id = a.text(0);
  // The second argument (delete the backup too) is read by nobody: a backup is never deleted here.
  std::lock_guard edit(lock_);
  Config changed = *snapshot();
  const auto it = std::find_if(changed.jobs.begin(), changed.jobs.end(), [&id](const Job& j) { return j.id == id; });
  if (it == changed.jobs.end()) return not_found();
  // Copied before the erase, which invalidates the iterator.
  const auto kept_at = it->destination;
  changed.jobs.erase(it);
  commit(std::move(changed), [&] {
    // The engine's reload forgets a removed job's records; without an engine that is ours to do.
    if (!engine_) db_->forget_job(id);
  });
  return Json{{"ok", true}, {"kept_at", text::escape_bytes(kept_at)}};
}

// Answers ok even without an engine, when nothing is started. The id is not checked against the
// configuration, and an absent one is handed on as it is.
Json Api::run_now(Args& a) {
  const auto id = a.optional_text(0);
  if (engine_) engine_->run_now(id);
  return Json{{"ok", true}};
}

// Unlike run_now, this tells the user why nothing can happen: the backup is gone from the
// configuration, or it is there but has no worker. Past both checks, "started" passes on the
// engine's own answer.
Json Api::verify_now(Args& a) {
  const auto id = a.text(0);
  if (!snapshot()->job(id)) return Json{{"ok", false}, {"error", "That backup no longer exists."}};
  if (!engine_ || !engine_->worker(id))
    return Json{{"ok", false}, {"error", "That backup isn't running, so its copies can't be checked now."}};
  return Json{{"ok", true}, {"started", engine_->verify_now(id)}};
}

// As in run_now, the id goes to the engine unchecked and the answer is ok even when there is no
// engine to pause.
Json Api::pause(Args& a) {
  const auto id = a.optional_text(0);
  if (engine_) engine_->pause(id);
  return Json{{"ok", true}};
}

Json Api::resume(Args& a) {
  const auto id = a.optional_text(0);
  if (engine_) engine_->resume(id);
  return Json{{"ok", true}};
}

// A destination that is away is an error, but a folder merely not made yet still answers ok
// without opening anything.
Json Api::open_backup_folder(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto destination = to_path(job->destination);
  if (!winutil::is_available(fsys_, destination)) return Json{{"ok", false}, {"error", NOT_CONNECTED}};
  // A folder the first pass has not made yet opens nothing.
  if (fsys_.status(winutil::epath(destination), true).exists()) opener_.open_folder(job->destination);
  return Json{{"ok", true}};
}

}  // namespace vellowen::ui
