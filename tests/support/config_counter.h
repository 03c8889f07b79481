// A counter kept in the settings file's update address (an https address, as the settings
// require), for tests that race read-change-save rounds of the file.
#pragma once

#include <string>

#include <fmt/format.h>

namespace vellowen::testing {

inline std::string count_address(long long n) { return fmt::format("https://count.example/{}", n); }

// The address of the next count; the empty address counts as 0.
inline std::string next_count(const std::string& address) {
  const long long n = address.empty() ? 0 : std::stoll(address.substr(address.rfind('/') + 1));
  return count_address(n + 1);
}

}  // namespace vellowen::testing
