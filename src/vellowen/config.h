// The configuration: the user's backup jobs and the program-wide settings, their validation with
// the messages the user sees, and the file "config.json" that holds them.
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

// Reads, converts and validates the file (default: config_file()). No file: the default
// configuration, and nothing is written. Every problem is a ConfigError.
Config load(const std::optional<std::filesystem::path>& path = std::nullopt);

// What load() does with the file's bytes; path only names the file in messages.
Config parse(std::string_view content, const std::filesystem::path& path);

// Validates, then replaces the file atomically (temporary file forced to disk, then renamed over
// the target). Operating-system failures are OsError; the previous file stays whole.
void save(const Config& config, const std::optional<std::filesystem::path>& path = std::nullopt);

// The exact text save() writes.
std::string config_text(const Config& config);

}  // namespace vellowen
