#include "vellowen/winutil/autostart.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "vellowen/winutil/registry.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>
#endif

#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"

namespace vellowen::winutil {
namespace {

// The one group of a desktop entry that this program writes and reads.
constexpr std::string_view GROUP = "[Desktop Entry]";

#ifndef _WIN32

// One argument of an Exec value: in double quotes with '"', '`', '$' and '\' escaped by a
// backslash, then "%" doubled (it starts field codes), then every backslash doubled again because
// the value as a whole is a string whose own escapes are read first.
std::optional<std::string> exec_argument(std::string_view text) {
  if (text::invalid_utf8_at(text)) return std::nullopt;
  std::string quoted = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '%') value += '%';
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// Whether the entry's own keys switch it off (desktop sessions do this instead of deleting it).
bool switched_off(std::string_view content) {
  bool in_group = false;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == GROUP;
      continue;
    }
    const auto equals = line.find('=');
    if (!in_group || equals == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, equals));
    const auto value = text::trim(line.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  }
  return false;
}

// The start of a file's content, read through the file system (an autostart entry is small).
std::string read_start(FileSystem& fsys, const fs::path& path) {
  constexpr std::size_t MAX = 65536;
  auto file = fsys.open_read(path);
  std::string content(MAX, '\0');
  std::size_t have = 0;
  while (have < MAX) {
    const auto n = fsys.read(file, content.data() + have, MAX - have);
    if (n == 0) break;
    have += n;
  }
  content.resize(have);
  return content;
}

// Writes the content under a temporary name beside the target (one the session ignores: it does
// not end in ".desktop"), forces it to disk, renames it over the target and syncs the folder.
void replace_atomically(FileSystem& fsys, const fs::path& target, const std::string& content) {
  static std::atomic<unsigned> serial{0};
  const auto folder = target.parent_path();
  for (const auto& created : fsys.make_dirs(folder)) fsys.sync_dir(created.parent_path());
  const auto temp = folder / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), serial++);
  try {
    auto file = fsys.open_write(temp, sysio::Create::exclusive);
    fsys.write(file, content.data(), content.size());
    fsys.set_mode(file, 0644);
    fsys.fsync(file);
    fsys.close(file);
    fsys.rename(temp, target);
  } catch (...) {
    try {
      fsys.unlink(temp);
    } catch (const OsError&) {
      // Never created, or already renamed.
    }
    throw;
  }
  fsys.sync_dir(folder);
}

// The first executable file of that name in an absolute folder of PATH. Empty and relative entries
// (which would mean the current folder) are passed over.
std::string find_on_path(std::string_view name) {
  const char* value = std::getenv("PATH");
  std::string_view path = value && *value ? value : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    const auto folder = path.substr(0, colon);
    if (folder.starts_with('/')) {
      const auto candidate = fmt::format("{}/{}", folder, name);
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

// Starts program with args (argv[0] is program) and returns once it has been executed, without
// waiting for it to finish: an intermediate child starts it and exits at once, so it is reaped
// here and the program itself is adopted by init. Throws OsError when it can't be started.
void start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The program's exec failure comes back through this pipe; success closes it (close-on-exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw OsError(errno, program);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw OsError(error, program);
  }
  if (child == 0) {
    // A child of a threaded process: only async-signal-safe calls from here to the exec.
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int error = errno;
        [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
      }
      ::_exit(0);
    }
    ::setsid();  // its own session: the program's terminal or process group ending leaves it be
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);
    ::execv(program.c_str(), argv.data());
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) throw OsError(error, program);
}

#endif  // !_WIN32

}  // namespace

std::optional<fs::path> own_executable() {
  std::error_code ec;
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  const fs::path module(buffer);
  auto resolved = fs::canonical(module, ec);
  return ec ? module : resolved;
#else
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // A program replaced on disk while it runs (an upgrade) reads as "/path (deleted)"; the new
  // file at the old path is the one to start next time.
  constexpr std::string_view DELETED = " (deleted)";
  if (const auto shown = exe.string(); shown.ends_with(DELETED) && !fs::exists(exe, ec)) {
    exe = shown.substr(0, shown.size() - DELETED.size());
  }
  return exe;
#endif
}

std::optional<std::string> launch_command_for(const fs::path& executable) {
#ifdef _WIN32
  // The console companion (vellowen.com) started with `tray` would open a console at every
  // sign-in: the entry starts the windowed program beside it.
  fs::path program = executable;
  if (text::lower(to_utf8(program.extension())) == ".com") {
    std::error_code ec;
    if (auto windowed = fs::path(program).replace_extension(".exe"); fs::is_regular_file(windowed, ec))
      program = windowed;
  }
  return fmt::format("\"{}\" tray", to_utf8(program));
#else
  auto argument = exec_argument(executable.string());
  if (!argument) return std::nullopt;
  return *argument + " tray";
#endif
}

std::optional<std::string> launch_command() {
  const auto exe = own_executable();
  if (!exe) return std::nullopt;
  return launch_command_for(*exe);
}

std::optional<std::string> desktop_entry(const fs::path& executable) {
  const auto exec = launch_command_for(executable);
  if (!exec) return std::nullopt;
  return fmt::format(
      "{}\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      GROUP, APP_NAME, *exec);
}

fs::path autostart_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && *xdg == '/' ? fs::path(xdg) : home_dir() / ".config";
  return config / "autostart" / AUTOSTART_FILE_NAME;
}

bool is_enabled([[maybe_unused]] FileSystem& fsys) {
#ifdef _WIN32
  return registry::has_value(RUN_KEY, VALUE_NAME);
#else
  try {
    return !switched_off(read_start(fsys, autostart_file()));
  } catch (const std::exception&) {
    return false;
  }
#endif
}

bool enable([[maybe_unused]] FileSystem& fsys) {
#ifdef _WIN32
  const auto command = launch_command();
  return command && registry::set_string(RUN_KEY, VALUE_NAME, *command);
#else
  try {
    const auto exe = own_executable();
    if (!exe) return false;
    const auto entry = desktop_entry(*exe);
    if (!entry) return false;
    replace_atomically(fsys, autostart_file(), *entry);
    return true;
  } catch (const std::exception&) {
    return false;
  }
#endif
}

bool disable([[maybe_unused]] FileSystem& fsys) {
#ifdef _WIN32
  return registry::delete_value(RUN_KEY, VALUE_NAME);
#else
  const auto file = autostart_file();
  try {
    fsys.unlink(file);
  } catch (const OsError& e) {
    return sysio::is_missing_error(e);
  } catch (const std::exception&) {
    return false;
  }
  try {
    fsys.sync_dir(file.parent_path());
    return true;
  } catch (const std::exception&) {
    return false;
  }
#endif
}

bool apply(bool enabled, FileSystem& fsys) { return enabled ? enable(fsys) : disable(fsys); }

void open_in_explorer(std::string_view path) {
  if (path.empty()) return;
  const auto target = to_path(path);
  std::error_code ec;
  if (!fs::exists(target, ec)) return;
#ifdef _WIN32
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, target.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw OsError::windows(GetLastError(), EIO, "The folder could not be opened", std::string(path));
#else
  const auto opener = find_on_path("xdg-open");
  if (opener.empty()) throw OsError(ENOENT, "xdg-open");
  // Absolute, so the opener can never read it as one of its options.
  auto absolute = fs::absolute(target, ec);
  start_detached(opener, {to_utf8(ec ? target : absolute)});
#endif
}

void open_in_browser(std::string_view address) {
#ifdef _WIN32
  const auto wide = to_path(address).wstring();
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw OsError::windows(GetLastError(), EIO, "The address could not be opened", std::string(address));
#else
  const auto opener = find_on_path("xdg-open");
  if (opener.empty()) throw OsError(ENOENT, "xdg-open");
  start_detached(opener, {std::string(address)});
#endif
}

}  // namespace vellowen::winutil
