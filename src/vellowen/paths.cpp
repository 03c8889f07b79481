#include "vellowen/paths.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "vellowen/text.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path app_folder(const char* windows_var, [[maybe_unused]] const char* xdg_var,
                    [[maybe_unused]] const char* xdg_default) {
  const auto value = env(windows_var);
  if (!value.empty()) return to_path(value) / APP_DIR_NAME;
#ifdef _WIN32
  return home_dir() / APP_DIR_NAME;
#else
  const auto xdg = env(xdg_var);
  if (!xdg.empty()) return to_path(xdg) / APP_DIR_NAME;
  return home_dir() / xdg_default / APP_DIR_NAME;
#endif
}

bool is_sep(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

}  // namespace

fs::path to_path(std::string_view utf8) {
#ifdef _WIN32
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
#else
  return fs::path(std::string(utf8));
#endif
}

std::string to_utf8(const fs::path& path) {
#ifdef _WIN32
  const auto u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
#else
  return path.string();
#endif
}

fs::path home_dir() {
#ifdef _WIN32
  auto home = env("USERPROFILE");
  if (home.empty()) home = env("HOMEDRIVE") + env("HOMEPATH");
  return to_path(home);
#else
  auto home = env("HOME");
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return to_path(home);
#endif
}

fs::path config_dir() { return app_folder("APPDATA", "XDG_CONFIG_HOME", ".config"); }
fs::path data_dir() { return app_folder("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state"); }
fs::path config_file() { return config_dir() / "config.json"; }
fs::path state_db() { return data_dir() / "state.db"; }
fs::path log_file() { return data_dir() / "logs" / "vellowen.log"; }

fs::path control_dir(const fs::path& destination) { return destination / CONTROL_DIR_NAME; }
fs::path versions_dir(const fs::path& destination) { return control_dir(destination) / "versions"; }
fs::path deleted_dir(const fs::path& destination) { return control_dir(destination) / "deleted"; }
fs::path tmp_dir(const fs::path& destination) { return control_dir(destination) / "tmp"; }

bool is_control_path(const fs::path& destination, const fs::path& path) {
  try {
    // The library reads an extended-length path ("\\?\C:\x") as one on the current drive, so both
    // are taken in plain form.
    const auto plain = [](const fs::path& p) { return to_path(winutil::plain(to_utf8(p))); };
    std::error_code ec;
    const auto control = fs::weakly_canonical(fs::absolute(plain(control_dir(destination))), ec);
    if (ec) return false;
    const auto target = fs::weakly_canonical(fs::absolute(plain(path)), ec);
    if (ec) return false;
    auto c = control.begin();
    auto t = target.begin();
    for (; c != control.end(); ++c, ++t) {
      if (c->empty()) continue;  // a trailing separator
      if (t == target.end()) return false;
      if constexpr (IS_WINDOWS) {
        if (text::lower(to_utf8(*c)) != text::lower(to_utf8(*t))) return false;
      } else if (*c != *t) {
        return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::string normal_form(std::string_view path, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  std::string input(path);
  std::string root;
  std::size_t pos = 0;
  if (style == PathStyle::windows) {
    for (auto& c : input)
      if (c == '/') c = '\\';
    if (input.size() >= 2 && input[1] == ':') {  // drive: "X:\..." (and "X:" alone)
      root = input.substr(0, 2) + "\\";
      pos = 2;
    } else if (input.rfind("\\\\", 0) == 0) {  // share: "\\server\share\..."
      std::size_t server_end = input.find('\\', 2);
      std::size_t share_end = server_end == std::string::npos ? std::string::npos : input.find('\\', server_end + 1);
      root = input.substr(0, share_end) + "\\";
      pos = share_end == std::string::npos ? input.size() : share_end;
    } else if (NATIVE_STYLE == PathStyle::windows) {
      return normal_form(to_utf8(fs::absolute(to_path(input))), style);
    }
  } else {
    if (input.empty() || input[0] != '/') {
      std::error_code ec;
      const auto cwd = to_utf8(fs::current_path(ec));
      input = cwd + "/" + input;
    }
    root = "/";
  }
  std::vector<std::string_view> parts;
  std::string_view rest(input);
  rest.remove_prefix(std::min(pos, rest.size()));
  while (!rest.empty()) {
    std::size_t n = 0;
    while (n < rest.size() && !is_sep(rest[n], style)) ++n;
    const auto part = rest.substr(0, n);
    rest.remove_prefix(n < rest.size() ? n + 1 : n);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return style == PathStyle::windows ? text::lower(out) : out;
}

std::string real_form(std::string_view path) {
  const auto normal = normal_form(path);
  try {
    std::error_code ec;
    const auto real = fs::weakly_canonical(to_path(normal), ec);
    if (ec || real.empty()) return normal;
    return normal_form(to_utf8(real));
  } catch (...) {  // allocation failures of the library's own path handling
    return normal;
  }
}

bool is_full_path(std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) return !path.empty() && path[0] == '/';
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && is_sep(path[2], style)) return true;
  return path.size() >= 3 && is_sep(path[0], style) && is_sep(path[1], style) && !is_sep(path[2], style);
}

bool is_within(std::string_view a, std::string_view b, PathStyle style) {
  if (a == b) return true;
  while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.remove_suffix(1);
  const char sep = style == PathStyle::windows ? '\\' : '/';
  return a.size() > b.size() && a.substr(0, b.size()) == b && a[b.size()] == sep;
}

std::string base_name(std::string_view path, PathStyle style) {
  while (path.size() > 1 && is_sep(path.back(), style)) path.remove_suffix(1);
  std::size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1], style)) --i;
  if (style == PathStyle::windows && i == 0 && path.size() >= 2 && path[1] == ':') i = 2;
  return std::string(path.substr(i));
}

}  // namespace vellowen
