#include "vellowen/engine/notifier.h"
#include "vellowen/engine/notifier_inotify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/change_recorder.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/watched_source.h"
#include "vellowen/os_error.h"

namespace vellowen::engine {
namespace {

using testing::append;
using testing::Recorder;
using testing::TempDir;
using testing::write_file;

// Waits for reports are bounded only so that a report that never comes fails the test instead of
// hanging it; nothing is measured.
constexpr auto GENEROUS = std::chrono::seconds(30);

std::string str(const fs::path& p) { return p.string(); }

// The queue length is the whole machine's and is taken by an instance when it is made. The overflow
// test lowers it for a moment; every other notifier here is made under a shared lock on this file, so
// test processes running side by side never make theirs in that moment.
constexpr const char* QUEUE_LOCK = "/tmp/vellowen-inotify-queue.lock";

class QueueLock {
 public:
  explicit QueueLock(int operation) {
    fd_ = ::open(QUEUE_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    held_ = fd_ >= 0 && ::flock(fd_, operation) == 0;
  }
  ~QueueLock() {
    if (fd_ >= 0) ::close(fd_);  // and with it the lock
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

std::unique_ptr<Notifier> make_notifier_in_turn(std::shared_ptr<ChangeHandler> handler) {
  QueueLock lock(LOCK_SH);
  return make_notifier(std::move(handler));
}

// A notifier made in turn whose limit of watches is max_watches (which the test may change).
std::unique_ptr<Notifier> make_limited_notifier(std::shared_ptr<ChangeHandler> handler,
                                                std::shared_ptr<std::atomic<std::size_t>> max_watches) {
  QueueLock lock(LOCK_SH);
  return make_inotify_notifier(std::move(handler), {.max_watches = std::move(max_watches)});
}

bool watched(const Notifier& n, const fs::path& folder) {
  const auto all = n.watched_folders();
  return std::find(all.begin(), all.end(), str(folder)) != all.end();
}

// The source watched by a notifier made in turn (recursive unless told), started.
struct Watched : testing::WatchedSource {
  explicit Watched(bool recursive = true, const std::function<void(Recorder&)>& prepare = {})
      : WatchedSource(make_notifier_in_turn, recursive, prepare) {}
};

TEST(NotifierInotify, FileCreatedModifiedRenamedDeleted) {
  // At the top of the watch, and two folders down (watched at registration).
  for (const std::string below : {"", "sub/deep"}) {
    SCOPED_TRACE("below '" + below + "'");
    Watched w;
    const auto folder = below.empty() ? w.src : w.src / below;
    const auto a = folder / "a.txt";
    const auto b = folder / "b.txt";
    auto& rec = *w.recorder;

    write_file(a, "one");
    ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(a))) << rec.dump();
    EXPECT_FALSE(rec.find(ChangeKind::created, str(a))->folder);

    append(a, " two");
    ASSERT_TRUE(rec.wait_for(ChangeKind::modified, str(a))) << rec.dump();

    fs::rename(a, b);
    ASSERT_TRUE(rec.wait_for(ChangeKind::moved, str(a), str(b))) << rec.dump();

    fs::remove(b);
    ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(b))) << rec.dump();

    w.settle_with_marker();
    // The rename was one report: neither a deletion of the old name nor a creation of the new one.
    EXPECT_EQ(rec.count(ChangeKind::deleted, str(a)), 0u) << rec.dump();
    EXPECT_EQ(rec.count(ChangeKind::created, str(b)), 0u) << rec.dump();
    EXPECT_EQ(rec.count(ChangeKind::moved, str(a)), 1u) << rec.dump();
  }
}

TEST(NotifierInotify, FolderCreatedWithFilesAlreadyInIt) {
  Watched w(true, [](Recorder& r) { r.hold_first(); });
  auto& rec = *w.recorder;
  // The thread is held in the first report while the folder and its content are made, so the folder
  // is not yet watched when its files appear: only the walk of the new folder can find them.
  write_file(w.src / "first", "x");
  ASSERT_TRUE(rec.wait_held());
  const auto made = w.src / "made";
  write_file(made / "one.txt", "1");
  write_file(made / "inner" / "two.txt", "2");
  rec.release();

  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(made))) << rec.dump();
  EXPECT_TRUE(rec.find(ChangeKind::created, str(made))->folder);
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(made / "one.txt"))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(made / "inner"))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(made / "inner" / "two.txt"))) << rec.dump();

  // The new folders are watched from now on.
  write_file(made / "inner" / "three.txt", "3");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(made / "inner" / "three.txt"))) << rec.dump();
  EXPECT_TRUE(watched(*w.notifier, made));
  EXPECT_TRUE(watched(*w.notifier, made / "inner"));
}

TEST(NotifierInotify, FolderMovedInFromOutside) {
  Watched w;
  auto& rec = *w.recorder;
  const auto outside = w.tmp / "outside";
  write_file(outside / "a.txt", "a");
  write_file(outside / "nested" / "b.txt", "b");
  const auto inside = w.src / "sub" / "arrived";

  fs::rename(outside, inside);
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside / "a.txt"))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside / "nested" / "b.txt"))) << rec.dump();

  write_file(inside / "nested" / "c.txt", "c");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside / "nested" / "c.txt"))) << rec.dump();
  EXPECT_EQ(rec.mentions(str(outside)), 0u) << rec.dump();
}

TEST(NotifierInotify, FolderMovedOutIsGoneAndNoLongerWatched) {
  Watched w;
  auto& rec = *w.recorder;
  const auto leaving = w.src / "sub";
  const auto outside = w.tmp / "away";

  fs::rename(leaving, outside);
  ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(leaving))) << rec.dump();
  EXPECT_TRUE(rec.find(ChangeKind::deleted, str(leaving))->folder);

  // What happens in the folder now is outside every watch: not reported, under either name.
  write_file(outside / "deep" / "later.txt", "x");
  w.settle_with_marker();
  EXPECT_EQ(rec.mentions(str(leaving / "deep" / "later.txt")), 0u) << rec.dump();
  EXPECT_EQ(rec.mentions(str(outside / "deep" / "later.txt")), 0u) << rec.dump();
  EXPECT_FALSE(watched(*w.notifier, leaving));
  EXPECT_FALSE(watched(*w.notifier, leaving / "deep"));
}

TEST(NotifierInotify, FolderRenamedInsideTheTreeKeepsBeingWatchedUnderItsNewName) {
  Watched w;
  auto& rec = *w.recorder;
  const auto old_name = w.src / "sub";
  const auto new_name = w.src / "renamed";

  fs::rename(old_name, new_name);
  ASSERT_TRUE(rec.wait_for(ChangeKind::moved, str(old_name), str(new_name))) << rec.dump();

  write_file(new_name / "deep" / "after.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(new_name / "deep" / "after.txt"))) << rec.dump();
  EXPECT_EQ(rec.mentions(str(old_name / "deep" / "after.txt")), 0u) << rec.dump();
  EXPECT_TRUE(watched(*w.notifier, new_name / "deep"));
  EXPECT_FALSE(watched(*w.notifier, old_name / "deep"));
}

TEST(NotifierInotify, WatchedFolderDeleted) {
  Watched w;
  auto& rec = *w.recorder;
  const auto gone = w.src / "sub";
  write_file(gone / "deep" / "f.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(gone / "deep" / "f.txt"))) << rec.dump();

  fs::remove_all(gone);
  ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(gone / "deep" / "f.txt"))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(gone / "deep"))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(gone))) << rec.dump();
  EXPECT_TRUE(rec.find(ChangeKind::deleted, str(gone))->folder);

  w.settle_with_marker();
  EXPECT_FALSE(watched(*w.notifier, gone));
  EXPECT_FALSE(watched(*w.notifier, gone / "deep"));
  EXPECT_TRUE(watched(*w.notifier, w.src));

  // The registered folder itself: its parent is not watched, so it reports its own end.
  fs::remove_all(w.src);
  ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(w.src))) << rec.dump();
}

TEST(NotifierInotify, NonRecursiveWatchSeesOnlyDirectEntries) {
  Watched w(false);
  auto& rec = *w.recorder;
  write_file(w.src / "top.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "top.txt"))) << rec.dump();

  fs::create_directory(w.src / "newdir");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "newdir"))) << rec.dump();
  write_file(w.src / "newdir" / "inner.txt", "x");
  write_file(w.src / "sub" / "old.txt", "x");
  w.settle_with_marker();
  EXPECT_EQ(rec.mentions(str(w.src / "newdir" / "inner.txt")), 0u) << rec.dump();
  EXPECT_EQ(rec.mentions(str(w.src / "sub" / "old.txt")), 0u) << rec.dump();
  EXPECT_EQ(w.notifier->watched_folders(), std::vector<std::string>{str(w.src)});
}

TEST(NotifierInotify, PathsBeginWithTheFolderAsRegistered) {
  TempDir tmp;
  fs::create_directories(tmp / "src");
  auto rec = std::make_shared<Recorder>();
  auto n = make_notifier_in_turn(rec);
  n->add_watch(str(tmp / "src") + "/", true);
  n->start();
  write_file(tmp / "src" / "x.txt", "x");
  ASSERT_TRUE(rec->wait_for(ChangeKind::created, str(tmp / "src" / "x.txt"))) << rec->dump();
}

TEST(NotifierInotify, RegisteringAFolderThatCannotBeWatchedFails) {
  TempDir tmp;
  write_file(tmp / "file.txt", "x");
  auto n = make_notifier_in_turn(std::make_shared<Recorder>());
  struct Case {
    fs::path path;
    int error;
  };
  for (const auto& c : {Case{tmp / "missing", ENOENT}, Case{tmp / "file.txt", ENOTDIR}}) {
    SCOPED_TRACE(c.path.string());
    try {
      n->add_watch(c.path, true);
      ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), c.error);
      EXPECT_EQ(e.path(), str(c.path));
    }
  }
  EXPECT_TRUE(n->watched_folders().empty());
  EXPECT_FALSE(n->incomplete());
}

TEST(NotifierInotify, AFolderRegisteredWhileRunningIsWatchedUntilTheNotifierStops) {
  TempDir tmp;
  fs::create_directories(tmp / "first");
  write_file(tmp / "later" / "deep" / "there-before.txt", "x");
  auto rec = std::make_shared<Recorder>();
  auto n = make_notifier_in_turn(rec);
  n->add_watch(tmp / "first", true);
  n->start();

  n->add_watch(tmp / "later", true);
  EXPECT_TRUE(watched(*n, tmp / "later" / "deep"));
  write_file(tmp / "later" / "deep" / "new.txt", "x");
  ASSERT_TRUE(rec->wait_for(ChangeKind::created, str(tmp / "later" / "deep" / "new.txt"))) << rec->dump();
  // What the folder held already is the caller's to walk: not reported.
  EXPECT_EQ(rec->mentions(str(tmp / "later" / "deep" / "there-before.txt")), 0u) << rec->dump();
  EXPECT_THROW(n->add_watch(tmp / "missing", true), OsError);

  n->stop();
  EXPECT_THROW(n->add_watch(tmp / "later", true), std::logic_error);
  n->retry_unwatched();  // does nothing, harmlessly
  EXPECT_TRUE(n->join(GENEROUS.count()));
}

TEST(NotifierInotify, AHandlerThatThrowsDoesNotEndTheReports) {
  Watched w(true, [](Recorder& r) { r.throw_first(); });
  write_file(w.src / "one", "1");
  write_file(w.src / "two", "2");
  ASSERT_TRUE(w.recorder->wait_for(ChangeKind::created, str(w.src / "two"))) << w.recorder->dump();
  EXPECT_TRUE(w.notifier->alive());
}

// Lowers the kernel's queue length for notifiers made while it lives, holding the queue lock alone so
// that no other test process reads the lowered value as the one to restore or makes a notifier then.
class QueueLimit {
 public:
  static constexpr const char* FILE = "/proc/sys/fs/inotify/max_queued_events";
  explicit QueueLimit(int limit) : lock_(LOCK_EX) {
    if (!lock_.held()) return;
    std::ifstream in(FILE);
    in >> old_;
    std::ofstream out(FILE);
    out << limit;
    out.flush();
    ok_ = in.good() && out.good();
  }
  ~QueueLimit() {
    if (old_ > 0) std::ofstream(FILE) << old_;
  }
  QueueLimit(const QueueLimit&) = delete;
  QueueLimit& operator=(const QueueLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  QueueLock lock_;
  long old_ = 0;
  bool ok_ = false;
};

TEST(NotifierInotify, OverflowIsReportedAndWatchingGoesOn) {
  if (::access(QueueLimit::FILE, W_OK) != 0) {
    GTEST_SKIP() << "needs to lower " << QueueLimit::FILE << " (root with a writable /proc/sys)";
  }
  TempDir tmp;
  const auto src = tmp / "src";
  fs::create_directories(src);
  auto rec = std::make_shared<Recorder>();
  rec->hold_first();
  std::unique_ptr<Notifier> n;
  {
    QueueLimit limit(16);  // taken by the instance when it is made
    if (!limit.ok()) GTEST_SKIP() << "could not change " << QueueLimit::FILE;
    n = make_notifier(rec);
  }
  n->add_watch(src, true);
  n->start();

  write_file(src / "first", "x");
  ASSERT_TRUE(rec->wait_held());
  // The thread is held, so the kernel's queue of 16 fills and overflows.
  for (int i = 0; i < 100; ++i) write_file(src / fmt::format("f{}", i), "x");
  const auto made_meanwhile = src / "made-meanwhile";
  fs::create_directory(made_meanwhile);
  rec->release();

  ASSERT_TRUE(rec->wait_for([](const Change& c) { return c.kind == ChangeKind::overflow && c.path.empty(); }))
      << rec->dump();
  // The folder whose creation was lost is watched after the overflow all the same.
  write_file(made_meanwhile / "after.txt", "x");
  ASSERT_TRUE(rec->wait_for(ChangeKind::created, str(made_meanwhile / "after.txt"))) << rec->dump();
  n->stop();
  EXPECT_TRUE(n->join(GENEROUS.count()));
}

// The kernel's limit of watches is lowered for one process alone: inside a user namespace of its own
// the limit is that namespace's, so the rest of the machine keeps its watches. Making a namespace
// needs a process with a single thread, so the test runs itself again in a child process.
constexpr const char* LIMIT_TREE_VAR = "VELLOWEN_TEST_WATCH_LIMIT_TREE";
constexpr int WATCH_LIMIT = 4;

bool write_text(const char* file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return out.good();
}

// In the child: what the test checks, in a namespace whose watch limit is WATCH_LIMIT.
void watch_past_the_limit(const fs::path& tmp) {
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  if (::unshare(CLONE_NEWUSER) != 0) GTEST_SKIP() << "no user namespace: " << std::strerror(errno);
  if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
      !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid)) ||
      !write_text("/proc/sys/user/max_inotify_watches", std::to_string(WATCH_LIMIT))) {
    GTEST_SKIP() << "cannot set the watch limit of a user namespace";
  }
  const auto src = tmp / "src";
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) fs::create_directories(src / name);
  auto rec = std::make_shared<Recorder>();
  auto n = make_notifier_in_turn(rec);

  // The registered folder and three of its six subfolders: what could be watched is.
  ASSERT_NO_THROW(n->add_watch(src, true));
  EXPECT_TRUE(n->incomplete());
  EXPECT_EQ(n->watched_folders().size(), static_cast<std::size_t>(WATCH_LIMIT));
  EXPECT_TRUE(watched(*n, src));
  // A further folder cannot be watched at all: that is the caller's to know.
  try {
    n->add_watch(tmp, false);
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOSPC);
  }

  rec->hold_first();
  n->start();
  write_file(src / "top.txt", "x");
  ASSERT_TRUE(rec->wait_held());
  // A folder made now cannot be watched, but what it holds when it is found is still reported once.
  // (The thread is held meanwhile, so the content is all there when the folder is found.)
  write_file(src / "late" / "deeper" / "inner.txt", "x");
  rec->release();
  ASSERT_TRUE(rec->wait_for(ChangeKind::created, str(src / "top.txt"))) << rec->dump();
  ASSERT_TRUE(rec->wait_for(ChangeKind::created, str(src / "late"))) << rec->dump();
  ASSERT_TRUE(rec->wait_for(ChangeKind::created, str(src / "late" / "deeper" / "inner.txt"))) << rec->dump();
  n->stop();
  EXPECT_TRUE(n->join(GENEROUS.count()));
}

TEST(NotifierInotify, WatchLimitReachedWatchesWhatItCanAndWarnsOnce) {
  if (const char* tree = std::getenv(LIMIT_TREE_VAR)) {
    watch_past_the_limit(tree);
    return;
  }
  TempDir tmp;
  const std::string name = "NotifierInotify.WatchLimitReachedWatchesWhatItCanAndWarnsOnce";
  const auto r = testing::run_process({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
                                      {.env = {{LIMIT_TREE_VAR, tmp.path().string()}}, .cwd = {}});
  if (r.status == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("[       OK ] " + name), std::string::npos) << r.out;
  // Before the log file is set up, warnings go to standard error: one, however often the limit is met.
  std::size_t warnings = 0;
  for (auto at = r.err.find("limit of inotify watches"); at != std::string::npos;
       at = r.err.find("limit of inotify watches", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << r.err;
}

TEST(NotifierInotify, StopEndsTheThreadAtOnce) {
  TempDir tmp;
  auto n = make_notifier_in_turn(std::make_shared<Recorder>());
  EXPECT_FALSE(n->alive());
  EXPECT_TRUE(n->join(0.0));  // never started: nothing to wait for
  n->add_watch(tmp.path(), true);
  n->start();
  EXPECT_TRUE(n->alive());
  // Nothing changes on disk: only the stop can wake the thread.
  n->stop();
  n->stop();
  EXPECT_TRUE(n->join(GENEROUS.count()));
  EXPECT_FALSE(n->alive());
  EXPECT_TRUE(n->join(0.0));
}

TEST(NotifierInotify, AThreadLetGoPastTheDeadlineEndsOnItsOwnAndFreesItsHandler) {
  TempDir tmp;
  std::mutex mutex;
  std::condition_variable cv;
  bool destroyed = false;
  auto rec = std::make_shared<Recorder>();
  rec->on_destroy = [&] {
    std::lock_guard lock(mutex);
    destroyed = true;
    cv.notify_all();
  };
  rec->hold_first();
  auto n = make_notifier_in_turn(rec);
  n->add_watch(tmp.path(), true);
  n->start();
  write_file(tmp / "x", "x");
  ASSERT_TRUE(rec->wait_held());

  n->stop();
  EXPECT_FALSE(n->join(0.0));  // held in the handler: still running, so let go
  EXPECT_TRUE(n->alive());
  n.reset();  // the notifier goes; the thread keeps what it uses

  std::weak_ptr<Recorder> watch = rec;
  Recorder* raw = rec.get();
  rec.reset();
  raw->release();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, GENEROUS, [&] { return destroyed; }));
  EXPECT_TRUE(watch.expired());
}

// ---- Folders that are not watched ----------------------------------------------------------------

std::vector<std::string> strs(std::initializer_list<fs::path> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(str(p));
  std::sort(out.begin(), out.end());
  return out;
}

// Once a file made after everything else is reported, everything before it has been handled.
void settle(Recorder& rec, const fs::path& folder, int& markers) {
  const auto marker = folder / fmt::format("marker-{}", markers++);
  write_file(marker, "m");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(marker))) << rec.dump();
}

// A chain of folders src/a/b/c/d/e/f under a notifier that may hold 4 watches: src, a, b and c are
// watched, the three below are not.
struct PastTheLimit {
  PastTheLimit() {
    fs::create_directories(deepest);
    notifier = make_limited_notifier(recorder, max_watches);
    notifier->add_watch(src, true);
    notifier->start();
  }
  ~PastTheLimit() {
    notifier->stop();
    notifier->join(GENEROUS.count());
  }

  TempDir tmp;
  fs::path src = tmp / "src";
  fs::path c = src / "a" / "b" / "c";
  fs::path d = c / "d";
  fs::path deepest = d / "e" / "f";
  std::shared_ptr<std::atomic<std::size_t>> max_watches = std::make_shared<std::atomic<std::size_t>>(4);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<Notifier> notifier;
  int markers = 0;
};

TEST(NotifierInotify, FoldersPastTheLimitAreListedUnreportedAndWatchedByARetryOnceItIsRaised) {
  PastTheLimit t;
  auto& n = *t.notifier;
  auto& rec = *t.recorder;
  const auto beyond = strs({t.d, t.d / "e", t.deepest});
  EXPECT_EQ(n.unwatched_folders(), beyond);
  EXPECT_EQ(n.unwatched_count(), 3u);
  EXPECT_TRUE(n.incomplete());
  EXPECT_EQ(n.watched_folders().size(), 4u);
  EXPECT_TRUE(watched(n, t.c));

  // Their changes are not reported.
  write_file(t.d / "e" / "unseen.txt", "x");
  settle(rec, t.src, t.markers);
  EXPECT_EQ(rec.mentions(str(t.d / "e" / "unseen.txt")), 0u) << rec.dump();

  // Retried while the limit holds, they stay listed: none is lost from the list.
  n.retry_unwatched();
  EXPECT_EQ(n.unwatched_folders(), beyond);

  t.max_watches->store(100);
  n.retry_unwatched();
  EXPECT_TRUE(n.unwatched_folders().empty());
  EXPECT_FALSE(n.incomplete());
  write_file(t.deepest / "seen.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(t.deepest / "seen.txt"))) << rec.dump();
  // The retry itself reports nothing: what changed meanwhile is for the caller's full walk.
  EXPECT_EQ(rec.mentions(str(t.d / "e" / "unseen.txt")), 0u) << rec.dump();
}

TEST(NotifierInotify, AnUnwatchedFolderLeavesTheListWhenItLeavesTheTreeAndFollowsARename) {
  struct Case {
    const char* name;
    std::function<void(PastTheLimit&)> act;
    std::function<std::vector<std::string>(PastTheLimit&)> expected;
  };
  const std::vector<Case> cases = {
      {"removed", [](PastTheLimit& t) { fs::remove_all(t.d); }, [](PastTheLimit&) { return strs({}); }},
      {"its watched parent removed", [](PastTheLimit& t) { fs::remove_all(t.src / "a" / "b"); },
       [](PastTheLimit&) { return strs({}); }},
      {"moved out of the tree", [](PastTheLimit& t) { fs::rename(t.d, t.tmp / "out"); },
       [](PastTheLimit&) { return strs({}); }},
      // Still past the limit under its new name, with what it holds.
      {"moved elsewhere in the tree", [](PastTheLimit& t) { fs::rename(t.d, t.src / "a" / "moved"); },
       [](PastTheLimit& t) { return strs({t.src / "a" / "moved", t.src / "a" / "moved" / "e", t.src / "a" / "moved" / "e" / "f"}); }},
      // A watched folder renamed: the unwatched ones below it follow the name.
      {"a watched folder above renamed", [](PastTheLimit& t) { fs::rename(t.c, t.src / "a" / "b" / "c2"); },
       [](PastTheLimit& t) {
         const auto c2 = t.src / "a" / "b" / "c2";
         return strs({c2 / "d", c2 / "d" / "e", c2 / "d" / "e" / "f"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PastTheLimit t;
    c.act(t);
    const auto expected = c.expected(t);
    EXPECT_TRUE(testing::eventually([&] { return t.notifier->unwatched_folders() == expected; }))
        << fmt::format("unwatched: {}", fmt::join(t.notifier->unwatched_folders(), ", "));
  }
}

// Runs this test binary again, filtered to `test`, with `var` set; as an ordinary user with as_user.
// Skips the calling test when the child skipped.
void run_in_child(const std::string& test, const char* var, bool as_user) {
  std::vector<std::string> argv;
  if (as_user) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=" + test);
  const auto r = testing::run_process(argv, {.env = {{var, "1"}}, .cwd = {}, .output = {}});
  if (r.status == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("[       OK ] " + test), std::string::npos) << r.out;
}

constexpr const char* AS_USER_VAR = "VELLOWEN_TEST_UNREADABLE";

// As an ordinary user (for root, permissions never fail): a folder that cannot be read at all, and
// one that can be listed but not entered, so that what its entries are is unknown: both count as
// unwatched with everything below them.
void unreadable_folders_are_listed() {
  TempDir tmp;
  const auto src = tmp / "src";
  const auto locked = src / "locked";
  const auto listable = src / "listable";
  fs::create_directories(locked / "hidden");
  fs::create_directories(listable / "inner");
  fs::create_directories(src / "open");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(listable.c_str(), 0444), 0);
  struct Restore {
    fs::path locked, listable;
    ~Restore() {
      ::chmod(locked.c_str(), 0755);
      ::chmod(listable.c_str(), 0755);
    }
  } restore{locked, listable};

  auto rec = std::make_shared<Recorder>();
  auto n = make_notifier_in_turn(rec);
  n->add_watch(src, true);
  n->start();
  EXPECT_EQ(n->unwatched_folders(), strs({locked, listable}));
  EXPECT_TRUE(watched(*n, src / "open"));

  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(listable.c_str(), 0755), 0);
  n->retry_unwatched();
  EXPECT_TRUE(n->unwatched_folders().empty());
  write_file(locked / "hidden" / "now.txt", "x");
  write_file(listable / "inner" / "now.txt", "x");
  EXPECT_TRUE(rec->wait_for(ChangeKind::created, str(locked / "hidden" / "now.txt"))) << rec->dump();
  EXPECT_TRUE(rec->wait_for(ChangeKind::created, str(listable / "inner" / "now.txt"))) << rec->dump();
  n->stop();
  EXPECT_TRUE(n->join(GENEROUS.count()));
}

TEST(NotifierInotify, FoldersThatCannotBeReadAreListedAndWatchedByARetryOnceReadable) {
  if (std::getenv(AS_USER_VAR) || ::geteuid() != 0) {
    unreadable_folders_are_listed();
    return;
  }
  run_in_child("NotifierInotify.FoldersThatCannotBeReadAreListedAndWatchedByARetryOnceReadable", AS_USER_VAR,
               /*as_user=*/true);
}

constexpr const char* UNMOUNT_VAR = "VELLOWEN_TEST_UNMOUNT";

// In a mount namespace of its own (so the mount is seen by no other process): a watched tree holds
// a tmpfs, which is unmounted under the notifier.
void watch_lost_by_unmount() {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make the mounts private: " << std::strerror(errno);
  }
  TempDir tmp;
  const auto src = tmp / "src";
  const auto mounted = src / "mounted";
  fs::create_directories(mounted);
  if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  fs::create_directories(mounted / "sub");
  auto rec = std::make_shared<Recorder>();
  auto n = make_notifier_in_turn(rec);
  n->add_watch(src, true);
  n->start();
  EXPECT_TRUE(watched(*n, mounted / "sub"));
  EXPECT_TRUE(n->unwatched_folders().empty());

  ASSERT_EQ(::umount2(mounted.c_str(), 0), 0) << std::strerror(errno);
  // The folder under the name is still there (the one the mount covered); what was below it is not.
  EXPECT_TRUE(testing::eventually([&] { return n->unwatched_folders() == strs({mounted}); }))
      << fmt::format("unwatched: {}", fmt::join(n->unwatched_folders(), ", "));
  write_file(mounted / "unseen.txt", "x");
  int markers = 0;
  settle(*rec, src, markers);
  EXPECT_EQ(rec->mentions(str(mounted / "unseen.txt")), 0u) << rec->dump();

  n->retry_unwatched();
  EXPECT_TRUE(n->unwatched_folders().empty());
  write_file(mounted / "seen.txt", "x");
  EXPECT_TRUE(rec->wait_for(ChangeKind::created, str(mounted / "seen.txt"))) << rec->dump();
  n->stop();
  EXPECT_TRUE(n->join(GENEROUS.count()));
}

TEST(NotifierInotify, AWatchTheSystemEndsWhileTheFolderIsThereIsListedAndRetried) {
  if (std::getenv(UNMOUNT_VAR)) {
    watch_lost_by_unmount();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount in a mount namespace of its own";
  run_in_child("NotifierInotify.AWatchTheSystemEndsWhileTheFolderIsThereIsListedAndRetried", UNMOUNT_VAR,
               /*as_user=*/false);
}

TEST(NotifierInotify, ARegisteredFolderThatGoesAwayStaysListedUntilARetryFindsItBack) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    Watched w;
    auto& rec = *w.recorder;
    if (moved) {
      fs::rename(w.src, w.tmp / "elsewhere");
    } else {
      fs::remove_all(w.src);
    }
    ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(w.src))) << rec.dump();
    EXPECT_TRUE(testing::eventually([&] { return w.notifier->unwatched_folders() == strs({w.src}); }))
        << fmt::format("unwatched: {}", fmt::join(w.notifier->unwatched_folders(), ", "));
    w.notifier->retry_unwatched();
    EXPECT_EQ(w.notifier->unwatched_folders(), strs({w.src}));  // still not there

    fs::create_directories(w.src / "back");
    w.notifier->retry_unwatched();
    EXPECT_TRUE(w.notifier->unwatched_folders().empty());
    write_file(w.src / "back" / "again.txt", "x");
    ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "back" / "again.txt"))) << rec.dump();
  }
}

}  // namespace
}  // namespace vellowen::engine
