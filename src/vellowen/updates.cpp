#include "vellowen/updates.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#else
#include <dlfcn.h>

#include <curl/curl.h>
#endif
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellowen/text.h"

#ifndef VELLOWEN_UPDATE_URL
#define VELLOWEN_UPDATE_URL ""
#endif

namespace vellowen::updates {
namespace {

constexpr const char* NO_LOCATION = "No update location has been configured.";
constexpr const char* INCOMPLETE = "The update information was incomplete.";
// Only these schemes are ever fetched, for the address itself and for every redirect: neither a
// plain http redirect (which anyone on the way could answer) nor one pointing at file:// (or any
// other protocol the library knows) may make the program read something else than the published
// manifest.
constexpr const char* SECURE_SCHEMES = "https";
constexpr const char* WEB_SCHEMES = "http,https";  // while plain http is allowed (tests)

std::atomic<bool> plain_http{false};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char p, char c) { return p == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c); });
}
// As many redirects as a browser-like client follows before it gives up on a loop.
constexpr long MAX_REDIRECTS = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '.' || c == '-' || c == '+'; }

// The part's decimal value, or nothing when it is empty or holds anything but ASCII digits.
std::optional<std::uint64_t> number_of(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  for (const char c : part) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
  }
  return value;
}

struct Body {
  std::string bytes;
  bool capped = false;  // the body went on past MAX_MANIFEST_BYTES; the rest was not read
};

// The GET. The body's first bytes, or the failure's own text.
struct Download {
  Body body;
  std::string failure;
};

#ifdef _WIN32
// WinHTTP's failures in the words the check's message carries (English like the rest of it; the
// system's own texts would follow the display language).
std::string winhttp_failure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server's name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset";
    case ERROR_WINHTTP_REDIRECT_FAILED: return fmt::format("maximum ({}) redirects followed", MAX_REDIRECTS);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer was not understood";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate or secure connection was refused";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL: return "the address is not a web address";
    default: return fmt::format("network error {}", code);
  }
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), std::numeric_limits<int>::max()));
  std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), static_cast<int>(out.size()));
  return out;
}

struct InternetDeleter {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

Download download(const std::string& address, double timeout) {
  Download result;
  const auto fail = [&result](DWORD code) {
    result.failure = winhttp_failure(code);
    return result;
  };
  using steady = std::chrono::steady_clock;
  const auto limit = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 1e6) : 0.001;
  const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(limit));
  // Every wait is bounded by what is left of the whole fetch, so a server that trickles bytes
  // cannot hold the caller past the time-out (WinHTTP's own time-outs are per operation).
  const auto remaining_ms = [&deadline]() -> int {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
  };

  const auto wide_address = widen(address);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide_address.c_str(), static_cast<DWORD>(wide_address.size()), 0, &parts))
    return fail(::GetLastError());
  // Only https is fetched (and http while allowed); WinHTTP itself follows redirects only to http
  // and https, and from https to https alone under the redirect policy set below.
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && !(parts.nScheme == INTERNET_SCHEME_HTTP && plain_http.load()))
    return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  const auto agent = widen(fmt::format("{}/{}", APP_NAME, APP_VERSION));
  Internet session(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(::GetLastError());
  Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(::GetLastError());
  Internet request(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail(::GetLastError());
  HINTERNET h = request.get();
  DWORD redirects = MAX_REDIRECTS;
  ::WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  // Never from https down to http: such a redirect is answered as it came (a 3xx, a failure below).
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  if (!::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) return fail(::GetLastError());
  // Waits for the next step, or the time-out when the deadline has passed.
  const auto bound_waits = [&]() {
    const int ms = remaining_ms();
    if (ms == 0) return false;
    ::WinHttpSetTimeouts(h, ms, ms, ms, ms);
    DWORD response_ms = static_cast<DWORD>(ms);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
    return true;
  };

  if (!bound_waits()) return fail(ERROR_WINHTTP_TIMEOUT);
  if (!::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return fail(::GetLastError());
  if (!bound_waits()) return fail(ERROR_WINHTTP_TIMEOUT);
  if (!::WinHttpReceiveResponse(h, nullptr)) return fail(::GetLastError());

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(::GetLastError());
  // An HTTP error status is a failure to reach the manifest, not a body to parse; so is a redirect
  // that was not followed (to another scheme, or past the limit).
  if (status >= 400) {
    result.failure = fmt::format("The requested URL returned error: {}", status);
    return result;
  }
  if (status >= 300) return fail(ERROR_WINHTTP_REDIRECT_FAILED);

  char buffer[8192];
  for (;;) {
    if (!bound_waits()) return fail(ERROR_WINHTTP_TIMEOUT);
    const auto room = MAX_MANIFEST_BYTES - result.body.bytes.size();
    DWORD got = 0;
    // One byte past the limit tells a body that goes on from one that ends exactly there.
    if (!::WinHttpReadData(h, buffer, static_cast<DWORD>(std::min(sizeof buffer, room + 1)), &got))
      return fail(::GetLastError());
    if (got == 0) return result;
    if (got > room) {
      result.body.bytes.append(buffer, room);
      result.body.capped = true;
      return result;
    }
    result.body.bytes.append(buffer, got);
  }
}
#else
// libcurl, loaded the first time a fetch runs rather than linked: it brings some thirty libraries
// (TLS, Kerberos, LDAP, SSH…) whose loading would otherwise be paid by every start of the command
// line, `--version` and `status` included. Loading and curl's one-time set-up happen once, so they
// never race with another thread's first handle. Null when the library isn't there.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
};

// The library's name with its interface version: the one libcurl4 installs.
constexpr const char* CURL_LIBRARY = "libcurl.so.4";

const Curl* curl_library() {
  static const Curl* const loaded = []() -> const Curl* {
    void* library = ::dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Curl curl{};
    const auto bind = [library](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      return function != nullptr;
    };
    if (!bind(curl.global_init, "curl_global_init") || !bind(curl.easy_init, "curl_easy_init") ||
        !bind(curl.easy_cleanup, "curl_easy_cleanup") || !bind(curl.easy_setopt, "curl_easy_setopt") ||
        !bind(curl.easy_perform, "curl_easy_perform") || !bind(curl.easy_strerror, "curl_easy_strerror"))
      return nullptr;
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &curl;
  }();
  return loaded;
}

// Keeps the first MAX_MANIFEST_BYTES and then ends the transfer (a short count makes curl stop).
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const auto length = size * count;
  const auto room = MAX_MANIFEST_BYTES - body.bytes.size();
  if (length <= room) {
    body.bytes.append(data, length);
    return length;
  }
  body.bytes.append(data, room);
  body.capped = true;
  return room;
}

Download download(const std::string& address, double timeout) {
  Download result;
  const Curl* const curl = curl_library();
  if (!curl) {
    result.failure = fmt::format("the network library ({}) isn't installed", CURL_LIBRARY);
    return result;
  }
  const auto cleanup = [curl](CURL* handle) { curl->easy_cleanup(handle); };
  std::unique_ptr<CURL, decltype(cleanup)> handle(curl->easy_init(), cleanup);
  if (!handle) {
    result.failure = "the network library could not start";
    return result;
  }
  CURL* h = handle.get();
  char error_text[CURL_ERROR_SIZE] = {};
  const auto user_agent = fmt::format("{}/{}", APP_NAME, APP_VERSION);
  // Milliseconds, at least 1: curl reads 0 as "no limit".
  const long timeout_ms = std::isfinite(timeout) && timeout > 0
                              ? static_cast<long>(std::min(std::ceil(timeout * 1000), double(std::numeric_limits<long>::max() / 2)))
                              : 1;
  curl->easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl->easy_setopt(h, CURLOPT_URL, address.c_str());
  const char* schemes = plain_http.load() ? WEB_SCHEMES : SECURE_SCHEMES;
  if (curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes) != CURLE_OK ||
      curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes) != CURLE_OK) {
    result.failure = "the network library cannot be held to secure connections";
    return result;
  }
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl->easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl->easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // An HTTP error status is a failure to reach the manifest, not a body to parse.
  curl->easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // The whole fetch, not each wait on the network: a server that trickles bytes must not hold the
  // caller (a call thread of the window) for longer than the time-out.
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // No signals: the fetch runs on one of several threads.
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &result.body);

  const CURLcode code = curl->easy_perform(h);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && result.body.capped)) return result;
  std::string text = error_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  result.failure = text.empty() ? curl->easy_strerror(code) : text;
  return result;
}

#endif

// A manifest member's value as text: strings as they are, numbers and booleans as JSON writes
// them, anything else (null, an object, a list) as missing.
std::string member_text(const nlohmann::json& manifest, const char* name) {
  const auto it = manifest.find(name);
  if (it == manifest.end()) return {};
  if (it->is_string()) return text::trim(it->get_ref<const std::string&>());
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

}  // namespace

std::string default_manifest_url() { return VELLOWEN_UPDATE_URL; }

bool is_allowed_address(std::string_view address) {
  return starts_with_ignoring_case(address, "https://") ||
         (plain_http.load() && starts_with_ignoring_case(address, "http://"));
}

void allow_plain_http(bool allowed) { plain_http.store(allowed); }

ParsedVersion parse_version(std::string_view text) {
  std::string trimmed = text::trim(text);
  std::string_view rest(trimmed);
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);

  std::uint64_t numbers[3] = {0, 0, 0};
  std::size_t taken = 0;
  for (std::string_view parts = rest; taken < 3;) {
    std::size_t end = 0;
    while (end < parts.size() && !is_separator(parts[end])) ++end;
    const auto value = number_of(parts.substr(0, end));
    if (!value) break;
    numbers[taken++] = *value;
    if (end == parts.size()) break;
    parts.remove_prefix(end + 1);
  }

  bool pre_release = false;
  for (std::size_t i = 0; i + 1 < rest.size() && !pre_release; ++i)
    pre_release = (rest[i] == '-' || rest[i] == '+') && is_letter(rest[i + 1]);
  return ParsedVersion{numbers[0], numbers[1], numbers[2], pre_release ? 0 : 1};
}

bool is_newer(std::string_view candidate, std::string_view current) {
  return parse_version(candidate) > parse_version(current);
}

UpdateInfo fetch(std::string_view address, double timeout) {
  UpdateInfo info;
  if (address.empty()) {
    info.error = NO_LOCATION;
    return info;
  }
  if (!is_allowed_address(address)) {
    info.error = MSG_NOT_HTTPS;
    return info;
  }
  const auto got = download(std::string(address), timeout);
  if (!got.failure.empty()) {
    info.error = fmt::format("Couldn't reach the update server ({}).", got.failure);
    return info;
  }
  const auto& bytes = got.body.bytes;
  if (const auto bad = text::invalid_utf8_at(bytes)) {
    info.error = fmt::format("The update information was unreadable (invalid UTF-8 at byte {}).", *bad);
    return info;
  }
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    info.error = fmt::format("The update information was unreadable ({}).", e.what());
    return info;
  }
  info.checked = true;
  if (!manifest.is_object()) {
    info.error = INCOMPLETE;
    return info;
  }
  info.version = member_text(manifest, "version");
  if (info.version.empty()) {
    info.error = INCOMPLETE;
    return info;
  }
  info.url = member_text(manifest, "url");
  info.notes = member_text(manifest, "notes");
  info.available = is_newer(info.version);
  return info;
}

bool due(std::optional<double> last_check, double now, double interval) {
  if (!last_check || *last_check == 0 || !std::isfinite(*last_check) || *last_check > now) return true;
  return now - *last_check >= interval;
}

}  // namespace vellowen::updates
