#include "support/temp_dir.h"

#include "vellowen/paths.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <random>

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vellowen::testing {

TempDir::TempDir(const fs::path& base) {
#ifdef _WIN32
  // No mkdtemp: a random name, taken only when create_directory made the folder (not found it).
  static std::mt19937_64 random{std::random_device{}() ^ ::GetCurrentProcessId()};
  const auto parent = base.empty() ? fs::temp_directory_path() : base;
  for (;;) {
    const auto candidate = parent / ("vellowen-test-" + std::to_string(random() % 1'000'000'000'000ULL));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
#else
  std::string pattern = ((base.empty() ? fs::temp_directory_path() : base) / "vellowen-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions a test may have taken away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void set_mtime(const fs::path& path, std::int64_t ns) {
#ifdef _WIN32
  // FILETIME counts 100 ns from 1601.
  const auto ticks = static_cast<std::uint64_t>(ns / 100 + 116'444'736'000'000'000LL);
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool done = h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, &time, &time);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!done) throw std::runtime_error("cannot set times of " + path.string());
#else
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set times of " + path.string());
#endif
}

namespace {
// Sets or (nullptr) removes a variable of this process's environment. On Windows the C runtime's
// copy and the system's are kept in step by _putenv_s; an empty value removes the variable there.
void set_env(const std::string& name, const char* value) {
#ifdef _WIN32
  // The wide form: the narrow one would read the value in the ANSI code page, not as UTF-8.
  _wputenv_s(to_path(name).c_str(), to_path(value ? value : "").c_str());
#else
  if (value) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  set_env(name_, value);
}

ScopedEnv::ScopedEnv(std::string name, const fs::path& value) : ScopedEnv(std::move(name), [&value] {
  const auto text = value.u8string();
  return std::string(text.begin(), text.end());
}().c_str()) {}

ScopedEnv::~ScopedEnv() { set_env(name_, had_ ? old_.c_str() : nullptr); }

}  // namespace vellowen::testing
