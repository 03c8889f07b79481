// The window's bridge: every operation the page may call, under its own name, answering JSON whose
// wording is final. It reads the jobs' state from the state database and the engine, edits the
// configuration (saving it and reloading the engine), runs the pickers, the update check and
// restores. Hosts reach it only through Bridge (published / call); nothing else is visible to them.
//
// Names that are not UTF-8 (any bytes are a valid Linux file name) never break an answer: texts
// for showing carry each invalid byte as U+FFFD (text::replace_invalid), and every path the page
// may send back — "rel_path", "rel_dir", "version_id", "path", "paths", "sources", "files",
// "destination", "kept_at", "log_path" and the folders of "items" — is in the escaped form of
// text::escape_bytes, which the operations taking paths undo, so the exact bytes come back.
// A name escaped this way reads as itself unless it is not UTF-8 or uses the private-use
// characters U+F780 to U+F7FF.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellowen/clock.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/orchestrator.h"
#include "vellowen/engine/restore.h"
#include "vellowen/file_system.h"
#include "vellowen/ui/bridge.h"

namespace vellowen::ui {

using Json = nlohmann::ordered_json;

// The native folder and file dialogs, owned by the window (the window host implements them).
// Each blocks the calling thread until the user has chosen; paths are the system's bytes.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen folder, or absent when cancelled.
  virtual std::optional<std::string> choose_folder(const std::string& title) = 0;
  // The chosen files, empty when cancelled.
  virtual std::vector<std::string> choose_files(const std::string& title) = 0;
};

// Opening things outside the program.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an existing folder in the desktop's file manager. Throws OsError when that fails.
  virtual void open_folder(const std::string& path) = 0;
  // Opens a web address in the default browser. REQUIRES: it begins with http:// or https://.
  // Throws OsError when that fails.
  virtual void open_address(const std::string& address) = 0;
};

// The platform's opener: winutil::open_in_explorer and winutil::open_in_browser (xdg-open, run
// without a shell, on Linux).
Opener& system_opener();

// What the bridge works through besides the configuration, the database and the engine.
struct ApiOptions {
  FileSystem* fsys = nullptr;  // null: real_file_system()
  Clock* clock = nullptr;      // null: system_clock()
  Opener* opener = nullptr;    // null: system_opener()
  // Brings the start-at-sign-in entry in line with the setting; empty: winutil::apply.
  std::function<void(bool)> apply_sign_in;
  // Where the configuration is saved; absent: config_file().
  std::optional<std::filesystem::path> config_path;
};

class Api final : public Bridge {
 public:
  // Keeps the configuration (the bridge is its only editor in this process from now on), the
  // database and the engine (null: no job workers; edits then forget a removed job's records
  // themselves). Reads the settings file once: every save is checked against what the file held
  // then, if it held exactly this configuration; if it did not (changed meanwhile, unreadable), the
  // first edit is refused as a conflict and the file's configuration taken instead.
  // No dialogs until attach_dialogs: until then the pickers answer as cancelled.
  Api(Config config, std::shared_ptr<Database> db, std::shared_ptr<engine::Engine> engine, ApiOptions options = {});
  ~Api() override;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The dialogs the pickers open from, once the window exists. Any thread.
  void attach_dialogs(std::shared_ptr<Dialogs> dialogs);

  // True exactly for the operations of the page's table.
  bool published(std::string_view operation) const override;

  // Calls a published operation with the page's positional arguments. Guarded operations answer
  // {"ok": false, "error": sentence} for every failure: a ConfigError's own sentence (for a
  // ConfigConflict with "reloaded": true as well, the bridge now holding the file's configuration,
  // which the page should show again), or for any
  // other failure SOMETHING_WENT_WRONG with an "error" event naming the operation, the failure's
  // text and its causes. The unguarded ones (get_state, log_startup, log_js_error, get_events,
  // suggested_sources, destination_options) let a failure escape. Every text of the answer is
  // well-formed UTF-8. Throws std::invalid_argument for an operation that is not published or
  // arguments that are not an array.
  Json call(std::string_view operation, const Json& args) override;

 private:
  class Args;
  struct Operation;
  static const Operation* find(std::string_view name);

  // The configuration as it stands: readers take this and never see an edit half made.
  std::shared_ptr<const Config> snapshot() const;
  // REQUIRES: lock_ held. Saves the changed configuration (unless the file changed since this
  // bridge last read or wrote it), then publishes it, runs after_save and reloads the engine.
  // A configuration-wide problem or a text the settings file cannot hold (not UTF-8) is a
  // ConfigError and changes nothing; a failed save changes nothing either. When the file was
  // changed by someone else, nothing is written, the file's configuration replaces the one in
  // memory and the engine's (take_file_config), and the failure is a ConfigConflict.
  void commit(Config changed, const std::function<void()>& after_save = {});
  // REQUIRES: lock_ held. Loads the settings file and makes it the configuration of the bridge and
  // the engine, remembering its stamp. A file that cannot be loaded throws its ConfigError and
  // changes nothing.
  void take_file_config();
  Json guarded(std::string_view name, const std::function<Json()>& body);

  // ---- state and views
  Json get_state(Args& a);
  Json log_startup(Args& a);
  Json log_js_error(Args& a);
  // (limit = 60): the newest events first, each {"at", "ago", "level", "message"} and, for an event
  // of a backup that still exists, "job": its name.
  Json get_events(Args& a);
  Json suggested_sources(Args& a);
  Json destination_options(Args& a);
  Json _job_view(const Job& job);
  // The card's verification line and facts (strings.h verification_line).
  Json _verification_view(const Job& job, const engine::JobWorker* worker);
  static std::string _banner_detail(const Json& views, double now);

  // ---- job management
  Json browse_folder(Args& a);
  Json browse_files(Args& a);
  Json estimate(Args& a);
  Json check_destination(Args& a);
  Json add_job(Args& a);
  Json job_detail(Args& a);
  Json update_job(Args& a);
  Json remove_job(Args& a);
  Json run_now(Args& a);
  // Starts a whole verification of the job's backup copies on its worker (never two at once, never
  // beside a pass of the job). [job_id] -> {ok: true, started: bool}; started is false when one is
  // already asked for or running. "That backup no longer exists." when there is no such job; "That
  // backup isn't running, so its copies can't be checked now." when it has no worker (disabled).
  Json verify_now(Args& a);
  Json pause(Args& a);
  Json resume(Args& a);
  Json open_backup_folder(Args& a);

  // ---- held deletions and a backup gone stale (api_hold.cpp)
  Json held_deletions(Args& a);
  Json answer_hold(Args& a);
  // The sentence of a job whose last finished pass is older than the stale setting allows, with
  // the local date it holds on (the tray tells it once a day); absent when the job is not stale.
  struct Stale {
    std::string sentence;
    std::string day;
  };
  std::optional<Stale> _stale(const Config& config, const Job& job, const std::optional<JobStateRow>& state,
                              const Stats& stats, bool paused);

  // ---- settings, updates and restore
  Json check_for_updates(Args& a);
  Json skip_update(Args& a);
  Json open_download_page(Args& a);
  Json update_settings(Args& a);
  // (job_id): the room the backup takes on its destination, for the settings page: {"ok", "connected",
  // "mirror_text" (the files backed up, from the state database), "history_text" (earlier versions
  // and deleted files, walked on this thread up to engine::HISTORY_USE_CAP stored copies: "at least"
  // past that), "history_detail" (how many of each), "free_text" (free on the drive), "sentence"
  // (all of it in one line)}. A destination that isn't connected answers "connected" false and
  // says so in "sentence", without figures it cannot know.
  Json space_used(Args& a);
  Json browse_backup(Args& a);
  Json versions_of(Args& a);
  // (job_id, rel_path, version_id = the live copy): what the page can show of that copy:
  // {"kind": "text", "text", "cut"}, {"kind": "image", "mime", "data" (base64)} or {"kind": "none"}.
  Json preview_version(Args& a);
  // (job_id): {"groups": [{"kind" ("folder" or "file"), "name", "folder", "count", "count_text",
  // "size_text", "when" and "deleted" (the newest deletion), "files" (at most 500, each "name",
  // "rel_path", "version_id", "size_text", "when" and "deleted", "path" below the folder), "more",
  // "more_text"}], "total"}:
  // deletions made together under one folder as one group, newest first; copies whose file is
  // live again in the sources are left out.
  Json deleted_files(Args& a);
  Json restore_file(Args& a);
  Json restore_deleted_file(Args& a);
  // (job_id, query, page from 1 = 1), api_find.cpp: the job's files whose name matches the query
  // (engine::find), engine::FIND_PAGE_SIZE a page: {"ok", "query" (as matched, blanks around it
  // dropped), "summary" (a sentence with the count), "total", "page", "pages", "hits": [{"name",
  // "folder", "rel_path", "version_id", "kind" ("current", "version" or "deleted"), "kind_text",
  // "size_text", "when"}]}. A page past the end has no hits. An empty or blank query, and a
  // destination that isn't connected, answer a sentence instead.
  Json find_files(Args& a);

  // ---- restoring elsewhere, beside, and whole folders (api_restore.cpp)
  // (job_id, rel_path, where, is_folder): where a restore of that file (or, with is_folder, that
  // folder) would write, said before it runs: {"ok", "path", "replaces", "sentence"}. where:
  // {"placement": "original" | "elsewhere" | "beside", "folder": the chosen folder for elsewhere};
  // missing means where it was.
  Json restore_place(Args& a);
  // (job_id, rel_dir, where): every file below a folder of the mirror, restored on a thread of its
  // own; answers {"ok", "task"} at once.
  Json restore_folder(Args& a);
  // (job_id, [{"rel_path", "version_id"}...] or a group {"folder", "deleted_at"} of deleted_files,
  // where, label): those deleted files, likewise; label names them in the summary.
  Json restore_deleted_folder(Args& a);
  // (task): {"ok", "running", "files_done", "files_total", "bytes_done", "bytes_total", and "text"
  // while running or "message", the summary, once done}.
  Json restore_task(Args& a);
  // (task): asks a folder restore to stop after the file it is writing.
  Json stop_restore(Args& a);
  struct RestoreTask;
  struct RestoreTasks;
  static std::shared_ptr<RestoreTasks> make_restore_tasks();
  Json start_restore(const Job& job, std::string label, engine::RestoreTarget target,
                     std::function<engine::ManyRestored(const engine::ManyProgress&, const engine::StopAsked&)> run);

  // ---- what isn't protected (api_problems.cpp)
  // (job_id, page from 1 = 1): {"ok", "summary" (a sentence with the count), "total", "page", "pages",
  // "items": [{"path", "rel_path", "kind", "sentence", "since", "ago"}]}, newest first.
  Json unprotected(Args& a);
  // (job_id, path): hands a path of the job's sources to its worker's next targeted pass now and
  // answers a "message" to show; a refusal's sentence when the job has no worker or the path is
  // not the job's.
  Json retry_item(Args& a);
  // (job_id, path): opens the folder holding a path of the job's sources in the file manager.
  Json show_in_folder(Args& a);

  std::shared_ptr<Dialogs> dialogs() const;
  std::string manifest_address(const Config& config) const;

  std::shared_ptr<Database> db_;
  std::shared_ptr<engine::Engine> engine_;
  FileSystem& fsys_;
  Clock& clock_;
  Opener& opener_;
  std::function<void(bool)> apply_sign_in_;
  std::optional<std::filesystem::path> config_path_;

  std::mutex lock_;  // the bridge lock: one configuration edit at a time, through the engine's reload
  // Guarded by lock_: what the settings file held when config_ was last read from it or written to
  // it; nothing when config_ is not known to be what the file holds.
  std::optional<ConfigStamp> stamp_;
  mutable std::mutex snapshot_mutex_;  // guards config_ and dialogs_ (held only to copy a pointer)
  std::shared_ptr<const Config> config_;
  std::shared_ptr<Dialogs> dialogs_;
  // Last, so that it goes first: running folder restores are stopped and waited for while
  // everything they use is still there.
  std::shared_ptr<RestoreTasks> restores_ = make_restore_tasks();
};

}  // namespace vellowen::ui
