// The update check: version parsing and comparison, the weekly timing rule, fetch against a real
// HTTP server on the loopback interface (plain http let through for it), and the refusal of every
// address that is not https.
#include "vellowen/updates.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/plain_http.h"
#include "support/temp_dir.h"

namespace vellowen::updates {

void PrintTo(const ParsedVersion& v, std::ostream* out) {
  *out << fmt::format("{}.{}.{} release={}", v.major, v.minor, v.patch, v.release);
}

namespace {

using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

TEST(UpdatesParse, VersionTexts) {
  struct Case {
    const char* text;
    ParsedVersion want;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3, 1}},
      {"1.2", {1, 2, 0, 1}},
      {"V2.0.1", {2, 0, 1, 1}},
      {"v2.0.1", {2, 0, 1, 1}},
      {"  vV2.0.1 \n", {2, 0, 1, 1}},
      {"1.2.3.4", {1, 2, 3, 1}},
      {"abc", {0, 0, 0, 1}},
      {"", {0, 0, 0, 1}},
      {"1.0rc1", {1, 0, 0, 1}},
      {"2.0.0-beta", {2, 0, 0, 0}},
      {"1.0.1-rc1", {1, 0, 1, 0}},
      {"2.0.0+build5", {2, 0, 0, 0}},
      {"1.0.0-1", {1, 0, 0, 1}},
      {"1.0.0-", {1, 0, 0, 1}},
      {"1..2", {1, 0, 0, 1}},      // an empty part ends the numbers
      {"1-2-3", {1, 2, 3, 1}},     // every separator splits
      {"1.x-alpha.3", {1, 0, 0, 0}},
      {"007.010.000", {7, 10, 0, 1}},
      {"1.-2.3", {1, 0, 0, 1}},    // "-" before a digit: still a release, and "" ends the numbers
      {"1.2.3-\xC3\xA9", {1, 2, 3, 1}},  // a non-ASCII letter is no pre-release mark
      {"\xD9\xA1.2", {0, 0, 0, 1}},      // only ASCII digits count
      {"18446744073709551615.1", {MAX, 1, 0, 1}},
      {"99999999999999999999999.1", {MAX, 1, 0, 1}},
      {"\xFF\xFE 1.2", {0, 0, 0, 1}},    // bytes that are not UTF-8 read as no number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.want);
  }
}

TEST(UpdatesParse, IsNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false},
      {"2.0.0-beta", "2.0.0", false},
      {"2.0.0", "2.0.0-beta", true},
      {"1.0.1-rc1", "1.0.0", true},
      {"2.0.0+build5", "2.0.0", false},
      {"1.2.3.4", "1.2.3", false},
      {"V2.0.1", "2.0.1", false},
      {"1.0.0", "1.0.0", false},
      {"1.0.0-1", "1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.candidate, c.current));
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer);
  }
  // Against the running version (1.0.0).
  EXPECT_TRUE(is_newer("1.0.1"));
  EXPECT_FALSE(is_newer("1.0.0"));
  EXPECT_FALSE(is_newer("1.0.0-rc2"));
}

TEST(UpdatesDue, Timing) {
  const double now = 1'700'000'000.5;
  struct Case {
    const char* name;
    std::optional<double> last;
    double interval;
    bool due;
  };
  const Case cases[] = {
      {"never checked", std::nullopt, CHECK_INTERVAL, true},
      {"last check 0", 0.0, CHECK_INTERVAL, true},
      {"exactly a week ago", now - 604800, CHECK_INTERVAL, true},
      {"a second less than a week", now - 604799, CHECK_INTERVAL, false},
      {"just now", now, CHECK_INTERVAL, false},
      {"short interval", now - 10, 10, true},
      {"in the future (clock set back)", now + 3600, CHECK_INTERVAL, true},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), CHECK_INTERVAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due(c.last, now, c.interval), c.due);
  }
}

// A TCP socket on 127.0.0.1 that listens (or, with listen false, only holds a port that nobody
// listens on) and never serves: the system completes connections to it and then nothing is said.
class Listener {
 public:
  explicit Listener(bool listen = true) {
#ifdef _WIN32  // winsock is started by httplib.h
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    u_long non_blocking = 1;  // accept never waits
    const bool made = socket_ != INVALID_SOCKET && ::ioctlsocket(socket_, FIONBIO, &non_blocking) == 0;
    using Length = int;
#else
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accept never waits
    const bool made = socket_ >= 0;
    using Length = socklen_t;
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length length = sizeof address;
    if (!made || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listen && ::listen(socket_, 8) != 0) ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot set up a loopback socket");
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close_socket(socket_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Whether anybody has connected (the system queues a connection even after its client left).
  bool was_contacted() const {
#ifdef _WIN32
    const auto connection = ::accept(socket_, nullptr, nullptr);
    if (connection == INVALID_SOCKET) return false;
#else
    const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
#endif
    close_socket(connection);
    return true;
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static void close_socket(Socket s) { ::closesocket(s); }
  Socket socket_ = INVALID_SOCKET;
#else
  using Socket = int;
  static void close_socket(Socket s) { ::close(s); }
  Socket socket_ = -1;
#endif
  int port_ = 0;
};

// An HTTP server on 127.0.0.1 with a handler per path, on its own thread for the test's life.
class LoopbackServer {
 public:
  LoopbackServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  ~LoopbackServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// What every request carried, for the checks on the request itself.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> agents;
  std::vector<std::string> paths;
};

class UpdatesFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(loopback_.url("").size(), std::string("http://127.0.0.1:").size());
    auto& server = loopback_.server();
    // Runs before the answer is sent, so it is recorded by the time fetch returns.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(seen_.mutex);
      seen_.agents.push_back(req.get_header_value("User-Agent"));
      seen_.paths.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto json = [&server](const std::string& path, std::string body) {
      server.Get(path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    };
    json("/manifest", R"({"version": " 9.1.0 ", "url": " https://example.test/download ", "notes": "\tFaster scans.\n", "other": 1})");
    json("/same", R"({"version": "1.0.0"})");
    json("/older", R"({"version": "0.9"})");
    json("/no-version", R"({"url": "https://example.test/"})");
    json("/blank-version", R"({"version": " \t "})");
    json("/null-version", R"({"version": null})");
    json("/number-version", R"({"version": 2})");
    json("/array", R"([{"version": "9.0.0"}])");
    json("/string", R"("9.0.0")");
    json("/not-json", "<html>Not here</html>");
    json("/empty", "");
    json("/not-utf8", "{\"version\": \"9.0.0\", \"notes\": \"\xff\"}");
    json("/deep", std::string(30000, '[') + std::string(30000, ']'));
    // Valid JSON that only a reader of the whole body would see: cut at the limit, it is not.
    json("/big", R"({"version": "9.0.0", "notes": ")" + std::string(MAX_MANIFEST_BYTES, 'x') + R"("})");
    // Exactly at the limit, whole.
    std::string exact = R"({"version": "9.0.0", "notes": ")";
    exact += std::string(MAX_MANIFEST_BYTES - exact.size() - 2, 'y') + R"("})";
    json("/exact", exact);
    // Only the first bytes count: a manifest followed by more than the limit of padding.
    json("/padded", R"({"version": "9.0.0"})" + std::string(2 * MAX_MANIFEST_BYTES, ' '));
    server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/manifest", 302); });
    server.Get("/moved-twice", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved", 301); });
    server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server.Get("/to-file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file://" + local_manifest_.string(), 302);
    });
    server.Get("/to-ftp", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("ftp://127.0.0.1:{}/manifest.json", ftp_.port()), 302);
    });
    server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"version": "9.0.0"})", "application/json");
    });
    // A manifest on the local disk that no fetch may ever read.
    write_file(local_manifest_, R"({"version": "9.9.9"})");
    loopback_.start();
  }

  UpdateInfo get(const std::string& path) { return fetch(loopback_.url(path), 5); }

  // Everything the handlers refer to comes before the server, which is stopped first.
  testing::PlainHttpScope plain_http_;
  Listener ftp_;
  Seen seen_;
  TempDir dir_;
  fs::path local_manifest_ = dir_ / "manifest.json";
  LoopbackServer loopback_;
};

TEST_F(UpdatesFetch, ReadsAManifestWithOneGetCarryingOnlyTheProgramsName) {
  const auto info = get("/manifest");
  EXPECT_EQ(info, (UpdateInfo{.available = true,
                              .version = "9.1.0",
                              .url = "https://example.test/download",
                              .notes = "Faster scans.",
                              .checked = true,
                              .error = ""}));
  EXPECT_TRUE(info.ok());
  std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.agents, std::vector<std::string>{"Vellowen/1.0.0"});
  EXPECT_EQ(seen_.paths, std::vector<std::string>{"/manifest"});
}

TEST_F(UpdatesFetch, Manifests) {
  const std::string incomplete = "The update information was incomplete.";
  struct Case {
    const char* path;
    bool available;
    const char* version;
    bool checked;
    std::string error;
  };
  const Case cases[] = {
      {"/same", false, "1.0.0", true, ""},
      {"/older", false, "0.9", true, ""},
      {"/number-version", true, "2", true, ""},
      {"/no-version", false, "", true, incomplete},
      {"/blank-version", false, "", true, incomplete},
      {"/null-version", false, "", true, incomplete},
      {"/array", false, "", true, incomplete},
      {"/string", false, "", true, incomplete},
      {"/deep", false, "", true, incomplete},
      {"/exact", true, "9.0.0", true, ""},
      {"/padded", true, "9.0.0", true, ""},
      {"/moved", true, "9.1.0", true, ""},
      {"/moved-twice", true, "9.1.0", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto info = get(c.path);
    EXPECT_EQ(info.error, c.error);
    EXPECT_EQ(info.checked, c.checked);
    EXPECT_EQ(info.available, c.available);
    EXPECT_EQ(info.version, c.version);
  }
}

// A failure before any manifest was parsed: the sentence with the failure's own text inside.
void expect_failure(const UpdateInfo& info, const std::string& opening) {
  EXPECT_TRUE(info.error.starts_with(opening + " (")) << info.error;
  EXPECT_TRUE(info.error.ends_with(").")) << info.error;
  EXPECT_GT(info.error.size(), opening.size() + 4) << "the failure's own text is missing";
  EXPECT_FALSE(info.checked);
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.version, "");
}

void expect_unreachable(const UpdateInfo& info) { expect_failure(info, "Couldn't reach the update server"); }

TEST_F(UpdatesFetch, UnreadableBodies) {
  for (const char* path : {"/not-json", "/empty", "/not-utf8", "/big"}) {
    SCOPED_TRACE(path);
    expect_failure(get(path), "The update information was unreadable");
  }
}

TEST_F(UpdatesFetch, HttpErrorsAndRedirectLoopsAreUnreachable) {
  for (const char* path : {"/nothing-here", "/broken", "/loop"}) {
    SCOPED_TRACE(path);
    expect_unreachable(get(path));
  }
  EXPECT_NE(get("/nothing-here").error.find("404"), std::string::npos);
  EXPECT_NE(get("/broken").error.find("500"), std::string::npos);
}

// Hardening: the address and every redirect are fetched over web schemes only, plain http let
// through or not, so neither a configured file:// address nor a server's redirect to one can make
// the program read a local file.
TEST_F(UpdatesFetch, OnlyWebAddressesAreFetched) {
  // Neither a configured file:// address nor a server's redirect to one reads the local manifest.
  expect_unreachable(get("/to-file"));
  EXPECT_EQ(fetch("file://" + local_manifest_.string(), 5).error, MSG_NOT_HTTPS);
  // Nor is any other protocol spoken, first or after a redirect: the FTP port is never contacted.
  expect_unreachable(get("/to-ftp"));
  EXPECT_EQ(fetch(fmt::format("ftp://127.0.0.1:{}/manifest.json", ftp_.port()), 5).error, MSG_NOT_HTTPS);
  EXPECT_FALSE(ftp_.was_contacted());
}

// Only https, unless a test lets plain http through: a plain address is refused before anything is
// sent, so nobody on the way can answer with a manifest of their own.
TEST(UpdatesFetchOffline, AnAddressThatIsNotHttpsIsRefusedWithoutNetwork) {
  Listener server;
  const auto where = fmt::format("127.0.0.1:{}/manifest.json", server.port());
  const std::string refused[] = {
      "http://" + where, "HTTP://" + where,
      where,  // no scheme: a network library would guess http
      " https://" + where, "https:/" + where, "ftp://" + where, "file:///etc/hostname",
  };
  UpdateInfo want;
  want.error = "The update address must start with https://.";
  for (const auto& address : refused) {
    EXPECT_FALSE(is_allowed_address(address)) << address;
    EXPECT_EQ(fetch(address, 5), want) << address;
  }
  EXPECT_FALSE(server.was_contacted());
  for (const char* address : {"https://example.test/m.json", "HTTPS://example.test/m.json", "hTtPs://x"})
    EXPECT_TRUE(is_allowed_address(address)) << address;

  testing::PlainHttpScope plain_http;
  EXPECT_TRUE(is_allowed_address(refused[0]));
  EXPECT_TRUE(is_allowed_address(refused[1]));
  for (std::size_t i = 2; i < std::size(refused); ++i) EXPECT_FALSE(is_allowed_address(refused[i])) << refused[i];
}

TEST(UpdatesFetchOffline, EmptyAddressNeedsNoNetwork) {
  UpdateInfo want;
  want.error = "No update location has been configured.";
  EXPECT_EQ(fetch(""), want);
}

TEST(UpdatesFetchOffline, SilentAndClosedServersAreUnreachable) {
  testing::PlainHttpScope plain_http;  // a server that says nothing, not even to a secure greeting
  Listener silent;
  Listener closed(false);
  {
    SCOPED_TRACE("silent");
    const auto info = fetch(fmt::format("http://127.0.0.1:{}/manifest.json", silent.port()), 0.3);
    expect_unreachable(info);
    EXPECT_NE(info.error.find("imed out"), std::string::npos) << info.error;
    EXPECT_TRUE(silent.was_contacted());
  }
  {
    SCOPED_TRACE("closed");
    expect_unreachable(fetch(fmt::format("http://127.0.0.1:{}/manifest.json", closed.port()), 5));
  }
}

}  // namespace
}  // namespace vellowen::updates
