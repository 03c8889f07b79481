#include "support/process.h"

#include "vellowen/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <algorithm>
#include <csignal>
#include <cwctype>
#include <mutex>
#include <thread>

#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace vellowen::testing {

namespace {

#ifdef _WIN32
std::wstring widen(const std::string& utf8) { return to_path(utf8).native(); }

std::string last_error_text() { return "error " + std::to_string(::GetLastError()); }

// One argument quoted so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') ++it, ++backslashes;
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// Environment names are compared without regard to case on Windows ("Path" and "PATH" are one).
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

std::wstring environment_block(const ProcessOptions& options) {
  std::map<std::wstring, std::wstring, NoCase> env;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      const std::wstring entry(e);
      const auto eq = entry.find(L'=', 1);  // names such as "=C:" start with '='
      if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[widen(name)] = widen(*value);
    } else {
      env.erase(widen(name));
    }
  }
  std::wstring out;
  for (const auto& [k, v] : env) out += k + L'=' + v + L'\0';
  out += L'\0';
  return out;
}

struct Started {
  HANDLE process = nullptr;
  DWORD id = 0;
};

// Starts argv with the given standard handles (inherited by the child).
Started create(const std::vector<std::string>& argv, const ProcessOptions& options, HANDLE in, HANDLE out, HANDLE err,
               DWORD flags) {
  std::wstring line;
  for (const auto& a : argv) append_quoted(line, widen(a));
  auto env = environment_block(options);
  const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags | CREATE_UNICODE_ENVIRONMENT, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &startup, &info))
    throw std::runtime_error("cannot start " + argv[0] + ": " + last_error_text());
  ::CloseHandle(info.hThread);
  return {info.hProcess, info.dwProcessId};
}

HANDLE open_inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a standard handle: " + last_error_text());
  return h;
}

// The exit code of a process that had to be ended because it ignored a stop request.
constexpr UINT STOP_IGNORED = 0xDEAD;

// The processes start_process started, by id, until stop_process waits for them.
std::mutex started_mutex;
std::map<int, HANDLE> started;

}  // namespace

int start_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  HANDLE in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = options.output ? open_inheritable(options.output->wstring().c_str(), FILE_APPEND_DATA, OPEN_ALWAYS)
                              : open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  Started child;
  try {
    // A process group of its own, so a console Ctrl+Break can be sent to it alone, on a console of
    // its own without a window: a test run without a console would otherwise start the child with
    // none, and a Ctrl+Break then reaches nobody.
    child = create(argv, options, in, out, out, CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW);
  } catch (...) {
    ::CloseHandle(in);
    ::CloseHandle(out);
    throw;
  }
  ::CloseHandle(in);
  ::CloseHandle(out);
  std::lock_guard lock(started_mutex);
  started[static_cast<int>(child.id)] = child.process;
  return static_cast<int>(child.id);
}

int stop_process(int pid, int signal) {
  HANDLE process;
  {
    std::lock_guard lock(started_mutex);
    const auto it = started.find(pid);
    if (it == started.end()) throw std::runtime_error("not a process this test started");
    process = it->second;
    started.erase(it);
  }
  if (signal == SIGTERM || signal == SIGINT) {
    // As a user's Ctrl+Break would: the program stops cleanly. Only a process on the same console
    // can send it, so this one leaves its own console (if any) for the child's for the moment of
    // sending, then goes back to its parent's.
    ::FreeConsole();
    if (::AttachConsole(static_cast<DWORD>(pid))) {
      ::SetConsoleCtrlHandler(nullptr, TRUE);  // not this process
      if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid)))
        std::fprintf(stderr, "cannot send a Ctrl+Break to process %d: %s\n", pid, last_error_text().c_str());
      ::FreeConsole();
    } else {
      std::fprintf(stderr, "cannot reach the console of process %d: %s\n", pid, last_error_text().c_str());
    }
    ::AttachConsole(ATTACH_PARENT_PROCESS);
  } else if (signal != 0) {
    ::TerminateProcess(process, 128 + static_cast<UINT>(signal));
  }
  // A program that ignores the Ctrl+Break fails its test instead of hanging it: after a minute it
  // is ended with an exit code no clean stop gives.
  if (::WaitForSingleObject(process, 60'000) == WAIT_TIMEOUT) {
    std::fprintf(stderr, "process %d did not stop within a minute of the stop request; ended\n", pid);
    ::TerminateProcess(process, STOP_IGNORED);
    ::WaitForSingleObject(process, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return static_cast<int>(code);
}

bool has_exited(int pid) {
  std::lock_guard lock(started_mutex);
  const auto it = started.find(pid);
  if (it == started.end()) throw std::runtime_error("not a process this test started");
  if (::WaitForSingleObject(it->second, 0) != WAIT_OBJECT_0) return false;
  ::CloseHandle(it->second);
  started.erase(it);
  return true;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) throw std::runtime_error("pipe failed");
  if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) throw std::runtime_error("pipe failed");
  // The reading ends stay here.
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  Started child;
  try {
    child = create(argv, options, in, out_write, err_write, 0);
  } catch (...) {
    for (HANDLE h : {in, out_read, out_write, err_read, err_write}) ::CloseHandle(h);
    throw;
  }
  for (HANDLE h : {in, out_write, err_write}) ::CloseHandle(h);

  ProcessResult result;
  const auto drain = [](HANDLE pipe, std::string& sink) {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
    ::CloseHandle(pipe);
  };
  std::thread err_reader(drain, err_read, std::ref(result.err));
  drain(out_read, result.out);
  err_reader.join();
  ::WaitForSingleObject(child.process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(child.process, &code);
  ::CloseHandle(child.process);
  result.status = static_cast<int>(code);
  // Text written through the C runtime in text mode arrives with CRLF line ends; the tests compare
  // what the program printed line by line.
  for (auto* text : {&result.out, &result.err}) {
    std::string plain;
    plain.reserve(text->size());
    for (std::size_t i = 0; i < text->size(); ++i)
      if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) plain += (*text)[i];
    *text = std::move(plain);
  }
  return result;
}

#else
struct Spawn {
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  std::vector<std::string> args;
  std::vector<char*> argp;
};

Spawn prepare(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Spawn s;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  for (const auto& [k, v] : env) s.env_text.push_back(k + "=" + v);
  for (auto& t : s.env_text) s.envp.push_back(t.data());
  s.envp.push_back(nullptr);
  s.args = argv;
  for (auto& a : s.args) s.argp.push_back(a.data());
  s.argp.push_back(nullptr);
  return s;
}

}  // namespace

int start_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Spawn s = prepare(argv, options);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string output = options.output ? options.output->string() : std::string("/dev/null");
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  pid_t pid;
  const int rc = posix_spawnp(&pid, s.argp[0], &actions, nullptr, s.argp.data(), s.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool has_exited(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

int stop_process(int pid, int signal) {
  if (signal) kill(pid, signal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  Spawn s = prepare(argv, options);
  auto& argp = s.argp;
  auto& envp = s.envp;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  pid_t pid;
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

#endif

std::string vellowen_binary() { return VELLOWEN_BINARY; }

ProcessOptions app_env(const std::filesystem::path& home) {
  ProcessOptions options;
  options.env["HOME"] = home.string();
  options.env["APPDATA"] = (home / "roaming").string();
  options.env["LOCALAPPDATA"] = (home / "local").string();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.env["XDG_STATE_HOME"] = std::nullopt;
  // The single-instance lock and socket then live in the data folder, not the user's own session.
  options.env["XDG_RUNTIME_DIR"] = std::nullopt;
  return options;
}

}  // namespace vellowen::testing
