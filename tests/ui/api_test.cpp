// The bridge: what is published, the guard, the state record and job views the page draws itself
// from, the activity list and the window's own log calls.
#include "vellowen/ui/api.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_notifier.h"
#include "support/full_path.h"
#include "ui/api_fixture.h"
#include "vellowen/log.h"
#include "vellowen/text.h"
#include "vellowen/ui/strings.h"

namespace vellowen::ui {
namespace {

using testing::ApiTest;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// The publishing test walks this list, so a name added to the bridge has to be added here too
// before its presence is checked.
constexpr const char* ALL_OPERATIONS[] = {
    "get_state",         "log_startup",       "log_js_error",      "get_events",        "suggested_sources",
    "destination_options", "browse_folder",   "browse_files",      "estimate",          "check_destination",
    "add_job",           "job_detail",        "update_job",        "remove_job",        "run_now",
    "pause",             "resume",            "open_backup_folder", "check_for_updates", "skip_update",
    "open_download_page", "update_settings",  "browse_backup",     "versions_of",       "deleted_files",
    "restore_file",      "restore_deleted_file", "find_files",     "held_deletions",   "answer_hold",
    "unprotected",       "retry_item",        "show_in_folder",    "preview_version",
    "restore_place",     "restore_folder",    "restore_deleted_folder", "restore_task", "stop_restore",
    "space_used",        "verify_now",
};

TEST_F(ApiTest, PublishesExactlyThePagesOperations) {
  auto& api = make_api();
  for (const char* name : ALL_OPERATIONS) EXPECT_TRUE(api.published(name)) << name;
  // The refused names mix the bridge's own helpers and members with near misses of a real
  // operation: a trailing space, upper case, a trailing newline. They hold the lookup to an exact
  // match of the whole name.
  for (const char* name : {"_job_view", "_verification_view", "_banner_detail", "_stale", "attach_window", "attach_dialogs", "call", "published",
                           "config", "db", "engine", "window", "lock", "commit", "", "get_state ", "GET_STATE",
                           "get_state\n", "constructor", "__init__"}) {
    EXPECT_FALSE(api.published(name)) << name;
    // An unpublished name is refused by an exception to the caller. That differs from a published
    // operation that fails inside, which answers with ok false and a sentence for the user.
    EXPECT_THROW(api.call(name, Json::array()), std::invalid_argument) << name;
  }
}

TEST_F(ApiTest, StateWithNoJobs) {
  make_api();
  const auto state = call("get_state");
  EXPECT_EQ(state["app_name"], "Vellowen");
  EXPECT_EQ(state["version"], "1.0.0");
  EXPECT_EQ(state["first_run"], true);
  EXPECT_EQ(state["jobs"], Json::array());
  EXPECT_EQ(state["banner"], (Json{{"tone", "protected"},
                                   {"headline", "Nothing is being backed up yet"},
                                   {"detail", "Choose a folder and we'll keep a copy of it safe."},
                                   {"short_detail", "Choose a folder and we'll keep a copy of it safe."}}));
  // The whole object is compared, so a setting added, dropped or given another default shows up
  // here. The log path is derived from the fixture's own folder, which keeps the expectation
  // independent of the machine.
  EXPECT_EQ(state["settings"], (Json{{"start_with_windows", true},
                                     {"keep_versions", 5},
                                     {"deleted_retention_days", 30},
                                     {"check_for_updates", true},
                                     {"make_room_from_history", true},
                                     {"stale_after_days", 3},
                                     {"log_path", to_utf8(dir / "local" / "Vellowen" / "logs" / "vellowen.log")}}));
}

// Each row describes one job. A row without a status stores no state at all, which is different
// from idle: such a job counts as needing attention, and its banner detail falls back to
// "Everything is backed up". In the second case that job therefore outranks the scanning one
// listed before it.
TEST_F(ApiTest, BannerFollowsTheJobsInOrder) {
  const double hours3 = 3 * 3600;
  struct Row {
    std::optional<std::string> status;
    std::optional<std::string> message;
    bool copied = false;  // one file copied three hours ago
  };
  const struct {
    const char* what;
    std::vector<Row> jobs;
    Json banner;
  } cases[] = {
      {"the second needs attention",
       {{"idle", "Everything is backed up."}, {"error", "The backup drive is full."}},
       {{"tone", "attention"}, {"headline", "Needs your attention"}, {"detail", "The backup drive is full."}}},
      {"attention comes before working, whichever job comes first",
       {{"scanning", "Looking for changes\u2026"}, {std::nullopt, std::nullopt}},
       {{"tone", "attention"}, {"headline", "Needs your attention"}, {"detail", "Everything is backed up"}}},
      {"the first working job",
       {{"idle", std::nullopt}, {"copying", "Copying 3 files"}, {"scanning", "Looking"}},
       {{"tone", "working"}, {"headline", "Backing up your files\u2026"}, {"detail", "Copying 3 files"}}},
      {"all idle, the latest copy three hours ago",
       {{"idle", std::nullopt, true}, {"idle", std::nullopt}},
       {{"tone", "protected"}, {"headline", "Your files are backed up"}, {"detail", "Last updated 3 hours ago"}}},
      {"all idle, never copied",
       {{"idle", std::nullopt}, {"idle", std::nullopt}},
       {{"tone", "protected"}, {"headline", "Your files are backed up"}, {"detail", "Ready"}}},
  };
  for (const auto& c : cases) {
    Config config;
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
      Job j = Job::create(fmt::format("Job {}", i), {to_utf8(dir / fmt::format("s{}", i))},
                          to_utf8(dir / fmt::format("d{}", i)));
      const auto& row = c.jobs[i];
      // Skipped for a row without a status, so that the database really has no state for that job
      // when the view is built.
      if (row.status) db->set_job_state(j.id, *row.status, row.message);
      if (row.copied) {
        db->record_seen(j.id, "a.txt", "/x/a.txt", 1, 1, STATUS_PENDING);
        db->mark_copied(j.id, "a.txt", 1, 1);
      }
      config.jobs.push_back(j);
    }
    make_api(config, false);
    // The clock moves only after the copy has been recorded. The copy is then 3 * 3600 = 10800
    // seconds old, which the banner words as "3 hours ago"; advancing first would make it a fresh
    // copy.
    clock.advance(hours3);
    auto banner = call("get_state")["banner"];
    // With no pass running there is nothing to shorten, so both details must agree. The short one
    // is then erased, which lets the table list three keys and still be compared as a whole.
    EXPECT_EQ(banner["short_detail"], banner["detail"]) << c.what << ": no pass under way";
    banner.erase("short_detail");
    EXPECT_EQ(banner, c.banner) << c.what;
    // Having a job in the configuration is enough to end the first run, even when that job has
    // never copied anything.
    EXPECT_EQ(call("get_state")["first_run"], false);
  }
}

TEST_F(ApiTest, JobViewShowsWhatIsChosenAndItsStoredState) {
  // Jobs and expectations are built through the same helper, so they agree on whatever form it
  // gives a path on this platform.
  const auto P = [](const char* posix) { return testing::full_path(posix); };
  Config config;
  Job two = Job::create("Two sources", {P("/home/ann/Documents"), P("/home/ann/Pictures")}, P("/media/b/one"));
  Job one_file = Job::create("One file", {}, P("/media/b/two"));
  one_file.files = {P("/home/ann/notes.txt")};
  Job three = Job::create("Three files", {}, P("/media/b/three"));
  three.files = {P("/home/ann/a.txt"), P("/home/ann/b.txt"), P("/home/ann/c.txt")};
  three.enabled = false;
  config.jobs = {two, one_file, three};
  db->set_job_state(three.id, "idle", "Everything is backed up.");
  // One file of 2048 bytes is copied and one of 10 bytes fails. The summary counts both files,
  // while the failed one alone gives errors 1 and unprotected 1. The tone still reads protected,
  // because it follows the stored idle status and not the file errors.
  db->record_seen(three.id, "a.txt", P("/home/ann/a.txt"), 2048, 1, STATUS_PENDING);
  db->mark_copied(three.id, "a.txt", 2048, 1);
  db->record_seen(three.id, "b.txt", P("/home/ann/b.txt"), 10, 1, STATUS_PENDING);
  db->mark_failed(three.id, "b.txt", STATUS_ERROR, "[Errno 13] Permission denied: '/home/ann/b.txt'");
  make_api(config);

  const auto jobs = call("get_state")["jobs"];
  ASSERT_EQ(jobs.size(), 3u);
  // Two folders are joined with a comma and a single file is shown by its path, but three files
  // collapse into a count. The full lists stay available in sources and files.
  EXPECT_EQ(jobs[0]["source_display"], P("/home/ann/Documents") + ", " + P("/home/ann/Pictures"));
  EXPECT_EQ(jobs[1]["source_display"], P("/home/ann/notes.txt"));
  EXPECT_EQ(jobs[2]["source_display"], "3 chosen files");
  EXPECT_EQ(jobs[0]["sources"], (Json{P("/home/ann/Documents"), P("/home/ann/Pictures")}));
  EXPECT_EQ(jobs[1]["files"], (Json{P("/home/ann/notes.txt")}));

  // Never run: no stored state, so it needs attention.
  EXPECT_EQ(jobs[0]["tone"], "attention");
  EXPECT_EQ(jobs[0]["status_text"], "Needs attention");
  // A job that has never copied reports zero here, not null, so the value can be compared as a
  // number.
  EXPECT_EQ(jobs[0]["_last_copy_at"], 0.0);
  // Disabled: no worker; the tone comes from the stored state.
  const Json expected = {
      {"id", three.id},
      {"name", "Three files"},
      {"sources", Json::array()},
      {"files", {P("/home/ann/a.txt"), P("/home/ann/b.txt"), P("/home/ann/c.txt")}},
      {"source_display", "3 chosen files"},
      {"destination", P("/media/b/three")},
      {"enabled", false},
      {"paused", false},
      {"watching", false},
      {"tone", "protected"},
      {"status_text", "Protected"},
      {"detail", "Everything is backed up."},
      {"summary", "2 files \u00b7 2.0 KB \u00b7 updated just now"},
      {"errors", 1},
      {"progress", nullptr},
      {"first_copy", false},
      {"held", false},
      {"stale", false},
      {"stale_day", ""},
      {"unprotected", 1},
      {"verification", {{"text", "Not fully verified yet."}, {"running", false}, {"verified_at", nullptr}, {"damaged", 0}}},
      {"_last_copy_at", clock.now()},
  };
  // Comparing the complete view means a new key has to be added to the expectation above. The
  // clock has not moved since the copy, which is why the last copy time equals now and the summary
  // says "updated just now".
  EXPECT_EQ(jobs[2], expected);
}

// A first backup shows no verdict before its first pass has ended: "Making the first copy…", then
// how far the pass has got, never "Needs attention" over "Everything is backed up"; trouble the
// first pass meets (the drive away) is shown as it is.
TEST_F(ApiTest, AFirstBackupShowsHowFarItHasGotAndNoVerdictBeforeItsFirstPassEnds) {
  const Job docs = job();
  Config config;
  config.jobs = {docs};
  save(config);
  // The mutex guards both counters, and the one condition variable signals changes in either
  // direction: the test raises stage, the pass raises reached.
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;    // how far the test has let the pass go
  int reached = 0;  // how far the pass has got
  // Runs inside the pass: it announces the step and then blocks until the test allows it. The wait
  // has no time limit, so stage has to get to 3 before the pass can return.
  const auto pass_at = [&](int step) {
    std::unique_lock lock(mutex);
    reached = step;
    changed.notify_all();
    changed.wait(lock, [&] { return stage >= step; });
  };
  // Opens one gate and returns once the pass stands at the next, so the meter has settled before
  // the view is checked. For example, let_go_to(1) sets stage to 1, the pass reports 3200 files
  // and stops with reached at 2, and 2 >= 1 + 1 ends the wait. After 60 seconds it gives up and
  // returns false.
  const auto let_go_to = [&](int step) {
    std::unique_lock lock(mutex);
    stage = step;
    changed.notify_all();
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached >= step + 1; });
  };
  auto services = std::make_shared<engine::EngineServices>();
  services->db = db;
  // The clock and the file system are references this test does not own. The empty deleters let
  // them travel in shared pointers without being destroyed when the last pointer goes.
  services->clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
  services->fsys = std::shared_ptr<FileSystem>(&real_file_system(), [](FileSystem*) {});
  // Watching works: nothing but the pass and the test writes the job's state.
  const auto watches = std::make_shared<testing::FakeNotifierLog>();
  services->notifiers = testing::fake_notifier_factory(watches);
  // Stands in for the real copying, so the progress is exactly what the test feeds in. It captures
  // the locals by reference and runs while the engine does, so the engine has to be stopped before
  // they go out of scope.
  services->run_pass = [&](const Job& j, bool, const std::vector<std::string>&) {
    pass_at(1);
    auto* meter = engine::current_meter();
    // The meter is started only after the first gate. That gap is what lets the test see a running
    // first pass whose progress is still null.
    meter->begin(true);
    meter->scanned(3200);
    pass_at(2);
    // 2150 units of 2^20 bytes are 2150 / 1024 = 2.1 GB in the text, and the 310 moved below read
    // as 310 MB. The LL matters: 2150 << 20 is 2,254,438,400, more than a 32-bit int can hold.
    meter->planned(15000, 2150LL << 20);
    meter->moved(310LL << 20);
    // One call for each finished file brings files_done to 1204. The 310 MB shown beside it comes
    // from the single moved call above.
    for (int i = 0; i < 1204; ++i) meter->finished(0);
    pass_at(3);
    // This write carries a finishing time, unlike the idle state the test stores by hand further
    // down, which passes none and leaves the job still making its first copy.
    db->set_job_state(j.id, "idle", std::string("Everything is backed up."), clock.now());
    return engine::RunReport{};
  };
  auto running = std::make_shared<engine::Engine>(config, services);
  ui::Api api(config, db, running, api_options(sign_ins));
  const auto view = [&] { return api.call("get_state", Json::array())["jobs"][0]; };
  // Fetches a fresh view, checks the two fields that matter at every stage, and returns that same
  // view so that further checks look at one moment.
  const auto shows = [&](const char* tone, const std::string& detail) {
    const auto v = view();
    EXPECT_EQ(v["tone"], tone) << detail;
    EXPECT_EQ(v["detail"], detail);
    return v;
  };

  running->start();
  {
    std::unique_lock lock(mutex);
    // The engine starts its pass on its own time, so nothing is checked until the pass is known to
    // stand at the first gate.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached == 1; }));
  }
  auto v = shows("working", "Making the first copy\u2026");
  EXPECT_EQ(v["status_text"], "Working\u2026");
  EXPECT_EQ(v["first_copy"], true);
  EXPECT_EQ(v["progress"], nullptr);
  // The pass is held at its gate, so only the test writes the state now. Offline has to show
  // through the first-copy wording, and putting idle back has to bring that wording back instead
  // of a verdict.
  db->set_job_state(docs.id, "offline", std::string("Waiting for the backup drive to be reconnected."));
  shows("attention", "Waiting for the backup drive to be reconnected.");
  db->set_job_state(docs.id, "idle", std::string("Everything is backed up."));
  shows("working", "Making the first copy\u2026");

  ASSERT_TRUE(let_go_to(1));
  v = shows("working", "Making the first copy \u2014 3,200 files found so far");
  EXPECT_EQ(v["progress"]["phase"], "scanning");
  // The short form drops what follows the dash, here the number of files found. During copying it
  // drops the sizes in brackets instead and keeps the file counts.
  EXPECT_EQ(api.call("get_state", Json::array())["banner"]["short_detail"], "Making the first copy\u2026");
  ASSERT_TRUE(let_go_to(2));
  v = shows("working", "Copying 1,204 of 15,000 files (310 MB of 2.1 GB)");
  EXPECT_EQ(v["progress"]["files_done"], 1204);
  EXPECT_EQ(v["progress"]["bytes_total"], 2150LL << 20);
  EXPECT_EQ(v["progress"]["seconds_left"], nullptr) << "no estimate after a moment of copying";
  EXPECT_EQ(api.call("get_state", Json::array())["banner"]["short_detail"], "Copying 1,204 of 15,000 files");
  {
    std::unique_lock lock(mutex);
    // The last gate is opened by hand because there is no fourth one: let_go_to(3) would wait for
    // reached to become 4 and time out.
    stage = 3;
    changed.notify_all();
  }
  // The pass stores its state and returns on the engine's side after the gate opens, so the end
  // has to be polled for. Both conditions are needed: the progress gone and the stored state
  // shown.
  EXPECT_TRUE(testing::eventually([&] { return view()["progress"].is_null() && view()["tone"] == "protected"; }));
  v = shows("protected", "Everything is backed up.");
  EXPECT_EQ(v["first_copy"], false);
  EXPECT_TRUE(running->stop());
  watches->handler.reset();  // it holds the worker, which holds the factory holding the log
}

TEST_F(ApiTest, APausedJobReadsPausedWhateverItsLastPassStored) {
  Config config;
  config.jobs = {job()};
  const auto id = config.jobs[0].id;
  make_api(config);
  engine->start();
  // The first pass over (an empty source) has ended and stored its own state.
  ASSERT_TRUE(eventually([&] {
    // Pausing before the first pass has ended would let its late write replace the error state
    // stored further down, and the checks would depend on timing.
    const auto state = db->get_job_state(id);
    return state && state->status == "idle" && !engine::first_copy_pending(state);
  }));
  EXPECT_EQ(call("get_state")["jobs"][0]["paused"], false);

  EXPECT_EQ(call("pause", Json{id}), (Json{{"ok", true}}));
  const auto view = call("get_state")["jobs"][0];
  EXPECT_EQ(view["paused"], true);
  EXPECT_EQ(view["tone"], "paused");
  EXPECT_EQ(view["status_text"], "Paused");
  EXPECT_EQ(view["detail"], "Paused.");
  EXPECT_EQ(call("get_state")["banner"]["tone"], "paused");
  // Paused over whatever the state row says.
  db->set_job_state(id, "error", "The backup drive is full.");
  // The tone and the detail come from different places: the pause decides the tone, while the
  // detail still tells the stored message, so a paused job does not hide what went wrong.
  EXPECT_EQ(call("get_state")["jobs"][0]["tone"], "paused");
  EXPECT_EQ(call("get_state")["jobs"][0]["detail"], "The backup drive is full.");

  EXPECT_EQ(call("resume", Json{id}), (Json{{"ok", true}}));
  EXPECT_EQ(call("get_state")["jobs"][0]["paused"], false);
}

TEST_F(ApiTest, EventsNewestFirstWithTheirTimesInWords) {
  make_api();
  // Seventy events, one a minute, are more than the default limit of 60. The newest, 69, is a
  // minute old after the last advance and odd, hence a warning; the sixtieth in the answer is 69 -
  // 59 = event 10.
  for (int i = 0; i < 70; ++i) {
    db->log_event(i % 2 ? "warning" : "info", fmt::format("event {}", i));
    clock.advance(60);
  }
  const auto events = call("get_events");
  ASSERT_EQ(events.size(), 60u);
  EXPECT_EQ(events[0], (Json{{"at", when(clock.now() - 60, clock.now())},
                             {"ago", "a minute ago"},
                             {"level", "warning"},
                             {"message", "event 69"}}));
  EXPECT_EQ(events[59]["message"], "event 10");

  // A fraction is cut down (2.7 gives 2), a negative number gives nothing, null means the default,
  // and a huge number gives all 70 without overflowing. A string is refused even when it holds
  // digits, so the count in its row is not used.
  const struct {
    Json limit;
    std::size_t count;
  } limits[] = {
      {3, 3}, {2.7, 2}, {0, 0}, {-5, 0}, {-1, 0}, {1e308, 70}, {nullptr, 60}, {"99999999999999999999", 0},
  };
  for (const auto& c : limits) {
    if (c.limit.is_string()) {
      EXPECT_THROW(call("get_events", Json{c.limit}), std::invalid_argument) << c.limit;
    } else {
      EXPECT_EQ(call("get_events", Json{c.limit}).size(), c.count) << c.limit;
    }
  }
}

TEST_F(ApiTest, WindowErrorsGoToTheActivityListCutAndToTheLogWhole) {
  const auto log_path = dir / "local" / "window.log";
  log::setup(log_path);
  // A failed ASSERT returns from the test early. The destructor still detaches the log then, so
  // later tests do not write into this test's file.
  struct Reset {
    ~Reset() { log::reset(); }
  } reset;
  make_api();
  // 4999 letters and a two-byte é make 5001 bytes, well over the 2000 the activity list keeps. The
  // limit applies to the window's text alone; the "Window error: " prefix comes on top.
  const std::string long_text = std::string(4999, 'x') + "\u00e9";
  EXPECT_EQ(call("log_js_error", Json{long_text}), (Json{{"ok", true}}));
  EXPECT_EQ(call("log_js_error", Json{Json{{"line", 3}}}), (Json{{"ok", true}}));
  EXPECT_EQ(call("log_startup", Json{"page loaded in 12 ms"}), (Json{{"ok", true}}));

  const auto events = db->recent_events(10);
  // Two events for three calls: the startup line goes to the log file only. The list is newest
  // first, so the long text is at index 1 and the object, written out as compact JSON, at index 0.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "Window error: " + std::string(2000, 'x'));
  EXPECT_EQ(events[1].level, "error");
  EXPECT_FALSE(events[1].job_id);
  EXPECT_EQ(events[0].message, "Window error: {\"line\":3}");
  const auto logged = read_file(log_path);
  const std::string line_end = IS_WINDOWS ? "\r\n" : "\n";  // the log is a text file of the system's kind
  // Searching for the text together with its line end proves that nothing was cut: a shortened
  // entry would not have the é directly before the end of the line.
  EXPECT_NE(logged.find("ERROR vellowen.ui.api: javascript: " + long_text + line_end), std::string::npos);
  EXPECT_NE(logged.find("INFO vellowen.ui.api: page loaded in 12 ms" + line_end), std::string::npos);
  EXPECT_THROW(call("log_startup"), std::invalid_argument) << "a required argument";
}

TEST_F(ApiTest, TheGuardAnswersASentenceAndRecordsWhatFailed) {
  make_api();
  // A ConfigError is the user's own sentence, and nothing is recorded.
  EXPECT_EQ(call("add_job", Json{"   ", Json{to_utf8(src)}, to_utf8(dest)}),
            (Json{{"ok", false}, {"error", "This backup needs a name."}}));
  EXPECT_TRUE(db->recent_events().empty());

  // The configuration file cannot be written: its folder is a file.
  write_file(dir / "roaming" / "Vellowen", "not a folder");
  const auto answer = call("add_job", Json{"Docs", Json{to_utf8(src)}, to_utf8(dest)});
  EXPECT_EQ(answer, (Json{{"ok", false}, {"error", "Something went wrong. The activity log has the details."}}));
  const auto events = db->recent_events();
  // Exactly one event: the nameless backup refused earlier added none, and the failed save is
  // recorded once.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_FALSE(events[0].job_id);
  // The first line is for reading, the operation and the error text; the lines after it name the
  // exception type. The user's answer carries neither, only the general sentence.
  const auto first_line = events[0].message.substr(0, events[0].message.find('\n'));
  EXPECT_TRUE(first_line.starts_with("add_job: [Errno ")) << events[0].message;
  EXPECT_NE(events[0].message.find("\nvellowen::OsError: [Errno"), std::string::npos) << events[0].message;
}

TEST_F(ApiTest, HostileArgumentsGetAGuardedFailureAndChangeNothing) {
  Config config;
  config.jobs = {job()};
  const auto id = config.jobs[0].id;
  make_api(config);
  // The file is compared byte for byte at the end, so even a save that changes nothing but the
  // layout would be noticed.
  const auto before = read_file(config_file());
  // Each row pairs an operation with arguments of a wrong type, out of range or missing. The same
  // 1e308 that get_events accepts as a limit is refused here as a number of versions to keep.
  const Json cases[][2] = {
      {"add_job", Json{5, Json{to_utf8(src)}, to_utf8(dest)}},
      {"add_job", Json{"x", "not a list", to_utf8(dest)}},
      {"add_job", Json{"x", Json{to_utf8(src)}}},
      {"add_job", Json{"x", Json{to_utf8(src)}, to_utf8(dir / "other"), Json::array(), Json{{"keep_versions", "many"}}}},
      {"add_job", Json{"x", Json{to_utf8(src)}, to_utf8(dir / "other"), Json::array(), Json{{"keep_versions", 1e308}}}},
      {"add_job", Json{"x", Json{to_utf8(src)}, to_utf8(dir / "other"), "files"}},
      {"update_job", Json{id, "rename"}},
      {"update_job", Json{id}},
      {"update_job", Json{id, Json{{"keep_versions", "99999999999999999999"}}}},
      {"update_job", Json{id, Json{{"keep_versions", nullptr}}}},
      {"update_job", Json{id, Json{{"sources", "/"}}}},
      {"update_job", Json{Json{id}, Json::object()}},
      {"update_settings", Json{"keep_versions"}},
      {"update_settings", Json::array()},
      {"job_detail", Json{Json::array()}},
      {"remove_job", Json{42}},
      {"run_now", Json{Json{{"id", id}}}},
      {"restore_file", Json{id, 5}},
      {"restore_deleted_file", Json{id, "a.txt"}},
      {"versions_of", Json{id}},
      {"preview_version", Json{id}},
      {"unprotected", Json{id, "first"}},
      {"retry_item", Json{id}},
      {"show_in_folder", Json{id, 5}},
      {"estimate", Json::array()},
      {"check_destination", Json{to_utf8(src), to_utf8(dest), "a.txt"}},
  };
  for (const auto& c : cases) {
    const auto operation = c[0].get<std::string>();
    EXPECT_EQ(call(operation, c[1]), (Json{{"ok", false}, {"error", SOMETHING_WENT_WRONG}})) << operation << c[1];
    // Reading only the newest event ties the record to the call just made, since its message has
    // to start with that operation's name.
    const auto events = db->recent_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].message.starts_with(operation + ": ")) << events[0].message;
  }
  EXPECT_EQ(read_file(config_file()), before);
  // The file alone would not show a job added in memory before the failure, so the live state is
  // counted as well.
  EXPECT_EQ(call("get_state")["jobs"].size(), 1u);

  // A source of the root ("C:\" on Windows) holds the destination: the operation's own refusal.
  const auto root = to_utf8(dest.root_path());
  // A root contains every path below it, so the destination lies inside the source. The empty name
  // is not what is refused here: the sentence is about the location.
  const auto refused = call("add_job", Json{"", Json{root}, to_utf8(dest)});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], fmt::format("The backup location '{}' is inside '{}'. Choose a backup location on a "
                                          "different drive or folder.",
                                          to_utf8(dest), root));
  EXPECT_EQ(read_file(config_file()), before);

  // Arguments nested deeper than any operation reads are refused before anything looks at them.
  Json deep = Json::array();
  // Each round wraps the value in one more array, giving a hundred levels around the empty one.
  for (int i = 0; i < 100; ++i) deep = Json{deep};
  EXPECT_THROW(call("log_js_error", Json{deep}), std::invalid_argument);
  // The arguments have to come as an array, even for an operation that takes none.
  EXPECT_THROW(call("get_state", Json::object()), std::invalid_argument);
}

TEST_F(ApiTest, NamesThatAreNotUtf8NeverBreakAnAnswer) {
  Config config;
  config.jobs = {job()};
  const auto id = config.jobs[0].id;
  make_api(config, false);
  // The literal is split because b is a hex digit: written in one piece, the escape would run on
  // into it. The byte ff becomes one replacement character in the answer, and the text on both
  // sides survives.
  db->set_job_state(id, "error", "Couldn't copy a\xff" "b.txt.");
  db->log_event("warning", "Skipped \xc3(\xfe.txt", id);

  const auto state = call("get_state");
  EXPECT_EQ(state["jobs"][0]["detail"], "Couldn't copy a\uFFFDb.txt.");
  EXPECT_EQ(state["banner"]["detail"], "Couldn't copy a\uFFFDb.txt.");
  EXPECT_EQ(call("get_events")[0]["message"], "Skipped \uFFFD(\uFFFD.txt");
  // The answers serialise as the JSON text they are.
  EXPECT_NO_THROW(state.dump());
}

// The page polls while it edits, and the shell's status loop polls on its own thread: a reader sees
// each edit whole or not at all.
TEST_F(ApiTest, ReadersNeverSeeAHalfMadeEdit) {
  make_api();
  constexpr int JOBS = 8;
  std::atomic<bool> done{false};
  // Filled by the reader thread alone and looked at only after that thread is joined, so it needs
  // no lock.
  std::vector<std::size_t> seen;
  std::thread reader([&] {
    while (!done) {
      const auto state = call("get_state");
      const auto& jobs = state["jobs"];
      seen.push_back(jobs.size());
      // Both values come from one answer. If the state were put together while an edit was half
      // done, first_run could disagree with the list of jobs.
      EXPECT_EQ(state["first_run"], jobs.empty());
      for (const auto& view : jobs) EXPECT_TRUE(view["name"].get<std::string>().starts_with("Job ")) << view;
    }
  });
  // Changes the settings while the main thread adds jobs to the same configuration. Two edits that
  // each started from an old copy would overwrite one another, and a job would be missing at the
  // end.
  std::thread settings([&] {
    for (int i = 0; i < JOBS; ++i) EXPECT_EQ(call("update_settings", Json{Json{{"keep_versions", i + 1}}})["ok"], true);
  });
  for (int i = 0; i < JOBS; ++i) {
    const auto answer = call("add_job", Json{fmt::format("Job {}", i), Json{to_utf8(dir / fmt::format("s{}", i))},
                                             to_utf8(dir / fmt::format("d{}", i))});
    EXPECT_EQ(answer["ok"], true) << answer;
  }
  // The order matters: the writers finish first, then done is set, and only then is the reader
  // joined, because its loop ends on that flag alone.
  settings.join();
  done = true;
  reader.join();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "jobs only ever added";
  // Checks what was saved, while the next line checks the live state; a lost edit could show in
  // either one.
  EXPECT_EQ(saved().jobs.size(), static_cast<std::size_t>(JOBS)) << "no edit lost another";
  EXPECT_EQ(call("get_state")["jobs"].size(), static_cast<std::size_t>(JOBS));
}

TEST(NameEscapes, RoundTripAnyBytesAndLeaveUtf8Alone) {
  // A byte that is not part of valid UTF-8 becomes the character U+F700 plus its value, so ff
  // turns into U+F7FF and 80 into U+F780. Real characters from U+F780 to U+F7FF must be escaped
  // too, byte by byte: U+F7FF is ef 9f bf and becomes three characters. Left alone, it would come
  // back as the single byte ff.
  const struct {
    std::string bytes;
    std::string escaped;  // empty: the same as bytes
  } cases[] = {
      {"plain.txt", ""},
      {"caf\u00e9 \U0001F600/\u4e2d.txt", ""},
      {"", ""},
      {"a\xff" "b.txt", "a\uF7FFb.txt"},
      {"\x80", "\uF780"},
      {"\xc3(", "\uF7C3("},            // a lead byte without its continuation
      {"\xe2\x82", "\uF7E2\uF782"},    // cut short at the end
      {"\xed\xa0\x80", "\uF7ED\uF7A0\uF780"},  // an encoded surrogate
      {"\xc0\xaf", "\uF7C0\uF7AF"},    // an overlong "/"
      {"\xf5\x80\x80\x80", "\uF7F5\uF780\uF780\uF780"},  // beyond U+10FFFF
      {"real \uF7FF and \uF780", "real \uF7EF\uF79F\uF7BF and \uF7EF\uF79E\uF780"},  // the escape range itself
      {"\uF77F and \uF800", ""},       // just outside it
  };
  for (const auto& c : cases) {
    const auto escaped = text::escape_bytes(c.bytes);
    // The failure message prints the bytes through PrintToString, since many of the inputs are not
    // valid text themselves.
    EXPECT_EQ(escaped, c.escaped.empty() ? c.bytes : c.escaped) << ::testing::PrintToString(c.bytes);
    EXPECT_FALSE(text::invalid_utf8_at(escaped)) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(text::unescape_bytes(escaped), c.bytes) << ::testing::PrintToString(c.bytes);
  }
  // Replacement is one way, for display: each bad byte gives its own U+FFFD, so the cut-off pair
  // e2 82 gives two. The original bytes cannot be recovered from it, as they can from the escapes
  // above.
  EXPECT_EQ(text::replace_invalid("a\xff\xfe" "b\xe2\x82"), "a\uFFFD\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(text::replace_invalid("caf\u00e9"), "caf\u00e9");
}

}  // namespace
}  // namespace vellowen::ui
