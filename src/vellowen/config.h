// The configuration: the user's backup jobs and the program-wide settings, their validation with
// the messages the user sees, and the file "config.json" that holds them. More than one process may
// save the file (the window application, `watch --web`, the development host): saves take a lock
// shared between processes, and a save can be made conditional on the file being unchanged since it
// was loaded, so that no process overwrites another's change unknowingly.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellowen {

using Json = nlohmann::ordered_json;

// Every configuration problem; the message is one finished sentence shown to the user unchanged.
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A conditional save found the file changed since it was loaded (another window or program saved
// it); nothing was written. The message asks the user to make the change again.
class ConfigConflict : public ConfigError {
 public:
  ConfigConflict();
};

inline constexpr const char* CONFIG_CONFLICT_MESSAGE =
    "Your settings were changed elsewhere (another Vellowen window or program) and have been reloaded. Please "
    "make your change again.";

inline constexpr int CONFIG_VERSION = 1;

// Patterns every new job excludes, in this order.
const std::vector<std::string>& default_excludes();

struct VersionPolicy {
  long long keep = 5;          // previous versions kept per file; 0: none are made
  long long max_age_days = 30; // versions older than this are pruned; 0: no age limit

  bool operator==(const VersionPolicy&) const = default;
};

// One set of sources mirrored to one destination. A plain value: copies are deep, and two jobs
// are equal when every field is.
struct Job {
  std::string id;
  std::string name;
  std::vector<std::string> sources;
  std::string destination;
  std::vector<std::string> files;
  bool enabled = true;
  std::vector<std::string> exclude = default_excludes();
  std::vector<std::string> include;
  VersionPolicy versions;
  long long deleted_retention_days = 30;
  bool skip_cloud_placeholders = true;
  double settle_seconds = 5.0;
  bool mirror_deletes = true;

  bool operator==(const Job&) const = default;

  // A new job with a fresh random id; the other fields take their defaults.
  static Job create(std::string name, std::vector<std::string> sources, std::string destination);

  // Throws ConfigError with the first problem found: every path must be a full path, no source may
  // overlap the destination or another source, and every pattern must be valid. Paths are compared
  // as written and with symbolic links resolved as far as they exist; a path that does not exist
  // yet is no problem.
  void validate() const;

  Json to_dict() const;
  // Throws ConfigError for missing keys or values of the wrong kind.
  static Job from_dict(const Json& record);
};

struct Config {
  std::vector<Job> jobs;
  bool start_with_windows = true;
  bool check_for_updates = true;
  // When a pass's copies don't fit on the backup drive, the oldest stored history is removed to make
  // room (engine::make_room); off, the pass copies nothing and reports the drive full.
  bool make_room_from_history = true;
  // Days after its last finished pass that a job counts as not backed up and asks for attention;
  // 0 never does.
  long long stale_after_days = 3;
  // Days within which the rolling verification reads every backup copy back once; 0 turns it off
  // (a verification asked for still runs).
  long long verify_cycle_days = 30;
  std::string update_url;
  long long version = CONFIG_VERSION;

  bool operator==(const Config&) const = default;

  // Validates every job, then that no two share a name (ignoring case and surrounding blanks) or an
  // id, and that no two destinations are the same folder or one inside the other; and that
  // update_url is empty or an address the update check may fetch (updates::is_allowed_address).
  void validate() const;
  // The first job with this id, or nothing.
  const Job* job(const std::string& id) const;
  Job* job(const std::string& id);

  Json to_dict() const;
  static Config from_dict(const Json& record);
};

// Truthiness of a settings value: false, 0, an empty text, null, an empty list or record are off;
// everything else is on.
bool truthy(const Json& value);

// A random version-4 UUID, 36 characters, lower case, hyphenated.
std::string new_uuid();

// What was read from the settings file: its exact bytes, or that there was no file. Two stamps are
// equal exactly when they describe the same bytes, or both no file; a file rewritten with the same
// settings in another layout has another stamp. The bytes themselves are kept (the file is a few
// kilobytes), so two different files can never share a stamp.
class ConfigStamp {
 public:
  // There was no file.
  static ConfigStamp absent() { return ConfigStamp(); }
  // The file held exactly these bytes.
  static ConfigStamp of(std::string content);

  bool is_absent() const { return !content_; }
  bool operator==(const ConfigStamp&) const = default;

 private:
  ConfigStamp() = default;
  std::optional<std::string> content_;
};

// A configuration together with the stamp of the bytes it was read from.
struct LoadedConfig {
  Config config;
  ConfigStamp stamp;
};

// Reads, converts and validates the file (default: config_file()). No file: the default
// configuration with the absent stamp, and nothing is written. Every problem is a ConfigError.
LoadedConfig load_with_stamp(const std::optional<std::filesystem::path>& path = std::nullopt);
// load_with_stamp's configuration alone.
Config load(const std::optional<std::filesystem::path>& path = std::nullopt);

// What load() does with the file's bytes; path only names the file in messages.
Config parse(std::string_view content, const std::filesystem::path& path);

// Validates, then replaces the file (default: config_file()) atomically and returns the stamp of
// what it wrote. The whole save holds an advisory lock on "<file>.lock" beside the file (made when
// missing, never removed), so saves of different processes and threads follow one another.
// With `expected`, the file is read again under the lock, and unless it still holds exactly what
// that stamp describes (absent: there is still no file) the save throws ConfigConflict and writes
// nothing; without it the save is unconditional.
// The text goes to a temporary of a name of its own in the same folder ("<file>.<random>.tmp"),
// is forced to disk and renamed over the target; a failure removes that temporary (and no other
// file) and is an OsError, and the previous file stays whole.
ConfigStamp save(const Config& config, const std::optional<std::filesystem::path>& path = std::nullopt,
                 const std::optional<ConfigStamp>& expected = std::nullopt);

// The exact text save() writes.
std::string config_text(const Config& config);

}  // namespace vellowen
