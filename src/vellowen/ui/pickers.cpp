#include "vellowen/ui/pickers.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::ui {
namespace {

struct Candidate {
  const char* folder;   // the English folder name below the home folder
  const char* xdg_key;  // its key in the XDG user-dirs file
  const char* hint;
};
constexpr std::array<Candidate, 6> CANDIDATES = {{
    {"Documents", "XDG_DOCUMENTS_DIR", "Letters, spreadsheets, PDFs"},
    {"Desktop", "XDG_DESKTOP_DIR", "Everything on your desktop"},
    {"Pictures", "XDG_PICTURES_DIR", "Photos and images"},
    {"Videos", "XDG_VIDEOS_DIR", "Video files"},
    {"Music", "XDG_MUSIC_DIR", "Music files"},
    {"Downloads", "XDG_DOWNLOAD_DIR", "Files you've downloaded"},
}};

#ifndef _WIN32

// The folders of an XDG user-dirs file by key. Each line is KEY="$HOME/sub/folder" or
// KEY="/absolute/folder", with "\" escaping the next character; comments, other forms and relative
// values are ignored, and a later line for a key replaces an earlier one, as when the shell reads
// the file. A value of "$HOME" alone names the home folder (which turns the folder off).
std::map<std::string, fs::path> parse_user_dirs(std::string_view text, const fs::path& home) {
  std::map<std::string, fs::path> folders;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const std::string key(line.substr(0, equals));
    std::string_view quoted = line.substr(equals + 1);
    if (quoted.empty() || quoted.front() != '"') continue;
    quoted.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) {
        value += quoted[++i];
      } else if (quoted[i] == '"') {
        closed = true;
        break;
      } else {
        value += quoted[i];
      }
    }
    if (!closed) continue;
    fs::path folder;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      folder = to_path(to_utf8(home) + "/" + value.substr(5));  // "$HOME//x" stays below the home folder
    } else if (value.starts_with('/')) {
      folder = to_path(value);
    } else {
      continue;
    }
    auto text_form = to_utf8(folder.lexically_normal());
    while (text_form.size() > 1 && text_form.back() == '/') text_form.pop_back();
    folders[key] = to_path(text_form);
  }
  return folders;
}

fs::path user_dirs_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative value.
  if (config && fs::path(config).is_absolute()) return fs::path(config) / "user-dirs.dirs";
  return home_dir() / ".config" / "user-dirs.dirs";
}

std::map<std::string, fs::path> user_dirs(const fs::path& home) {
  std::ifstream in(user_dirs_file());
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_user_dirs(text, home);
}

#endif

bool is_folder(FileSystem& fsys, const fs::path& path) {
  const auto status = fsys.status(winutil::epath(path), true);
  return status.exists() && status.info.kind == sysio::Kind::directory;
}

// The size of what a path names, links followed; absent when it cannot be read or is a folder.
std::optional<std::int64_t> file_size(FileSystem& fsys, const fs::path& path) {
  try {
    const auto info = fsys.stat(path, true);
    if (info.kind == sysio::Kind::directory) return std::nullopt;
    return info.size;
  } catch (const OsError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<SuggestedSource> suggested_sources(FileSystem& fsys) {
  const fs::path home = home_dir();
  if (home.empty()) return {};
#ifndef _WIN32
  const auto configured = user_dirs(home);
#endif
  std::vector<SuggestedSource> found;
  std::set<std::string> offered = {normal_form(to_utf8(home))};  // the home folder itself is no suggestion
  for (const auto& candidate : CANDIDATES) {
    fs::path folder = home / candidate.folder;
#ifndef _WIN32
    if (const auto it = configured.find(candidate.xdg_key); it != configured.end()) folder = it->second;
#endif
    if (!offered.insert(normal_form(to_utf8(folder))).second || !is_folder(fsys, folder)) continue;
    found.push_back({candidate.folder, to_utf8(folder), candidate.hint});
  }
  return found;
}

bool on_system_drive(std::string_view root, std::optional<std::string_view> system_drive) {
  const auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  };
  // An empty value would make every drive the system drive.
  const std::string_view prefix = system_drive && !system_drive->empty() ? *system_drive : "C:";
  return upper(root).starts_with(upper(prefix));
}

bool holds_path(const winutil::Drive& drive, const std::vector<winutil::MountEntry>& mounts, std::string_view real_path) {
  // The mount real_path lies in: the longest mount point above it, the last mounted there on top.
  const winutil::MountEntry* holder = nullptr;
  for (const auto& m : mounts) {
    if (!is_within(real_path, m.mount_point, PathStyle::posix)) continue;
    if (!holder || m.mount_point.size() >= holder->mount_point.size()) holder = &m;
  }
  if (!holder) return false;
  return std::any_of(mounts.begin(), mounts.end(), [&](const winutil::MountEntry& m) {
    return m.mount_point == drive.root && m.major == holder->major && m.minor == holder->minor;
  });
}

std::vector<DestinationOption> rank_destinations(const std::vector<winutil::Drive>& drives,
                                                 const std::function<bool(const winutil::Drive&)>& is_system) {
  std::vector<DestinationOption> options;
  for (const auto& drive : drives) {
    const bool system = is_system(drive);
    options.push_back({drive.root, drive.display_name(), drive.kind, drive.free_bytes, drive.total_bytes, system, !system,
                       system ? SYSTEM_DRIVE_WARNING : ""});
  }
  std::stable_sort(options.begin(), options.end(), [](const DestinationOption& a, const DestinationOption& b) {
    if (a.is_system != b.is_system) return !a.is_system;
    return a.free_bytes > b.free_bytes;
  });
  return options;
}

std::vector<DestinationOption> destination_options() {
#ifdef _WIN32
  const char* system_drive = std::getenv("SystemDrive");
  const auto variable = system_drive ? std::optional<std::string_view>(system_drive) : std::nullopt;
  return rank_destinations(winutil::list_drives(),
                           [&](const winutil::Drive& drive) { return on_system_drive(drive.root, variable); });
#else
  const auto mounts = winutil::current_mounts();
  const auto home = to_utf8(home_dir());
  const auto real_home = home.empty() ? std::string() : real_form(home);
  return rank_destinations(winutil::list_drives(), [&](const winutil::Drive& drive) {
    return !real_home.empty() && holds_path(drive, mounts, real_home);
  });
#endif
}

Estimate estimate_files(const std::vector<std::string>& paths, FileSystem& fsys) {
  Estimate estimate;
  for (const auto& path : paths) {
    if (const auto size = file_size(fsys, winutil::epath(to_path(path)))) {
      ++estimate.files;
      estimate.bytes += *size;
    }
  }
  return estimate;
}

Estimate estimate_folder(std::string_view path, double limit_seconds, FileSystem& fsys, const Clock& clock) {
  Estimate estimate;
  const double start = clock.monotonic();
  // Folders still to count, the next one last; a folder's subfolders go on in listing order.
  std::vector<fs::path> pending = {winutil::epath(to_path(path))};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::vector<sysio::StatEntry> entries;
    try {
      entries = fsys.list_dir_status(folder);
    } catch (const OsError&) {
      // A folder that cannot be read (or a path that is missing or no folder) counts as empty.
    }
    std::vector<fs::path> subfolders;
    for (const auto& entry : entries) {
      if (!entry.info) continue;
      const fs::path child = folder / to_path(entry.name);
      if (entry.info->kind == sysio::Kind::directory) {
        subfolders.push_back(child);
      } else if (entry.info->kind == sysio::Kind::symlink) {
        // Counted with its target's size; a link to a folder is neither counted nor walked.
        if (const auto size = file_size(fsys, child)) {
          ++estimate.files;
          estimate.bytes += *size;
        }
      } else {
        ++estimate.files;
        estimate.bytes += entry.info->size;
      }
    }
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    if (!pending.empty() && clock.monotonic() - start > limit_seconds) {
      estimate.complete = false;
      break;
    }
  }
  return estimate;
}

}  // namespace vellowen::ui
