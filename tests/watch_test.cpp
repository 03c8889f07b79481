// `vellowen watch`, run as a user would: a real job, a file saved while it runs, and a clean stop;
// with --web, the page and its bridge served beside it.
#include <csignal>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "support/wine.h"
#endif
#include "vellowen/config.h"
#include "vellowen/file_system.h"
#include "vellowen/paths.h"
#include "vellowen/ui/host/web_server.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::eventually;
using testing::read_file;
using testing::run_process;
using testing::start_process;
using testing::stop_process;
using testing::TempDir;
using testing::vellowen_binary;
using testing::write_file;

class WatchCommand : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(src); }
  // A test that fails half-way leaves no program running behind it.
  void TearDown() override {
    if (watching > 0 && !testing::has_exited(watching)) stop_process(watching, SIGKILL);
  }
  void configure(std::vector<Job> jobs) {
    Config config;
    config.jobs = std::move(jobs);
    save(config, home / "roaming" / "Vellowen" / "config.json");
  }
  Job docs_job() {
    Job job = Job::create("Docs", {src.string()}, dest.string());
    job.id = "docs";
    job.settle_seconds = 0.3;
    return job;
  }
  // What the program printed, with Windows line ends read as plain ones.
  std::string printed() const {
    auto text = fs::exists(log) ? read_file(log) : std::string();
    std::erase(text, '\r');
    return text;
  }
  TempDir home;
  fs::path src = home / "Documents";
  fs::path dest = home / "Backup";
  fs::path log = home / "watch.out";
  int watching = -1;  // the program started and not yet stopped
};

TEST_F(WatchCommand, ASavedFileReachesTheMirrorAndSigtermStopsCleanly) {
  write_file(src / "old.txt", "already there");
  configure({docs_job()});
  auto options = app_env(home.path());
  options.output = log;
  const int pid = watching = start_process({vellowen_binary(), "watch"}, options);
  ASSERT_TRUE(eventually([&] { return printed().find("Docs: full pass: copied 1 ") != std::string::npos; }))
      << printed();
  EXPECT_EQ(printed().rfind("Watching 1 backup(s): Docs. Stop with Ctrl+C.\n", 0), 0u) << printed();
  EXPECT_EQ(read_file(dest / "old.txt"), "already there");

  write_file(src / "new.txt", "saved while watching");
  ASSERT_TRUE(eventually([&] { return fs::exists(dest / "new.txt") && read_file(dest / "new.txt") == "saved while watching"; }))
      << printed();
  ASSERT_TRUE(eventually([&] { return printed().find("Docs: targeted pass: copied 1 ") != std::string::npos; }))
      << printed();

#ifdef _WIN32
  if (testing::under_wine()) {
    // What was backed up holds even when the program is ended outright.
    stop_process(pid, SIGKILL);
    watching = -1;
    const auto after = run_process({vellowen_binary(), "status"}, app_env(home.path()));
    EXPECT_NE(after.out.find("Docs: idle \u2014 Everything is backed up."), std::string::npos) << after.out;
    GTEST_SKIP() << "wine cannot send a console Ctrl+Break to another process (GenerateConsoleCtrlEvent fails "
                    "with an invalid handle), so the clean stop is not tried";
  }
#endif
  const int status = stop_process(pid, SIGTERM);
  watching = -1;
#ifdef _WIN32
  EXPECT_EQ(status, 0) << printed();  // stopped by a console Ctrl+Break
#else
  ASSERT_TRUE(WIFEXITED(status)) << printed();
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
  const auto out = printed();
  EXPECT_NE(out.find("Stopping\u2026\nStopped.\n"), std::string::npos) << out;
  // Closed cleanly: the write-ahead log was folded into the database and removed.
  EXPECT_TRUE(fs::exists(home / "local" / "Vellowen" / "state.db"));
  EXPECT_FALSE(fs::exists(home / "local" / "Vellowen" / "state.db-wal"));

  const auto after = run_process({vellowen_binary(), "status"}, app_env(home.path()));
  EXPECT_NE(after.out.find("Docs: idle \u2014 Everything is backed up."), std::string::npos) << after.out;
}

// A folder of 10,000 files renamed while the program watches: the mirror follows by renaming its
// folder (the same inode), nothing is copied again or put in the deleted-files store.
TEST_F(WatchCommand, ARenamedFolderIsRenamedInTheMirror) {
#ifdef _WIN32
  // Under wine the first copy of 10,000 files alone outlasts the test's wait.
  if (testing::under_wine()) GTEST_SKIP() << "wine is too slow for the first pass of 10,000 files";
#endif
  constexpr int FILES = 10000;
  fs::create_directories(src / "Trip");
  for (int i = 0; i < FILES; ++i) std::ofstream(src / "Trip" / ("f" + std::to_string(i) + ".txt")) << "photo " << i;
  configure({docs_job()});
  auto options = app_env(home.path());
  options.output = log;
  const int pid = watching = start_process({vellowen_binary(), "watch"}, options);
  ASSERT_TRUE(eventually([&] { return printed().find("Docs: full pass: copied 10000 ") != std::string::npos; }))
      << printed();
  ASSERT_TRUE(fs::is_directory(dest / "Trip"));
  const auto before = real_file_system().stat(dest / "Trip", false).inode;

  fs::rename(src / "Trip", src / "2026 Trip");
  const auto count = [](const fs::path& folder) {
    if (!fs::is_directory(folder)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  };
  ASSERT_TRUE(eventually([&] { return !fs::exists(dest / "Trip") && count(dest / "2026 Trip") == FILES; }))
      << printed();
  ASSERT_TRUE(eventually([&] {
    return run_process({vellowen_binary(), "status"}, app_env(home.path())).out.find("Docs: idle \u2014 Everything is backed up.") !=
           std::string::npos;
  })) << printed();
  stop_process(pid, SIGKILL);
  watching = -1;

  EXPECT_EQ(real_file_system().stat(dest / "2026 Trip", false).inode, before) << "the mirror folder was rebuilt";
  for (const auto& entry : fs::directory_iterator(src / "2026 Trip"))
    EXPECT_EQ(read_file(dest / "2026 Trip" / entry.path().filename()), read_file(entry.path())) << entry.path();
  std::size_t quarantined = 0;
  if (fs::exists(dest / ".vellowen" / "deleted"))
    for (const auto& entry : fs::recursive_directory_iterator(dest / ".vellowen" / "deleted"))
      quarantined += entry.is_regular_file();
  EXPECT_EQ(quarantined, 0u);
  // Every targeted pass copied and removed nothing.
  const auto out = printed();
  for (auto at = out.find("targeted pass: copied "); at != std::string::npos; at = out.find("targeted pass: copied ", at + 1))
    EXPECT_EQ(out.substr(at, 40).find("copied 0  deleted 0 "), 15u) << out.substr(at, 80);
}

// `watch --web`: the page and its bridge on the loopback address it prints, a job added from the
// page backed up by the running engine, every stranger refused from the headers alone, and the
// server, the engine and the database stopped in that order.
TEST_F(WatchCommand, WebServesThePageAndTheBridgeAndRefusesStrangers) {
  write_file(src / "old.txt", "already there");
  configure({docs_job()});
  auto options = app_env(home.path());
  options.output = log;
  const int pid = watching = start_process({vellowen_binary(), "watch", "--web"}, options);
  const std::regex window_line(R"(\nWindow: (http://127\.0\.0\.1:(\d+)/)#token=([0-9a-f]{32})\n)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = printed();
    return std::regex_search(out, m, window_line);
  })) << printed();
  EXPECT_EQ(out.rfind("Watching 1 backup(s): Docs. Stop with Ctrl+C.\nWindow: ", 0), 0u) << out;
  const int port = std::stoi(m[2]);
  const std::string token = m[3];
  ASSERT_TRUE(eventually([&] { return printed().find("Docs: full pass: copied 1 ") != std::string::npos; })) << printed();

  // The installed page, under its security policy; the bridge with the token.
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Vellowen</title>"), std::string::npos) << page->body;
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), ui::host::CONTENT_SECURITY_POLICY);
  const auto call = [&](const std::string& operation, const nlohmann::ordered_json& args) {
    const auto res = client.Post(("/api/" + operation).c_str(), httplib::Headers{{"X-Vellowen-Token", token}}, args.dump(),
                                 "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << operation << ": " << (res ? res->body : "no answer");
      return nlohmann::ordered_json();
    }
    return nlohmann::ordered_json::parse(res->body);
  };
  EXPECT_EQ(call("get_state", nlohmann::ordered_json::array())["jobs"][0]["name"], "Docs");

  // A job added on the page is saved and backed up by the engine already running.
  const auto pictures = home / "Pictures";
  const auto pictures_dest = home / "PicturesBackup";
  write_file(pictures / "cat.jpg", "a cat");
  const auto added = call("add_job", {"", {to_utf8(pictures)}, to_utf8(pictures_dest)});
  ASSERT_EQ(added["ok"], true) << added;
  ASSERT_TRUE(eventually([&] { return fs::exists(pictures_dest / "cat.jpg"); })) << printed();
  EXPECT_EQ(read_file(pictures_dest / "cat.jpg"), "a cat");
  ASSERT_TRUE(eventually([&] { return printed().find("Pictures: full pass: copied 1 ") != std::string::npos; }))
      << printed();
  EXPECT_EQ(load(home / "roaming" / "Vellowen" / "config.json").jobs.size(), 2u);

  // Strangers, refused from their headers while the body they promise never comes.
  const auto host = fmt::format("Host: 127.0.0.1:{}", port);
  const auto with_token = "X-Vellowen-Token: " + token;
  const auto json = "Content-Type: application/json";
  const struct {
    const char* what;
    std::vector<std::string> headers;
    int status;
  } strangers[] = {
      {"a wrong token", {host, json, "Content-Length: 1000", "X-Vellowen-Token: " + std::string(32, '0')}, 403},
      {"another host name", {fmt::format("Host: evil.test:{}", port), json, "Content-Length: 1000", with_token}, 403},
      {"another site's page", {host, "Origin: http://evil.test", json, "Content-Length: 1000", with_token}, 403},
      {"a chunked body", {host, json, "Transfer-Encoding: chunked", with_token}, 411},
      {"no length", {host, json, with_token}, 411},
      {"too large", {host, json, "Content-Length: 1048577", with_token}, 413},
  };
  for (const auto& c : strangers) {
    const auto answer = testing::raw_exchange(port, testing::request_head("POST", "/api/add_job", c.headers));
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.headers << answer.body;
    EXPECT_TRUE(answer.body.starts_with(R"({"error":)")) << c.what << ": " << answer.body;
  }

  // A second program can't have the port; --port asks for --web, and --web takes no job.
  const auto second = run_process({vellowen_binary(), "watch", "--web", "--port", std::to_string(port)}, app_env(home.path()));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            fmt::format("Can't listen on 127.0.0.1 port {}: another program is using it, or it isn't allowed.\n", port));
  EXPECT_EQ(second.out, "");
  for (const auto& args :
       {std::vector<std::string>{"watch", "--port", "8765"}, std::vector<std::string>{"watch", "--web", "--job", "Docs"}}) {
    std::vector<std::string> argv = {vellowen_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto refused = run_process(argv, app_env(home.path()));
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("vellowen: error: "), std::string::npos) << refused.err;
  }

#ifdef _WIN32
  if (testing::under_wine()) {
    stop_process(pid, SIGKILL);
    watching = -1;
    GTEST_SKIP() << "wine cannot send a console Ctrl+Break to another process, so the clean stop is not tried";
  }
#endif
  const int status = stop_process(pid, SIGTERM);
  watching = -1;
#ifdef _WIN32
  EXPECT_EQ(status, 0) << printed();
#else
  ASSERT_TRUE(WIFEXITED(status)) << printed();
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
  out = printed();
  EXPECT_TRUE(out.ends_with("Stopping\u2026\nStopped.\n")) << out;
  std::size_t lines = 0;
  for (auto at = out.find("Window: "); at != std::string::npos; at = out.find("Window: ", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_FALSE(fs::exists(home / "local" / "Vellowen" / "state.db-wal"));
  EXPECT_FALSE(client.Get("/")) << "the server stopped with the program";
}

// With --web there is something to watch even before the first job: the page adds it.
TEST_F(WatchCommand, WebWithoutJobsWaitsForOneFromThePage) {
  configure({});
  auto options = app_env(home.path());
  options.output = log;
  watching = start_process({vellowen_binary(), "watch", "--web"}, options);
  ASSERT_TRUE(eventually([&] { return printed().find("\nWindow: http://127.0.0.1:") != std::string::npos; })) << printed();
  EXPECT_EQ(printed().rfind("Watching no backup yet: add one in the window. Stop with Ctrl+C.\n", 0), 0u) << printed();
}

TEST_F(WatchCommand, NothingToWatch) {
  configure({});
  auto r = run_process({vellowen_binary(), "watch"}, app_env(home.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Nothing to back up. Add a folder first.\n");
  configure({docs_job()});
  r = run_process({vellowen_binary(), "watch", "--job", "Photos"}, app_env(home.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No backup named 'Photos'.\n");
}

#ifndef _WIN32
// `run-once` from a timer while `watch` runs the same job, round after round with files changing
// under both: one pass at a time, so every overwritten content is kept as a version exactly once
// (two passes side by side would each keep one), and the mirror ends equal to the source.
TEST_F(WatchCommand, RunOnceBesideWatchNeverRunsAPassOfTheSameJobAtTheSameTime) {
  constexpr int FILES = 120, CHANGED = 40, ROUNDS = 20;
  const auto name = [](int i) { return fmt::format("f{:03}.txt", i); };
  // Written whole under another name and renamed into place, as editors save: a pass reads either
  // the old content or the new, never a half-written file. Large enough that passes take a while.
  const auto save_file = [&](int i, const std::string& text) {
    std::string content = text + '\n';
    while (content.size() < 200'000) content += content;
    write_file(src / (name(i) + ".tmp"), content);
    fs::rename(src / (name(i) + ".tmp"), src / name(i));
  };
  for (int i = 0; i < FILES; ++i) save_file(i, fmt::format("first {}", i));
  auto job = docs_job();
  job.settle_seconds = 0.05;
  job.versions.keep = 1000;  // every version stays, so each can be counted
  configure({job});
  auto options = app_env(home.path());
  options.output = log;
  const int pid = watching = start_process({vellowen_binary(), "watch"}, options);
  ASSERT_TRUE(eventually([&] { return printed().find("Docs: full pass: copied 120 ") != std::string::npos; }))
      << printed();

  const auto backed_up = [&] {
    const auto status = run_process({vellowen_binary(), "status"}, app_env(home.path()));
    return status.out.find("Docs: idle \u2014 Everything is backed up.") != std::string::npos;
  };
  ASSERT_TRUE(eventually(backed_up));
  int waited = 0;
  const auto once_out = home / "once.out";
  for (int round = 1; round <= ROUNDS; ++round) {
    // run-once walks while the files change and the watcher's passes copy them.
    auto once_options = app_env(home.path());
    once_options.output = once_out;
    const int once = start_process({vellowen_binary(), "run-once"}, once_options);
    for (int k = 0; k < CHANGED; ++k) save_file((k * 7 + round * 13) % FILES, fmt::format("round {} file {}", round, k));
    const int status = stop_process(once, 0);
    ASSERT_TRUE(WIFEXITED(status)) << read_file(once_out);
    // Every change of this round reaches the mirror, by one pass or the other, before the next.
    ASSERT_TRUE(eventually(backed_up)) << read_file(once_out);
  }
  {
    const auto out = read_file(once_out);
    for (auto at = out.find("Waiting for another Vellowen"); at != std::string::npos; at = out.find("Waiting for another Vellowen", at + 1))
      ++waited;
  }
  ASSERT_EQ(WEXITSTATUS(stop_process(pid, SIGTERM)), 0) << printed();
  watching = -1;

  const auto rsync = run_process({"rsync", "-rcn", "--delete", "--itemize-changes", "--exclude=/.vellowen",
                                  src.string() + "/", dest.string() + "/"});
  ASSERT_EQ(rsync.status, 0) << rsync.err;
  EXPECT_EQ(rsync.out, "") << "the mirror differs from the source";

  // No content of a file was kept twice.
  std::size_t versions = 0;
  for (const auto& folder : fs::directory_iterator(dest / ".vellowen" / "versions")) {
    std::map<std::string, std::string> seen;
    for (const auto& version : fs::directory_iterator(folder.path())) {
      ++versions;
      const auto content = read_file(version.path());
      const auto [it, fresh] = seen.emplace(content, version.path().filename().string());
      EXPECT_TRUE(fresh) << folder.path().filename() << " keeps \"" << content << "\" twice: " << it->second
                         << " and " << version.path().filename();
    }
  }
  EXPECT_EQ(versions, static_cast<std::size_t>(ROUNDS * CHANGED)) << "every overwritten content is kept once";
  RecordProperty("run_once_waited_rounds", waited);
}
#endif

}  // namespace
}  // namespace vellowen
