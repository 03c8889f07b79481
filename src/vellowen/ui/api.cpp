// The bridge's core: the table of published operations, the guard, the configuration snapshot and
// its edits, and the operations that draw the page (state, job views, events, suggestions).
#include "vellowen/ui/api.h"

#include "vellowen/engine/verify.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vellowen/app_info.h"
#include "vellowen/engine/unprotected.h"
#include "vellowen/log.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api_args.h"
#include "vellowen/ui/pickers.h"
#include "vellowen/ui/strings.h"
#include "vellowen/winutil/autostart.h"

namespace vellowen::ui {
namespace {

auto api_log() { return log::get("vellowen.ui.api"); }

constexpr std::int64_t DEFAULT_EVENT_LIMIT = 60;
// A window error's event keeps this many characters; the text log gets the whole text.
constexpr std::size_t WINDOW_ERROR_CHARS = 2000;

class SystemOpener final : public Opener {
 public:
  void open_folder(const std::string& path) override { winutil::open_in_explorer(path); }
  void open_address(const std::string& address) override { winutil::open_in_browser(address); }
};

// Every text of an answer made well-formed UTF-8: a JSON text cannot carry anything else.
void make_valid(Json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (text::invalid_utf8_at(s)) s = text::replace_invalid(s);
  } else if (value.is_array()) {
    for (auto& element : value) make_valid(element);
  } else if (value.is_object()) {
    for (auto& [key, element] : value.items()) make_valid(element);
  }
}

std::string status_text(std::string_view tone) {
  if (tone == PROTECTED) return "Protected";
  if (tone == WORKING) return "Working\u2026";
  if (tone == PAUSED) return "Paused";
  return "Needs attention";
}

// The first `limit` characters of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t limit) {
  if (text::length(s) <= limit) return s;
  return text::encode(text::decode(s).substr(0, limit));
}

// The stamp of the settings file when it holds exactly this configuration; nothing otherwise
// (another process saved since the configuration was loaded, or the file cannot be read now).
std::optional<ConfigStamp> stamp_if_holding(const Config& config, const std::optional<fs::path>& path) {
  try {
    auto loaded = load_with_stamp(path);
    if (loaded.config == config) return std::move(loaded.stamp);
    api_log()->warn("the settings file no longer holds the configuration the program started with");
  } catch (const ConfigError& e) {
    api_log()->warn("the settings file can't be checked: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

Opener& system_opener() {
  static SystemOpener opener;
  return opener;
}

struct Api::Operation {
  std::string_view name;
  Json (Api::*handler)(Args&);
  bool guarded;
};

// Exactly what the page may call, and nothing else: members, _job_view, _banner_detail and
// attach_dialogs are not in it and cannot be reached through call().
const Api::Operation* Api::find(std::string_view name) {
  static const Operation OPERATIONS[] = {
      {"get_state", &Api::get_state, false},
      {"log_startup", &Api::log_startup, false},
      {"log_js_error", &Api::log_js_error, false},
      {"get_events", &Api::get_events, false},
      {"suggested_sources", &Api::suggested_sources, false},
      {"destination_options", &Api::destination_options, false},
      {"browse_folder", &Api::browse_folder, true},
      {"browse_files", &Api::browse_files, true},
      {"estimate", &Api::estimate, true},
      {"check_destination", &Api::check_destination, true},
      {"add_job", &Api::add_job, true},
      {"job_detail", &Api::job_detail, true},
      {"update_job", &Api::update_job, true},
      {"remove_job", &Api::remove_job, true},
      {"run_now", &Api::run_now, true},
      {"verify_now", &Api::verify_now, true},
      {"pause", &Api::pause, true},
      {"resume", &Api::resume, true},
      {"open_backup_folder", &Api::open_backup_folder, true},
      {"check_for_updates", &Api::check_for_updates, true},
      {"skip_update", &Api::skip_update, true},
      {"open_download_page", &Api::open_download_page, true},
      {"update_settings", &Api::update_settings, true},
      {"space_used", &Api::space_used, true},
      {"browse_backup", &Api::browse_backup, true},
      {"versions_of", &Api::versions_of, true},
      {"preview_version", &Api::preview_version, true},
      {"deleted_files", &Api::deleted_files, true},
      {"restore_file", &Api::restore_file, true},
      {"restore_deleted_file", &Api::restore_deleted_file, true},
      {"restore_place", &Api::restore_place, true},
      {"restore_folder", &Api::restore_folder, true},
      {"restore_deleted_folder", &Api::restore_deleted_folder, true},
      {"restore_task", &Api::restore_task, true},
      {"stop_restore", &Api::stop_restore, true},
      {"find_files", &Api::find_files, true},
      {"held_deletions", &Api::held_deletions, true},
      {"answer_hold", &Api::answer_hold, true},
      {"unprotected", &Api::unprotected, true},
      {"retry_item", &Api::retry_item, true},
      {"show_in_folder", &Api::show_in_folder, true},
  };
  for (const auto& operation : OPERATIONS)
    if (operation.name == name) return &operation;
  return nullptr;
}

Api::Api(Config config, std::shared_ptr<Database> db, std::shared_ptr<engine::Engine> engine, ApiOptions options)
    : db_(std::move(db)),
      engine_(std::move(engine)),
      fsys_(options.fsys ? *options.fsys : real_file_system()),
      clock_(options.clock ? *options.clock : system_clock()),
      opener_(options.opener ? *options.opener : system_opener()),
      apply_sign_in_(options.apply_sign_in),
      config_path_(std::move(options.config_path)),
      stamp_(stamp_if_holding(config, config_path_)),
      config_(std::make_shared<const Config>(std::move(config))) {
  if (!apply_sign_in_) apply_sign_in_ = [](bool enabled) { winutil::apply(enabled); };
}

Api::~Api() = default;

void Api::attach_dialogs(std::shared_ptr<Dialogs> dialogs) {
  std::lock_guard guard(snapshot_mutex_);
  dialogs_ = std::move(dialogs);
}

std::shared_ptr<Dialogs> Api::dialogs() const {
  std::lock_guard guard(snapshot_mutex_);
  return dialogs_;
}

std::shared_ptr<const Config> Api::snapshot() const {
  std::lock_guard guard(snapshot_mutex_);
  return config_;
}

bool Api::published(std::string_view operation) const { return find(operation) != nullptr; }

Json Api::call(std::string_view operation, const Json& args) {
  const auto* entry = find(operation);
  if (!entry) throw std::invalid_argument(fmt::format("'{}' is not an operation of the bridge", operation));
  if (!args.is_array()) throw std::invalid_argument("the arguments of a call must be a list");
  if (!nested_within(args)) throw std::invalid_argument("the arguments of a call are nested too deeply");
  Args a(entry->name, args);
  Json answer = entry->guarded ? guarded(entry->name, [&] { return (this->*entry->handler)(a); })
                               : (this->*entry->handler)(a);
  make_valid(answer);
  return answer;
}

Json Api::guarded(std::string_view name, const std::function<Json()>& body) {
  try {
    return body();
  } catch (const ConfigConflict& e) {
    // The bridge holds the file's configuration now: the page shows it again.
    return Json{{"ok", false}, {"error", e.what()}, {"reloaded", true}};
  } catch (const ConfigError& e) {
    // Written for the user ("This backup needs a name."); nothing to log.
    return Json{{"ok", false}, {"error", e.what()}};
  } catch (...) {
    const auto error = std::current_exception();
    std::string what = "an unknown failure";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // The first line says which operation failed and how; the following ones carry the failure's
    // type and every failure nested in it.
    const auto message = fmt::format("{}: {}\n{}", name, what, log::describe(error));
    log::failure(*api_log(), spdlog::level::err, fmt::format("{} failed", name), error);
    try {
      db_->log_event(LEVEL_ERROR, message);
    } catch (const std::exception& e) {
      api_log()->error("the failure of {} could not be recorded: {}", name, e.what());
    }
    return Json{{"ok", false}, {"error", SOMETHING_WENT_WRONG}};
  }
}

void Api::commit(Config changed, const std::function<void()>& before_reload) {
  changed.validate();
  // The settings file is UTF-8 text: a name chosen in a picker that is not (any bytes are a Linux
  // name) cannot be stored, and once in memory it would make every later save fail.
  for (const auto& job : changed.jobs) {
    std::vector<const std::string*> texts;
    for (const auto& s : job.sources) texts.push_back(&s);
    for (const auto& f : job.files) texts.push_back(&f);
    texts.push_back(&job.destination);
    texts.push_back(&job.name);
    for (const auto* t : texts) {
      if (text::invalid_utf8_at(*t)) {
        throw ConfigError(fmt::format("The name of '{}' can't be saved in the settings. Rename it, then choose it again.",
                                      text::replace_invalid(*t)));
      }
    }
  }
  // Only a saved configuration is published: memory, file and engine never disagree over an edit
  // the file refused.
  try {
    if (!stamp_) throw ConfigConflict();
    stamp_ = save(changed, config_path_, *stamp_);
  } catch (const ConfigConflict&) {
    api_log()->info("the settings file was changed by another program; taking its configuration");
    take_file_config();
    throw;
  }
  {
    std::lock_guard guard(snapshot_mutex_);
    config_ = std::make_shared<const Config>(changed);
  }
  if (before_reload) before_reload();
  if (engine_) engine_->reload(changed);
}

void Api::take_file_config() {
  auto loaded = load_with_stamp(config_path_);
  {
    std::lock_guard guard(snapshot_mutex_);
    config_ = std::make_shared<const Config>(loaded.config);
  }
  stamp_ = std::move(loaded.stamp);
  if (engine_) engine_->reload(loaded.config);
}

// ---- state and views

Json Api::get_state(Args&) {
  const auto config = snapshot();
  const double now = clock_.now();
  Json views = Json::array();
  std::vector<std::string> tones;
  for (const auto& job : config->jobs) {
    views.push_back(_job_view(job));
    tones.push_back(views.back()["tone"].get<std::string>());
  }
  const auto banner = overall(tones);
  const auto detail = _banner_detail(views, now);
  // The tray's tooltip has room for a few words: a pass under way in its short form.
  std::string short_detail = detail;
  if (banner.tone == WORKING)
    for (const auto& view : views)
      if (view["tone"] == WORKING) {
        if (view["progress"].is_object()) short_detail = view["progress"]["short"].get<std::string>();
        break;
      }
  const Job* first = config->jobs.empty() ? nullptr : &config->jobs.front();
  Json settings = {
      {"start_with_windows", config->start_with_windows},
      {"keep_versions", first ? first->versions.keep : VersionPolicy{}.keep},
      {"deleted_retention_days", first ? first->deleted_retention_days : Job{}.deleted_retention_days},
      {"check_for_updates", config->check_for_updates},
      {"make_room_from_history", config->make_room_from_history},
      {"stale_after_days", config->stale_after_days},
      {"log_path", text::escape_bytes(to_utf8(log_file()))},
  };
  return Json{
      {"app_name", APP_NAME},
      {"version", APP_VERSION},
      {"first_run", config->jobs.empty()},
      {"banner", {{"tone", banner.tone}, {"headline", banner.headline}, {"detail", detail}, {"short_detail", short_detail}}},
      {"jobs", std::move(views)},
      {"settings", std::move(settings)},
  };
}

Json Api::_job_view(const Job& job) {
  const auto state = db_->get_job_state(job.id);
  const auto stats = db_->stats(job.id);
  // Files in error and the problems that are failures: the same count the pass line and `status` show.
  const auto problems = db_->problems(job.id);
  const auto errors = stats.errors + engine::failing_problems(problems);
  const bool held = std::any_of(problems.begin(), problems.end(),
                                [](const ProblemRow& p) { return p.kind == engine::PROBLEM_HELD; });
  const auto worker = engine_ ? engine_->worker(job.id) : nullptr;
  const bool paused = worker && worker->paused();
  const bool watching = worker && worker->watching();
  std::optional<std::string> effective;
  if (paused) {
    effective = engine::STATE_PAUSED;
  } else if (state) {
    effective = state->status;
  }
  std::optional<std::string> message = state ? state->message : std::nullopt;
  auto tone = tone_for(effective);
  // A pass under way says how far it has got. Until a job's first pass has ended nothing said of it
  // is a verdict (no "Everything is backed up" over an empty mirror), unless that pass met trouble.
  const auto progress = worker && !paused ? worker->progress() : std::nullopt;
  const bool trouble = effective && (*effective == engine::STATE_OFFLINE || *effective == engine::STATE_HELD ||
                                     *effective == engine::STATE_ERROR);
  const bool first_copy = worker && !paused && !trouble && engine::first_copy_pending(state);
  Json progress_view = nullptr;
  if (progress) {
    tone = WORKING;
    message = progress_text(*progress);
    progress_view = Json{
        {"phase", progress->phase},
        {"files_done", progress->files_done},
        {"files_total", progress->files_total},
        {"bytes_done", progress->bytes_done},
        {"bytes_total", progress->bytes_total},
        {"seconds_left", progress->seconds_left ? Json(*progress->seconds_left) : Json(nullptr)},
        {"first", progress->first},
        {"text", *message},
        {"short", progress_short(*progress)},
    };
  } else if (first_copy) {
    tone = WORKING;
    message = MESSAGE_FIRST_COPY;
  }
  auto detail = ui::job_detail(effective, message, stats);
  // Not backed up for days: that is what the user must act on, whatever the last pass said; a pass
  // under way is the backup being brought up to date, and says how far it has got.
  auto stale = _stale(*snapshot(), job, state, stats, paused);
  if (progress) stale.reset();
  if (stale) {
    tone = ATTENTION;
    detail = stale->sentence;
  }

  std::string source_display = fmt::format("{}", fmt::join(job.sources, ", "));
  if (source_display.empty())
    source_display = job.files.size() == 1 ? job.files.front() : count(static_cast<long long>(job.files.size()), "chosen file");

  Json sources = Json::array();
  for (const auto& s : job.sources) sources.push_back(text::escape_bytes(s));
  Json files = Json::array();
  for (const auto& f : job.files) files.push_back(text::escape_bytes(f));
  return Json{
      {"id", job.id},
      {"name", job.name},
      {"sources", std::move(sources)},
      {"files", std::move(files)},
      {"source_display", source_display},
      {"destination", text::escape_bytes(job.destination)},
      {"enabled", job.enabled},
      {"paused", paused},
      {"watching", watching},
      {"tone", tone},
      {"status_text", status_text(tone)},
      {"detail", detail},
      {"summary", ui::summary(stats, stats.last_copy_at, clock_.now())},
      {"errors", errors},
      {"progress", std::move(progress_view)},
      {"first_copy", first_copy},
      {"held", held},
      {"stale", stale.has_value()},
      {"stale_day", stale ? stale->day : std::string()},
      // Items of the list of what isn't protected: the card links to the list when there are any.
      {"unprotected", engine::count_unprotected(*db_, job.id)},
      {"verification", _verification_view(job, worker.get())},
      {"_last_copy_at", stats.last_copy_at},
  };
}

Json Api::_verification_view(const Job& job, const engine::JobWorker* worker) {
  const bool running = worker && worker->verifying();
  const double now = clock_.now();
  // Fully verified when every copy had been read back: by the rolling check, or by a whole run
  // (a whole run that found copies it could not read or judge does not count as one).
  std::optional<double> verified = db_->verified_through(job.id);
  if (const auto whole = db_->verification(job.id); whole && whole->problems == 0)
    verified = std::max(verified.value_or(0.0), whole->finished_at);
  const auto damaged = db_->damage_count(job.destination, now - engine::DAMAGE_WINDOW_DAYS * 86400.0);
  auto line = verification_line(verified, damaged, engine::DAMAGE_WINDOW_DAYS, running, now);
  if (running) {
    if (const auto [done, total] = worker->verify_progress(); total != 0)
      line += fmt::format(" {} of {}", text::group_thousands(std::to_string(done)),
                          count(total, "copy", "copies"));
  }
  return Json{{"text", line},
              {"running", running},
              {"verified_at", verified ? Json(*verified) : Json(nullptr)},
              {"damaged", damaged}};
}

std::string Api::_banner_detail(const Json& views, double now) {
  if (views.empty()) return "Choose a folder and we'll keep a copy of it safe.";
  for (const char* wanted : {ATTENTION, WORKING})
    for (const auto& view : views)
      if (view["tone"] == wanted) return view["detail"].get<std::string>();
  double latest = 0;
  for (const auto& view : views) latest = std::max(latest, view["_last_copy_at"].get<double>());
  if (latest != 0) return "Last updated " + ago(latest, now);
  return "Ready";
}

Json Api::log_startup(Args& a) {
  api_log()->info("{}", as_text(a.value(0)));
  return Json{{"ok", true}};
}

Json Api::log_js_error(Args& a) {
  const auto message = as_text(a.value(0));
  db_->log_event(LEVEL_ERROR, "Window error: " + first_chars(message, WINDOW_ERROR_CHARS));
  api_log()->error("javascript: {}", message);
  return Json{{"ok", true}};
}

Json Api::get_events(Args& a) {
  std::int64_t limit = DEFAULT_EVENT_LIMIT;
  if (const auto* v = a.get(0)) {
    if (!v->is_number()) a.wrong(0, "a number");
    // The log never holds more than this; a negative limit (which the database would read as
    // "no limit") lists nothing.
    const double most = static_cast<double>(EVENTS_KEPT_BEFORE_NEWEST + 1);
    const double wanted = v->get<double>();
    limit = std::isnan(wanted) ? 0 : static_cast<std::int64_t>(std::clamp(wanted, 0.0, most));
  }
  const double now = clock_.now();
  Json out = Json::array();
  if (limit == 0) return out;
  const auto config = snapshot();
  for (const auto& event : db_->recent_events(limit)) {
    Json record{
        {"at", when(event.at, now)},
        {"ago", ago(event.at, now)},
        {"level", event.level},
        {"message", event.message},
    };
    // Which backup it concerns, by the name the user gave it (while that backup exists).
    if (event.job_id) {
      if (const auto* job = config->job(*event.job_id)) record["job"] = job->name;
    }
    out.push_back(std::move(record));
  }
  return out;
}

Json Api::suggested_sources(Args&) {
  Json out = Json::array();
  for (const auto& s : ui::suggested_sources(fsys_))
    out.push_back(Json{{"name", s.name}, {"path", text::escape_bytes(s.path)}, {"hint", s.hint}});
  return out;
}

Json Api::destination_options(Args&) {
  Json out = Json::array();
  for (const auto& d : ui::destination_options()) {
    out.push_back(Json{
        {"root", text::escape_bytes(d.root)},
        {"name", d.name},
        {"kind", d.kind},
        {"free_bytes", d.free_bytes},
        {"total_bytes", d.total_bytes},
        {"is_system", d.is_system},
        {"recommended", d.recommended},
        {"warning", d.warning},
        {"free_text", size(static_cast<double>(d.free_bytes)) + " free"},
        {"size_text", size(static_cast<double>(d.total_bytes)) + " total"},
    });
  }
  return out;
}

}  // namespace vellowen::ui
