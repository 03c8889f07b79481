// The development host as a whole process: its one line, the page's files, the bridge over HTTP
// and every refusal, a job set up, backed up, restored from and removed over HTTP, and a clean stop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "vellowen/paths.h"
#include "vellowen/ui/bridge.h"

// Starts the development host's executable as a child process and tests it from outside, through
// its standard output, HTTP and signals. DevHost's constructor spawns the child, waits for its
// first line and takes the port and token from it, which post and call then use for every request
// they make. DevHostTest gives each test a temporary directory that serves both as the child's
// home and as the place of the served page, so tests can write configuration beforehand and read
// logs and backups directly. A test checks that the port is not 0 before making requests, and
// stops the host before reading the rest of its output.
extern char** environ;

namespace vellowen::ui {
namespace {

using Json = nlohmann::ordered_json;
using testing::eventually;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One development host, its standard output read through a pipe, its standard error kept in a file.
class DevHost {
 public:
  // Throws only when the pipe or the spawn fails. A child that exits early or prints some other
  // first line leaves port at 0 and token empty, so the test can report that line together with
  // errors().
  DevHost(const fs::path& home, const std::vector<std::string>& extra = {}) : err_(home / "devhost.err") {
    std::vector<std::string> args = {VELLOWEN_DEVHOST};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = testing::app_env(home).env;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      // Inherited variables are kept unless app_env names them; the name is the part before the
      // first equals sign. Dropping them here means the child never gets two entries for one name.
      if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    // A name without a value stays out altogether: the inherited entry was dropped above and
    // nothing replaces it, so the child sees the variable as unset.
    for (const auto& [name, value] : env)
      if (value) env_text.push_back(name + "=" + *value);
    // argv and envp hold pointers into args and env_text, so neither vector may change between
    // here and the spawn. Both arrays must end in a null pointer, which is how posix_spawn finds
    // their end.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both original descriptors out of the child. The copy made on descriptor
    // 1 does not inherit the flag, so standard output is the child's only hold on the pipe.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Appending matters when two hosts run one after the other in the same home, as in the signal
    // test: the second adds to the first one's errors instead of overwriting their start.
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own writing end. Otherwise the pipe would never report end of
    // file, and both read_line on a child that died silently and rest_of_output would wait
    // forever.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the development host");
    out_ = out[0];
    line_ = read_line();
    std::smatch m;
    // The whole line has to match, including the newline, so output cut short by the child's end
    // is not accepted. The first group is the port and the second the token of exactly 32
    // lowercase hexadecimal digits.
    if (std::regex_match(line_, m, std::regex(R"(listening http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})\n)"))) {
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  ~DevHost() {
    // Only a host the test has not stopped itself is still running here, for example after a
    // failed assertion. SIGKILL cannot be caught or ignored, so the wait inside stop does not
    // depend on the child shutting down properly.
    if (pid_ > 0) stop(SIGKILL);
    if (out_ >= 0) close(out_);
  }

  // Signals the process and waits for it; its raw wait status.
  int stop(int signal) {
    // Call this once per host: afterwards pid_ is -1, which kill would take to mean every process
    // it may signal.
    kill(pid_, signal);
    int status = 0;
    // A signal arriving in the test process can interrupt the wait before the child has ended, so
    // EINTR means wait again.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // Everything it printed after its first line (read once it has ended).
  std::string rest_of_output() {
    std::string rest;
    char buffer[4096];
    // Reads until end of file, which comes once no process holds the writing end; on a running
    // host this would block.
    for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
    return rest;
  }
  std::string errors() const { return read_file(err_); }
  const std::string& line() const { return line_; }

  httplib::Client client() const { return httplib::Client("127.0.0.1", port); }
  // POST /api/{operation} as the page makes it.
  httplib::Result post(const std::string& operation, const std::string& body, httplib::Headers headers = {},
                       const char* type = "application/json") const {
    // A token given by the test is left alone, even an empty one. That is how the refusal cases
    // send a wrong token or none, while ordinary calls get the valid one.
    if (!headers.count("X-Vellowen-Token")) headers.emplace("X-Vellowen-Token", token);
    auto c = client();
    return c.Post(("/api/" + operation).c_str(), headers, body, type);
  }
  // A call that must succeed: its JSON answer.
  Json call(const std::string& operation, const Json& args = Json::array()) const {
    // The arguments travel as a JSON array in positional order, so Json{id} is sent as an array
    // with one string and the default is an empty array.
    const auto res = post(operation, args.dump());
    if (!res || res->status != 200) {
      // ADD_FAILURE marks the test as failed without returning from it, since the ASSERT macros
      // work only in functions returning void. The caller goes on with a null value.
      ADD_FAILURE() << operation << ": " << (res ? fmt::format("{} {}", res->status, res->body) : "no answer");
      return Json();
    }
    return Json::parse(res->body);
  }

  int port = 0;
  std::string token;

 private:
  std::string read_line() {
    std::string line;
    // One byte at a time, so nothing beyond the newline is consumed and anything printed later is
    // left for rest_of_output.
    char c;
    while (read(out_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

  fs::path err_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

class DevHostTest : public ::testing::Test {
 protected:
  DevHostTest() {
    write_file(web / "index.html", "<!doctype html><title>page</title>");
    write_file(web / "app.js", "export const x = 1;");
    // The secret lies beside the served folder, and the link inside that folder points to it. This
    // gives two ways out to test: climbing with dot segments and following a symbolic link.
    write_file(dir / "secret.txt", "do not serve");
    fs::create_symlink(dir / "secret.txt", web / "link.txt");
  }
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> out = {"--web", web.string()};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  TempDir dir;
  // Built from dir, so it must stay declared after it.
  fs::path web = dir / "web";
};

bool has_cors_header(const httplib::Response& res) {
  for (const auto& [name, value] : res.headers) {
    std::string lower = name;
    // Header names are case-insensitive, hence the lowering before the comparison. std::tolower
    // needs a value in the range of unsigned char, so a negative char has to be converted first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("access-control-")) return true;
  }
  return false;
}

TEST_F(DevHostTest, PrintsOneLineServesThePageAndStopsCleanly) {
  std::string first_token;
  // Both rounds use the same home, so the second host starts with whatever the first left behind.
  // The token comparison has meaning from the second round on.
  for (const int signal : {SIGTERM, SIGINT}) {
    DevHost host(dir.path(), args());
    ASSERT_NE(host.port, 0) << "line: " << host.line() << "\n" << host.errors();
    EXPECT_NE(host.token, first_token) << "a new token at every start";
    first_token = host.token;

    auto client = host.client();
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<!doctype html><title>page</title>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const auto script = client.Get("/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "export const x = 1;");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

    const auto state = host.call("get_state");
    EXPECT_EQ(state["app_name"], "Vellowen");
    EXPECT_EQ(state["first_run"], true);

    EXPECT_EQ(WEXITSTATUS(host.stop(signal)), 0) << strsignal(signal);
    EXPECT_EQ(host.rest_of_output(), "") << "exactly one line on standard output";
  }
  // The log is read after both hosts have ended. By then first_token holds the second host's
  // token, and that is the one searched for.
  const auto log = read_file(dir / "local" / "Vellowen" / "logs" / "vellowen.log");
  EXPECT_NE(log.find("INFO vellowen: Vellowen starting with 0 job(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find(first_token), std::string::npos) << "the token is never logged";
}

TEST_F(DevHostTest, RefusesWhatThePageWouldNeverSend) {
  DevHost host(dir.path(), args());
  ASSERT_NE(host.port, 0) << host.errors();
  const auto own = fmt::format("127.0.0.1:{}", host.port);
  // Each row differs from an acceptable call in the point it names, so its status can be put down
  // to that point. The rows for private or internal names carry the valid token and still get 404,
  // and the deeply nested body has 200 opening and 200 closing brackets, so it is balanced JSON
  // refused for its depth.
  const struct {
    const char* what;
    std::string operation;
    std::string body;
    httplib::Headers headers;
    const char* type = "application/json";
    int status;
  } cases[] = {
      {"a call as the page makes it", "get_events", "[1]", {}, "application/json", 200},
      {"the host's own origin", "get_events", "[1]", {{"Origin", "http://" + own}}, "application/json", 200},
      {"localhost as the host name", "get_events", "[1]",
       {{"Host", fmt::format("localhost:{}", host.port)}, {"Origin", fmt::format("http://localhost:{}", host.port)}},
       "application/json", 200},
      {"a charset with the type", "get_events", "[]", {}, "application/json; charset=utf-8", 200},
      {"a wrong token", "get_state", "[]", {{"X-Vellowen-Token", std::string(32, '0')}}, "application/json", 403},
      {"no token", "get_state", "[]", {{"X-Vellowen-Token", ""}}, "application/json", 403},
      {"the token with more after it", "get_state", "[]", {{"X-Vellowen-Token", host.token + "0"}}, "application/json",
       403},
      {"another host name (DNS rebinding)", "get_state", "[]", {{"Host", fmt::format("evil.test:{}", host.port)}},
       "application/json", 403},
      {"another port", "get_state", "[]", {{"Host", "127.0.0.1:1"}}, "application/json", 403},
      {"another site's page", "get_state", "[]", {{"Origin", "http://evil.test"}}, "application/json", 403},
      {"the null origin", "get_state", "[]", {{"Origin", "null"}}, "application/json", 403},
      {"a private member", "_job_view", "[]", {}, "application/json", 404},
      {"the internal banner", "_banner_detail", "[]", {}, "application/json", 404},
      {"the shell's own call", "attach_window", "[]", {}, "application/json", 404},
      {"no operation", "", "[]", {}, "application/json", 404},
      {"a record", "get_state", "{}", {}, "application/json", 400},
      {"not JSON", "get_state", "get_state()", {}, "application/json", 400},
      {"another content type", "get_state", "[]", {}, "text/plain", 400},
      {"a form", "get_state", "a=1", {}, "application/x-www-form-urlencoded", 400},
      {"nested too deeply", "log_js_error", std::string(200, '[') + std::string(200, ']'), {}, "application/json", 400},
      {"a failure of an unguarded operation", "get_events", R"(["many"])", {}, "application/json", 500},
  };
  for (const auto& c : cases) {
    const auto res = host.post(c.operation, c.body, c.headers, c.type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_FALSE(has_cors_header(*res)) << c.what;
    if (c.status == 500) {
      // Comparing the whole object shows that the answer holds the general message and no detail
      // of the failure.
      EXPECT_EQ(Json::parse(res->body), (Json{{"error", SOMETHING_WENT_WRONG}}));
    }
  }

  // A body over 1 MiB is refused from its length alone: the answer comes while it is still unsent.
  const auto too_big = testing::raw_exchange(
      host.port, testing::request_head("POST", "/api/log_js_error",
                                       {"Host: " + own, "Content-Type: application/json", "X-Vellowen-Token: " + host.token,
                                        fmt::format("Content-Length: {}", 10 * 1024 * 1024)}));
  EXPECT_EQ(too_big.status, 413) << too_big.headers << too_big.body;
  EXPECT_TRUE(host.call("get_events", Json{10}).empty()) << "nothing was recorded";

  // The page's files, and nothing beside them.
  auto client = host.client();
  // %2e is an encoded dot and %2f an encoded slash, so the same climb is tried in plain and
  // encoded forms.
  for (const char* path : {"/link.txt", "/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/missing.html",
                           "//secret.txt", "/web/../secret.txt"}) {
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    // The exact refusal may differ from path to path; what counts is that none succeeds and none
    // leaks the secret's text.
    EXPECT_NE(res->status, 200) << path;
    EXPECT_EQ(res->body.find("do not serve"), std::string::npos) << path;
  }
  const auto foreign = client.Get("/", httplib::Headers{{"Host", "evil.test"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // Browsers send OPTIONS as a preflight before a cross-origin call with a custom header or a JSON
  // body. Without access-control headers in the answer, they do not send the call itself.
  const auto options = client.Options(("/api/get_state"));
  ASSERT_TRUE(options);
  EXPECT_FALSE(has_cors_header(*options));
}

TEST_F(DevHostTest, ConfigurationProblemsEndItAsTheProgramWould) {
  write_file(dir / "roaming" / "Vellowen" / "config.json", "{ not json");
  auto options = testing::app_env(dir.path());
  const auto devhost = testing::run_process({VELLOWEN_DEVHOST, "--web", web.string()}, options);
  // The program's own status command reads the same broken configuration in the same environment,
  // so its message and exit status serve as the reference for the host's.
  const auto program = testing::run_process({testing::vellowen_binary(), "status"}, options);
  EXPECT_EQ(devhost.status, 2);
  EXPECT_EQ(devhost.out, "");
  EXPECT_TRUE(devhost.err.starts_with("Configuration problem: ")) << devhost.err;
  EXPECT_EQ(devhost.err, program.err);
  EXPECT_EQ(program.status, 2);
}

TEST_F(DevHostTest, AJobFromSetUpToRemovalOverHttp) {
  const auto src = dir / "home" / "Documents";
  const auto dest = dir / "backup";
  write_file(src / "report.txt", "first draft");
  const auto picks = dir / "picks.json";
  const auto opens = dir / "opens.jsonl";
  // Only a folder answer is supplied, so browse_folder returns it while browse_files below comes
  // back with an empty list.
  write_file(picks, Json{{"folder", to_utf8(src)}}.dump());
  DevHost host(dir.path(), args({"--pick-answers", picks.string(), "--record-opens", opens.string()}));
  ASSERT_NE(host.port, 0) << host.errors();

  const auto picked = host.call("browse_folder");
  EXPECT_EQ(picked, (Json{{"ok", true}, {"path", to_utf8(src)}}));
  EXPECT_EQ(host.call("browse_files"), (Json{{"ok", true}, {"paths", Json::array()}}));
  EXPECT_EQ(host.call("check_destination", Json{to_utf8(src), to_utf8(dest)})["ok"], true);
  const auto added = host.call("add_job", Json{"", Json{picked["path"]}, to_utf8(dest)});
  ASSERT_EQ(added["ok"], true) << added;
  const auto id = added["job_id"].get<std::string>();
  EXPECT_EQ(host.call("get_state")["jobs"][0]["name"], "Documents");

  // The engine backs it up.
  ASSERT_TRUE(eventually([&] { return fs::exists(dest / "report.txt"); })) << host.errors();
  EXPECT_EQ(read_file(dest / "report.txt"), "first draft");
  // The copied file can appear before the pass is finished and reported, so the banner is waited
  // for separately.
  ASSERT_TRUE(eventually([&] { return host.call("get_state")["banner"]["headline"] == "Your files are backed up"; }));

  // A change, backed up at once on request; the earlier content stays as a version.
  write_file(src / "report.txt", "second draft, longer");
  EXPECT_EQ(host.call("run_now", Json{id}), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return read_file(dest / "report.txt") == "second draft, longer"; }));
  const auto versions = host.call("versions_of", Json{id, "report.txt"});
  // Two entries are the current content and the one it replaced. Index 1 is the earlier, as the
  // restored text shows.
  ASSERT_EQ(versions["versions"].size(), 2u) << versions;
  const auto restored = host.call("restore_file", Json{id, "report.txt", versions["versions"][1]["version_id"]});
  EXPECT_EQ(restored["ok"], true) << restored;
  EXPECT_EQ(read_file(src / "report.txt"), "first draft");

  EXPECT_EQ(host.call("pause", Json{id}), (Json{{"ok", true}}));
  EXPECT_EQ(host.call("get_state")["jobs"][0]["tone"], "paused");
  EXPECT_EQ(host.call("resume", Json{id}), (Json{{"ok", true}}));
  EXPECT_EQ(host.call("get_state")["jobs"][0]["paused"], false);

  EXPECT_EQ(host.call("open_backup_folder", Json{id}), (Json{{"ok", true}}));
  // Comparing the whole file proves that exactly one open was recorded, as one line of JSON.
  EXPECT_EQ(read_file(opens), (Json{{"folder", to_utf8(dest)}}.dump() + "\n"));

  EXPECT_EQ(host.call("remove_job", Json{id}), (Json{{"ok", true}, {"kept_at", to_utf8(dest)}}));
  EXPECT_EQ(host.call("get_state")["first_run"], true);
  // The restore changed the source again, so the backup may hold either draft by now; only its
  // presence is checked.
  EXPECT_TRUE(fs::exists(dest / "report.txt")) << "the backup stays";
  EXPECT_EQ(Json::parse(read_file(dir / "roaming" / "Vellowen" / "config.json"))["jobs"], Json::array());
  EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
}

}  // namespace
}  // namespace vellowen::ui
