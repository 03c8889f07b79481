// httplib.h first: on Windows it brings winsock2.h, which must come before windows.h.
#include <httplib.h>

#include "vellowen/ui/host/web_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellowen/log.h"
#include "vellowen/os_error.h"

namespace vellowen::ui::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

auto server_log() { return log::get("vellowen.ui.web"); }

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* API_PREFIX = "/api/";

const char* content_type_for(const fs::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The file of the web folder a request path names, or absent. Each component must be a plain
// name (no "." or "..", no backslash or NUL), and the file, its links resolved, must still lie in
// the web folder and be a regular file.
std::optional<fs::path> web_file(const fs::path& web_dir, const std::string& request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string rel = request_path.substr(1);
  if (rel.empty()) rel = "index.html";
  fs::path joined;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto end = std::min(rel.find('/', start), rel.size());
    const auto part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
        part.find('\0') != std::string::npos || part.find(':') != std::string::npos)
      return std::nullopt;
    joined /= part;
    start = end + 1;
  }
  std::error_code ec;
  const auto root = fs::canonical(web_dir, ec);
  if (ec) return std::nullopt;
  const auto real = fs::canonical(root / joined, ec);
  if (ec) return std::nullopt;
  const auto inside = real.lexically_relative(root);
  if (inside.empty() || *inside.begin() == ".." || inside.is_absolute()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string media_type(const std::string& content_type) {
  auto type = content_type.substr(0, content_type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  return lower(type);
}

// The header's value when the request carries it exactly once.
std::optional<std::string> single(const httplib::Request& req, const char* name) {
  if (req.get_header_value_count(name) != 1) return std::nullopt;
  return req.get_header_value(name);
}

// A Content-Length as the standard writes it: decimal digits only. Absent for anything else, and
// for a number too large to hold (which no body of ours may be anyway).
std::optional<std::uint64_t> plain_length(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

void refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(Json{{"error", why}}.dump(), JSON_TYPE);
  if (status == 405) res.set_header("Allow", "GET, HEAD, POST");
}

// Why a request may not go further, judged from its headers alone (nothing of its body has been
// read): {status, reason}, or absent when it may.
struct Refusal {
  int status;
  const char* why;
};
std::optional<Refusal> check_headers(const httplib::Request& req, int port, const std::string& token) {
  // Only this host's own name and origin. A page of another site that makes its name resolve to
  // 127.0.0.1 sends its own Host; a page of another site calling us sends its Origin.
  const auto host = single(req, "Host");
  if (!host || (*host != fmt::format("127.0.0.1:{}", port) && *host != fmt::format("localhost:{}", port)))
    return Refusal{403, "foreign host"};
  const auto origins = req.get_header_value_count("Origin");
  if (origins > 1 || (origins == 1 && req.get_header_value("Origin") != "http://" + *host))
    return Refusal{403, "foreign origin"};

  if (req.method == "GET" || req.method == "HEAD") return std::nullopt;
  if (req.method != "POST") return Refusal{405, "method not allowed"};
  const auto given = single(req, TOKEN_HEADER);
  if (!given || !same_secret(*given, token)) return Refusal{403, "wrong token"};
  // The body's length must be known before it is read, and small: a chunked body (or any other
  // transfer coding) or one without a length could run on for ever.
  if (req.has_header("Transfer-Encoding")) return Refusal{411, "a body needs a Content-Length and no transfer coding"};
  if (!req.has_header("Content-Length")) return Refusal{411, "a body needs a Content-Length"};
  const auto declared = single(req, "Content-Length");
  const auto length = declared ? plain_length(*declared) : std::nullopt;
  if (!length) return Refusal{400, "Content-Length must be one number"};
  if (*length > MAX_BODY_BYTES) return Refusal{413, "the body is too large"};
  if (!req.path.starts_with(API_PREFIX)) return Refusal{404, "not found"};
  return std::nullopt;
}

// The listening socket is this server's alone. (The library's default lets a second socket of the
// same user share the port on Linux, and on Windows asks for a shared address first.)
void exclusive_socket_options(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  // Only lets a restarted program listen again while connections of its last run linger.
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

void random_bytes(unsigned char* out, std::size_t n) {
#ifdef _WIN32
  const NTSTATUS status = ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0)
    throw OsError::windows(static_cast<unsigned long>(status), EIO, "The system's random generator failed");
#else
  while (n > 0) {
    const auto got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
#endif
}

}  // namespace

std::string new_token() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  std::string token;
  for (const auto b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Every character is looked at whatever the others are; only the length shows in the time.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

WebServer::WebServer(Bridge& bridge, std::filesystem::path web_dir, std::string token)
    : bridge_(bridge), web_dir_(std::move(web_dir)), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
  auto& server = *server_;
  server.set_socket_options(exclusive_socket_options);
  // A second guard behind the checks below: the library itself refuses a longer body.
  server.set_payload_max_length(MAX_BODY_BYTES);
  // One request per connection: a refused request's body, never read, is closed with its
  // connection instead of being read as the next request.
  server.set_keep_alive_max_count(1);
  server.set_default_headers({
      {"Content-Security-Policy", CONTENT_SECURITY_POLICY},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });

  // Runs once the headers are in and before the library reads any of the body.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto refusal = check_headers(req, port_, token_);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, refusal->status, refusal->why);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that asks before sending its body hears the refusal instead of "go on".
  server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto refusal = check_headers(req, port_, token_);
    if (!refusal) return 100;
    refuse(res, refusal->status, refusal->why);
    return refusal->status;
  });
  // The library would otherwise put the failure's text in a header of the answer.
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    log::failure(*server_log(), spdlog::level::err, fmt::format("answering {} failed", req.method), error);
    refuse(res, 500, SOMETHING_WENT_WRONG);
  });

  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const auto file = web_file(web_dir_, req.path);
    if (!file) return refuse(res, 404, "not found");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in) return refuse(res, 404, "not found");
    res.set_content(body.str(), content_type_for(*file));
  });

  server.Post(R"(/api/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string operation = req.matches[1];
    if (!bridge_.published(operation)) return refuse(res, 404, "no such operation");
    if (media_type(req.get_header_value("Content-Type")) != JSON_TYPE) return refuse(res, 400, "not JSON");
    const auto args = Json::parse(req.body, nullptr, false);
    if (args.is_discarded() || !args.is_array() || !nested_within(args))
      return refuse(res, 400, "the body must be a JSON array of arguments");
    Json answer;
    try {
      answer = bridge_.call(operation, args);
    } catch (...) {
      log::failure(*server_log(), spdlog::level::err, fmt::format("{} failed", operation), std::current_exception());
      return refuse(res, 500, SOMETHING_WENT_WRONG);
    }
    res.set_content(answer.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
  });
}

WebServer::~WebServer() { stop(); }

int WebServer::bind(int port) {
  const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    if (port == 0) throw std::runtime_error("Can't listen on 127.0.0.1: no free port was given.");
    throw std::runtime_error(
        fmt::format("Can't listen on 127.0.0.1 port {}: another program is using it, or it isn't allowed.", port));
  }
  port_ = bound;
  return bound;
}

void WebServer::start() {
  started_ = true;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    loop_ended_ = true;
  });
  // A stop() that came before the loop began would be lost, and the loop would never end.
  while (!server_->is_running() && !loop_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WebServer::stop() {
  // The library closes its listening socket only from a running loop: one bound and never started
  // is started to be closed.
  if (port_ != 0 && !started_) start();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string WebServer::address() const { return fmt::format("http://127.0.0.1:{}/#token={}", port_, token_); }

}  // namespace vellowen::ui::host
