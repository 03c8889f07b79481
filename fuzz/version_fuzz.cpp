// Fuzzes the update check's version parser with arbitrary manifest texts. Besides never crashing,
// what it accepts must be consistent: a version is never newer than itself, its canonical text
// parses back to the same version, white space around it changes nothing, and any two texts are
// ordered exactly one way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vellowen/updates.h"

namespace {

using vellowen::updates::is_newer;
using vellowen::updates::parse_version;
using vellowen::updates::ParsedVersion;

void require(bool holds, const char* property, std::string_view input) {
  if (holds) return;
  fmt::print(stderr, "property failed: {} for {:?}\n", property, std::string(input));
  std::abort();
}

// The text a release or pre-release of these numbers is written as.
std::string canonical(const ParsedVersion& v) {
  return fmt::format("{}.{}.{}{}", v.major, v.minor, v.patch, v.release ? "" : "-pre");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_version(text);
  require(parsed.release == 0 || parsed.release == 1, "release flag is 0 or 1", text);
  require(!is_newer(text, text), "not newer than itself", text);
  require(parse_version(canonical(parsed)) == parsed, "canonical text round-trips", text);
  require(parse_version(" \t" + std::string(text) + "\r\n ") == parsed, "surrounding white space is ignored", text);

  // Two versions from one input: exactly one of newer, older or equal.
  const auto half = text.substr(0, size / 2);
  const auto rest = text.substr(size / 2);
  const bool newer = is_newer(half, rest);
  const bool older = is_newer(rest, half);
  const bool same = parse_version(half) == parse_version(rest);
  require(int(newer) + int(older) + int(same) == 1, "two versions are ordered one way", text);
  return 0;
}
