// A counter kept in the settings file's update address (an https address, as the settings
// require), for tests that race read-change-save rounds of the file.
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "vellowen/config.h"

namespace vellowen::testing {

inline std::string count_address(long long n) { return fmt::format("https://count.example/{}", n); }

// The address of the next count; the empty address counts as 0.
inline std::string next_count(const std::string& address) {
  const long long n = address.empty() ? 0 : std::stoll(address.substr(address.rfind('/') + 1));
  return count_address(n + 1);
}

// Adds increments to the count in the settings file at path, one read-change-save round each,
// saving against the stamp of what was read and starting the round again on a conflict. Throws
// what a load or a save throws otherwise.
inline void count_up(const std::filesystem::path& path, int increments) {
  for (int done = 0; done < increments;) {
    auto [config, stamp] = load_with_stamp(path);
    config.update_url = next_count(config.update_url);
    try {
      save(config, path, stamp);
      ++done;
    } catch (const ConfigConflict&) {
    }
  }
}

}  // namespace vellowen::testing
