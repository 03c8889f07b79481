#include "vellowen/ui/host/dev_http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "vellowen/log.h"

namespace vellowen::ui::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

auto host_log() { return log::get("vellowen.ui.devhost"); }

constexpr const char* JSON_TYPE = "application/json";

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
        part.find('\0') != std::string::npos)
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

std::string media_type(const std::string& content_type) {
  auto type = content_type.substr(0, content_type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

void refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  res.set_content(Json{{"error", why}}.dump(), JSON_TYPE);
}

}  // namespace

std::string new_token() {
  std::random_device source;  // the system's random source (getrandom / /dev/urandom)
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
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

DevHttpServer::DevHttpServer(Bridge& bridge, std::filesystem::path web_dir, std::string token)
    : bridge_(bridge), web_dir_(std::move(web_dir)), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {
  auto& server = *server_;
  server.set_payload_max_length(MAX_BODY_BYTES);

  // Before any route: only this host's own name and origin. A page of another site that makes its
  // name resolve to 127.0.0.1 sends its own Host; a page of another site calling us sends its Origin.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto host = req.get_header_value("Host");
    const bool own_host = host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
    const bool own_origin = !req.has_header("Origin") || req.get_header_value("Origin") == "http://" + host;
    if (own_host && own_origin) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, 403, own_host ? "foreign origin" : "foreign host");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const auto file = web_file(web_dir_, req.path);
    if (!file) return refuse(res, 404, "not found");
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    if (!in) return refuse(res, 404, "not found");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(body.str(), content_type_for(*file));
  });

  server.Post(R"(/api/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_header_value(TOKEN_HEADER), token_)) return refuse(res, 403, "wrong token");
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
      log::failure(*host_log(), spdlog::level::err, fmt::format("{} failed", operation), std::current_exception());
      return refuse(res, 500, SOMETHING_WENT_WRONG);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
  });
}

DevHttpServer::~DevHttpServer() { stop(); }

int DevHttpServer::bind(int port) {
  const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error(fmt::format("Can't listen on 127.0.0.1 port {}.", port));
  port_ = bound;
  return bound;
}

void DevHttpServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that came before the loop began would be lost, and the loop would never end.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevHttpServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string DevHttpServer::address() const { return fmt::format("http://127.0.0.1:{}/#token={}", port_, token_); }

}  // namespace vellowen::ui::host
