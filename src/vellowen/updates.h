// The update check: reads the small manifest the maker publishes, compares its version with the
// running one, and says when the weekly automatic check is due. It only tells; installing is
// always left to the user. Stateless; every function may be called from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellowen/app_info.h"
#include "vellowen/clock.h"

namespace vellowen::updates {

// Seconds between automatic checks (7 days).
inline constexpr double CHECK_INTERVAL = 604800;
// Seconds allowed for one fetch.
inline constexpr double TIMEOUT = 8;
// The most of a manifest's body that is read; the rest is never downloaded.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
// State-database meta keys: the time of the last check attempt (epoch seconds as decimal text) and
// the version text the user chose to skip, as the manifest gave it.
inline constexpr const char* META_KEY_LAST_CHECK = "update:last_check";
inline constexpr const char* META_KEY_SKIPPED = "update:skipped_version";

// What one fetch found. `checked` is true once a manifest was received and parsed (also when it
// lacked a version); `error` holds one sentence when anything went wrong.
struct UpdateInfo {
  bool available = false;  // the manifest's version is newer than the running one
  std::string version;     // the manifest's "version", trimmed
  std::string url;         // its "url", trimmed; empty when missing
  std::string notes;       // its "notes", trimmed; empty when missing
  bool checked = false;
  std::string error;

  bool ok() const { return error.empty(); }
  bool operator==(const UpdateInfo&) const = default;
};

// A version reduced to what is compared: three numbers and whether it is a release (1) or a
// pre-release (0), compared element by element from the first.
struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  int release = 1;

  auto operator<=>(const ParsedVersion&) const = default;
};

// The manifest address built into the program (the VELLOWEN_UPDATE_URL build setting); empty when
// the build has none, and then only a configured address leads to a check.
std::string default_manifest_url();

// Reads any version text without failing. Leading white space and "v"/"V" are dropped; the numbers
// are the leading run of all-digit parts between ".", "-" and "+", padded with zeros to three and
// cut to three ("1.2" is 1.2.0, "1.2.3.4" is 1.2.3, "abc" and "1.0rc1" end early). A "-" or "+"
// followed by a letter anywhere makes it a pre-release ("2.0.0-beta", "2.0.0+build5"); a digit
// there does not ("1.0.0-1"). A number too large for 64 bits counts as the largest one.
ParsedVersion parse_version(std::string_view text);

// Whether the candidate parses greater than the current version (default: this program's).
bool is_newer(std::string_view candidate, std::string_view current = APP_VERSION);

// The answer for an update address that is not https (see is_allowed_address).
inline constexpr const char* MSG_NOT_HTTPS = "The update address must start with https://.";

// Whether an update address may be fetched: it begins with "https://" (letter case ignored), or
// with "http://" while plain http is allowed (allow_plain_http). The manifest names the download
// page the user is sent to, so it is read only from a server that proves who it is.
bool is_allowed_address(std::string_view address);

// Lets "http://" addresses through as well, for the whole process: the address itself and its
// redirects. Off unless set. Only tests set it, and the development host when asked to
// (--plain-http-updates): their manifest servers on the loopback interface have no certificate to
// show. The program never sets it.
void allow_plain_http(bool allowed);

// One HTTPS GET of the manifest with the User-Agent "Vellowen/1.0.0", following redirects (to
// https addresses only, while plain http is not allowed; no other scheme is ever read) and reading
// at most MAX_MANIFEST_BYTES of the body. `timeout` seconds bound the whole fetch, connection
// included. Never throws: an empty address, one that is not allowed (MSG_NOT_HTTPS, answered
// without any network access), a network failure or HTTP error status (a redirect refused
// included), a body that is not UTF-8 JSON (one cut off at the limit included) and a manifest
// without a version each come back as an `error` sentence; `checked` is true only for the last.
UpdateInfo fetch(std::string_view address, double timeout = TIMEOUT);

// Whether an automatic check is due: with no last check (absent or 0) always; otherwise once at
// least `interval` seconds have passed since it. A last check that is not a finite number or lies
// in the future (the clock was set back) also counts as due, so a wrong clock can't stop checks.
bool due(std::optional<double> last_check, double now = system_clock().now(), double interval = CHECK_INTERVAL);

}  // namespace vellowen::updates
