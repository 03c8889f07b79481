#include "vellowen/engine/copier.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/sysio.h"
#include "vellowen/text.h"
#include "vellowen/winutil/attrs.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using winutil::epath;

// Windows error codes the judgement knows.
constexpr unsigned long FILE_NOT_FOUND = 2;
constexpr unsigned long PATH_NOT_FOUND = 3;
constexpr unsigned long ACCESS_DENIED = 5;
constexpr unsigned long SHARING_VIOLATION = 32;
constexpr unsigned long LOCK_VIOLATION = 33;
constexpr unsigned long DISK_FULL = 112;

constexpr const char* MSG_PLACEHOLDER = "Stored in the cloud, not on this PC.";
constexpr const char* MSG_GONE = "File no longer exists.";
constexpr const char* MSG_FULL = "The backup drive is full.";
constexpr const char* MSG_LOCKED = "In use by another program — will retry.";
constexpr const char* MSG_ABSENT = "Already absent from the backup.";

enum class Verdict { not_found, disk_full, locked, other };

Verdict judge(const OsError& error) {
  if (const auto win = error.winerror()) {
    if (*win == FILE_NOT_FOUND || *win == PATH_NOT_FOUND) return Verdict::not_found;
    if (*win == DISK_FULL) return Verdict::disk_full;
    if (*win == SHARING_VIOLATION || *win == LOCK_VIOLATION || *win == ACCESS_DENIED) return Verdict::locked;
  }
  switch (error.code()) {
    case ENOENT: return Verdict::not_found;
    case ENOSPC: return Verdict::disk_full;
#ifdef EDQUOT
    case EDQUOT: return Verdict::disk_full;
#endif
    case EACCES:
    case EPERM: return Verdict::locked;
    default: return Verdict::other;
  }
}

CopyOutcome outcome(const char* status, std::string message = {}) {
  CopyOutcome out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

// A relative path the mirror can hold: not empty, not rooted, no "." or ".." component, and not
// inside the control folder. Anything else could write outside the mirror or over stored copies.
bool is_safe_rel(const std::string& rel) {
  if (rel.empty()) return false;
  const fs::path path = to_path(rel);
  if (path.has_root_name() || path.has_root_directory()) return false;
  bool first = true;
  for (const auto& part : path) {
    const auto name = to_utf8(part);
    if (name.empty() || name == "." || name == "..") return false;
    if (first) {
      if constexpr (IS_WINDOWS) {
        if (text::lower(name) == text::lower(CONTROL_DIR_NAME)) return false;
      } else if (name == CONTROL_DIR_NAME) {
        return false;
      }
    }
    first = false;
  }
  return true;
}

bool exists_no_follow(const fs::path& path) {
  try {
    sysio::stat(epath(path), false);
    return true;
  } catch (const OsError& e) {
    if (judge(e) == Verdict::not_found) return false;
    throw;
  }
}

std::string local_stamp(double now) {
  const auto seconds = static_cast<std::time_t>(std::floor(now));
  std::tm tm{};
#ifdef _WIN32
  _tzset();
  localtime_s(&tm, &seconds);
#else
  // Copies run on several threads; reading the time zone afresh is kept to one at a time.
  static std::mutex zone_mutex;
  {
    std::lock_guard guard(zone_mutex);
    tzset();  // follow a change of the time zone while the program runs
    localtime_r(&seconds, &tm);
  }
#endif
  char buffer[64];
  const auto n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S", &tm);
  return std::string(buffer, n);
}

// The extension of a file name: from its last dot to the end, unless that dot is the name's only
// dot and its first character.
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot);
}

// Removes a file at the end of a scope unless released; a failure to remove it is ignored.
class FileRemover {
 public:
  explicit FileRemover(fs::path path) : path_(std::move(path)) {}
  ~FileRemover() {
    if (!armed_) return;
    try {
      sysio::unlink(path_);
    } catch (...) {
    }
  }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  void arm() { armed_ = true; }
  void release() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = false;
};

// Moves everything from in's position to the end into out, CHUNK bytes per step, in the kernel
// where the pair of files allows it. The cancel flag is asked before each step, progress told after.
std::int64_t move_bytes(sysio::File& in, sysio::File& out, std::int64_t total, const Progress& progress,
                        const CancelFlag& cancel) {
  std::unique_ptr<char[]> buffer;  // only when the kernel cannot copy for us
  bool in_kernel = true;
  std::int64_t done = 0;
  for (;;) {
    if (cancel && cancel()) throw Cancelled();
    std::size_t n;
    if (in_kernel) {
      const long long moved = sysio::copy_range(in, out, CHUNK);
      // Some file systems answer 0 for files with data; reading tells the truth.
      if (moved < 0 || (moved == 0 && done < total)) {
        in_kernel = false;
        continue;
      }
      n = static_cast<std::size_t>(moved);
    } else {
      if (!buffer) buffer = std::make_unique<char[]>(CHUNK);
      n = sysio::read(in, buffer.get(), CHUNK);
      if (n > 0) sysio::write(out, buffer.get(), n);
    }
    if (n == 0) break;
    done += static_cast<std::int64_t>(n);
    if (progress) progress(done, total);
  }
  return done;
}

// Gives out the times and permission bits in info, then forces data and metadata to disk.
void finish_copy(sysio::File& out, const sysio::FileInfo& info) {
  sysio::set_times(out, info.atime_ns, info.mtime_ns);
  sysio::set_mode(out, info.mode);
  sysio::fsync(out);
}

// A version as a full copy of the mirror file, for file systems without hard links. A partial
// copy is removed.
void copy_version(const fs::path& mirror, const fs::path& version) {
  FileRemover remover(version);
  const auto info = sysio::stat(mirror, true);
  auto in = sysio::open_read(mirror);
  auto out = sysio::open_write(version);
  remover.arm();
  move_bytes(in, out, info.size, {}, {});
  finish_copy(out, info);
  out.close();
  remover.release();
}

// Records the mirror file as a version; answers whether one was recorded.
bool record_version(const fs::path& destination, const std::string& rel, const fs::path& mirror, Clock& clock) {
  for (int tries = 1;; ++tries) {
    const auto version = stamped_path(versions_dir(destination), rel, clock);
    sysio::make_dirs(epath(version.parent_path()));
    try {
      sysio::link(epath(mirror), epath(version));
      return true;
    } catch (const OsError& e) {
      // The name was taken since it was chosen: choose again, and never copy over a stored file.
      if (e.code() == EEXIST) {
        if (tries < 5) continue;
        throw;
      }
    }
    copy_version(epath(mirror), epath(version));
    return true;
  }
}

// One attempt of copy_file. Throws OsError for the caller to judge; the temporary file is gone
// when it returns or throws, unless it was renamed onto the mirror path.
CopyOutcome attempt_copy(const Job& job, const std::string& rel, const fs::path& source, const fs::path& destination,
                         const fs::path& mirror, const fs::path& temporary, const Progress& progress,
                         const CancelFlag& cancel, Clock& clock) {
  const auto info = sysio::stat(epath(source), true);
  if (job.skip_cloud_placeholders && winutil::is_dehydrated(epath(source), &info)) {
    return outcome("skipped", MSG_PLACEHOLDER);
  }
  ensure_control_dirs(destination);
  sysio::make_dirs(epath(mirror.parent_path()));

  FileRemover remover(epath(temporary));  // declared first: runs after both files are closed
  {
    auto in = sysio::open_read(epath(source));
    remover.arm();
    auto out = sysio::open_write(epath(temporary));
    move_bytes(in, out, info.size, progress, cancel);
    finish_copy(out, info);
  }

  bool versioned = false;
  if (job.versions.keep > 0) {
    std::optional<sysio::FileInfo> existing;
    try {
      existing = sysio::stat(epath(mirror), false);
    } catch (const OsError& e) {
      if (judge(e) != Verdict::not_found) throw;
    }
    // A mirror file with exactly the source's size and time already holds this content (as when a
    // pass ended before it could record a finished copy): a version of it would only push a
    // genuinely older version out of the store.
    const bool same_content =
        existing && existing->size == info.size && existing->mtime_ns == info.mtime_ns;
    if (existing && existing->kind == sysio::Kind::regular && !same_content) {
      versioned = record_version(destination, rel, mirror, clock);
    }
  }

  sysio::rename(epath(temporary), epath(mirror));
  remover.release();

  auto out = outcome("ok");
  out.size = info.size;
  out.mtime_ns = info.mtime_ns;
  out.versioned = versioned;
  return out;
}

std::string temporary_name() {
  std::string hex;
  for (char c : new_uuid())
    if (c != '-') hex += c;
  return hex + ".part";
}

}  // namespace

void ensure_control_dirs(const fs::path& destination) {
  const auto control = control_dir(destination);
  sysio::make_dirs(epath(control));
  sysio::make_dirs(epath(tmp_dir(destination)));
  sysio::make_dirs(epath(versions_dir(destination)));
  sysio::make_dirs(epath(deleted_dir(destination)));
  winutil::hide(control);
}

fs::path stamped_path(const fs::path& store, const std::string& rel_path, Clock& clock) {
  const auto folder = store / to_path(rel_path);
  const auto ext = extension_of(base_name(rel_path));
  for (long n = 0;; ++n) {
    const auto stamp = local_stamp(clock.now());
    const auto name = n == 0 ? stamp + ext : fmt::format("{}-{}{}", stamp, n, ext);
    const auto candidate = folder / to_path(name);
    if (!exists_no_follow(candidate)) return candidate;
  }
}

void prune_empty_dirs(const fs::path& start, const fs::path& stop) {
  const auto stop_form = normal_form(winutil::extended(stop));
  auto current = start;
  for (;;) {
    const auto form = normal_form(winutil::extended(current));
    if (form == stop_form || !is_within(form, stop_form)) return;
    try {
      sysio::rmdir(epath(current));
    } catch (const OsError&) {
      return;
    }
    auto parent = current.parent_path();
    if (parent == current) return;
    current = std::move(parent);
  }
}

CopyOutcome copy_file(const Job& job, const std::string& rel_path, const fs::path& source, const Progress& progress,
                      const CancelFlag& cancel, int attempts, Clock& clock) {
  if (!is_safe_rel(rel_path)) return outcome("error", os_error_text(EINVAL, rel_path));
  attempts = std::max(attempts, 1);
  const auto destination = to_path(job.destination);
  const auto mirror = destination / to_path(rel_path);
  const auto temporary = tmp_dir(destination) / temporary_name();

  std::string last_error;
  bool last_locked = false;
  for (int n = 0; n < attempts; ++n) {
    try {
      return attempt_copy(job, rel_path, source, destination, mirror, temporary, progress, cancel, clock);
    } catch (const OsError& e) {
      const auto verdict = judge(e);
      if (verdict == Verdict::not_found) return outcome("skipped", MSG_GONE);
      if (verdict == Verdict::disk_full) return outcome("error", MSG_FULL);
      last_error = e.what();
      last_locked = verdict == Verdict::locked;
      if (!last_locked || n + 1 == attempts) break;
      clock.sleep(std::ldexp(0.5, n));
    }
  }
  return last_locked ? outcome("deferred", MSG_LOCKED) : outcome("error", last_error);
}

CopyOutcome remove_file(const Job& job, const std::string& rel_path, Clock& clock) {
  if (!is_safe_rel(rel_path)) return outcome("error", os_error_text(EINVAL, rel_path));
  const auto destination = to_path(job.destination);
  const auto mirror = destination / to_path(rel_path);
  try {
    if (!exists_no_follow(mirror)) {
      // An earlier removal may have stopped before its folders: finish that now.
      prune_empty_dirs(mirror.parent_path(), destination);
      return outcome("ok", MSG_ABSENT);
    }
    if (job.deleted_retention_days > 0) {
      ensure_control_dirs(destination);
      const auto target = stamped_path(deleted_dir(destination), rel_path, clock);
      sysio::make_dirs(epath(target.parent_path()));
      sysio::rename(epath(mirror), epath(target));
    } else {
      sysio::unlink(epath(mirror));
    }
    prune_empty_dirs(mirror.parent_path(), destination);
    return outcome("ok");
  } catch (const OsError& e) {
    if (judge(e) == Verdict::locked) return outcome("deferred", MSG_LOCKED);
    return outcome("error", e.what());
  }
}

}  // namespace vellowen::engine
