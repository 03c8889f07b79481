#include "vellowen/winutil/drives.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <set>
#include <utility>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

#include "vellowen/paths.h"
#include "vellowen/file_system.h"
#include "vellowen/text.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::winutil {
namespace {

bool reachable(FileSystem& fsys, const fs::path& path) { return fsys.status(epath(path), true).exists(); }

// What this user may still write (a disk quota, where there is one, counts) and the volume's size.
std::optional<Usage> volume_usage(FileSystem& fsys, const fs::path& path) {
  if (path.empty()) return std::nullopt;
  auto folder = epath(path);
#ifdef _WIN32
  if (auto text = folder.wstring(); !text.empty() && text.back() != L'\\')
    folder = fs::path(text + L'\\');  // a share's root needs its backslash
#endif
  try {
    const auto space = fsys.space(folder);
    return Usage{space.free_bytes, space.total_bytes};
  } catch (const OsError&) {
    return std::nullopt;
  }
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const auto comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

#ifdef _WIN32

// "E:\" for a drive path, "\\server\share\" for a network path, "" for a path without either.
std::string anchor_of(std::string text) {
  text = plain(text);
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.size() >= 2 && text[1] == ':') return text.substr(0, 2) + "\\";
  if (text.rfind("\\\\", 0) == 0) {
    const auto server_end = text.find('\\', 2);
    if (server_end == std::string::npos || server_end == 2) return "";
    const auto share_end = text.find('\\', server_end + 1);
    const auto share = text.substr(0, share_end);
    if (share.size() <= server_end + 1) return "";
    return share + "\\";
  }
  return "";
}

// "C:" or "\\server\share", lower-cased for comparison; "" when the path has neither. Made
// absolute by the system's full-path function (through the extended form): the library's own
// absolute() takes a network path for one on the current drive.
std::string drive_part(const fs::path& path) {
  auto anchor = anchor_of(plain(extended(to_path(plain(to_utf8(path))))));
  while (!anchor.empty() && anchor.back() == '\\') anchor.pop_back();
  return text::lower(anchor);
}

#else

// The removable-media folders whose subfolders are mount points, not storage of their own.
constexpr std::array<const char*, 3> MOUNT_LOCATIONS = {"/media", "/run/media", "/mnt"};

std::uint64_t device_of(FileSystem& fsys, const fs::path& path) { return fsys.stat(path, true).device; }

// For a destination at or below a removable-media location: whether a file system is mounted at
// some folder between the location and the destination. Absent for any other destination.
std::optional<bool> mounted_below_location(FileSystem& fsys, const fs::path& destination) {
  const std::string normal = normal_form(to_utf8(destination), PathStyle::posix);
  for (const char* location : MOUNT_LOCATIONS) {
    if (normal == location || !is_within(normal, location, PathStyle::posix)) continue;
    std::uint64_t parent_device = device_of(fsys, location);
    // A location that is itself a mounted volume (a data disk at /mnt) holds ordinary folders.
    if (parent_device != device_of(fsys, fs::path(location).parent_path())) return std::nullopt;
    fs::path folder(location);
    for (const auto& part : fs::path(normal.substr(std::string_view(location).size() + 1))) {
      folder /= part;
      std::uint64_t device;
      try {
        device = device_of(fsys, folder);
      } catch (...) {
        return false;  // nothing mounted above the first missing folder
      }
      if (device != parent_device) return true;
      parent_device = device;
    }
    return false;
  }
  return std::nullopt;
}

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Names in /dev/disk/by-label escape unsafe bytes as "\xHH".
std::string unescape_label(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

#endif

}  // namespace

std::string Drive::display_name() const {
  std::string_view shown(root);
  while (!shown.empty() && shown.back() == '\\') shown.remove_suffix(1);
  return fmt::format("{} ({})", label.empty() ? kind : label, shown);
}

bool is_available(FileSystem& fsys, const fs::path& destination) {
  try {
#ifdef _WIN32
    if (reachable(fsys, destination)) return true;
    const auto anchor = anchor_of(to_utf8(destination));
    return !anchor.empty() && reachable(fsys, to_path(anchor));
#else
    if (const auto mounted = mounted_below_location(fsys, destination)) return *mounted;
    if (reachable(fsys, destination)) return true;
    return destination.is_absolute() && reachable(fsys, "/");
#endif
  } catch (...) {
    return false;
  }
}

std::optional<Usage> usage(FileSystem& fsys, const fs::path& destination) {
  try {
    for (fs::path candidate = destination;; candidate = candidate.parent_path()) {
      if (auto figures = volume_usage(fsys, candidate)) return figures;
      if (!candidate.has_relative_path()) break;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::uint64_t> free_bytes(FileSystem& fsys, const fs::path& destination) {
  if (const auto figures = usage(fsys, destination)) return figures->free_bytes;
  return std::nullopt;
}

bool has_room_for(FileSystem& fsys, const fs::path& destination, std::uint64_t needed, std::uint64_t headroom) {
  const auto room = free_bytes(fsys, destination);
  if (!room) return true;
  if (needed > UINT64_MAX - headroom) return false;
  return *room >= needed + headroom;
}

bool same_volume(FileSystem& fsys, const fs::path& a, const fs::path& b) {
  try {
#ifdef _WIN32
    const auto da = drive_part(a);
    return !da.empty() && da == drive_part(b);
#else
    const auto device = [&fsys](fs::path p) -> std::optional<std::uint64_t> {
      p = fs::absolute(p);
      for (;; p = p.parent_path()) {
        try {
          return device_of(fsys, p);
        } catch (...) {
        }
        if (!p.has_relative_path()) return std::nullopt;
      }
    };
    const auto da = device(a);
    return da && da == device(b);
#endif
  } catch (...) {
    return false;
  }
}

// ---- The drive list ------------------------------------------------------------------------------

std::vector<Drive> list_drives() {
#ifdef _WIN32
  std::vector<Drive> drives;
  const DWORD mask = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (DWORD{1} << i))) continue;
    const std::string root = fmt::format("{}:\\", static_cast<char>('A' + i));
    const std::wstring wroot = to_path(root).wstring();
    const char* kind = nullptr;
    switch (::GetDriveTypeW(wroot.c_str())) {
      case DRIVE_REMOVABLE: kind = KIND_USB; break;
      case DRIVE_FIXED: kind = KIND_INTERNAL; break;
      case DRIVE_REMOTE: kind = KIND_NETWORK; break;
      default: continue;  // unknown, no root, disc drives, RAM disks
    }
    const auto figures = volume_usage(real_file_system(), to_path(root));
    if (!figures) continue;  // an empty card reader, a disconnected share
    std::string label;
    wchar_t name[261] = {};
    if (::GetVolumeInformationW(wroot.c_str(), name, 261, nullptr, nullptr, nullptr, nullptr, 0))
      label = to_utf8(fs::path(std::wstring(name)));
    drives.push_back({root, label, kind, figures->total_bytes, figures->free_bytes});
  }
  return drives;
#else
  std::ifstream in("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return drives_from_mountinfo(text, system_probe());
#endif
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  const auto unescape = [](std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
          field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
        i += 3;
      } else {
        out.push_back(field[i]);
      }
    }
    return out;
  };
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const auto space = line.find(' ');
      if (space != 0) fields.push_back(line.substr(0, space));
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 10 || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    MountEntry entry;
    const auto dev = fields[2];
    const auto colon = dev.find(':');
    if (colon == std::string_view::npos) continue;
    try {
      entry.major = static_cast<unsigned>(std::stoul(std::string(dev.substr(0, colon))));
      entry.minor = static_cast<unsigned>(std::stoul(std::string(dev.substr(colon + 1))));
    } catch (...) {
      continue;
    }
    entry.root = unescape(fields[3]);
    entry.mount_point = unescape(fields[4]);
    entry.options = std::string(fields[5]);
    entry.fs_type = std::string(dash[1]);
    entry.source = unescape(dash[2]);
    entry.super_options = std::string(dash[3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string mount_point_of(const std::vector<MountEntry>& mounts, std::string_view real_path) {
  const MountEntry* best = nullptr;
  for (const auto& m : mounts) {
    if (!is_within(real_path, m.mount_point, PathStyle::posix)) continue;
    if (!best || m.mount_point.size() > best->mount_point.size()) best = &m;
  }
  return best ? best->mount_point : std::string();
}

bool is_mounted(const std::vector<MountEntry>& mounts, std::string_view mount_point) {
  return mount_point == "/" ||
         std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& m) { return m.mount_point == mount_point; });
}

std::vector<MountEntry> current_mounts() {
#ifdef _WIN32
  return {};
#else
  std::ifstream in("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_mountinfo(text);
#endif
}

std::string mount_point_of(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return "";
#else
  std::error_code ec;
  auto real = fs::absolute(path, ec);
  if (!ec) real = fs::weakly_canonical(real, ec);
  if (ec) return "";
  return mount_point_of(current_mounts(), normal_form(real.string(), PathStyle::posix));
#endif
}

bool is_mounted(const std::string& mount_point) {
  if (IS_WINDOWS || mount_point.empty()) return true;
  const auto mounts = current_mounts();
  return mounts.empty() || is_mounted(mounts, mount_point);
}

std::vector<Drive> drives_from_mountinfo(std::string_view text, const MountProbe& probe) {
  static const std::set<std::string, std::less<>> block_types = {
      "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",
      "f2fs", "jfs", "reiserfs", "hfs", "hfsplus", "udf", "zfs", "bcachefs", "nilfs2"};
  static const std::set<std::string, std::less<>> network_types = {"nfs", "nfs4", "cifs", "smb3", "smbfs",
                                                                   "fuse.sshfs", "sshfs"};
  // Snap packages, containers and the boot partitions: mounted, but no place for a backup.
  static const std::array<const char*, 13> unsuitable = {
      "/snap", "/var/snap", "/var/lib/snapd", "/var/lib/docker", "/var/lib/containers", "/var/lib/containerd",
      "/run/containerd", "/run/docker", "/var/lib/lxc", "/var/lib/lxd", "/var/lib/kubelet", "/boot", "/efi"};
  const auto within = [](const std::string& path, const char* folder) {
    return is_within(path, folder, PathStyle::posix);
  };

  std::vector<Drive> drives;
  std::set<std::pair<unsigned, unsigned>> seen;
  for (const auto& m : parse_mountinfo(text)) {
    const bool network = network_types.contains(m.fs_type);
    if (!network && !block_types.contains(m.fs_type)) continue;
    if (has_option(m.options, "ro") || has_option(m.super_options, "ro")) continue;
    if (m.source.starts_with("/dev/loop")) continue;
    if (std::any_of(unsuitable.begin(), unsuitable.end(), [&](const char* f) { return within(m.mount_point, f); }))
      continue;
    // A bind mount of a subfolder (a container's /etc/hosts) is not a drive; a btrfs subvolume is.
    if (m.root != "/" && m.fs_type != "btrfs") continue;
    if (!seen.insert({m.major, m.minor}).second) continue;

    Drive drive;
    drive.root = m.mount_point;
    if (network) {
      drive.kind = KIND_NETWORK;
    } else {
      const bool removable = (probe.removable && probe.removable(m.major, m.minor)) ||
                             within(m.mount_point, "/media") || within(m.mount_point, "/run/media");
      drive.kind = removable ? KIND_USB : KIND_INTERNAL;
      if (probe.label) drive.label = probe.label(m.major, m.minor);
    }
    const auto figures = probe.usage ? probe.usage(m.mount_point) : std::nullopt;
    if (!figures) continue;
    drive.total_bytes = figures->total_bytes;
    drive.free_bytes = figures->free_bytes;
    drives.push_back(std::move(drive));
  }
  std::sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.root < b.root; });
  return drives;
}

MountProbe system_probe() {
  MountProbe probe;
#ifndef _WIN32
  probe.removable = [](unsigned major, unsigned minor) {
    std::error_code ec;
    const auto device = fs::canonical(fmt::format("/sys/dev/block/{}:{}", major, minor), ec);
    if (ec) return false;
    if (device.string().find("/usb") != std::string::npos) return true;
    // A partition has no "removable" of its own; its disk, the folder above, has.
    for (const auto& folder : {device, device.parent_path()}) {
      if (fs::exists(folder / "removable", ec)) return read_first_line(folder / "removable") == "1";
    }
    return false;
  };
  probe.label = [](unsigned major, unsigned minor) -> std::string {
    std::error_code ec;
    for (fs::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st;
      if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor))
        return unescape_label(it->path().filename().string());
    }
    return "";
  };
  probe.usage = [](const std::string& mount_point) { return volume_usage(real_file_system(), mount_point); };
#endif
  return probe;
}

}  // namespace vellowen::winutil
