// The shell on a recording window host and tray host: closing hides, Quit ends the loop with the
// engine stopped and the database closed, the tray's pause item, and one notification per spell of
// trouble.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#if defined(__linux__)
#include "support/tmpfs.h"
#include "vellowen/engine/copier.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/drives.h"
#endif
#include "vellowen/log.h"
#include "vellowen/ui/app.h"

namespace vellowen::ui {
namespace {

using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

// Everything the shell asked of the window and the tray, in order.
struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<bool()> closing;
  bool destroyed = false;
  std::condition_variable destroyed_cv;

  void add(std::string call) {
    std::lock_guard guard(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(mutex);
    return std::exchange(calls, {});
  }
};

class RecordingWindow final : public Window {
 public:
  explicit RecordingWindow(Record& record) : record_(record) {}
  void show() override { record_.add("show"); }
  void restore() override { record_.add("restore"); }
  void hide() override { record_.add("hide"); }
  void destroy() override {
    record_.add("destroy");
    std::lock_guard guard(record_.mutex);
    record_.destroyed = true;
    record_.destroyed_cv.notify_all();
  }
  void on_closing(std::function<bool()> handler) override {
    std::lock_guard guard(record_.mutex);
    record_.closing = std::move(handler);
  }
  std::shared_ptr<Dialogs> dialogs() override { return nullptr; }

 private:
  Record& record_;
};

class RecordingTrayHost final : public TrayHost {
 public:
  explicit RecordingTrayHost(Record& record) : record_(record) {}
  bool available() override { return true; }
  void start(const std::string&, const Image&, const std::string&, std::vector<TrayMenuItem>) override {
    record_.add("tray start");
  }
  void stop() override { record_.add("tray stop"); }
  void set_image(const Image&) override {}
  void set_tooltip(const std::string&) override {}
  void rebuild_menu() override {}
  void notify(const std::string& title, const std::string& text) override { record_.add("notify " + title + ": " + text); }

 private:
  Record& record_;
};

class RecordingHost final : public WindowHost {
 public:
  explicit RecordingHost(Record& record) : record_(record) {}
  std::unique_ptr<Window> create(const WindowSettings& settings, Bridge&) override {
    record_.add("create " + settings.title + " " + std::to_string(settings.width) + "x" +
                std::to_string(settings.height) + " min " + std::to_string(settings.min_width) + "x" +
                std::to_string(settings.min_height) + " " + settings.background + (settings.shown ? " shown" : ""));
    return std::make_unique<RecordingWindow>(record_);
  }
  void run() override {
    std::unique_lock guard(record_.mutex);
    record_.destroyed_cv.wait(guard, [this] { return record_.destroyed; });
  }
  std::shared_ptr<TrayHost> tray_host() override { return std::make_shared<RecordingTrayHost>(record_); }
  void on_quit_request(std::function<void()>) override {}

 private:
  Record& record_;
};

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    Job photos = Job::create("Photos", {(home / "Pictures").string()}, (home / "backup").string());
    Job work = Job::create("Work", {(home / "Work").string()}, (home / "backup2").string());
    // No workers: the jobs' states are what the test puts in the database.
    photos.enabled = false;
    work.enabled = false;
    config.jobs = {photos, work};
    config.start_with_windows = false;
  }
  ~AppTest() override {
    // A test that stopped early must not leave the loop running.
    if (app) app->quit();
    if (finished.valid()) finished.wait();
    log::reset();
  }

  // Runs the app on another thread until its window is created.
  void start() {
    finished = std::async(std::launch::async, [this] { return app->run(); });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(record.mutex);
      return static_cast<bool>(record.closing);
    }));
    record.take();
  }

  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    for (auto& call : record.take())
      if (call.rfind("notify ", 0) == 0) out.push_back(call);
    return out;
  }

  TempDir home;
  ScopedEnv appdata{"APPDATA", (home / "roaming").c_str()};
  ScopedEnv localappdata{"LOCALAPPDATA", (home / "local").c_str()};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", (home / "config").c_str()};
  Config config;
  Record record;
  RecordingHost host{record};
  std::unique_ptr<App> app;
  std::future<int> finished;
};

TEST_F(AppTest, WindowSettingsCloseHidesQuitEndsEverything) {
  app = std::make_unique<App>(config, host, nullptr);
  finished = std::async(std::launch::async, [this] { return app->run(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(record.mutex);
    return static_cast<bool>(record.closing);
  }));
  EXPECT_EQ(record.take(), (std::vector<std::string>{"tray start", "create Vellowen 760x680 min 520x520 #f3f3f3 shown"}));

  EXPECT_FALSE(record.closing());  // the close button: kept, hidden
  EXPECT_EQ(record.take(), std::vector<std::string>{"hide"});
  app->show_window();
  EXPECT_EQ(record.take(), (std::vector<std::string>{"show", "restore"}));

  app->quit();
  EXPECT_EQ(finished.get(), 0);
  EXPECT_EQ(record.take(), (std::vector<std::string>{"destroy", "tray stop"}));
  EXPECT_TRUE(record.closing());  // once stopping, a close goes ahead
  EXPECT_TRUE(app->database().is_closed());
  app->poll_status();  // a last poll meeting the closed database is skipped
  EXPECT_TRUE(record.take().empty());
}

#ifndef _WIN32
// A later copy asks the running one to show its window; once the running one shuts down, no such
// request reaches it (the listener is stopped before anything else is taken down).
TEST_F(AppTest, ALaterCopysRequestNeverReachesAnAppShuttingDown) {
  const auto dir = home / "run";
  auto instance = SingleInstance::claim(dir);
  ASSERT_TRUE(instance);
  app = std::make_unique<App>(config, host, std::move(instance));
  start();
  ASSERT_TRUE(SingleInstance::ask_to_show(dir));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(record.mutex);
    return record.calls == std::vector<std::string>{"show", "restore"};
  }));
  record.take();
  app->shutdown();
  EXPECT_FALSE(SingleInstance::ask_to_show(dir)) << "still listening after shutdown";
  EXPECT_TRUE(record.take() == std::vector<std::string>{"tray stop"});
  app->quit();
  EXPECT_EQ(finished.get(), 0);
}
#endif

TEST_F(AppTest, OneNotificationPerSpellOfTroublePerJob) {
  app = std::make_unique<App>(config, host, nullptr);
  start();
  auto& db = app->database();
  const auto& photos = config.jobs[0].id;
  const auto& work = config.jobs[1].id;
  // The status thread polls too; whichever poll notices, the tray notifies once.
  std::vector<std::string> seen;
  auto seen_count = [&](std::size_t n) {
    return eventually([&] {
      for (auto& note : notifications()) seen.push_back(note);
      return seen.size() >= n;
    });
  };

  db.set_job_state(photos, "error", "The backup drive isn't connected.");
  app->poll_status();
  ASSERT_TRUE(seen_count(1));

  db.set_job_state(photos, "error", "Something else went wrong.");  // still the same spell
  db.set_job_state(work, "error", "Couldn't be started.");
  app->poll_status();
  ASSERT_TRUE(seen_count(2));

  db.set_job_state(photos, "idle", "Everything is backed up.");
  app->poll_status();
  db.set_job_state(photos, "error", "The backup drive isn't connected.");
  app->poll_status();
  ASSERT_TRUE(seen_count(3));  // a new spell
  app->poll_status();

  app->quit();
  EXPECT_EQ(finished.get(), 0);
  for (auto& note : notifications()) seen.push_back(note);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].rfind("notify Vellowen: Photos: ", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("drive"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1].rfind("notify Vellowen: Work: ", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], seen[0]);
}

// A backup not brought up to date for days is told once a day while it lasts, on the bridge's
// clock, and not again through the ordinary notice of trouble.
TEST_F(AppTest, AStaleBackupIsToldOnceADay) {
  config.jobs[0].enabled = true;
  fs::create_directories(home / "Pictures");
  const double day = 86400.0;
  testing::FakeClock clock(system_clock().now() + 5.5 * day);
  ApiOptions options;
  options.clock = &clock;
  app = std::make_unique<App>(config, host, nullptr, options);
  start();
  const auto& photos = config.jobs[0].id;
  // The last finished pass: about now on the real clock, five and a half days ago on the bridge's.
  app->database().set_job_state(photos, "idle", "Everything is backed up.", system_clock().now());
  std::vector<std::string> seen;  // the notices about Photos (Work, never run, has its own)
  const auto take = [&] {
    for (auto& note : notifications())
      if (note.find(" Photos: ") != std::string::npos) seen.push_back(note);
  };
  const auto collect = [&](std::size_t n) {
    return eventually([&] {
      take();
      return seen.size() >= n;
    });
  };
  for (int poll = 0; poll < 3; ++poll) app->poll_status();
  ASSERT_TRUE(collect(1));
  clock.advance(day);
  for (int poll = 0; poll < 3; ++poll) app->poll_status();
  ASSERT_TRUE(collect(2));
  app->poll_status();

  app->quit();
  EXPECT_EQ(finished.get(), 0);
  take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("notify Vellowen: Photos: Not backed up for 5 days \u2014 make sure the folder ", 0), 0u)
      << seen[0];
  EXPECT_EQ(seen[1].rfind("notify Vellowen: Photos: Not backed up for 6 days \u2014 ", 0), 0u) << seen[1];
}

#if defined(__linux__)
// A pass that made room on a full drive (a real tmpfs) says so in a notification.
TEST_F(AppTest, RoomMadeOnAFullDriveIsNotified) {
  const auto volume = home / "volume";
  testing::Tmpfs disk(volume, winutil::DEFAULT_HEADROOM + 16 * testing::MIB);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  auto& photos = config.jobs[0];
  photos.enabled = true;
  photos.destination = (volume / "Backup").string();
  testing::write_file(home / "Pictures" / "big.bin", std::string(6 * testing::MIB, 'b'));
  // Three earlier versions of a file, 4 MiB each, the oldest stored three days ago.
  for (int days = 3; days >= 1; --days)
    testing::write_file(versions_dir(volume / "Backup") / "x.bin" /
                            (engine::local_stamp(system_clock().now() - days * 86'400.0) + ".bin"),
                        std::string(4 * testing::MIB, 'x'));
  app = std::make_unique<App>(config, host, nullptr);
  start();
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    app->poll_status();
    for (auto& note : notifications())
      if (note.find("Made room") != std::string::npos) seen.push_back(note);
    return !seen.empty();
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"notify Vellowen: Photos: Made room on the backup drive by removing the "
                                           "oldest earlier version (4.0 MB)."});
  EXPECT_EQ(testing::read_file(volume / "Backup" / "big.bin"), std::string(6 * testing::MIB, 'b'));
  app->quit();
  EXPECT_EQ(finished.get(), 0);
}
#endif

TEST_F(AppTest, TrayPauseItemPausesAndResumesEveryJob) {
  for (auto& job : config.jobs) {
    job.enabled = true;
    std::filesystem::create_directories(job.sources[0]);
    std::filesystem::create_directories(job.destination);
  }
  app = std::make_unique<App>(config, host, nullptr);
  start();
  app->toggle_pause();
  EXPECT_TRUE(app->shell_paused());
  for (const auto& job : config.jobs) EXPECT_TRUE(app->engine().worker(job.id)->paused()) << job.name;
  // One job resumed from the window; the tray's Resume resumes the other too.
  app->engine().resume(config.jobs[0].id);
  app->toggle_pause();
  EXPECT_FALSE(app->shell_paused());
  for (const auto& job : config.jobs) EXPECT_FALSE(app->engine().worker(job.id)->paused()) << job.name;
  app->quit();
  EXPECT_EQ(finished.get(), 0);
}

}  // namespace
}  // namespace vellowen::ui
