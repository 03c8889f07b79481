// Runs the built program (or any command) as a separate process, for whole-program tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#ifdef _WIN32
#ifndef SIGKILL  // stop_process takes the POSIX numbers on Windows too
#define SIGKILL 9
#endif
#endif

namespace vellowen::testing {

struct ProcessResult {
  int status = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if any
  std::string out;     // standard output
  std::string err;     // standard error
};

struct ProcessOptions {
  // Variables set (a value) or removed (nothing) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // For start_process: the file that receives standard output and error (appended; default none).
  std::optional<std::filesystem::path> output;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a process with its output thrown away (or sent to options.output) and returns its id at once.
int start_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Sends the signal (if any) and waits for the process; returns its raw wait status. On Windows,
// SIGTERM and SIGINT are a console Ctrl+Break (the program's clean stop), any other signal ends
// the process at once, and the result is the exit code. A program still running a minute after a
// Ctrl+Break is ended with exit code 0xDEAD, so a test fails rather than hangs.
int stop_process(int pid, int signal);
// Whether a process start_process started has ended. Once it says so the process is gone for good:
// stop_process is not called for it.
bool has_exited(int pid);

// The built vellowen executable.
std::string vellowen_binary();

// Environment that points every application folder of the program at home (a temp folder).
ProcessOptions app_env(const std::filesystem::path& home);

}  // namespace vellowen::testing
