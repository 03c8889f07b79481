#include "vellowen/cli.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vellowen/app_info.h"
#include "vellowen/db.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/engine/orchestrator.h"
#include "vellowen/engine/runner.h"
#include "vellowen/engine/verify.h"
#include "vellowen/engine/unprotected.h"
#include "vellowen/pass_lock.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api.h"
#include "vellowen/ui/app.h"
#include "vellowen/ui/host/web_server.h"
#include "vellowen/ui/session.h"
#include "vellowen/ui/strings.h"
#include "vellowen/ui/window.h"

namespace vellowen::cli {
namespace {

// How often `run-once` looks again at a job whose pass another process is running.
constexpr int PASS_LOCK_POLL_MS = 500;

// The text as a finished sentence: a full stop added unless it already ends in one.
std::string finished(std::string text) {
  if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += '.';
  return text;
}

// The job's pass lock, once no other pass of the job (here or in another process) holds it; the
// wait is said once.
std::unique_ptr<PassLock> _wait_for_pass(const Job& job) {
  auto held = PassLock::try_take(pass_lock_folder(), job.id);
  if (held) return held;
  std::cout << "  " << engine::MESSAGE_BUSY << std::endl;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(PASS_LOCK_POLL_MS));
    held = PassLock::try_take(pass_lock_folder(), job.id);
  } while (!held);
  return held;
}

// The pass of one job. An error that escapes it (a database failure, anything unexpected) must not
// leave the job in the state the pass last set ("scanning", "copying"): the job is put in "error"
// with the error's text and an error event. Returns false when the pass had trouble.
bool _run_job(const Job& job, Database& db, engine::WhenFull when_full) {
  engine::RunReport report;
  try {
    // One pass of a job at a time: a window application or `watch` that is running a pass of this
    // job is waited for, and this pass then runs (after it, never beside it).
    const auto held = _wait_for_pass(job);
    report = engine::run_once(real_file_system(), job, db, {}, _print_progress, system_clock(), nullptr, when_full);
  } catch (const std::exception& e) {
    const auto message = finished(fmt::format("Backup ran into a problem: {}", e.what()));
    std::cout << "\n  ! " << printable(message) << std::endl;
    try {
      db.log_event(LEVEL_ERROR, message, job.id);
      db.add_problem(job.id, engine::PROBLEM_FAILURE, {}, message);
      engine::publish_status(db, job.id);
    } catch (const std::exception& again) {  // the database itself may be what failed
      std::cerr << printable(finished(fmt::format("The problem couldn't be recorded: {}", again.what()))) << '\n';
    }
    return false;
  }
  std::cout << fmt::format("\n  copied {}  deleted {}  skipped {}  deferred {}  errors {}  in {:.1f}s\n", report.copied,
                           report.deleted, report.skipped, report.deferred, report.errors, report.duration);
  if (!report.room_made.empty()) std::cout << "  " << printable(report.room_made) << '\n';
  for (const auto& problem : report.problems) std::cout << "  ! " << printable(problem) << '\n';
  for (const auto& failure : report.failures) std::cout << "  ! " << printable(failure) << '\n';
  if (report.failures.size() == engine::MAX_LISTED) std::cout << "  ! (more in the activity log)\n";
  if (!report.hold_reason.empty()) std::cout << "  ! " << printable(report.hold_reason) << '\n';
  if (report.offline) std::cout << "  ! backup location is not available\n";
  std::cout.flush();
  return !report.had_trouble();
}

}  // namespace

std::string printable(std::string_view text) { return text::printable(text); }

std::string grouped(long long n) { return text::group_thousands(std::to_string(n)); }

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return main(args);
}

int main(const std::vector<std::string>& args) {
  CLI::App app{APP_NAME, "vellowen"};
  app.set_version_flag("--version", fmt::format("{} {}", APP_NAME, APP_VERSION));
  app.require_subcommand(0, 1);
  auto* tray = app.add_subcommand("tray", "run in the system tray (default)");
  auto* run_once = app.add_subcommand("run-once", "perform one backup pass and exit");
  std::optional<std::string> job;
  run_once->add_option("--job", job, "job name or id; default is every enabled job");
  auto* verify = app.add_subcommand("verify", "check every backup copy against its fingerprint now");
  verify->add_option("--job", job, "job name or id; default is every enabled job");
  auto* status = app.add_subcommand("status", "print current state of each backup");
  bool all_problems = false;
  status->add_flag("--problems", all_problems, "list everything that isn't backed up, not only the first few");
  auto* watch = app.add_subcommand("watch", "keep backing up in the foreground, without a window, until stopped");
  auto* watch_job = watch->add_option("--job", job, "job name or id; default is every enabled job");
  bool web = false;
  int port = 0;
  auto* web_flag = watch->add_flag("--web", web,
                                   "also serve the window's page on 127.0.0.1 (every enabled job; add and change "
                                   "them there) and print its address");
  web_flag->excludes(watch_job);
  watch->add_option("--port", port, "the page's port with --web; 0 (the default) picks a free one")
      ->check(CLI::Range(0, 65535))
      ->needs(web_flag);
  // Test settings for driving the whole program from a browser test; not shown in the help.
  ui::AppOptions app_options;
  tray->add_option("--pick-answers", app_options.pick_answers, "the pickers answer from this JSON file")->group("");
  tray->add_option("--record-opens", app_options.record_opens, "record folders and addresses instead of opening them")
      ->group("");
  tray->add_option("--record-window", app_options.record_window,
                   "record the window's address instead of opening a browser")
      ->group("");

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help of the sub-command that asked for it, or of the program.
    const CLI::App* asked = &app;
    for (const auto* sub : app.get_subcommands()) asked = sub;
    std::cout << asked->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* failed = &app;
    for (const auto* sub : app.get_subcommands()) failed = sub;
    std::cerr << failed->help() << "vellowen: error: " << e.what() << '\n';
    return 2;
  }

  Config config;
  if (const int status = load_config(config); status != 0) return status;

  try {
    if (run_once->parsed()) return _run_once(config, job);
    if (verify->parsed()) return _verify(config, job);
    if (status->parsed()) return _status(config, all_problems);
    if (watch->parsed()) return _watch(config, job, web ? std::optional<int>(port) : std::nullopt);
    return _tray(config, app_options);
  } catch (const ConfigError& e) {
    std::cerr << "Configuration problem: " << printable(e.what()) << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << printable(e.what()) << '\n';
    return 1;
  }
}

int load_config(Config& out) {
  try {
    out = load();
    return 0;
  } catch (const ConfigError& e) {
    std::cerr << "Configuration problem: " << printable(e.what()) << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << printable(e.what()) << '\n';
    return 1;
  }
}

int _tray(const Config& config, const ui::AppOptions& options) { return ui::run_app(config, options); }

namespace {
// Runs `each` for every job `run-once` and `verify` select, under a "=== name ===" heading, with the
// state database open for the whole command; 1 when there was no job or `each` answered false for
// any, otherwise 0.
int _for_each_selected(const Config& config, const std::optional<std::string>& wanted,
                       const std::function<bool(const Job&, Database&)>& each) {
  const auto jobs = _select(config, wanted);
  if (jobs.empty()) {
    std::cout << "Nothing to back up. Add a folder first." << std::endl;
    return 1;
  }
  Database db;  // closed with its final checkpoint on the way out, also when an error passes
  int result = 0;
  for (const auto& job : jobs) {
    std::cout << "\n=== " << printable(job.name) << " ===" << std::endl;
    if (!each(job, db)) result = 1;
  }
  return result;
}
}  // namespace

int _run_once(const Config& config, const std::optional<std::string>& wanted) {
  const auto when_full = config.make_room_from_history ? engine::WhenFull::make_room : engine::WhenFull::fail;
  return _for_each_selected(config, wanted, [&](const Job& job, Database& db) { return _run_job(job, db, when_full); });
}

int _verify(const Config& config, const std::optional<std::string>& wanted) {
  return _for_each_selected(config, wanted, [](const Job& job, Database& db) {
    // Never beside a pass of the same job, here or in another process.
    const auto held = _wait_for_pass(job);
    const double started = system_clock().monotonic();
    engine::VerifyOptions options;
    options.progress = [&job](std::int64_t position, std::int64_t total, const std::string& rel_path) {
      _print_progress(job.id, position, total, rel_path);
    };
    const auto report = engine::verify_copies(real_file_system(), job, db, system_clock(), options);
    engine::publish_status(db, job.id);
    std::cout << fmt::format("\n  checked {}  ({})  damaged {}  in {:.1f}s\n", grouped(report.checked),
                             text::byte_size(static_cast<double>(report.bytes)), grouped(report.damaged),
                             system_clock().monotonic() - started);
    for (const auto& finding : report.findings) std::cout << "  ! " << printable(finding.message) << '\n';
    if (report.offline) std::cout << "  ! backup location is not available\n";
    std::cout.flush();
    // A copy the drive lost counts with the damaged ones: either way the backup was not whole.
    const bool lost = std::any_of(report.findings.begin(), report.findings.end(), [](const engine::VerifyFinding& f) {
      return f.verdict == engine::CopyVerdict::missing;
    });
    return report.damaged == 0 && !lost && !report.offline;
  });
}

int _status(const Config& config, bool all_problems) {
  Database db;  // closed on the way out, also when an error passes
  if (config.jobs.empty()) std::cout << "No backups configured yet.\n";
  const double now = system_clock().now();
  for (const auto& job : config.jobs) {
    const auto state = db.get_job_state(job.id);
    const auto counts = db.stats(job.id);
    // The problems that are failures (the hold and the drive being away are the state itself).
    auto problems = db.problems(job.id);
    std::erase_if(problems, [](const ProblemRow& p) { return engine::failing_problems({p}) == 0; });
    const std::string status = state ? state->status : "never run";
    const std::string message = state ? state->message.value_or("") : "";
    std::cout << fmt::format("{}: {} \u2014 {}\n", printable(job.name), printable(status), printable(message));
    std::cout << fmt::format("   {} -> {}\n", printable(fmt::format("{}", fmt::join(job.sources, ", "))),
                             printable(job.destination));
    // Errors: files that couldn't be backed up and the open problems, as the window counts them.
    std::cout << fmt::format("   {} files tracked, {} outstanding, {} errors\n", grouped(counts.files),
                             grouped(counts.outstanding), grouped(counts.errors + engine::failing_problems(problems)));
    // Problems about the job as a whole; those about one item are in the list below.
    std::erase_if(problems, [](const ProblemRow& p) {
      return p.kind == engine::PROBLEM_READ || p.kind == engine::PROBLEM_CONFLICT;
    });
    constexpr std::size_t SHOWN = 5;
    for (std::size_t i = 0; i < problems.size() && i < SHOWN; ++i)
      std::cout << "   ! " << printable(problems[i].message) << '\n';
    if (problems.size() > SHOWN) std::cout << fmt::format("   ! and {} more\n", grouped(static_cast<std::int64_t>(problems.size() - SHOWN)));
    _print_unprotected(db, job.id, all_problems, now);
  }
  db.close();
  std::cout << '\n'
            << "config: " << printable(to_utf8(config_file())) << '\n'
            << "state:  " << printable(to_utf8(state_db())) << '\n';
  return 0;
}

void _print_unprotected(Database& db, const std::string& job_id, bool all, double now) {
  const auto first = engine::list_unprotected(db, job_id, 1, all ? engine::UNPROTECTED_PAGE_SIZE : STATUS_LISTED);
  if (first.total == 0) return;
  std::cout << fmt::format("   Not backed up ({}):\n", grouped(first.total));
  const auto print = [now](const engine::UnprotectedPage& page) {
    for (const auto& item : page.items)
      std::cout << "   ! " << printable(item.sentence) << '\n'
                << "     " << printable(item.path) << " \u00b7 since " << ui::ago(item.since, now) << '\n';
  };
  print(first);
  if (!all) {
    if (first.total > STATUS_LISTED)
      std::cout << fmt::format("   \u2026 and {} more (vellowen status --problems shows them all).\n",
                               grouped(first.total - STATUS_LISTED));
    return;
  }
  for (std::int64_t page = 2; page <= first.pages; ++page) print(engine::list_unprotected(db, job_id, page));
}

std::string pass_line(const engine::PassNote& note, double now) {
  const auto when = static_cast<std::time_t>(std::floor(now));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &when);
#else
  localtime_r(&when, &tm);
#endif
  auto line = fmt::format("{:%Y-%m-%d %H:%M:%S} {}: {} pass", tm, printable(note.job_name), note.full ? "full" : "targeted");
  if (!note.failure.empty()) return line + " failed: " + printable(note.failure) + '\n';
  if (note.busy) return line + " postponed. " + engine::MESSAGE_BUSY + '\n';
  const auto& r = note.report;
  if (r.offline) return line + ": the backup drive isn't available\n";
  line += fmt::format(": copied {}  deleted {}  skipped {}  deferred {}  errors {}  in {:.2f}s\n", r.copied, r.deleted,
                      r.skipped, r.deferred, r.errors, r.duration);
  if (!r.room_made.empty()) line += "  " + printable(r.room_made) + '\n';
  for (const auto& problem : r.problems) line += "  ! " + printable(problem) + '\n';
  for (const auto& failure : r.failures) line += "  ! " + printable(failure) + '\n';
  if (!r.hold_reason.empty()) line += "  ! " + printable(r.hold_reason) + '\n';
  return line;
}

int _watch(const Config& config, const std::optional<std::string>& wanted, std::optional<int> web_port) {
  auto jobs = _select(config, wanted);
  if (jobs.empty() && !web_port) {
    if (!wanted) std::cout << "Nothing to back up. Add a folder first." << std::endl;
    return 1;
  }
  // A job named on the command line is watched even when it is switched off in the settings.
  for (auto& j : jobs) j.enabled = true;
  // With the page, the engine runs on the whole configuration as the window application does: the
  // page edits and saves all of it, and the engine follows every edit.
  Config watched = config;
  if (!web_port) watched.jobs = jobs;

  StopRequest stop;  // before the engine's and the server's threads

  auto db = std::make_shared<Database>();
  std::mutex out_mutex;
  auto services = engine::EngineServices::standard(db);
  services->on_pass = [&out_mutex](const engine::PassNote& note) {
    const auto line = pass_line(note, system_clock().now());
    std::lock_guard lock(out_mutex);
    std::cout << line << std::flush;
  };
  auto engine = std::make_shared<engine::Engine>(watched, services);
  // The page's bridge and server exist only with --web; the port is had before anything runs.
  std::unique_ptr<ui::Api> api;
  std::unique_ptr<ui::host::WebServer> server;
  if (web_port) {
    api = std::make_unique<ui::Api>(config, db, engine);
    server = std::make_unique<ui::host::WebServer>(*api, ui::installed_web_dir(), ui::host::new_token());
    server->bind(*web_port);
  }
  {
    std::vector<std::string> names;
    for (const auto& j : jobs) names.push_back(printable(j.name));
    std::lock_guard lock(out_mutex);
    if (jobs.empty()) {
      std::cout << "Watching no backup yet: add one in the window. Stop with Ctrl+C." << std::endl;
    } else {
      std::cout << fmt::format("Watching {} backup(s): {}. Stop with Ctrl+C.", jobs.size(), fmt::join(names, ", "))
                << std::endl;
    }
  }
  if (server) {
    // Before the engine, so that no pass line comes between the two lines. The page can't call
    // before the address is out, and an edit it makes before the engine starts is taken up by it.
    server->start();
    // The address is for whoever started the program: printed, never logged.
    std::lock_guard lock(out_mutex);
    std::cout << "Window: " << server->address() << std::endl;
  }
  engine->start();
  stop.wait();
  {
    std::lock_guard lock(out_mutex);
    std::cout << "Stopping\u2026" << std::endl;
  }
  // No call from the page may reach the engine once it is stopping.
  if (server) server->stop();
  const bool all_ended = engine->stop();
  // A pass let go after its time-out holds the database too; closing ends its remaining writes.
  db->close();
  {
    std::lock_guard lock(out_mutex);
    std::cout << "Stopped." << std::endl;
  }
  if (!all_ended) ui::end_now(0);
  return 0;
}

#ifdef _WIN32
namespace {
// The console handler runs on a thread the system makes for it.
std::mutex stop_mutex;
std::condition_variable stop_changed;
bool stop_requested = false;
bool stop_finished = false;

BOOL WINAPI on_console_event(DWORD event) {
  std::unique_lock lock(stop_mutex);
  stop_requested = true;
  stop_changed.notify_all();
  // The system ends the process once a close, sign-out or shutdown handler returns.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    stop_changed.wait(lock, [] { return stop_finished; });
  return TRUE;
}
}  // namespace

StopRequest::StopRequest() {
  {
    std::lock_guard lock(stop_mutex);
    stop_requested = stop_finished = false;
  }
  ::SetConsoleCtrlHandler(&on_console_event, TRUE);
}

StopRequest::~StopRequest() {
  {
    std::lock_guard lock(stop_mutex);
    stop_finished = true;
  }
  stop_changed.notify_all();
}

void StopRequest::wait() {
  std::unique_lock lock(stop_mutex);
  stop_changed.wait(lock, [] { return stop_requested; });
}
#else
namespace {
sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}
}  // namespace

// SIGINT and SIGTERM are taken by wait() alone, with sigwait: blocked here before any thread
// starts, so every thread made after inherits the block.
StopRequest::StopRequest() {
  const auto signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopRequest::~StopRequest() = default;

void StopRequest::wait() {
  const auto signals = stop_signals();
  int received = 0;
  sigwait(&signals, &received);
}
#endif

std::vector<Job> _select(const Config& config, const std::optional<std::string>& wanted) {
  std::vector<Job> out;
  if (!wanted || wanted->empty()) {
    for (const auto& j : config.jobs)
      if (j.enabled) out.push_back(j);
    return out;
  }
  for (const auto& j : config.jobs)
    if (j.id == *wanted || j.name == *wanted) out.push_back(j);
  if (out.empty()) std::cerr << fmt::format("No backup named '{}'.", printable(*wanted)) << '\n';
  return out;
}

std::string progress_line(long long done, long long total, const std::string& rel_path) {
  const auto line = text::decode(fmt::format("  [{}/{}] {}", done, total, printable(rel_path)));
  auto kept = line.substr(0, 110);
  kept.resize(112, U' ');
  return text::encode(kept);
}

void _print_progress(const std::string&, long long done, long long total, const std::string& rel_path) {
  // Redrawn at most ten times a second (the first and the last file always): nobody reads faster,
  // and a line per file would cost a write per file.
  using Steady = std::chrono::steady_clock;
  static Steady::time_point last_drawn{};
  const auto now = Steady::now();
  if (done != 1 && done != total && now - last_drawn < std::chrono::milliseconds(100)) return;
  last_drawn = now;
  std::cout << progress_line(done, total, rel_path) << '\r' << std::flush;
}

}  // namespace vellowen::cli
