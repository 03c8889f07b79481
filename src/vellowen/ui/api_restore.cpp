// The bridge's restores beyond one file put back where it was: where a restore will write, said
// before the click; a file restored to another folder or beside the current one; and whole folders
// (from the mirror as it is now, or a group of deleted files) restored on a thread of their own,
// one whole file at a time, with progress the page asks for and a summary at the end.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vellowen/engine/restore.h"
#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api.h"
#include "vellowen/ui/api_args.h"
#include "vellowen/ui/deleted_groups.h"
#include "vellowen/ui/strings.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::ui {

namespace {

// Plans restores for the page and runs folder restores in the background. A request finds its job
// in a config snapshot and turns the page's record into a target. restore_place answers from a
// plan alone, while the two folder methods wrap the engine call in a closure and hand it to
// start_restore, which runs it on a new thread and answers at once with a task id. The page passes
// that id to restore_task for progress or to stop_restore to end the run. Worker and page meet
// only in the shared RestoreTask, whose mutex guards the counters and the outcome.
inline constexpr const char* NO_SUCH_TASK = "That restore is no longer running.";
inline constexpr const char* NOTHING_TO_RESTORE = "There is nothing to restore there.";

}  // namespace

// Reads the page's record leniently: a value that is no object, or a placement that is missing or
// unknown, yields the default-constructed target instead of an error.
engine::RestoreTarget restore_target(const Json& where) {
  engine::RestoreTarget target;
  if (!where.is_object()) return target;
  const auto placement = where.contains("placement") && where["placement"].is_string()
                             ? where["placement"].get<std::string>()
                             : std::string("original");
  if (placement == "elsewhere") {
    target.placement = engine::Placement::elsewhere;
    // The folder arrives in the escaped form that can carry invalid bytes through JSON, so it is
    // unescaped before use. A missing folder raises no error here; the target's folder just stays
    // as constructed.
    if (where.contains("folder") && where["folder"].is_string())
      target.folder = text::unescape_bytes(where["folder"].get<std::string>());
  } else if (placement == "beside") {
    target.placement = engine::Placement::beside;
  }
  return target;
}

// Passes the engine's own placement sentences through word for word, since they are already
// written for the user; other error text goes through explain together with the file's name.
std::string restore_error(const std::string& error, const std::string& name) {
  for (const char* own : {engine::MSG_NO_FOLDER, engine::MSG_INSIDE_BACKUP, engine::MSG_NOT_SAME})
    if (error == own) return error;
  return explain(error, name);
}

namespace {

// A path for showing, without invalid bytes.
std::string shown(std::string_view path) { return text::replace_invalid(std::string(path)); }

// What the page is told before a restore: where the copy will go and what happens to a file there.
std::string restore_place_sentence(const engine::RestorePlace& place, engine::Placement placement) {
  // Used for display only. Invalid bytes have been replaced, so this text may no longer name the
  // real file.
  const auto path = shown(place.path);
  switch (placement) {
    case engine::Placement::beside:
      return fmt::format("It will be saved beside the current file as '{}'.", basename(path));
    case engine::Placement::elsewhere:
      return place.replaces
                 ? fmt::format("It will go to '{}', replacing the file there. That file will be kept in your "
                               "file history first.",
                               path)
                 : fmt::format("It will go to '{}'.", path);
    case engine::Placement::original:
      break;
  }
  // The original placement leaves the switch and ends here, so the function returns a sentence on
  // this path too.
  return place.replaces ? fmt::format("It will go back to '{}', replacing the file there. That file will be kept "
                                      "in your file history first.",
                                      path)
                        : fmt::format("It will go back to '{}'.", path);
}

// The summary of a folder restore.
std::string many_restored_sentence(const engine::ManyRestored& done, std::int64_t total, const std::string& label) {
  std::string sentence;
  // A stopped run names both the restored count and the total, because the difference is what was
  // left alone. A finished run names only what was restored, and failures get a sentence of their
  // own below.
  if (done.stopped) {
    sentence = fmt::format("Stopped after restoring {} of {} to '{}'. The others were not touched.",
                           text::group_thousands(std::to_string(done.restored)), count(total, "file"), label);
  } else {
    sentence = fmt::format("Restored {} to '{}'.", count(done.restored, "file"), label);
  }
  // One kept file needs a singular verb, so it has its own sentence; two or more use the plural
  // form, and zero adds nothing.
  if (done.kept == 1) sentence += " 1 file that was there has been kept in your file history.";
  if (done.kept > 1)
    sentence += fmt::format(" {} that were there have been kept in your file history.", count(done.kept, "file"));
  if (!done.failed.empty())
    sentence += fmt::format(" {} couldn't be restored; Activity says why.",
                            done.failed.size() == 1 ? std::string("1 file")
                                                    : count(static_cast<long long>(done.failed.size()), "file"));
  return sentence;
}

}  // namespace

// One folder restore in progress or done. Written by its thread, read by restore_task.
struct Api::RestoreTask {
  // Guards the four counters, running and message. The stop flag is outside it.
  std::mutex mutex;
  std::int64_t files_done = 0;
  std::int64_t files_total = 0;
  std::int64_t bytes_done = 0;
  std::int64_t bytes_total = 0;
  // True from construction, so a page that asks before the worker has reported anything sees a
  // running task with zero counts.
  bool running = true;
  std::string message;       // the summary once done
  // Atomic so that stop_restore can set it and the worker can poll it without taking the task's
  // mutex.
  std::atomic<bool> stop{false};
};

// Every folder restore this bridge started; stops and waits for the running ones when the bridge
// goes (before anything they use does).
struct Api::RestoreTasks {
  // Guards the map, the thread list and the id counter. The worker never takes it, so it may be
  // held while a thread is being started.
  std::mutex mutex;
  // Shared ownership lets restore_task go on using a task after it has released the lock on this
  // map.
  std::map<std::string, std::shared_ptr<RestoreTask>> tasks;
  // Destroying a jthread joins it. Members are destroyed in reverse order, so this vector goes,
  // and waits, before the map does.
  std::vector<std::jthread> threads;
  long next = 0;

  // Asks every listed task to stop before the first join. Without that, each join could last as
  // long as the rest of that restore.
  ~RestoreTasks() {
    std::lock_guard guard(mutex);
    for (auto& [id, task] : tasks) task->stop = true;
    // The jthreads are joined as the vector goes.
  }
};

std::shared_ptr<Api::RestoreTasks> Api::make_restore_tasks() { return std::make_shared<RestoreTasks>(); }

Json Api::restore_place(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto rel_path = a.path(1);
  const auto target = restore_target(a.record_or_empty(2));
  // The flag picks the planner: a whole folder or a single file, with a file being the default.
  const bool folder = a.truth_or(3, false);
  const auto place = folder ? engine::plan_restore_folder(fsys_, *job, rel_path, target)
                            : engine::plan_restore(fsys_, *job, rel_path, target, clock_);
  if (!place.error.empty()) return Json{{"ok", false}, {"error", restore_error(place.error, basename(rel_path))}};
  // The path is escaped so that its exact bytes survive JSON, while the sentence holds the
  // readable form.
  return Json{{"ok", true},
              {"path", text::escape_bytes(place.path)},
              {"replaces", place.replaces},
              {"sentence", restore_place_sentence(place, target.placement)}};
}

// Registers a task, starts its thread and returns without waiting. The run argument does the
// actual restoring: it is given a callback for progress and a predicate that tells it when to
// stop, and its result becomes the summary.
Json Api::start_restore(const Job& job, std::string label, engine::RestoreTarget target,
                        std::function<engine::ManyRestored(const engine::ManyProgress&, const engine::StopAsked&)> run) {
  auto task = std::make_shared<RestoreTask>();
  std::string id;
  {
    std::lock_guard guard(restores_->mutex);
    // The counter is raised before use, so the first id is "1" and no id is used twice during the
    // bridge's life.
    id = std::to_string(++restores_->next);
    // Finished tasks the page no longer asks about are dropped, the newest few kept.
    for (auto it = restores_->tasks.begin(); it != restores_->tasks.end() && restores_->tasks.size() > 16;) {
      std::lock_guard task_guard(it->second->mutex);
      it = it->second->running ? std::next(it) : restores_->tasks.erase(it);
    }
    restores_->tasks.emplace(id, task);
    // Everything the request owned is copied or moved into the closure, because the thread
    // outlives the call. Only the bridge itself is held by pointer, which holds up because the
    // RestoreTasks destructor joins the threads.
    restores_->threads.emplace_back([this, task, job_id = job.id, label = std::move(label), target = std::move(target),
                                     run = std::move(run)] {
      engine::ManyRestored done;
      // An exception leaving a thread function would end the whole program, so a failure is turned
      // into an entry of the result instead.
      try {
        done = run(
            [&](std::int64_t files, std::int64_t files_total, std::int64_t bytes, std::int64_t bytes_total) {
              std::lock_guard guard(task->mutex);
              task->files_done = files;
              task->files_total = files_total;
              task->bytes_done = bytes;
              task->bytes_total = bytes_total;
            },
            [&] { return task->stop.load(); });
      } catch (const std::exception& e) {
        log::get("vellowen.ui.api")->error("A folder restore failed: {}", e.what());
        // An empty path marks a failure of the whole run, not of one file; the loop below then
        // uses the label in place of a file name.
        done.failed.emplace_back("", e.what());
      }
      std::int64_t total = 0;
      {
        std::lock_guard guard(task->mutex);
        // Copied under the lock so that the sentence can be built without holding it. It is still
        // 0 if the run failed before its first progress call.
        total = task->files_total;
      }
      const auto sentence = many_restored_sentence(done, total, label);
      // Recording has its own try block: if the database refuses, the task must still reach the
      // lines that mark it done, or the page would see it running forever.
      try {
        db_->log_event(LEVEL_INFO, sentence, job_id);
        for (const auto& [rel, error] : done.failed) {
          const auto name = rel.empty() ? label : basename(rel);
          // The restore's own sentences say why as they are; the system's text is explained.
          const bool own = error == engine::MSG_NO_PLACE || error == engine::MSG_NO_COPY;
          db_->log_event(LEVEL_ERROR,
                         fmt::format("Couldn't restore '{}'. {}", shown(rel.empty() ? label : rel),
                                     own ? error : restore_error(error, name)),
                         job_id);
        }
      } catch (const std::exception& e) {
        log::get("vellowen.ui.api")->error("Couldn't record a folder restore: {}", e.what());
      }
      std::lock_guard guard(task->mutex);
      // Message and running change under one lock, so a reader that sees running as false also
      // finds the summary.
      task->message = sentence;
      task->running = false;
    });
  }
  return Json{{"ok", true}, {"task", id}};
}

Json Api::restore_folder(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto rel_dir = a.path(1);
  const auto target = restore_target(a.record_or_empty(2));
  // Checked before a thread is started, so a missing drive is answered directly and not through a
  // task's summary.
  if (!winutil::is_available(fsys_, to_path(job->destination))) return Json{{"ok", false}, {"error", NOT_CONNECTED}};
  auto label = rel_dir.empty() ? job->name : shown(rel_dir);
  // For another folder the label is the full place written to: a target folder Out and rel_dir
  // Photos give Out joined with Photos.
  if (target.placement == engine::Placement::elsewhere) label = shown(to_utf8(to_path(target.folder) / to_path(rel_dir)));
  // The job is copied into the closure because the pointer leads into the config snapshot, which
  // this method lets go when it returns.
  return start_restore(*job, std::move(label), target,
                       [this, job = *job, rel_dir, target](const engine::ManyProgress& progress,
                                                            const engine::StopAsked& stop) {
                         return engine::restore_folder(fsys_, job, rel_dir, target, progress, stop, clock_);
                       });
}

// Accepts two shapes: a record naming a deleted group by folder and time, or a list of single
// files. Both end up as the same list of picks.
Json Api::restore_deleted_folder(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto& items = a.value(1);
  std::vector<engine::DeletedPick> picks;
  if (items.is_object()) {
    // A group of the deleted files list, by its folder and time: every file of it, however many
    // the page was shown.
    if (!items.contains("folder") || !items["folder"].is_string() || !items.contains("deleted_at") ||
        !items["deleted_at"].is_number())
      a.wrong(1, "a group of deleted files");
    const auto folder = text::unescape_bytes(items["folder"].get<std::string>());
    const auto at = items["deleted_at"].get<double>();
    // The groups are worked out afresh, so the picks come from the backup as it is now and not
    // from what the page last saw.
    for (const auto& group : deleted_groups(fsys_, *job)) {
      // The time is compared exactly, so the page has to send back the deleted_at number it was
      // given, unrounded.
      if (group.folder != folder || group.deleted_at != at) continue;
      for (const auto& file : group.files) picks.push_back({file.entry.rel_path, file.entry.version_id});
    }
  } else if (!items.is_array()) {
    a.wrong(1, "a list of deleted files");
  }
  // A group record gets an empty array here, since looping over the object itself would visit its
  // values as if they were files.
  for (const auto& item : items.is_array() ? items : Json::array()) {
    if (!item.is_object() || !item.contains("rel_path") || !item.contains("version_id") ||
        !item["rel_path"].is_string() || !item["version_id"].is_string())
      a.wrong(1, "a list of deleted files");
    picks.push_back({text::unescape_bytes(item["rel_path"].get<std::string>()),
                     text::unescape_bytes(item["version_id"].get<std::string>())});
  }
  if (picks.empty()) return Json{{"ok", false}, {"error", NOTHING_TO_RESTORE}};
  const auto target = restore_target(a.record_or_empty(2));
  auto label = shown(a.text_or(3, ""));
  // Without a label from the page, the first file's name stands for the lot. It has to be read
  // before picks is moved into the closure below.
  if (label.empty()) label = basename(picks.front().rel_path);
  return start_restore(*job, std::move(label), target,
                       [this, job = *job, picks = std::move(picks), target](const engine::ManyProgress& progress,
                                                                            const engine::StopAsked& stop) {
                         return engine::restore_deleted_many(fsys_, job, picks, target, progress, stop, clock_);
                       });
}

// Finds the task under the list's lock, releases that lock, and only then takes the task's own, so
// building an answer doesn't hold up other requests.
Json Api::restore_task(Args& a) {
  std::shared_ptr<RestoreTask> task;
  {
    std::lock_guard guard(restores_->mutex);
    const auto found = restores_->tasks.find(a.text(0));
    if (found == restores_->tasks.end()) return Json{{"ok", false}, {"error", NO_SUCH_TASK}};
    task = found->second;
  }
  std::lock_guard guard(task->mutex);
  Json answer{{"ok", true},
              {"running", task->running},
              {"files_done", task->files_done},
              {"files_total", task->files_total},
              {"bytes_done", task->bytes_done},
              {"bytes_total", task->bytes_total}};
  if (task->running) {
    auto line = fmt::format("Restoring {} of {}", text::group_thousands(std::to_string(task->files_done)), count(task->files_total, "file"));
    // The size part is left out while the byte total is zero, for instance before the first
    // progress report.
    if (task->bytes_total > 0)
      line += fmt::format(" ({} of {})", size(static_cast<double>(task->bytes_done)),
                          size(static_cast<double>(task->bytes_total)));
    answer["text"] = line + "\u2026";
  } else {
    answer["message"] = task->message;
  }
  return answer;
}

Json Api::stop_restore(Args& a) {
  std::lock_guard guard(restores_->mutex);
  const auto found = restores_->tasks.find(a.text(0));
  if (found == restores_->tasks.end()) return Json{{"ok", false}, {"error", NO_SUCH_TASK}};
  // Only sets the flag. The run ends when the engine next asks, so the page keeps calling
  // restore_task until running turns false.
  found->second->stop = true;
  return Json{{"ok", true}};
}

}  // namespace vellowen::ui
