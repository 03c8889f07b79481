#include "vellowen/engine/copier.h"

#include "vellowen/engine/fingerprint.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/winutil/attrs.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using winutil::epath;

// Windows error codes the judgement knows (not found, 2 and 3, is sysio::is_missing_error's).
constexpr unsigned long ACCESS_DENIED = 5;
constexpr unsigned long SHARING_VIOLATION = 32;
constexpr unsigned long LOCK_VIOLATION = 33;
constexpr unsigned long DISK_FULL = 112;

constexpr const char* MSG_PLACEHOLDER = "Stored in the cloud, not on this PC.";
constexpr const char* MSG_GONE = "File no longer exists.";
constexpr const char* MSG_FULL = "The backup drive is full.";
constexpr const char* MSG_LOCKED = "In use by another program — will retry.";
constexpr const char* MSG_ABSENT = "Already absent from the backup.";

// What a system error means for the file it met:
//   not_found  something on the way is not there
//   disk_full  the destination has no room (or the user's quota is spent)
//   locked     another program holds the file; it passes when that program lets go
//   denied     the user may not do this; it stays so until someone changes a permission
//   other      anything else
enum class Verdict { not_found, disk_full, locked, denied, other };

Verdict judge(const OsError& error) {
  if (sysio::is_missing_error(error)) return Verdict::not_found;
  if (const auto win = error.winerror()) {
    if (*win == DISK_FULL) return Verdict::disk_full;
    // Only Windows gives these codes (elsewhere only a test file system standing in for it).
    if (*win == SHARING_VIOLATION || *win == LOCK_VIOLATION || *win == ACCESS_DENIED) return Verdict::locked;
  }
  switch (error.code()) {
    case ENOSPC: return Verdict::disk_full;
#ifdef EDQUOT
    case EDQUOT: return Verdict::disk_full;
#endif
    case EACCES:
    case EPERM:
      // On Windows a refusal is as often a file another program holds (a scanner, a sync client,
      // an editor) as a permission, and it passes: the file is tried again. Elsewhere no program
      // locks another out of a file: a refused permission stays until the user changes it, and
      // trying again only keeps the file "in use" for hours while it is not backed up.
      return IS_WINDOWS ? Verdict::locked : Verdict::denied;
    default: return Verdict::other;
  }
}

// A system error met on the source file itself (its status, opening or reading it) rather than
// on the destination: a permission refused there is the user's file to open up, not the backup's.
class SourceError : public OsError {
 public:
  explicit SourceError(const OsError& error) : OsError(error) {}
};

// Runs a call on the source file; its system error leaves as a SourceError.
template <class Call>
decltype(auto) on_source(Call&& call) {
  try {
    return call();
  } catch (const SourceError&) {
    throw;
  } catch (const OsError& e) {
    throw SourceError(e);
  }
}

// The path(s) a refused call was about, quoted, for a message.
std::string refused_paths(const OsError& error) {
  if (error.path2().empty()) return fmt::format("'{}'", error.path());
  return fmt::format("'{}' or '{}'", error.path(), error.path2());
}

// The outcome for a refused permission (Verdict::denied) while copying rel into the mirror.
std::string copy_denied_message(const OsError& error, const std::string& rel) {
  if (dynamic_cast<const SourceError*>(&error)) {
    return fmt::format("Couldn't read '{}': you don't have permission to open it.", base_name(rel));
  }
  return fmt::format("Couldn't write '{}' to the backup: you don't have permission to change {}.", base_name(rel),
                     refused_paths(error));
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

// Whether something is at the path (links not followed); a failure to tell is thrown, never
// taken for "nothing there".
bool exists_no_follow(FileSystem& fsys, const fs::path& path) {
  const auto found = fsys.status(epath(path), false);
  if (found.failed()) throw *found.error;
  return found.exists();
}

// The folder whose entry names path.
fs::path parent_of(const fs::path& path) { return path.parent_path(); }

// Adds the parents of newly created folders (their entries changed) to touched.
void note_created(const std::vector<fs::path>& created, std::vector<fs::path>& touched) {
  for (const auto& folder : created) touched.push_back(parent_of(folder));
}

}  // namespace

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

std::optional<std::int64_t> stamp_ns(const std::string& name) {
  int year, month, day, hour, minute, second;
  char t;
  if (name.size() < 19 || std::sscanf(name.c_str(), "%4d-%2d-%2d%c%2d-%2d-%2d", &year, &month, &day, &t, &hour,
                                      &minute, &second) != 7 || t != 'T') {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  // Held within the type past the year 2262.
  constexpr double LIMIT = 9.0e18;
  return static_cast<std::int64_t>(std::llround(std::clamp(static_cast<double>(at) * 1e9, -LIMIT, LIMIT)));
}

namespace {

// Removes a file at the end of a scope unless released; a failure to remove it is ignored.
class FileRemover {
 public:
  FileRemover(FileSystem& fsys, fs::path path) : fsys_(fsys), path_(std::move(path)) {}
  ~FileRemover() {
    if (!armed_) return;
    try {
      fsys_.unlink(path_);
    } catch (const OsError&) {
    }
  }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  void arm() { armed_ = true; }
  void release() { armed_ = false; }

 private:
  FileSystem& fsys_;
  fs::path path_;
  bool armed_ = false;
};

// Copies the source's first `total` bytes into out, a new and empty file, keeping the source's
// holes: only the regions holding data are moved, each to its own offset, CHUNK bytes per step, in
// the kernel where the pair of files allows it. The holes between them are skipped, so the copy
// has holes there too where its file system keeps them; a hole at the end is made by giving the
// copy its size last. Returns the bytes accounted for, holes counted as moved: total, unless the
// source ended sooner (it was cut short while read) or was found to reach past total (it grew); at
// most total bytes are copied. The caller's check of the source's status catches both as well.
// The cancel flag and the thread's stop token are asked before each step, progress told after
// each step that moved or skipped bytes. With in_is_source, a failure reading in leaves as a
// SourceError.
// The buffer of the calling thread's copies, kept from one copy to the next and never zeroed: a
// fresh megabyte for every small file (allocated, cleared and faulted in each time) would cost more
// than moving the file's bytes.
char* copy_buffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[CHUNK]);
  return buffer.get();
}

//
// A file that takes at least its size on the disk has no holes below its end (`holes` false): it
// is read straight through from its start, without asking where its data lies. Should it have one
// after all (blocks kept past its end), the hole is read as the zeros it holds: the copy's bytes are
// the same, it only takes room for them.
std::int64_t move_bytes(FileSystem& fsys, sysio::File& in, sysio::File& out, std::int64_t total, const Progress& progress,
                        const CancelFlag& cancel, bool in_is_source, Fingerprinter* hash = nullptr, bool holes = true) {
  char* buffer = nullptr;  // only when the kernel does not copy for us
  // A fingerprint needs the bytes in our hands: then they are read and written, never copied by
  // the kernel (they are read once either way; hashing them costs little beside the writing).
  bool in_kernel = hash == nullptr;
  std::int64_t done = 0;     // the source's bytes accounted for: copied, or passed over as a hole
  std::int64_t written = 0;  // out's position, and the end of the data written to it
  const auto stop = current_stop_token();
  const auto check_cancel = [&] {
    if ((cancel && cancel()) || stop.stop_requested()) throw Cancelled();
  };
  const auto tell = [&] {
    if (progress) progress(done, total);
  };
  const auto reading = [&](auto&& call) -> decltype(auto) { return in_is_source ? on_source(call) : call(); };
  while (done < total) {
    check_cancel();
    // in's position: the region's start (a file opened for reading starts at 0).
    const auto region = holes ? reading([&] { return fsys.next_data(in, done); }) : sysio::DataRegion{0, total};
    // The bytes up to the region's start are a hole, counted as moved, but only as far as the
    // source reaches: an empty region lies at the file's end, so a source cut short while read
    // leaves done short of total. An answer beyond total (data at or past it, an end after it)
    // means the source has grown since its size was read, or the answer is wrong: no hole is
    // counted from it, so a hole never stands in for data the copy did not look for.
    if (region.empty() ? region.start > total : region.start >= total) break;
    if (region.start > done) {
      if (hash) hash->add_zeros(region.start - done);  // a hole reads as zeros
      done = region.start;
      tell();
    }
    if (region.empty()) break;
    // Every byte goes to the offset it has in the source, whatever the file system answered.
    if (written != region.start) fsys.seek(out, region.start);
    done = written = region.start;
    const auto end = std::min(region.end, total);
    while (done < end) {
      check_cancel();
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK, end - done));
      std::size_t n;
      if (in_kernel) {
        long long moved;
        try {
          moved = fsys.copy_range(in, out, want);
        } catch (const OsError& e) {
          // A refusal inside the kernel's copy could be either file's; reading and writing
          // apart tell which. (Nothing has moved: both positions are where they were.)
          if (judge(e) != Verdict::denied) throw;
          moved = -1;
        }
        // Cannot (-1), or 0: some file systems answer 0 for files with data; reading tells the truth.
        if (moved <= 0) {
          in_kernel = false;
          continue;
        }
        n = static_cast<std::size_t>(moved);
      } else {
        if (!buffer) buffer = copy_buffer();
        n = reading([&] { return fsys.read(in, buffer, want); });
        if (n == 0) break;  // the source ends inside what was data a moment ago
        if (hash) hash->add(buffer, n);
        fsys.write(out, buffer, n);
      }
      done += static_cast<std::int64_t>(n);
      written = done;
      tell();
    }
    if (done < end || !holes) break;
  }
  if (written < done) fsys.set_size(out, done);
  return done;
}

// A grouped copy at least this large has its writeback started as soon as it is written, so the
// group's flush finds less to wait for. Below it the hint costs more than it saves: each small file
// would go to the disk as a request of its own instead of with the rest of the group's.
constexpr std::int64_t WRITEBACK_HINT_BYTES = CHUNK;

// Whether a file may have holes below its end: it takes less room on its disk than its size, or
// its system does not tell.
bool may_have_holes(const sysio::FileInfo& info) { return info.allocated < 0 || info.allocated < info.size; }

// Gives out the times and permission bits in info, forces data and metadata to disk, and closes
// (a written file's last error can surface at the close).
void finish_copy(FileSystem& fsys, sysio::File& out, const sysio::FileInfo& info) {
  fsys.set_times(out, info.atime_ns, info.mtime_ns);
  fsys.set_mode(out, info.mode);
  fsys.fsync(out);
  fsys.close(out);
}

std::string temporary_name();

// Records the mirror file as a version; answers whether its content is in the store now (a hard
// link, a copy given its name whole, or a stored copy that already held the same content).
bool record_version(FileSystem& fsys, const fs::path& destination, const std::string& rel, const fs::path& mirror,
                    Clock& clock, std::vector<fs::path>& touched) {
  const auto info = fsys.stat(epath(mirror), false);
  // A restore that kept this very content, then put an older one back, must not push the history
  // out with a second copy of it once the restored file reaches the mirror.
  if (identical_copy(fsys, versions_dir(destination) / to_path(rel), mirror, info)) return true;
  for (int tries = 1;; ++tries) {
    const auto version = stamped_path(fsys, versions_dir(destination), rel, clock);
    note_created(fsys.make_dirs_below(epath(versions_dir(destination)), epath(version.parent_path())), touched);
    try {
      fsys.link(epath(mirror), epath(version));
    } catch (const OsError& e) {
      // The name was taken since it was chosen: choose again, and never copy over a stored file.
      if (e.code() == EEXIST && tries < 5) continue;
      if (e.code() == EEXIST) throw;
      // No hard links here: a whole copy, given its version name only once it is on the disk.
      keep_version(fsys, destination, rel, mirror, clock, touched);
      return true;
    }
    touched.push_back(epath(version.parent_path()));
    return true;
  }
}

// The source changed while it was being copied (judged like a file in use). Carries the source's
// status as last seen, when it was read.
struct SourceChanged {
  std::optional<sysio::FileInfo> seen;
};

// Whether two looks at a file's status found the same content there, as far as its status tells.
bool same_status(const sysio::FileInfo& a, const sysio::FileInfo& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.inode == b.inode &&
         a.device == b.device;
}

// File times move in steps of the kernel's clock tick (a few milliseconds), so two writes within one
// tick leave the same times, and a copy begun right after the first could miss the second. A file
// changed within this window is given a moment to settle first; one that keeps changing is in use.
constexpr std::int64_t SETTLE_NS = 25'000'000;
constexpr int SETTLE_LOOKS = 4;

// The source's status once its last change is older than SETTLE_NS. This compares file times with
// the real wall clock and waits for real: it is about how the file system stamps times, not a rule
// of the program, so it does not go through the Clock. A change time further in the future than
// the window (another machine's clock) cannot be judged this way and is taken as it is.
sysio::FileInfo settled_status(FileSystem& fsys, const fs::path& source, sysio::FileInfo info) {
  if (info.ctime_ns == 0) return info;  // no change time on this system
  for (int look = 0;; ++look) {
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t age = now_ns - info.ctime_ns;
    if (age >= SETTLE_NS || age <= -SETTLE_NS) return info;
    if (look == SETTLE_LOOKS) throw SourceChanged{info};
    std::this_thread::sleep_for(std::chrono::nanoseconds(SETTLE_NS - age));
    info = fsys.stat(source, true);
  }
}


// Runs a rename of the temporary copy onto the mirror path. The mirror's folder is made when the
// first rename into it finds it missing, not looked for before every copy (another copy may have
// made it meanwhile: the rename is simply tried again). Unless the temporary copy has gone too:
// then the control folder has (a drive unplugged, a share dropped), and no folder is made on
// whatever disk holds the path now.
template <class Rename>
auto with_mirror_folder(FileSystem& fsys, const fs::path& destination, const fs::path& mirror,
                        const fs::path& temporary, std::vector<fs::path>& touched, const Rename& rename) {
  try {
    return rename();
  } catch (const OsError& e) {
    if (!sysio::is_missing_error(e)) throw;
    if (!fsys.status(epath(temporary), false).exists()) throw;
    note_created(fsys.make_dirs_below(epath(destination), epath(mirror.parent_path())), touched);
    return rename();
  }
}

// Renames the temporary copy onto the mirror path if nothing is there; false (nothing changed)
// when something is.
bool place_if_free(FileSystem& fsys, const fs::path& destination, const fs::path& mirror, const fs::path& temporary,
                   std::vector<fs::path>& touched) {
  const bool placed = with_mirror_folder(fsys, destination, mirror, temporary, touched,
                                         [&] { return fsys.try_rename_no_replace(epath(temporary), epath(mirror)); });
  if (placed) touched.push_back(epath(mirror.parent_path()));
  return placed;
}

// Puts a copy whose data is durable in place: records the mirror file as a version when the job
// keeps versions, then renames the temporary file over the mirror path. Throws OsError; the
// temporary file is then still there. Adds the folders whose entries changed to touched.
bool put_in_place(FileSystem& fsys, const Job& job, const std::string& rel, const fs::path& destination,
                  const fs::path& mirror, const fs::path& temporary, const sysio::FileInfo& info, Clock& clock,
                  std::vector<fs::path>& touched, CopyOutcome& out) {
  bool versioned = false;
  if (job.versions.keep > 0) {
    // Most copies are of files new to the mirror: a rename that refuses to replace anything puts
    // them in place without a look at the mirror path first. Only when something is there does the
    // former content need keeping.
    if (place_if_free(fsys, destination, mirror, temporary, touched)) return false;
    std::optional<sysio::FileInfo> existing;
    const auto found = fsys.status(epath(mirror), false);
    if (found.failed()) throw *found.error;
    if (found.exists()) existing = found.info;
    // A mirror file with exactly the source's size and time already holds this content (as when a
    // pass ended before it could record a finished copy): a version of it would only push a
    // genuinely older version out of the store.
    const bool already_there =
        existing && existing->size == info.size && existing->mtime_ns == info.mtime_ns;
    if (existing && existing->kind == sysio::Kind::regular && !already_there) {
      versioned = record_version(fsys, destination, rel, mirror, clock, touched);
      out.former_size = existing->size;
      out.former_mtime_ns = existing->mtime_ns;
    }
  }
  with_mirror_folder(fsys, destination, mirror, temporary, touched,
                     [&] { fsys.rename(epath(temporary), epath(mirror)); });
  touched.push_back(epath(mirror.parent_path()));
  return versioned;
}

// One attempt of copy_file. Throws OsError for the caller to judge, or SourceChanged; the temporary
// file is gone when it returns or throws, unless it was renamed onto the mirror path or, with
// grouped durability, handed back as the outcome's staged copy. After an attempt that saw the
// source change, `unchanged_since` is its status as that attempt last saw it: a source that has
// changed again during the wait since is still being written, and is not read now. A program
// rewriting a file in place in steps leaves a mix of old and new blocks between two steps, and a
// copy quick enough to fit in such a gap would find no change under it.
CopyOutcome attempt_copy(FileSystem& fsys, const Job& job, const std::string& rel, const fs::path& source, const fs::path& destination,
                         const fs::path& mirror, const fs::path& temporary, const Progress& progress,
                         const CancelFlag& cancel, Clock& clock, Durability durability,
                         const std::optional<sysio::FileInfo>& unchanged_since) {
  auto info = on_source([&] { return fsys.stat(epath(source), true); });
  if (unchanged_since && !same_status(info, *unchanged_since)) throw SourceChanged{info};
  if (job.skip_cloud_placeholders && on_source([&] { return winutil::is_dehydrated(fsys, epath(source), &info); })) {
    return outcome("skipped", MSG_PLACEHOLDER);
  }
  info = on_source([&] { return settled_status(fsys, epath(source), info); });
  std::vector<fs::path> touched;
  std::string fingerprint;

  FileRemover remover(fsys, epath(temporary));  // declared first: runs after both files are closed
  {
    auto in = on_source([&] { return fsys.open_read(epath(source)); });
    remover.arm();
    // The control folder is the pass's to make, before it copies: a tmp folder missing now is a
    // drive gone or a folder deleted meanwhile, and making it again could put the copy on whatever
    // disk holds that path now.
    auto out = fsys.open_write(epath(temporary));
    Fingerprinter hash;
    const auto moved = move_bytes(fsys, in, out, info.size, progress, cancel, true, &hash, may_have_holes(info));
    // The copy is of one content only if the source did not change while it was read: a program
    // saving it meanwhile would leave a mix of old and new blocks. Then the file counts as in use.
    const auto after = on_source([&] { return fsys.fstat(in); });
    if (moved != info.size || !same_status(after, info)) throw SourceChanged{after};
    fingerprint = hash.hex();
    if (durability == Durability::grouped) {
      fsys.set_times(out, info.atime_ns, info.mtime_ns);
      fsys.set_mode(out, info.mode);
      if (info.size >= WRITEBACK_HINT_BYTES) fsys.start_writeback(out);
      fsys.close(out);
    } else {
      finish_copy(fsys, out, info);
    }
  }

  auto out = outcome("ok");
  out.size = info.size;
  out.mtime_ns = info.mtime_ns;
  out.device = info.device;
  out.inode = info.inode;
  out.fingerprint = std::move(fingerprint);
  if (durability == Durability::grouped) {
    remover.release();
    out.staged = StagedCopy{epath(temporary), info};
  } else {
    out.versioned = put_in_place(fsys, job, rel, destination, mirror, temporary, info, clock, touched, out);
    remover.release();
  }
  out.touched = std::move(touched);
  return out;
}

std::string temporary_name() {
  std::string hex;
  for (char c : new_uuid())
    if (c != '-') hex += c;
  return hex + ".part";
}

}  // namespace

void copy_whole(FileSystem& fsys, const fs::path& from, const fs::path& to) {
  // Created exclusively: a name taken since it was chosen is never emptied and overwritten.
  const auto info = fsys.stat(from, true);
  auto in = fsys.open_read(from);
  auto out = fsys.open_write(to, sysio::Create::exclusive);
  FileRemover remover(fsys, to);
  remover.arm();
  move_bytes(fsys, in, out, info.size, {}, {}, false, nullptr, may_have_holes(info));
  finish_copy(fsys, out, info);
  remover.release();
}

bool same_content(FileSystem& fsys, const fs::path& a, const fs::path& b) {
  auto one = fsys.open_read(epath(a));
  auto two = fsys.open_read(epath(b));
  if (fsys.fstat(one).size != fsys.fstat(two).size) return false;
  const auto buffer_one = std::make_unique<char[]>(CHUNK);
  const auto buffer_two = std::make_unique<char[]>(CHUNK);
  for (;;) {
    const auto got = fsys.read(one, buffer_one.get(), CHUNK);
    // A short read is not the end: read the other side up to the same length.
    std::size_t got_two = 0;
    while (got_two < got) {
      const auto more = fsys.read(two, buffer_two.get() + got_two, got - got_two);
      if (more == 0) return false;
      got_two += more;
    }
    if (got == 0) return fsys.read(two, buffer_two.get(), 1) == 0;
    if (std::memcmp(buffer_one.get(), buffer_two.get(), got) != 0) return false;
  }
}

std::optional<std::string> identical_copy(FileSystem& fsys, const fs::path& folder, const fs::path& path,
                                          const sysio::FileInfo& info) {
  std::vector<sysio::StatEntry> listed;
  try {
    listed = fsys.list_dir_status(epath(folder));
  } catch (const OsError&) {
    return std::nullopt;  // no folder yet (the usual case), or one that can't be read: nothing to match
  }
  for (const auto& item : listed) {
    if (!item.info || item.info->kind != sysio::Kind::regular || item.info->size != info.size ||
        item.info->mtime_ns != info.mtime_ns)
      continue;
    const auto stored = folder / to_path(item.name);
    try {
      if (same_content(fsys, stored, path)) return item.name;
    } catch (const OsError&) {
      // Unreadable: not a copy anyone can count on.
    }
  }
  return std::nullopt;
}

KeptVersion keep_version(FileSystem& fsys, const fs::path& destination, const std::string& rel, const fs::path& from,
                         Clock& clock, std::vector<fs::path>& touched) {
  const auto store = versions_dir(destination);
  const auto folder = store / to_path(rel);
  const auto before = fsys.stat(epath(from), false);
  if (auto same = identical_copy(fsys, folder, from, before)) return {std::move(*same), false};

  const auto staging = tmp_dir(destination);
  note_created(fsys.make_dirs_below(epath(destination), epath(staging)), touched);
  const auto staged = staging / to_path(temporary_name());
  copy_whole(fsys, epath(from), epath(staged));
  FileRemover remover(fsys, epath(staged));
  remover.arm();
  // Written while it was copied (a program saving it): the copy could mix two contents.
  const auto after = fsys.stat(epath(from), false);
  if (after.size != before.size || after.mtime_ns != before.mtime_ns || fsys.stat(epath(staged), false).size != before.size)
    throw OsError(EBUSY, to_utf8(from));
  for (int tries = 1;; ++tries) {
    const auto version = stamped_path(fsys, store, rel, clock);
    note_created(fsys.make_dirs_below(epath(destination), epath(version.parent_path())), touched);
    try {
      fsys.rename_no_replace(epath(staged), epath(version));
    } catch (const OsError& e) {
      if (e.code() == EEXIST && tries < 5) continue;  // taken since it was chosen: choose again
      throw;
    }
    remover.release();
    touched.push_back(epath(staging));
    touched.push_back(epath(version.parent_path()));
    return {to_utf8(version.filename()), true};
  }
}

std::vector<fs::path> ensure_control_dirs(FileSystem& fsys, const fs::path& destination) {
  const auto control = control_dir(destination);
  std::vector<fs::path> created;
  for (const auto& folder : {control, tmp_dir(destination), versions_dir(destination), deleted_dir(destination)}) {
    const auto made = fsys.make_dirs_below(epath(destination), epath(folder));
    created.insert(created.end(), made.begin(), made.end());
  }
  winutil::hide(fsys, control);
  return created;
}

bool destination_folds_case(FileSystem& fsys, const fs::path& destination) {
  if constexpr (IS_WINDOWS) return true;
  std::string hex;
  for (char c : new_uuid())
    if (c != '-') hex += c;
  const auto folder = tmp_dir(destination);
  const auto probe = folder / to_path("CaseProbe-" + hex + ".part");
  const auto other = folder / to_path("cASEpROBE-" + hex + ".part");
  try {
    auto file = fsys.open_write(epath(probe), sysio::Create::exclusive);
    fsys.close(file);
  } catch (const OsError&) {
    return true;
  }
  const auto found = fsys.status(epath(other), false);
  try {
    fsys.unlink(epath(probe));
  } catch (const OsError&) {
    // Left for the sweep of temporary files.
  }
  return !found.missing();
}

void sync_folders(FileSystem& fsys, const fs::path& destination, const std::vector<fs::path>& folders,
                  const std::vector<fs::path>& removed) {
  // A group's copies and removals share folders, and syncing one makes durable whatever any of
  // them changed there. Synced as first listed, a mirror folder could be synced (one copy's
  // replacement or one removal made durable) before another copy's versions folder or another
  // removal's quarantine folder: a power cut between the two loses the only copy of that content.
  // So the stores go first, then the destination (where the control folder's own entry lives, for
  // a control folder created in this group), then the mirror's other folders.
  const auto control_form = normal_form(winutil::extended(control_dir(destination)));
  const auto destination_form = normal_form(winutil::extended(destination));
  const auto rank = [&](const fs::path& folder) {
    const auto form = normal_form(winutil::extended(folder));
    if (is_within(form, control_form)) return 0;
    return form == destination_form ? 1 : 2;
  };
  std::vector<fs::path::string_type> done;
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& folder : folders) {
      if (rank(folder) != pass) continue;
      auto key = folder.native();
      if (std::find(done.begin(), done.end(), key) != done.end()) continue;
      try {
        fsys.sync_dir(folder);
      } catch (const OsError& e) {
        // A folder this group removed (emptied by a removal): its removal lives in its parent,
        // which is in the list too. Any other folder gone took the group's names in it along.
        if (!sysio::is_missing_error(e) || std::find(removed.begin(), removed.end(), folder) == removed.end()) throw;
      }
      done.push_back(std::move(key));
    }
  }
}

fs::path stamped_path(FileSystem& fsys, const fs::path& store, const std::string& rel_path, Clock& clock) {
  const auto folder = store / to_path(rel_path);
  const auto ext = extension_of(base_name(rel_path));
  for (long n = 0;; ++n) {
    const auto stamp = local_stamp(clock.now());
    const auto name = n == 0 ? stamp + ext : fmt::format("{}-{}{}", stamp, n, ext);
    const auto candidate = folder / to_path(name);
    if (!exists_no_follow(fsys, candidate)) return candidate;
  }
}

std::vector<fs::path> prune_empty_dirs(FileSystem& fsys, const fs::path& start, const fs::path& stop,
                                       std::vector<fs::path>* removed) {
  std::vector<fs::path> touched;
  const auto stop_form = normal_form(winutil::extended(stop));
  auto current = start;
  for (;;) {
    const auto form = normal_form(winutil::extended(current));
    if (form == stop_form || !is_within(form, stop_form)) return touched;
    try {
      fsys.rmdir(epath(current));
    } catch (const OsError&) {
      return touched;
    }
    if (removed) removed->push_back(epath(current));
    auto parent = current.parent_path();
    touched.push_back(epath(parent));
    if (parent == current) return touched;
    current = std::move(parent);
  }
}

CopyOutcome copy_file(FileSystem& fsys, const Job& job, const std::string& rel_path, const fs::path& source,
                      const Progress& progress, const CancelFlag& cancel, int attempts, Clock& clock,
                      Durability durability) {
  if (!is_safe_rel(rel_path)) return outcome("error", os_error_text(EINVAL, rel_path));
  attempts = std::max(attempts, 1);
  const auto destination = to_path(job.destination);
  const auto mirror = destination / to_path(rel_path);
  const auto temporary = tmp_dir(destination) / temporary_name();

  std::string last_error;
  bool last_locked = false;
  std::optional<sysio::FileInfo> changed_to;  // the source's status when an attempt last saw it change
  for (int n = 0; n < attempts; ++n) {
    try {
      return attempt_copy(fsys, job, rel_path, source, destination, mirror, temporary, progress, cancel, clock,
                          durability, changed_to);
    } catch (const SourceChanged& changed) {
      changed_to = changed.seen;
      last_locked = true;
      if (n + 1 == attempts) break;
      if (!clock.wait_for(std::ldexp(0.5, n))) throw Cancelled();
    } catch (const OsError& e) {
      const auto verdict = judge(e);
      if (verdict == Verdict::not_found) {
        // Something on the way was not there: the source (deleted since it was listed, nothing to
        // back up) or the destination (a file where a mirror folder must be, a drive gone during
        // the copy). Only the first may pass as skipped; the second taken for it would call a file
        // backed up that the mirror never received.
        if (fsys.status(epath(source), false).missing()) return outcome("skipped", MSG_GONE);
        last_error = e.what();
        last_locked = false;
        break;
      }
      if (verdict == Verdict::disk_full) return outcome("error", MSG_FULL);
      // A permission refused stays refused: trying again cannot help.
      if (verdict == Verdict::denied) return outcome("error", copy_denied_message(e, rel_path));
      last_error = e.what();
      last_locked = verdict == Verdict::locked;
      if (!last_locked || n + 1 == attempts) break;
      if (!clock.wait_for(std::ldexp(0.5, n))) throw Cancelled();
    }
  }
  return last_locked ? outcome("deferred", MSG_LOCKED) : outcome("error", last_error);
}

CopyOutcome place_copy(FileSystem& fsys, const Job& job, const std::string& rel_path, const CopyOutcome& staged,
                       Clock& clock) {
  // REQUIRES: staged came from copy_file of rel_path with grouped durability, so the path was
  // checked there.
  const auto destination = to_path(job.destination);
  const auto mirror = destination / to_path(rel_path);
  auto out = outcome("ok");
  out.size = staged.size;
  out.mtime_ns = staged.mtime_ns;
  out.device = staged.device;
  out.inode = staged.inode;
  out.fingerprint = staged.fingerprint;
  out.touched = staged.touched;
  try {
    out.versioned = put_in_place(fsys, job, rel_path, destination, mirror, staged.staged->temporary,
                                 staged.staged->info, clock, out.touched, out);
    return out;
  } catch (const OsError& e) {
    discard_copy(fsys, staged);
    const auto verdict = judge(e);
    if (verdict == Verdict::disk_full) return outcome("error", MSG_FULL);
    if (verdict == Verdict::locked) return outcome("deferred", MSG_LOCKED);
    if (verdict == Verdict::denied) return outcome("error", copy_denied_message(e, rel_path));
    return outcome("error", e.what());
  }
}

void discard_copy(FileSystem& fsys, const CopyOutcome& staged) noexcept {
  if (!staged.staged) return;
  try {
    fsys.unlink(staged.staged->temporary);
  } catch (...) {
    // Left for the sweep of temporary files.
  }
}

CopyOutcome remove_file(FileSystem& fsys, const Job& job, const std::string& rel_path, Clock& clock) {
  if (!is_safe_rel(rel_path)) return outcome("error", os_error_text(EINVAL, rel_path));
  const auto destination = to_path(job.destination);
  const auto mirror = destination / to_path(rel_path);
  try {
    const auto found = fsys.status(epath(mirror), false);
    if (found.failed()) throw *found.error;  // unreadable is not absent
    std::vector<fs::path> touched;
    if (found.missing()) {
      // An earlier removal may have stopped before its folders: finish that now.
      auto out = outcome("ok", MSG_ABSENT);
      out.touched = prune_empty_dirs(fsys, mirror.parent_path(), destination, &out.removed_dirs);
      return out;
    }
    // Only a file or a link leaves the mirror this way. A folder where the file was is a change
    // of kind that the pass has to sort out; moving a whole folder into the quarantine would take
    // everything in it out of the mirror.
    if (found.info.kind == sysio::Kind::directory)
      return outcome("error", os_error_text(EISDIR, winutil::extended(mirror)));
    if (job.deleted_retention_days > 0) {
      // The quarantine is the pass's to make before it removes anything (never made again here).
      for (int tries = 1;; ++tries) {
        const auto target = stamped_path(fsys, deleted_dir(destination), rel_path, clock);
        note_created(fsys.make_dirs_below(epath(deleted_dir(destination)), epath(target.parent_path())), touched);
        try {
          fsys.rename_no_replace(epath(mirror), epath(target));
        } catch (const OsError& e) {
          if (e.code() == EEXIST && tries < 5) continue;  // taken since it was chosen
          throw;
        }
        touched.push_back(epath(target.parent_path()));
        break;
      }
    } else {
      fsys.unlink(epath(mirror));
    }
    touched.push_back(epath(mirror.parent_path()));
    auto out = outcome("ok");
    const auto pruned = prune_empty_dirs(fsys, mirror.parent_path(), destination, &out.removed_dirs);
    touched.insert(touched.end(), pruned.begin(), pruned.end());
    out.touched = std::move(touched);
    return out;
  } catch (const OsError& e) {
    const auto verdict = judge(e);
    if (verdict == Verdict::locked) return outcome("deferred", MSG_LOCKED);
    if (verdict == Verdict::denied) {
      return outcome("error", fmt::format("Couldn't take '{}' out of the backup: you don't have permission to change {}.",
                                          base_name(rel_path), refused_paths(e)));
    }
    return outcome("error", e.what());
  }
}

}  // namespace vellowen::engine
