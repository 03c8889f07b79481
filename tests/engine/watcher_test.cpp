#include "vellowen/engine/watcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "vellowen/engine/notifier_inotify.h"
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/fake_notifier.h"
#include "support/temp_dir.h"
#include "vellowen/os_error.h"

#ifdef _WIN32
#include "support/wine.h"
#endif

namespace vellowen::engine {
namespace {

// Wine's notifier watches only the folders of a tree made after its watch began: what happens
// inside a folder that was already there goes unseen.
bool folders_there_before_go_unwatched() {
#ifdef _WIN32
  return testing::under_wine();
#else
  return false;
#endif
}

using testing::FakeNotifierLog;
using testing::TempDir;
using testing::write_file;
using Watch = FakeNotifierLog::Watch;

// Waits for reports are bounded only so that a report that never comes fails the test instead of
// hanging it; nothing is measured.
constexpr auto GENEROUS = std::chrono::seconds(30);

std::string str(const fs::path& p) { return p.string(); }

Job job_of(std::vector<std::string> sources, std::vector<std::string> files = {}) {
  Job job;
  job.id = "job-1";
  job.name = "Documents";
  job.sources = std::move(sources);
  job.files = std::move(files);
  job.destination = "/backup";
  return job;
}

// What the watcher hands on: every path in order, and the number of overflows.
class Seen {
 public:
  SourceWatcher::ChangeCallback on_change() {
    return [this](const std::string& path) {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      changed_.notify_all();
    };
  }
  std::function<void()> on_overflow() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++overflows_;
      changed_.notify_all();
    };
  }

  // Waits until the path has been handed on; false if it never is.
  bool wait_for(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, GENEROUS,
                             [&] { return std::find(paths_.begin(), paths_.end(), str(path)) != paths_.end(); });
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  int overflows() const {
    std::lock_guard lock(mutex_);
    return overflows_;
  }
  std::string dump() const { return fmt::format("handed on: {}", fmt::join(paths(), ", ")); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  int overflows_ = 0;
};

// The inotify tests lower the machine's event queue length for a moment (it is taken by each new
// inotify instance); every notifier made elsewhere is made under a shared lock on this file so that
// test processes running side by side never make theirs in that moment.
std::unique_ptr<Notifier> make_notifier_in_turn(std::shared_ptr<ChangeHandler> handler) {
#ifndef _WIN32
  const int fd = ::open("/tmp/vellowen-inotify-queue.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::flock(fd, LOCK_SH);
  auto notifier = make_notifier(std::move(handler));
  if (fd >= 0) ::close(fd);
  return notifier;
#else
  return make_notifier(std::move(handler));
#endif
}

// ---- Which watches are registered (fake notifier) ----------------------------------------------

TEST(SourceWatcher, RegistersEachSourceRecursivelyAndEachUncoveredPickedFileFolderOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::vector<std::string> files;
    std::vector<Watch> expected;
  };
  const std::vector<Case> cases = {
      {"sources in order, then picked files in three folders",
       {"/home/ann/Documents", "/home/ann/Music"},
       {"/home/ann/a.txt", "/srv/x/b.txt", "/opt/c.txt"},
       {{"/home/ann/Documents", true}, {"/home/ann/Music", true}, {"/home/ann", false}, {"/srv/x", false},
        {"/opt", false}}},
      {"two picked files in one folder share its watch",
       {},
       {"/srv/x/one.txt", "/srv/y/two.txt", "/srv/x/three.txt"},
       {{"/srv/x", false}, {"/srv/y", false}}},
      {"a picked file inside a source, at its top or deeper, needs no watch",
       {"/srv/Data"},
       {"/srv/Data/top.txt", "/srv/Data/deep/er/file.txt"},
       {{"/srv/Data", true}}},
      {"a folder whose name merely begins with the source's gets its own watch",
       {"/srv/Data"},
       {"/srv/Data2/file.txt", "/srv/Dat/file.txt"},
       {{"/srv/Data", true}, {"/srv/Data2", false}, {"/srv/Dat", false}}},
#ifdef _WIN32
      {"letter case, either separator and a trailing separator are ignored",
       {"/srv/Data/", "\\opt\\Tools"},
       {"/SRV/data/sub/a.txt", "/opt/tools/b.txt", "/srv/data.txt"},
       {{"/srv/Data/", true}, {"\\opt\\Tools", true}, {"/srv", false}}},
#else
      // Docs and docs are two folders here: the watch of one does not see the other.
      {"a trailing separator is ignored, letter case is not",
       {"/srv/Data/"},
       {"/srv/Data/sub/a.txt", "/srv/data/b.txt", "/srv/data.txt"},
       {{"/srv/Data/", true}, {"/srv/data", false}, {"/srv", false}}},
#endif
      {"a picked file at the root of the file system",
       {},
       {"/top.txt"},
       {{"/", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeNotifierLog>();
    Seen seen;
    SourceWatcher w(job_of(c.sources, c.files), seen.on_change(), {}, testing::fake_notifier_factory(log));
    EXPECT_TRUE(w.start());
    EXPECT_EQ(log->watches, c.expected);
    EXPECT_TRUE(log->started);
    EXPECT_TRUE(w.running());
  }
}

TEST(SourceWatcher, AFolderTheSystemRefusesIsPassedOver) {
  auto log = std::make_shared<FakeNotifierLog>();
#ifdef EHOSTDOWN
  const int host_down = EHOSTDOWN;
#else
  const int host_down = ENOTCONN;  // Windows' C library has no EHOSTDOWN
#endif
  log->refused = {{"/srv/gone", ENOENT}, {"/mnt/share", host_down}, {"/home/ann", EACCES}};
  Seen seen;
  SourceWatcher w(job_of({"/srv/gone", "/srv/here", "/mnt/share"}, {"/home/ann/a.txt", "/opt/b.txt"}),
                  seen.on_change(), {}, testing::fake_notifier_factory(log));
  EXPECT_TRUE(w.start());
  EXPECT_EQ(log->watches, (std::vector<Watch>{{"/srv/here", true}, {"/opt", false}}));
  EXPECT_TRUE(w.running());
}

TEST(SourceWatcher, StartAnswersFalseWhenNothingCanBeWatched) {
  struct Case {
    const char* name;
    Job job;
    bool unavailable;
    int notifiers_made;
  };
  const std::vector<Case> cases = {
      {"no notifier on this system", job_of({"/srv/a"}, {"/opt/f.txt"}), true, 0},
      {"every folder refused", job_of({"/srv/a", "/srv/b"}, {"/opt/f.txt", "/srv/a/inside.txt"}), false, 1},
      {"a job with nothing to watch", job_of({}, {}), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeNotifierLog>();
    log->unavailable = c.unavailable;
    log->refused = {{"/srv/a", ENOENT}, {"/srv/b", ENOTDIR}, {"/opt", EACCES}};
    Seen seen;
    SourceWatcher w(c.job, seen.on_change(), {}, testing::fake_notifier_factory(log));
    EXPECT_FALSE(w.start());
    EXPECT_EQ(log->made, c.notifiers_made);
    // A notifier that was made is dropped without its thread ever being started.
    EXPECT_FALSE(log->started);
    EXPECT_EQ(log->destroyed, c.notifiers_made > 0);
    EXPECT_FALSE(w.running());
    // Nothing is watched: every folder of the job is unwatched.
    EXPECT_EQ(w.incomplete(), !c.job.sources.empty());
    w.stop();
    EXPECT_TRUE(log->joins.empty());
  }
}

TEST(SourceWatcher, AFailureToStartTheNotifierReachesTheCaller) {
  auto log = std::make_shared<FakeNotifierLog>();
  log->on_start = [] { throw OsError(EAGAIN); };
  Seen seen;
  SourceWatcher w(job_of({"/srv/a"}), seen.on_change(), {}, testing::fake_notifier_factory(log));
  try {
    w.start();
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EAGAIN);
  }
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(log->destroyed);

  // A start that works afterwards watches as usual.
  log->on_start = nullptr;
  log->destroyed = false;
  EXPECT_TRUE(w.start());
  EXPECT_TRUE(w.running());
}

// ---- What is handed on (fake notifier delivering reports) -------------------------------------

TEST(SourceWatcher, DispatchHandsOnEveryPathOfAReportUnfiltered) {
  struct Case {
    const char* name;
    Change change;
    std::vector<std::string> expected;
    int overflows;
  };
  const std::vector<Case> cases = {
      {"created file", {ChangeKind::created, "/srv/a/new.txt", "", false}, {"/srv/a/new.txt"}, 0},
      {"modified folder", {ChangeKind::modified, "/srv/a/sub", "", true}, {"/srv/a/sub"}, 0},
      {"deleted file", {ChangeKind::deleted, "/srv/a/old.txt", "", false}, {"/srv/a/old.txt"}, 0},
      {"moved: old path, then new", {ChangeKind::moved, "/srv/a/x", "/srv/a/y", false}, {"/srv/a/x", "/srv/a/y"}, 0},
      {"moved folder", {ChangeKind::moved, "/srv/a/d1", "/srv/a/d2", true}, {"/srv/a/d1", "/srv/a/d2"}, 0},
      {"excluded and outside the job alike", {ChangeKind::modified, "/elsewhere/~$x.tmp", "", false},
       {"/elsewhere/~$x.tmp"}, 0},
      {"no path at all", {ChangeKind::modified, "", "", false}, {}, 0},
      {"overflow", {ChangeKind::overflow, "", "", false}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeNotifierLog>();
    Seen seen;
    SourceWatcher w(job_of({"/srv/a"}), seen.on_change(), seen.on_overflow(), testing::fake_notifier_factory(log));
    ASSERT_TRUE(w.start());
    log->handler->dispatch(c.change);
    EXPECT_EQ(seen.paths(), c.expected);
    EXPECT_EQ(seen.overflows(), c.overflows);
  }
}

TEST(SourceWatcher, OverflowWithoutAnOverflowCallbackIsPassedOver) {
  auto log = std::make_shared<FakeNotifierLog>();
  Seen seen;
  SourceWatcher w(job_of({"/srv/a"}), seen.on_change(), {}, testing::fake_notifier_factory(log));
  ASSERT_TRUE(w.start());
  EXPECT_NO_THROW(log->handler->dispatch(Change{ChangeKind::overflow, "", "", false}));
  EXPECT_TRUE(seen.paths().empty());
  EXPECT_TRUE(w.running());
}

TEST(SourceWatcher, TheHandlerKeepsWorkingAfterTheWatcherIsGone) {
  // A notifier thread let go past stop()'s deadline may still deliver a report it had in hand.
  auto log = std::make_shared<FakeNotifierLog>();
  log->join_ends = false;
  Seen seen;
  {
    SourceWatcher w(job_of({"/srv/a"}), seen.on_change(), seen.on_overflow(), testing::fake_notifier_factory(log));
    ASSERT_TRUE(w.start());
  }
  ASSERT_TRUE(log->destroyed);
  log->handler->dispatch(Change{ChangeKind::moved, "/srv/a/x", "/srv/a/y", false});
  log->handler->dispatch(Change{ChangeKind::overflow, "", "", false});
  EXPECT_EQ(seen.paths(), (std::vector<std::string>{"/srv/a/x", "/srv/a/y"}));
  EXPECT_EQ(seen.overflows(), 1);
}

// ---- Stopping and the state the worker reads ---------------------------------------------------

TEST(SourceWatcher, StopGivesTheThreadTheDeadlineAndReturnsWhenItDoesNotEnd) {
  auto log = std::make_shared<FakeNotifierLog>();
  log->join_ends = false;
  Seen seen;
  SourceWatcher w(job_of({"/srv/a"}), seen.on_change(), {}, testing::fake_notifier_factory(log));
  w.stop();  // before start: nothing to stop
  EXPECT_EQ(log->made, 0);

  ASSERT_TRUE(w.start());
  EXPECT_TRUE(w.running());
  w.stop(0.25);
  EXPECT_EQ(log->stops, 1);
  EXPECT_EQ(log->joins, std::vector<double>{0.25});
  EXPECT_TRUE(log->destroyed);
  EXPECT_FALSE(w.running());

  w.stop(0.25);  // again: nothing more happens
  EXPECT_EQ(log->stops, 1);
  EXPECT_EQ(log->joins.size(), 1u);
}

TEST(SourceWatcher, RunningAndIncompleteFollowTheNotifier) {
  auto log = std::make_shared<FakeNotifierLog>();
  Seen seen;
  {
    SourceWatcher w(job_of({"/srv/a"}), seen.on_change(), {}, testing::fake_notifier_factory(log));
    EXPECT_FALSE(w.running());
    ASSERT_TRUE(w.start());
    EXPECT_TRUE(w.running());
    EXPECT_FALSE(w.incomplete());

    // The system's watch limit can be met later, by a folder made after start.
    {
      std::lock_guard lock(log->mutex);
      log->unwatched = {"/srv/a/new"};
    }
    EXPECT_TRUE(w.incomplete());

    // Started already: nothing is registered or made anew.
    EXPECT_TRUE(w.start());
    EXPECT_EQ(log->made, 1);
    EXPECT_EQ(log->watches.size(), 1u);
  }
  // Going away stops the notifier with the default deadline.
  EXPECT_EQ(log->stops, 1);
  EXPECT_EQ(log->joins, std::vector<double>{5.0});
}

// ---- What is not watched, and trying again (fake notifier) -----------------------------------------

// A job of two sources and two picked files outside them: four roots.
Job four_roots() { return job_of({"/srv/gone", "/srv/here"}, {"/home/ann/a.txt", "/opt/b.txt"}); }
const std::vector<std::string> FOUR_ROOTS = {"/srv/gone", "/srv/here", "/home/ann", "/opt"};

TEST(SourceWatcher, UnwatchedIsEveryRootUnlessANotifierRunsThenWhatItCannotWatch) {
  auto log = std::make_shared<FakeNotifierLog>();
  log->refused = {{"/srv/gone", ENOENT}, {"/home/ann", EACCES}};
  Seen seen;
  SourceWatcher w(four_roots(), seen.on_change(), {}, testing::fake_notifier_factory(log));
  EXPECT_EQ(w.unwatched(), FOUR_ROOTS);  // not started
  EXPECT_EQ(w.unwatched_count(), 4u);

  ASSERT_TRUE(w.start());
  {
    std::lock_guard lock(log->mutex);
    log->unwatched = {"/srv/here/deep"};
  }
  EXPECT_EQ(w.unwatched(), (std::vector<std::string>{"/srv/gone", "/home/ann", "/srv/here/deep"}));
  EXPECT_EQ(w.unwatched_count(), 3u);
  EXPECT_TRUE(w.incomplete());

  // The notifier's thread ended by itself: nothing is watched through it.
  {
    std::lock_guard lock(log->mutex);
    log->failed_thread = 1;
  }
  EXPECT_EQ(w.unwatched(), FOUR_ROOTS);
  EXPECT_EQ(w.unwatched_count(), 4u);

  w.stop();
  EXPECT_EQ(w.unwatched(), FOUR_ROOTS);
}

TEST(SourceWatcher, RetryAsksTheNotifierAgainAndRegistersRootsItRefusedBefore) {
  auto log = std::make_shared<FakeNotifierLog>();
  log->refused = {{"/srv/gone", ENOENT}, {"/home/ann", EACCES}};
  log->unwatched = {"/srv/here/deep"};
  Seen seen;
  SourceWatcher w(four_roots(), seen.on_change(), {}, testing::fake_notifier_factory(log));
  ASSERT_TRUE(w.start());

  // The notifier watches its folder now; one refused root is back, the other is still refused.
  log->on_retry = [&log = *log] {
    std::lock_guard lock(log.mutex);
    log.unwatched.clear();
  };
  {
    std::lock_guard lock(log->mutex);
    log->refused.erase("/srv/gone");
  }
  w.retry();
  EXPECT_EQ(log->retries, 1);
  EXPECT_EQ(log->made, 1);
  EXPECT_EQ(log->watches.back(), (Watch{"/srv/gone", true}));
  EXPECT_EQ(w.unwatched(), std::vector<std::string>{"/home/ann"});

  {
    std::lock_guard lock(log->mutex);
    log->refused.clear();
  }
  w.retry();
  EXPECT_EQ(log->watches.back(), (Watch{"/home/ann", false}));
  EXPECT_TRUE(w.unwatched().empty());
  EXPECT_FALSE(w.incomplete());
}

TEST(SourceWatcher, RetryStartsANotifierWhenNoneRuns) {
  struct Case {
    const char* name;
    std::function<void(FakeNotifierLog&)> before_start;
    std::function<void(FakeNotifierLog&)> before_retry;
    int made;  // notifiers made in all
  };
  const std::vector<Case> cases = {
      {"no root could be watched at start",
       [](FakeNotifierLog& log) { log.refused = {{"/srv/gone", ENOENT}, {"/srv/here", ENOENT}, {"/home/ann", EACCES}, {"/opt", EIO}}; },
       [](FakeNotifierLog& log) { log.refused.clear(); }, 2},
      {"the system had no notifier", [](FakeNotifierLog& log) { log.unavailable = true; },
       [](FakeNotifierLog& log) { log.unavailable = false; }, 1},
      {"the notifier's thread ended on a failure", [](FakeNotifierLog&) {},
       [](FakeNotifierLog& log) { log.failed_thread = 1; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeNotifierLog>();
    c.before_start(*log);
    Seen seen;
    SourceWatcher w(four_roots(), seen.on_change(), {}, testing::fake_notifier_factory(log));
    w.start();
    {
      std::lock_guard lock(log->mutex);
      c.before_retry(*log);
      log->started = false;  // what the next notifier does is recorded afresh
    }
    EXPECT_EQ(w.unwatched_count(), 4u);
    w.retry();
    EXPECT_EQ(log->made, c.made);
    EXPECT_TRUE(log->started);
    EXPECT_TRUE(w.running());
    EXPECT_TRUE(w.unwatched().empty());
  }
}

TEST(SourceWatcher, RetryDoesNothingOutsideStartAndStopAndThrowsNothing) {
  auto log = std::make_shared<FakeNotifierLog>();
  Seen seen;
  SourceWatcher w(four_roots(), seen.on_change(), {}, testing::fake_notifier_factory(log));
  w.retry();  // before start
  EXPECT_EQ(log->made, 0);

  // A retry whose new notifier cannot start tells the log, not the caller.
  log->unavailable = true;
  EXPECT_FALSE(w.start());
  log->unavailable = false;
  log->on_start = [] { throw OsError(EMFILE, "inotify"); };
  EXPECT_NO_THROW(w.retry());
  EXPECT_FALSE(w.running());
  EXPECT_EQ(w.unwatched(), FOUR_ROOTS);

  log->on_start = nullptr;
  w.retry();
  ASSERT_TRUE(w.running());
  w.stop();
  const int made = log->made;
  w.retry();  // after stop
  EXPECT_EQ(log->made, made);
  EXPECT_FALSE(w.running());
}

// ---- The system's notifier on real folders ------------------------------------------------------

// A temp folder with a source "src" (holding "sub/deep" and "a.txt") and "docs" (holding the picked
// file "picked.txt"), and a watcher on them; start() is left to the test.
struct Watched {
  Watched() {
    fs::create_directories(src / "sub" / "deep");
    write_file(src / "a.txt", "a");
    write_file(docs / "picked.txt", "p");
    auto job = job_of({str(src)}, {str(docs / "picked.txt")});
    job.exclude.push_back("*.log");
    watcher = std::make_unique<SourceWatcher>(job, seen.on_change(), seen.on_overflow(), make_notifier_in_turn);
  }

  TempDir tmp;
  fs::path src = tmp / "src";
  fs::path docs = tmp / "docs";
  Seen seen;
  std::unique_ptr<SourceWatcher> watcher;
};

TEST(SourceWatcherLive, OnlySourceMissingCannotStartAndLeavesNothingRunning) {
  TempDir tmp;
  Seen seen;
  SourceWatcher w(job_of({str(tmp / "missing")}), seen.on_change(), {}, make_notifier_in_turn);
  EXPECT_FALSE(w.start());
  EXPECT_FALSE(w.running());
  EXPECT_EQ(w.unwatched(), std::vector<std::string>{str(tmp / "missing")});
  w.stop();

  // Once the folder is there, the same watcher can start.
  fs::create_directories(tmp / "missing");
  EXPECT_TRUE(w.start());
  EXPECT_TRUE(w.running());
  w.stop();
  EXPECT_FALSE(w.running());
}

TEST(SourceWatcherLive, RenameHandsOnTheOldPathThenTheNew) {
  for (const std::string below : {"", "sub/deep"}) {
    SCOPED_TRACE("below '" + below + "'");
    if (!below.empty() && folders_there_before_go_unwatched()) continue;
    Watched w;
    const auto folder = below.empty() ? w.src : w.src / below;
    if (!below.empty()) write_file(folder / "a.txt", "a");
    ASSERT_TRUE(w.watcher->start());

    fs::rename(folder / "a.txt", folder / "b.txt");
    ASSERT_TRUE(w.seen.wait_for(folder / "b.txt")) << w.seen.dump();
    const auto paths = w.seen.paths();
    const std::vector<std::string> pair = {str(folder / "a.txt"), str(folder / "b.txt")};
    EXPECT_NE(std::search(paths.begin(), paths.end(), pair.begin(), pair.end()), paths.end()) << w.seen.dump();
  }
}

TEST(SourceWatcherLive, FoldersAreHandedOnLikeFiles) {
  Watched w;
  ASSERT_TRUE(w.watcher->start());

  // A folder made, with a file already in it by the time its watch is set up.
  write_file(w.src / "new" / "inside.txt", "x");
  ASSERT_TRUE(w.seen.wait_for(w.src / "new")) << w.seen.dump();
  ASSERT_TRUE(w.seen.wait_for(w.src / "new" / "inside.txt")) << w.seen.dump();

  // An existing folder whose own attributes change (its times set, as a sync tool does). Where
  // folders there before the watch go unwatched, one at the top, which the tree's own watch sees.
  const auto existing = folders_there_before_go_unwatched() ? w.src / "sub" : w.src / "sub" / "deep";
  testing::set_mtime(existing, 1'600'000'000'000'000'000);
  ASSERT_TRUE(w.seen.wait_for(existing)) << w.seen.dump();

  // A folder removed. Reports come in order, so once the marker made after it is seen, the removal's
  // report has been handed on too.
  const auto count_new = [&] {
    const auto paths = w.seen.paths();
    return std::count(paths.begin(), paths.end(), str(w.src / "new"));
  };
  const auto before = count_new();
  fs::remove_all(w.src / "new");
  fs::create_directories(w.src / "marker");
  ASSERT_TRUE(w.seen.wait_for(w.src / "marker")) << w.seen.dump();
  EXPECT_GT(count_new(), before) << w.seen.dump();
}

TEST(SourceWatcherLive, NothingIsFilteredOut) {
  Watched w;
  ASSERT_TRUE(w.watcher->start());

  // Names the job's exclude patterns drop, below the source (at its top where folders there before
  // the watch go unwatched).
  const auto sub = folders_there_before_go_unwatched() ? w.src : w.src / "sub";
  write_file(w.src / "~$report.docx", "x");
  write_file(sub / "scratch.tmp", "x");
  write_file(sub / "debug.log", "x");
  // The picked file, and a file beside it that the job does not hold: its folder's watch sees both.
  write_file(w.docs / "picked.txt", "changed");
  write_file(w.docs / "other.txt", "x");

  for (const auto& path : {w.src / "~$report.docx", sub / "scratch.tmp", sub / "debug.log",
                           w.docs / "picked.txt", w.docs / "other.txt"}) {
    EXPECT_TRUE(w.seen.wait_for(path)) << str(path) << " never handed on; " << w.seen.dump();
  }
  EXPECT_FALSE(w.watcher->incomplete());
  EXPECT_EQ(w.seen.overflows(), 0);
}

#ifndef _WIN32
// The whole watcher over the Linux notifier, with a limit of watches of its own: what lies past it
// is listed, and watched by a retry once the limit is raised.
TEST(SourceWatcherLive, FoldersPastTheWatchLimitAreListedAndARetryWatchesThemOnceItIsRaised) {
  TempDir tmp;
  const auto src = tmp / "src";
  fs::create_directories(src / "a" / "b" / "c");
  auto max_watches = std::make_shared<std::atomic<std::size_t>>(2);
  Seen seen;
  SourceWatcher w(job_of({str(src)}), seen.on_change(), {}, [max_watches](std::shared_ptr<ChangeHandler> handler) {
    const int fd = ::open("/tmp/vellowen-inotify-queue.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::flock(fd, LOCK_SH);
    auto notifier = make_inotify_notifier(std::move(handler), {.max_watches = max_watches});
    if (fd >= 0) ::close(fd);
    return notifier;
  });
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.unwatched(), (std::vector<std::string>{str(src / "a" / "b"), str(src / "a" / "b" / "c")}));
  EXPECT_TRUE(w.incomplete());

  max_watches->store(100);
  w.retry();
  EXPECT_TRUE(w.unwatched().empty());
  EXPECT_FALSE(w.incomplete());
  write_file(src / "a" / "b" / "c" / "x.txt", "x");
  EXPECT_TRUE(seen.wait_for(src / "a" / "b" / "c" / "x.txt")) << seen.dump();
}
#endif

}  // namespace
}  // namespace vellowen::engine
