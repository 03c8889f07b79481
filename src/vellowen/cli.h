// The command line: `tray` (the default), `run-once [--job NAME]`, `status`,
// `watch [--job NAME | --web [--port N]]` and `--version`.
// main() parses, loads and validates the configuration once, and hands it to the command.
// Exit statuses: 0 fine, 1 trouble or an error, 2 usage or configuration problem, 3 no window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/ui/app.h"
#include "vellowen/engine/orchestrator.h"

namespace vellowen::cli {

int main(int argc, char** argv);
int main(const std::vector<std::string>& args);

// Loads and validates the configuration file as every command (and the development host) starts:
// 0 with the configuration in `out`; on a configuration problem "Configuration problem: {sentence}"
// on standard error and 2; on any other failure its text on standard error and 1.
int load_config(Config& out);

// `tray`: the background application with its window and tray icon (options: its test settings).
int _tray(const Config& config, const ui::AppOptions& options = {});
// `run-once`: one pass per selected job; 0 when every pass went cleanly, else 1. A pass that fails
// with an error leaves the job in the state "error" with an error event, and the next job runs.
int _run_once(const Config& config, const std::optional<std::string>& wanted);
// Reads back every copy of the chosen jobs (verify.h), with run-once's progress line and a line per
// finding; 1 when a copy was found damaged or missing, or a drive was out of reach.
int _verify(const Config& config, const std::optional<std::string>& wanted);
// `status`: what the state database knows of every job, and under each job with items its list of
// what isn't backed up: the first STATUS_LISTED and a line counting the rest, or with all_problems
// (`--problems`) all of it; 0.
int _status(const Config& config, bool all_problems = false);
inline constexpr std::int64_t STATUS_LISTED = 10;
// The job's list of what isn't backed up as `status` prints it (nothing when it is empty).
void _print_unprotected(Database& db, const std::string& job_id, bool all, double now);
// `watch`: the engine without a window, in the foreground: every selected job (see _select; a job
// named is watched even when switched off) is watched and mirrored continuously, one line printed
// per finished pass (pass_line), until SIGINT or SIGTERM; then the engine is stopped and the
// database closed, and the status is 0. 1 when there is nothing to watch.
// With a web port (`--web [--port N]`, never with a job named): every enabled job, as the window
// application runs them, and the window's page with its bridge served on 127.0.0.1 at that port
// (0: a free one) by a WebServer; after the "Watching …" line one line "Window: {address}", the
// address carrying a token made for this run. Jobs added or changed on the page are saved and
// picked up by the engine; with no job yet it waits for one from the page. On the stop request the
// server stops first, then the engine, then the database. A port that can't be had: a sentence
// on standard error and 1, before anything has run.
int _watch(const Config& config, const std::optional<std::string>& wanted, std::optional<int> web_port = std::nullopt);
// The user's request to stop a command that runs until stopped (`watch`, the development host):
// Ctrl+C or SIGTERM; on Windows Ctrl+C, Ctrl+Break, closing the console or signing out. Made before
// any other thread starts (on POSIX the signals are blocked for every thread made after it, and
// taken by wait() alone); at most one at a time.
class StopRequest {
 public:
  StopRequest();
  // On Windows, once the command has finished stopping: a console close or sign-out, which ends
  // the process as soon as its handler returns, is held until then.
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  // Until the user asks to stop.
  void wait();
};

// The line a finished pass prints: "{local date and time} {name}: {full|targeted} pass: copied …",
// "… pass failed: {error}" or "… pass: the backup drive isn't available", each problem on a line
// of its own below, starting "  ! ".
std::string pass_line(const engine::PassNote& note, double now);

// The jobs a `run-once` works on: every enabled job when wanted is absent or empty, else every job
// whose id or name is exactly wanted (saying so on standard error when there is none).
std::vector<Job> _select(const Config& config, const std::optional<std::string>& wanted);

// One progress line, overwritten by the next: "  [done/total] path" with the path as printable()
// shows it, cut to 110 characters, padded to 112, then a carriage return; flushed at once. Drawn for
// the first and the last file, and in between at most ten times a second. Pass thread only.
void _print_progress(const std::string& job_id, long long done, long long total, const std::string& rel_path);
// The same line as text, without the carriage return.
std::string progress_line(long long done, long long total, const std::string& rel_path);

// Text as it is printed on the terminal: each control character (C0, DEL, C1) and each byte that is
// not part of well-formed UTF-8 becomes an escape, "\n", "\r" and "\t" for those three and "\xNN"
// (lower-case hex) otherwise, so a name can neither move the cursor nor break a line. Every other
// character, backslash and non-ASCII letters included, is kept as it is.
std::string printable(std::string_view text);

// A whole number with its thousands grouped by commas: 1234567 -> "1,234,567".
std::string grouped(long long n);

}  // namespace vellowen::cli
