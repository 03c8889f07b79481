// The loopback web server on its own, with a bridge that records its calls: who may call is decided
// from the headers before any body is read, the page's answers carry their security headers, the
// port is its alone, and the token is fresh and random.
#include <atomic>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "vellowen/ui/bridge.h"
#include "vellowen/ui/host/web_server.h"

namespace vellowen::ui::host {
namespace {

using Json = nlohmann::ordered_json;
using testing::header_of;
using testing::raw_exchange;
using testing::request_head;
using testing::TempDir;
using testing::write_file;

// "echo" answers its arguments; "fail" fails outside any guard.
class RecordingBridge final : public Bridge {
 public:
  bool published(std::string_view operation) const override { return operation == "echo" || operation == "fail"; }
  Json call(std::string_view operation, const Json& args) override {
    ++calls;
    if (operation == "fail") throw std::runtime_error("the disk caught fire");
    return Json{{"args", args}};
  }
  std::atomic<int> calls{0};
};

constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

class WebServerTest : public ::testing::Test {
 protected:
  WebServerTest() {
    write_file(web / "index.html", "<!doctype html><title>page</title>");
    server.bind(0);
    server.start();
  }
  int port() const {
    // The port is in the address: "http://127.0.0.1:{port}/#token=…".
    const auto address = server.address();
    return std::stoi(address.substr(17, address.find('/', 17) - 17));
  }
  std::string host() const { return fmt::format("Host: 127.0.0.1:{}", port()); }

  TempDir dir;
  fs::path web = dir / "web";
  RecordingBridge bridge;
  WebServer server{bridge, web, TOKEN};
};

TEST_F(WebServerTest, RefusesFromTheHeadersAloneWithoutReadingTheBody) {
  const auto token = fmt::format("{}: {}", TOKEN_HEADER, TOKEN);
  const auto json = "Content-Type: application/json";
  const auto length = "Content-Length: 1000";  // and the 1000 bytes never come
  const struct {
    const char* what;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string error;
  } cases[] = {
      {"a wrong token", "POST", "/api/echo", {host(), json, length, fmt::format("{}: {}", TOKEN_HEADER, std::string(32, 'f'))}, 403, "wrong token"},
      {"no token", "POST", "/api/echo", {host(), json, length}, 403, "wrong token"},
      {"the token twice", "POST", "/api/echo", {host(), json, length, token, token}, 403, "wrong token"},
      {"another host name", "POST", "/api/echo", {fmt::format("Host: evil.test:{}", port()), json, length, token}, 403, "foreign host"},
      {"no host", "POST", "/api/echo", {json, length, token}, 403, "foreign host"},
      {"two hosts", "POST", "/api/echo", {host(), host(), json, length, token}, 403, "foreign host"},
      {"another site's page", "POST", "/api/echo", {host(), "Origin: http://evil.test", json, length, token}, 403, "foreign origin"},
      {"a wrong token asking to go on", "POST", "/api/echo", {host(), json, length, "Expect: 100-continue"}, 403, "wrong token"},
      {"a chunked body", "POST", "/api/echo", {host(), json, token, "Transfer-Encoding: chunked"}, 411,
       "a body needs a Content-Length and no transfer coding"},
      {"a chunked body with a length too", "POST", "/api/echo", {host(), json, token, length, "Transfer-Encoding: chunked"}, 411,
       "a body needs a Content-Length and no transfer coding"},
      {"no length", "POST", "/api/echo", {host(), json, token}, 411, "a body needs a Content-Length"},
      {"a length over the limit", "POST", "/api/echo",
       {host(), json, token, fmt::format("Content-Length: {}", MAX_BODY_BYTES + 1)}, 413, "the body is too large"},
      {"a huge length", "POST", "/api/echo", {host(), json, token, "Content-Length: 99999999999999999999999"}, 400,
       "Content-Length must be one number"},
      {"a length with more after it", "POST", "/api/echo", {host(), json, token, "Content-Length: 12abc"}, 400,
       "Content-Length must be one number"},
      {"two lengths", "POST", "/api/echo", {host(), json, token, "Content-Length: 2", "Content-Length: 1000"}, 400,
       "Content-Length must be one number"},
      {"another method", "PUT", "/api/echo", {host(), json, token, length}, 405, "method not allowed"},
      {"a post elsewhere", "POST", "/upload", {host(), json, token, length}, 404, "not found"},
  };
  for (const auto& c : cases) {
    const auto answer = raw_exchange(port(), request_head(c.method, c.path, c.headers));
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.headers << answer.body;
    // The server's own refusal, not the library's after giving up on the body.
    EXPECT_EQ(answer.body, Json({{"error", c.error}}).dump()) << c.what;
    EXPECT_EQ(header_of(answer, "Connection"), "close") << c.what;
  }
  EXPECT_EQ(bridge.calls, 0);

  // The same headers with the body that was promised get through.
  const std::string args = R"(["x"])";
  const auto answer = raw_exchange(
      port(), request_head("POST", "/api/echo", {host(), json, token, fmt::format("Content-Length: {}", args.size())}) + args);
  EXPECT_EQ(answer.status, 200) << answer.headers << answer.body;
  EXPECT_EQ(answer.body, R"({"args":["x"]})");
}

TEST_F(WebServerTest, AnswersThePageAndTheBridge) {
  httplib::Client client("127.0.0.1", port());
  const httplib::Headers with_token{{TOKEN_HEADER, TOKEN}};

  // A body of exactly the limit is read; the bridge sees the arguments.
  const auto big = Json{std::string(MAX_BODY_BYTES - 4, 'x')}.dump();
  ASSERT_EQ(big.size(), MAX_BODY_BYTES);
  const auto echoed = client.Post("/api/echo", with_token, big, "application/json");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_EQ(Json::parse(echoed->body)["args"][0].get<std::string>().size(), MAX_BODY_BYTES - 4);

  const struct {
    const char* what;
    std::string operation;
    std::string body;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"the host's own origin", "echo", "[]", {{TOKEN_HEADER, TOKEN}, {"Origin", fmt::format("http://127.0.0.1:{}", port())}}, 200},
      {"localhost as the name", "echo", "[]",
       {{TOKEN_HEADER, TOKEN}, {"Host", fmt::format("localhost:{}", port())}, {"Origin", fmt::format("http://localhost:{}", port())}}, 200},
      {"the null origin", "echo", "[]", {{TOKEN_HEADER, TOKEN}, {"Origin", "null"}}, 403},
      {"an operation that is not published", "secret", "[]", {{TOKEN_HEADER, TOKEN}}, 404},
      {"a record", "echo", "{}", {{TOKEN_HEADER, TOKEN}}, 400},
      {"a failure of the operation", "fail", "[]", {{TOKEN_HEADER, TOKEN}}, 500},
  };
  for (const auto& c : cases) {
    const auto res = client.Post(("/api/" + c.operation).c_str(), c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    if (c.status == 500) {
      EXPECT_EQ(Json::parse(res->body), (Json{{"error", SOMETHING_WENT_WRONG}})) << "nothing of the failure's text";
      EXPECT_EQ(res->body.find("fire"), std::string::npos);
    }
  }

  // The page, with its security headers; never a CORS header, on any answer.
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><title>page</title>");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), CONTENT_SECURITY_POLICY);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  for (const auto* res : {&*page, &*echoed}) {
    for (const auto& [name, value] : res->headers) {
      std::string lowered = name;
      for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_FALSE(lowered.starts_with("access-control-")) << name;
    }
  }
  const auto options = client.Options("/api/echo");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 405);
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "");
}

TEST_F(WebServerTest, ThePortIsItsAloneAndOnlyOnTheLoopbackAddress) {
  RecordingBridge other_bridge;
  WebServer second(other_bridge, web, TOKEN);
  try {
    second.bind(port());
    ADD_FAILURE() << "a second server shares port " << port();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("Can't listen on 127.0.0.1 port {}: another program is using it, or it isn't allowed.", port()));
  }
  // Another loopback address reaches a server listening on every address, not this one.
  httplib::Client elsewhere("127.0.0.2", port());
  EXPECT_FALSE(elsewhere.Get("/")) << "answered on 127.0.0.2";
  httplib::Client client("127.0.0.1", port());
  EXPECT_TRUE(client.Get("/"));
}

TEST(WebServer, ABoundServerNeverStartedGivesItsPortBack) {
  TempDir dir;
  RecordingBridge bridge;
  int port = 0;
  {
    WebServer first(bridge, dir.path(), TOKEN);
    port = first.bind(0);
  }
  WebServer again(bridge, dir.path(), TOKEN);
  EXPECT_EQ(again.bind(port), port);
  again.stop();
  again.stop();
}

TEST(WebServer, TokensAre128RandomBitsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto token = new_token();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vellowen::ui::host
