// vellowen-devhost: the program as the window application runs it (configuration, text log, state
// database, engine, bridge), with the page and the bridge served over HTTP on the loopback
// interface instead of a window, so the page can be developed and tested in any browser.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vellowen/cli.h"
#include "vellowen/log.h"
#include "vellowen/text.h"
#include "vellowen/ui/host/web_server.h"
#include "vellowen/ui/scripted.h"
#include "vellowen/ui/session.h"
#include "vellowen/updates.h"

namespace {

using vellowen::ui::Json;

auto devhost_log() { return vellowen::log::get("vellowen.ui.devhost"); }

constexpr const char* NOTES = R"(
The page is at the printed address; the token after "#token=" must come with every call as the
header X-Vellowen-Token. Calls: POST /api/{operation} with Content-Type: application/json and a
JSON array of the operation's arguments.

Unlike the window application, the development host leaves the start-at-sign-in entry alone (the
setting is still saved) and has no native dialogs: without --pick-answers the pickers answer as
cancelled.

Test settings (the development host only):
  --pick-answers FILE   the pickers answer from FILE, read afresh at every pick:
                        {"folder": "/path/to/folder" or null, "files": ["/path/a", "/path/b"]}
                        (a missing or null "folder" is a cancelled folder picker, a missing
                        "files" a cancelled file picker; paths may be in the bridge's escaped form)
  --record-opens FILE   instead of opening a backup folder or the download page, appends one JSON
                        line per request to FILE: {"folder": path} or {"address": url}
  --plain-http-updates  the update check takes http:// addresses too (in the settings and when it
                        fetches), for a test's manifest server on loopback, which has no
                        certificate to show; the program itself fetches https only
  --copy-step-delay MS  every step of a pass's copies (each file, and each chunk of a file) waits
                        MS milliseconds first, so a test can watch a pass under way
SIGINT or SIGTERM stops it: the engine is stopped, the database closed, and the status is 0.)";

// Every pass asks its cancel flag before each copy and between the chunks of a copy: a flag that
// waits before answering "go on" slows the copying down without changing anything it does.
void slow_copies(vellowen::engine::EngineServices& services, std::chrono::milliseconds step) {
  auto fsys = services.fsys;
  auto db = services.db;
  auto clock = services.clock;
  auto copies = services.copies;
  services.run_pass = [=](const vellowen::Job& job, bool full, const std::vector<std::string>& paths) {
    const vellowen::engine::CancelFlag slow = [step] {
      std::this_thread::sleep_for(step);
      return false;
    };
    return full ? vellowen::engine::run_once(*fsys, job, *db, slow, {}, *clock, copies.get())
                : vellowen::engine::run_targeted(*fsys, job, *db, paths, slow, {}, *clock, copies.get());
  };
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Vellowen development host: the page and its bridge over HTTP on 127.0.0.1", "vellowen-devhost"};
  int port = 0;
  std::string web = VELLOWEN_WEB_DIR;
  std::optional<std::string> pick_answers;
  std::optional<std::string> record_opens;
  app.add_option("--port", port, "port to listen on; 0 (the default) picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--web", web, "folder of the page's files")->capture_default_str();
  app.add_option("--pick-answers", pick_answers, "test setting: the pickers answer from this JSON file (see below)");
  app.add_option("--record-opens", record_opens, "test setting: record what would be opened in this file");
  bool plain_http_updates = false;
  app.add_flag("--plain-http-updates", plain_http_updates,
               "test setting: the update check takes http:// addresses too (see below)");
  int copy_step_delay = 0;
  app.add_option("--copy-step-delay", copy_step_delay, "test setting: slow a pass's copies down (see below)")
      ->check(CLI::Range(0, 10000));
  app.footer(NOTES);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // Before the settings are read: they are checked against it.
  if (plain_http_updates) vellowen::updates::allow_plain_http(true);
  vellowen::Config config;
  if (const int status = vellowen::cli::load_config(config); status != 0) return status;

#ifndef _WIN32
  // A browser that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  vellowen::cli::StopRequest stop;  // before any thread starts

  try {
    std::unique_ptr<vellowen::ui::Opener> opener;
    if (record_opens) opener = std::make_unique<vellowen::ui::RecordingOpener>(*record_opens);
    vellowen::ui::ApiOptions options;
    options.opener = opener.get();
    // Writing the entry would make the sign-in start this development host.
    options.apply_sign_in = [](bool enabled) {
      devhost_log()->info("start at sign-in is {} in the settings; the development host leaves the entry alone",
                          enabled ? "on" : "off");
    };
    vellowen::ui::Session session(config, options, [copy_step_delay](vellowen::engine::EngineServices& services) {
      if (copy_step_delay > 0) slow_copies(services, std::chrono::milliseconds(copy_step_delay));
    });
    if (pick_answers) session.api().attach_dialogs(std::make_shared<vellowen::ui::AnswerFileDialogs>(*pick_answers));

    vellowen::ui::host::WebServer server(session.api(), web, vellowen::ui::host::new_token());
    const int bound = server.bind(port);
    session.start();
    server.start();
    std::cout << "listening " << server.address() << std::endl;
    // Not the address itself: the token in it is for whoever started the host, not for the log.
    devhost_log()->info("development host listening on 127.0.0.1 port {} with the page from {}", bound, web);

    stop.wait();
    devhost_log()->info("development host stopping");
    server.stop();
    session.shutdown();
    if (session.let_go()) vellowen::ui::end_now(0);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << vellowen::cli::printable(e.what()) << '\n';
    return 1;
  }
}
