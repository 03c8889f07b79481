#include "vellowen/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "vellowen/engine/filters.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/updates.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vellowen {
namespace {

// Where a value sits, for the messages about values of the wrong kind.
std::string where(const std::string& key, const std::string& job_name) {
  if (job_name.empty()) return fmt::format("The setting \"{}\"", key);
  return fmt::format("The setting \"{}\" of the backup '{}'", key, job_name);
}

[[noreturn]] void wrong_kind(const std::string& key, const std::string& job_name, const char* kind) {
  throw ConfigError(fmt::format("{} in the settings file must be {}.", where(key, job_name), kind));
}

std::string get_text(const Json& v, const std::string& key, const std::string& job) {
  if (!v.is_string()) wrong_kind(key, job, "a text");
  return v.get<std::string>();
}

std::vector<std::string> get_texts(const Json& v, const std::string& key, const std::string& job) {
  if (!v.is_array()) wrong_kind(key, job, "a list of texts");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) wrong_kind(key, job, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool get_bool(const Json& v, const std::string& key, const std::string& job) {
  if (!v.is_boolean()) wrong_kind(key, job, "true or false");
  return v.get<bool>();
}

long long get_whole(const Json& v, const std::string& key, const std::string& job) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  wrong_kind(key, job, "a whole number");
}

double get_number(const Json& v, const std::string& key, const std::string& job) {
  if (!v.is_number()) wrong_kind(key, job, "a number");
  return v.get<double>();
}


std::string read_file(const fs::path& path) {
#ifdef _WIN32
  // Opened sharing delete as well as read and write, so that reading never stands in the way of a
  // save replacing the file where the system allows that; where it does not, the save waits for
  // the read to end (replace_file).
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    throw ConfigError(fmt::format("The settings file at {} can't be read ({}).", to_utf8(path),
                                  windows_error_description(code)));
  }
  std::string content;
  char chunk[65536];
  DWORD got = 0;
  BOOL ok;
  while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr)) && got > 0) content.append(chunk, got);
  CloseHandle(file);
  if (!ok) throw ConfigError(fmt::format("The settings file at {} can't be read.", to_utf8(path)));
  return content;
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw ConfigError(
        fmt::format("The settings file at {} can't be read ({}).", to_utf8(path), os_error_description(err)));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    throw ConfigError(fmt::format("The settings file at {} can't be read.", to_utf8(path)));
  }
  return std::move(buffer).str();
#endif
}

// The JSON reader's description of a syntax error, without its internal prefix and without the
// bytes it last read (which may not be printable).
std::string short_reason(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0 && what.find("] ") != std::string::npos) what = what.substr(what.find("] ") + 2);
  const auto at = what.find("parse error at ");
  if (at != std::string::npos) what = what.substr(at + 15);
  const auto last = what.find("; last read:");
  if (last != std::string::npos) what = what.substr(0, last);
  return what;
}

#ifdef _WIN32
std::wstring wide(const fs::path& p) { return p.wstring(); }
#endif

// The file's exact bytes, or nothing when there is no file.
std::optional<std::string> read_settings(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (status.type() == fs::file_type::directory) {
    throw ConfigError(fmt::format("The settings file at {} can't be read (it is a folder).", to_utf8(path)));
  }
  return read_file(path);
}

// "<file><suffix>", beside the file.
fs::path beside(const fs::path& path, std::string_view suffix) {
  auto out = path;
  out += fs::path(std::string(suffix));
  return out;
}

// Sixteen hex digits fresh from the system's random source: no state that a forked process
// would share with its parent.
std::string random_hex() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

// Removes the temporary a failed save made. Whether that works is not reported: the caller's
// error is the one that says why the save failed.
void remove_ours(const fs::path& path) {
#ifdef _WIN32
  DeleteFileW(wide(path).c_str());
#else
  ::unlink(path.c_str());
#endif
}

// Names tried before giving up on finding a free temporary name; each is random, so only a folder
// that refuses every new name runs out.
constexpr int TEMPORARY_NAME_TRIES = 100;

// Writes content to a new file "<path>.<random>.tmp" that nobody else can have opened (created
// exclusively; a name that exists is never reused), forces it to disk and answers its path. On
// failure the file is removed again and the failure is an OsError.
fs::path write_temporary(const fs::path& path, const std::string& content) {
#ifdef _WIN32
  HANDLE file = INVALID_HANDLE_VALUE;
  fs::path tmp;
  for (int attempt = 1;; ++attempt) {
    tmp = beside(path, "." + random_hex() + ".tmp");
    file = CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    const bool taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    if (!taken || attempt == TEMPORARY_NAME_TRIES) throw OsError::windows(code, to_utf8(tmp));
  }
  std::size_t done = 0;
  DWORD failed = ERROR_SUCCESS;
  while (done < content.size() && failed == ERROR_SUCCESS) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr)) {
      failed = GetLastError();
    } else if (written == 0) {
      failed = ERROR_WRITE_FAULT;
    }
    done += written;
  }
  if (failed == ERROR_SUCCESS && !FlushFileBuffers(file)) failed = GetLastError();
  if (!CloseHandle(file) && failed == ERROR_SUCCESS) failed = GetLastError();
  if (failed != ERROR_SUCCESS) {
    remove_ours(tmp);
    throw OsError::windows(failed, to_utf8(tmp));
  }
  return tmp;
#else
  int fd = -1;
  fs::path tmp;
  for (int attempt = 1;; ++attempt) {
    tmp = beside(path, "." + random_hex() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    const int err = errno;
    if (err != EEXIST || attempt == TEMPORARY_NAME_TRIES) throw OsError(err, to_utf8(tmp));
  }
  int failed = 0;
  std::size_t done = 0;
  while (done < content.size() && failed == 0) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno != EINTR) failed = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  // A file system that writes late may report the failure only when the file is closed.
  if (::close(fd) != 0 && failed == 0 && errno != EINTR) failed = errno;
  if (failed != 0) {
    remove_ours(tmp);
    throw OsError(failed, to_utf8(tmp));
  }
  return tmp;
#endif
}

// Holds the advisory lock of "<file>.lock" for its lifetime: every process that saves the file
// takes it first, so one save's check and replacement never interleave with another's. The lock
// file is made when missing and left in place afterwards: removing it would let a process that
// had just opened the old one lock a file nobody else uses.
class SaveLock {
 public:
  explicit SaveLock(const fs::path& path) {
#ifdef _WIN32
    handle_ = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      throw OsError::windows(code, to_utf8(path));
    }
    // One byte is enough: every saver locks the same one. A synchronous handle makes the call
    // wait until the lock is ours.
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region_)) {
      const DWORD code = GetLastError();
      CloseHandle(handle_);
      throw OsError::windows(code, to_utf8(path));
    }
#else
    // Read-only is enough for flock, and works for a lock file someone else made.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw OsError(errno, to_utf8(path));
    // flock, not fcntl: its lock belongs to this open file, so two savers in one process exclude
    // each other too, and closing any other descriptor of the file does not drop it.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw OsError(err, to_utf8(path));
    }
#endif
  }
  ~SaveLock() {
#ifdef _WIN32
    UnlockFileEx(handle_, 0, 1, 0, &region_);
    CloseHandle(handle_);
#else
    ::close(fd_);  // releases the lock
#endif
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  OVERLAPPED region_{};  // offset 0
#else
  int fd_ = -1;
#endif
};

void replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  // Windows refuses to replace a file while anyone has it open (a reader, a virus scanner, an
  // indexer), even one that shares delete; they hold it for moments, so the replacement is tried
  // again for up to two seconds before the save fails.
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD code = GetLastError();
    const bool in_use = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    if (!in_use || attempt == 200) throw OsError::windows(code, to_utf8(from), to_utf8(to));
    Sleep(10);
  }
#else
  if (::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno, to_utf8(from), to_utf8(to));
  // Make the rename itself durable.
  if (const int dir = ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
#endif
}

// A path of a job as validation compares it: as written (normal form) and with links resolved as
// far as it exists. Two paths overlap when either form says so, so a folder reached through a link
// is caught as well as one named directly.
struct Place {
  explicit Place(std::string_view path) : written(normal_form(path)), real(real_form(path)) {}

  bool within(const Place& other) const {
    return is_within(written, other.written) || is_within(real, other.real);
  }
  bool same(const Place& other) const { return written == other.written || real == other.real; }

  std::string written;
  std::string real;
};

}  // namespace

const std::vector<std::string>& default_excludes() {
  static const std::vector<std::string> patterns = {
      "~$*",      "*.tmp",       "*.temp",          "*.crdownload",
      "*.part",   "Thumbs.db",   "desktop.ini",     "$RECYCLE.BIN/**",
      "System Volume Information/**", ".vellowen/**"};
  return patterns;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::string new_uuid() {
  static thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const auto r = engine();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

Job Job::create(std::string name, std::vector<std::string> sources, std::string destination) {
  Job job;
  job.id = new_uuid();
  job.name = std::move(name);
  job.sources = std::move(sources);
  job.destination = std::move(destination);
  return job;
}

void Job::validate() const {
  if (text::trim(name).empty()) throw ConfigError("This backup needs a name.");
  if (sources.empty() && files.empty()) throw ConfigError(fmt::format("'{}' has nothing to back up.", name));
  if (text::trim(destination).empty()) throw ConfigError(fmt::format("'{}' has no backup location.", name));
  if (deleted_retention_days < 0) throw ConfigError("Deleted-file retention cannot be negative.");
  if (settle_seconds < 0) throw ConfigError("Settle time cannot be negative.");
  if (versions.keep < 0) throw ConfigError("Number of previous versions to keep cannot be negative.");
  if (versions.max_age_days < 0) throw ConfigError("Version age limit cannot be negative.");

  for (const auto& source : sources) {
    if (!is_full_path(source)) {
      throw ConfigError(fmt::format("The folder '{}' of the backup '{}' must be a full path, like {}.", source, name,
                                    IS_WINDOWS ? "C:\\Users\\ann\\Documents" : "/home/ann/Documents"));
    }
  }
  for (const auto& file : files) {
    if (!is_full_path(file)) {
      throw ConfigError(fmt::format("The file '{}' of the backup '{}' must be a full path, like {}.", file, name,
                                    IS_WINDOWS ? "C:\\Users\\ann\\Documents\\notes.txt"
                                               : "/home/ann/Documents/notes.txt"));
    }
  }
  if (!is_full_path(destination)) {
    throw ConfigError(fmt::format("The backup location '{}' of the backup '{}' must be a full path, like {}.",
                                  destination, name, IS_WINDOWS ? "E:\\Backup" : "/media/ann/Backup"));
  }

  const Place dest(destination);
  std::vector<Place> earlier;
  for (const auto& source : sources) {
    const Place s(source);
    if (s.within(dest)) {
      throw ConfigError(fmt::format(
          "'{}' is inside the backup location '{}'. Choose a backup location outside the folder you're backing up.",
          source, destination));
    }
    if (dest.within(s)) {
      throw ConfigError(fmt::format(
          "The backup location '{}' is inside '{}'. Choose a backup location on a different drive or folder.",
          destination, source));
    }
    for (const auto& e : earlier) {
      if (s.within(e) || e.within(s)) {
        throw ConfigError(
            fmt::format("'{}' overlaps another folder in the same backup. Remove one of them.", source));
      }
    }
    earlier.push_back(s);
  }
  std::set<std::string> names;
  for (const auto& file : files) {
    if (Place(file).within(dest)) {
      throw ConfigError(fmt::format("'{}' is inside the backup location. Choose files from outside it.", file));
    }
    const auto base = base_name(file);
    if (!names.insert(text::lower(base)).second) {
      throw ConfigError(fmt::format(
          "Two of the chosen files are both called '{}'. Back up their folder instead, or add them as separate "
          "backups.",
          base));
    }
  }
  try {
    const engine::Filters filters(exclude, include);
  } catch (const engine::PatternError& e) {
    throw ConfigError(e.what());
  }
}

Json Job::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["sources"] = sources;
  out["destination"] = destination;
  out["files"] = files;
  out["enabled"] = enabled;
  out["exclude"] = exclude;
  out["include"] = include;
  out["versions"] = Json{{"keep", versions.keep}, {"max_age_days", versions.max_age_days}};
  out["deleted_retention_days"] = deleted_retention_days;
  out["skip_cloud_placeholders"] = skip_cloud_placeholders;
  out["settle_seconds"] = settle_seconds;
  out["mirror_deletes"] = mirror_deletes;
  return out;
}

Job Job::from_dict(const Json& record) {
  if (!record.is_object()) throw ConfigError("Every entry under \"jobs\" in the settings file must be a backup record.");

  std::vector<std::string> missing;
  for (const char* key : {"destination", "id", "name", "sources"})
    if (!record.contains(key)) missing.emplace_back(key);
  if (!missing.empty()) throw ConfigError(fmt::format("A backup entry is missing: {}.", fmt::join(missing, ", ")));

  Job job;
  // The name first, so that later messages can say which backup they are about.
  job.name = get_text(record["name"], "name", "");
  const auto& label = job.name;
  job.id = get_text(record["id"], "id", label);
  job.sources = get_texts(record["sources"], "sources", label);
  job.destination = get_text(record["destination"], "destination", label);
  if (auto it = record.find("files"); it != record.end()) job.files = get_texts(*it, "files", label);
  if (auto it = record.find("enabled"); it != record.end()) job.enabled = get_bool(*it, "enabled", label);
  if (auto it = record.find("exclude"); it != record.end()) job.exclude = get_texts(*it, "exclude", label);
  if (auto it = record.find("include"); it != record.end()) job.include = get_texts(*it, "include", label);
  if (auto it = record.find("deleted_retention_days"); it != record.end())
    job.deleted_retention_days = get_whole(*it, "deleted_retention_days", label);
  if (auto it = record.find("skip_cloud_placeholders"); it != record.end())
    job.skip_cloud_placeholders = get_bool(*it, "skip_cloud_placeholders", label);
  if (auto it = record.find("settle_seconds"); it != record.end())
    job.settle_seconds = get_number(*it, "settle_seconds", label);
  if (auto it = record.find("mirror_deletes"); it != record.end())
    job.mirror_deletes = get_bool(*it, "mirror_deletes", label);

  if (auto it = record.find("versions"); it != record.end()) {
    const Json& v = *it;
    const bool empty = v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
    if (!empty) {
      if (!v.is_object()) wrong_kind("versions", label, "a record with \"keep\" and \"max_age_days\"");
      for (const auto& [key, value] : v.items()) {
        if (key == "keep") {
          job.versions.keep = get_whole(value, "keep", label);
        } else if (key == "max_age_days") {
          job.versions.max_age_days = get_whole(value, "max_age_days", label);
        } else {
          throw ConfigError(fmt::format(
              "The previous-version settings of the backup '{}' have an unknown entry \"{}\"; only \"keep\" and "
              "\"max_age_days\" are allowed.",
              label, key));
        }
      }
    }
  }
  return job;
}

void Config::validate() const {
  std::set<std::string> seen;
  std::map<std::string, const Job*> ids;
  std::vector<std::pair<const Job*, Place>> destinations;
  for (const auto& j : jobs) {
    j.validate();
    if (!seen.insert(text::lower(text::trim(j.name))).second) {
      throw ConfigError(fmt::format("There are two backups named '{}'.", j.name));
    }
    // The id keys the job's records and its worker: two jobs sharing one would share both.
    if (const auto [it, fresh] = ids.emplace(j.id, &j); !fresh) {
      throw ConfigError(fmt::format(
          "The backups '{}' and '{}' have the same id '{}' in the settings file. Give one of them an id of its own.",
          it->second->name, j.name, j.id));
    }
    // Two mirrors in one folder, or one inside the other, would overwrite and quarantine each
    // other's files and prune each other's stores.
    const Place dest(j.destination);
    for (const auto& [other, other_dest] : destinations) {
      if (dest.same(other_dest)) {
        throw ConfigError(fmt::format(
            "The backups '{}' and '{}' use the same backup location '{}'. Give each backup a folder of its own, so "
            "they don't overwrite each other's files.",
            other->name, j.name, j.destination));
      }
      const bool inside = dest.within(other_dest);
      if (inside || other_dest.within(dest)) {
        const Job& inner = inside ? j : *other;
        const Job& outer = inside ? *other : j;
        throw ConfigError(fmt::format(
            "The backup location '{}' of '{}' is inside the backup location '{}' of '{}'. Give each backup a folder "
            "of its own, so they don't overwrite each other's files.",
            inner.destination, inner.name, outer.destination, outer.name));
      }
    }
    destinations.emplace_back(&j, dest);
  }
  if (!update_url.empty() && !updates::is_allowed_address(update_url))
    throw ConfigError(fmt::format("The update address '{}' must start with https://.", update_url));
  if (stale_after_days < 0) throw ConfigError("The days before a backup counts as out of date cannot be negative.");
  if (verify_cycle_days < 0) throw ConfigError("The days within which every backup copy is checked cannot be negative.");
}

const Job* Config::job(const std::string& wanted) const {
  for (const auto& j : jobs)
    if (j.id == wanted) return &j;
  return nullptr;
}

Job* Config::job(const std::string& wanted) {
  return const_cast<Job*>(static_cast<const Config&>(*this).job(wanted));
}

Json Config::to_dict() const {
  Json out = Json::object();
  out["version"] = version;
  out["start_with_windows"] = start_with_windows;
  out["check_for_updates"] = check_for_updates;
  if (!make_room_from_history) out["make_room_from_history"] = false;  // written only when switched off
  // Written only when changed: a file of the usual settings keeps the form it always had.
  if (stale_after_days != Config{}.stale_after_days) out["stale_after_days"] = stale_after_days;
  if (verify_cycle_days != Config{}.verify_cycle_days) out["verify_cycle_days"] = verify_cycle_days;
  out["update_url"] = update_url;
  Json list = Json::array();
  for (const auto& j : jobs) list.push_back(j.to_dict());
  out["jobs"] = std::move(list);
  return out;
}

Config Config::from_dict(const Json& record) {
  if (!record.is_object()) throw ConfigError("The settings file must hold one settings record ({ ... }).");
  Config config;
  if (auto it = record.find("version"); it != record.end()) {
    if (!it->is_number()) wrong_kind("version", "", "a whole number");
    if (it->is_number_float() && it->get<double>() > CONFIG_VERSION) {
      throw ConfigError("This settings file was written by a newer version of Vellowen. Please update the app.");
    }
    if (it->is_number_unsigned() && it->get<unsigned long long>() > CONFIG_VERSION) {
      throw ConfigError("This settings file was written by a newer version of Vellowen. Please update the app.");
    }
    config.version = get_whole(*it, "version", "");
    if (config.version > CONFIG_VERSION) {
      throw ConfigError("This settings file was written by a newer version of Vellowen. Please update the app.");
    }
  }
  if (auto it = record.find("jobs"); it != record.end() && !it->is_null()) {
    if (!it->is_array()) wrong_kind("jobs", "", "a list of backups");
    for (const auto& element : *it) config.jobs.push_back(Job::from_dict(element));
  }
  if (auto it = record.find("start_with_windows"); it != record.end()) config.start_with_windows = truthy(*it);
  if (auto it = record.find("check_for_updates"); it != record.end()) config.check_for_updates = truthy(*it);
  if (auto it = record.find("make_room_from_history"); it != record.end())
    config.make_room_from_history = truthy(*it);
  if (auto it = record.find("stale_after_days"); it != record.end())
    config.stale_after_days = get_whole(*it, "stale_after_days", "");
  if (auto it = record.find("verify_cycle_days"); it != record.end())
    config.verify_cycle_days = get_whole(*it, "verify_cycle_days", "");
  if (auto it = record.find("update_url"); it != record.end()) {
    if (it->is_string()) {
      config.update_url = it->get<std::string>();
    } else if (it->is_number()) {
      config.update_url = it->dump();
    } else if (!it->is_null()) {
      wrong_kind("update_url", "", "a web address");
    }
  }
  return config;
}

std::string config_text(const Config& config) { return config.to_dict().dump(2, ' ', true); }

ConfigConflict::ConfigConflict() : ConfigError(CONFIG_CONFLICT_MESSAGE) {}

ConfigStamp ConfigStamp::of(std::string content) {
  ConfigStamp stamp;
  stamp.content_ = std::move(content);
  return stamp;
}

LoadedConfig load_with_stamp(const std::optional<fs::path>& given) {
  const auto path = given ? *given : config_file();
  auto content = read_settings(path);
  if (!content) return {Config{}, ConfigStamp::absent()};
  Config config = parse(*content, path);
  return {std::move(config), ConfigStamp::of(std::move(*content))};
}

Config load(const std::optional<fs::path>& path) { return load_with_stamp(path).config; }

Config parse(std::string_view content, const fs::path& path) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  if (const auto bad = text::invalid_utf8_at(content)) {
    throw ConfigError(fmt::format("The settings file at {} is not UTF-8 text (byte {} is not valid).",
                                  to_utf8(path), *bad + 1));
  }
  Json record;
  try {
    record = Json::parse(content);
  } catch (const nlohmann::json::exception& e) {  // syntax errors, and numbers too large to hold
    throw ConfigError(
        fmt::format("The settings file at {} is damaged and can't be read ({}).", to_utf8(path), short_reason(e)));
  }
  try {
    Config config = Config::from_dict(record);
    config.validate();
    return config;
  } catch (const nlohmann::json::exception& e) {
    // Every type is checked before use; this only guards against a value we did not foresee.
    throw ConfigError(fmt::format("The settings file at {} holds a value of the wrong kind.", to_utf8(path)));
  }
}

ConfigStamp save(const Config& config, const std::optional<fs::path>& given,
                 const std::optional<ConfigStamp>& expected) {
  config.validate();
  const auto path = given ? *given : config_file();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw OsError(ec.value(), to_utf8(path.parent_path()));
  }
  auto text = config_text(config);
  const SaveLock lock(beside(path, ".lock"));
  if (expected) {
    const auto content = read_settings(path);
    const auto now = content ? ConfigStamp::of(*content) : ConfigStamp::absent();
    if (now != *expected) throw ConfigConflict();
  }
  const auto tmp = write_temporary(path, text);
  try {
    replace_file(tmp, path);
  } catch (...) {
    remove_ours(tmp);
    throw;
  }
  return ConfigStamp::of(std::move(text));
}

}  // namespace vellowen
