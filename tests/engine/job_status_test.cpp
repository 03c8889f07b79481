// The job's state from everything known: the table of facts to words, and the whole worker (real
// passes on real files, a file system that fails chosen calls, a manual clock) asserting after every
// pass that the state says "Everything is backed up." only when the mirror holds every file.
#include "vellowen/engine/job_status.h"

#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/faulty_fs.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "vellowen/engine/orchestrator.h"
#ifdef __linux__
#include "vellowen/engine/notifier_inotify.h"
#endif
#include "vellowen/os_error.h"
#include "vellowen/paths.h"

namespace vellowen::engine {
namespace {

using testing::Fault;
using testing::FaultyFileSystem;
using testing::ManualClock;
using testing::TempDir;

ProblemRow problem(const char* kind, std::string message, std::string path = {}) {
  return ProblemRow{kind, std::move(path), std::move(message), 0};
}

TEST(DeriveStatus, EveryFactHasItsWordAndOnlyNoFactsAtAllReadBackedUp) {
  struct Case {
    const char* name;
    Stats stats;
    std::vector<ProblemRow> problems;
    std::optional<LiveFacts> live;
    const char* word;
    std::string message;
    std::int64_t errors;
  };
  const auto read = problem(PROBLEM_READ, "Couldn't read '/src/a' (Input/output error).", "/src/a");
  const auto held = problem(PROBLEM_HELD, "Held back 900 deletions.");
  const auto away = problem(PROBLEM_OFFLINE, MESSAGE_OFFLINE);
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, std::nullopt, "idle", "Everything is backed up.", 0},
      {"nothing, watched and quiet", {}, {}, LiveFacts{}, "idle", "Everything is backed up.", 0},
      {"changes waiting", {}, {}, LiveFacts{false, 3, 0}, "waiting", "Backing up 3 changes\u2026", 0},
      {"one change waiting", {}, {}, LiveFacts{false, 1, 0}, "waiting", "Backing up 1 change\u2026", 0},
      {"rows still to copy count as waiting", {.outstanding = 2}, {}, LiveFacts{false, 1, 0}, "waiting",
       "Backing up 3 changes\u2026", 0},
      {"in use only", {.outstanding = 2, .deferred = 2}, {}, std::nullopt, "idle",
       "2 file(s) are in use \u2014 will retry shortly.", 0},
      {"files in error", {.errors = 4}, {}, LiveFacts{false, 2, 0}, "error", "4 files couldn't be backed up.", 4},
      {"a problem a later pass must keep", {}, {read}, LiveFacts{}, "error", read.message, 1},
      {"a problem and files in error", {.errors = 2}, {read}, std::nullopt, "error",
       read.message + " 2 files couldn't be backed up.", 3},
      {"the first of several problems is named, the others counted", {.errors = 1}, {read, read, read},
       std::nullopt, "error", read.message + " 2 other problems need your attention too. 1 file couldn't be backed up.",
       4},
      {"unwatched folders", {}, {}, LiveFacts{false, 0, 2}, "unwatched",
       "2 folders can't be watched for changes, so they are checked every 5 minutes instead.", 0},
      {"errors before unwatched", {.errors = 1}, {}, LiveFacts{false, 0, 1}, "error", "1 file couldn't be backed up.", 1},
      {"held before errors", {.errors = 1}, {held, read}, std::nullopt, "held", held.message, 2},
      {"away before everything", {.errors = 1}, {held, away}, LiveFacts{false, 5, 1}, "offline", MESSAGE_OFFLINE, 1},
      {"paused first", {.errors = 1}, {away}, LiveFacts{true, 5, 1}, "paused", "Paused.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = derive_status(c.stats, c.problems, c.live);
    EXPECT_EQ(status.word, c.word);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.errors, c.errors);
  }
  // One file in error is named with the sentence for its failure, or in the copier's own words when
  // it gave a sentence; never with the system's error number.
  EXPECT_EQ(derive_status({.errors = 1}, {}, std::nullopt, std::pair<std::string, std::string>{"a/b.txt", "Disk error"})
                .message,
            "'b.txt' couldn't be backed up. The system said: Disk error.");
  EXPECT_EQ(derive_status({.errors = 1}, {}, std::nullopt,
                          std::pair<std::string, std::string>{"a/b.txt", "[Errno 13] Permission denied: '/s/a/b.txt'"})
                .message,
            "You don't have permission to open 'b.txt'.");
  EXPECT_EQ(derive_status({.errors = 1234}, {}, std::nullopt).message, "1,234 files couldn't be backed up.");
  // Cloud files kept online only: no attention, and no "everything" either.
  EXPECT_EQ(derive_status({.files = 3, .online_only = 2}, {}, std::nullopt).message,
            "Everything else is backed up; 2 files are stored online only, not on this computer.");
  EXPECT_EQ(derive_status({.errors = 1}, {}, std::nullopt,
                          std::pair<std::string, std::string>{"notes.txt", "Couldn't read 'notes.txt': no."})
                .message,
            "Couldn't read 'notes.txt': no.");
}

// A notifier that reports nothing by itself (the test notes changes on the worker) and can be told
// to leave folders unwatched.
class QuietNotifier final : public Notifier {
 public:
  explicit QuietNotifier(std::shared_ptr<std::atomic<bool>> incomplete) : incomplete_(std::move(incomplete)) {}
  void add_watch(const fs::path&, bool) override {}
  void start() override { alive_ = true; }
  void stop() override { alive_ = false; }
  bool join(double) override { return true; }
  bool alive() const override { return alive_; }
  bool incomplete() const override { return *incomplete_; }
  std::vector<std::string> watched_folders() const override { return {}; }
  std::vector<std::string> unwatched_folders() const override {
    return *incomplete_ ? std::vector<std::string>{"/far/away"} : std::vector<std::string>{};
  }
  std::size_t unwatched_count() const override { return *incomplete_ ? 1 : 0; }
  void retry_unwatched() override { ++retries; }
  std::atomic<int> retries{0};

 private:
  std::shared_ptr<std::atomic<bool>> incomplete_;
  std::atomic<bool> alive_{false};
};

class WholeWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src / "sub");
    write(src / "a.txt", "a");
    write(src / "sub" / "b.txt", "b");
    db = std::make_shared<Database>(dir / "state.db", clock);
    services = std::make_shared<EngineServices>();
    services->db = db;
    services->clock = std::shared_ptr<Clock>(&clock, [](Clock*) {});
    services->fsys = std::shared_ptr<FileSystem>(&faulty, [](FileSystem*) {});
    services->notifiers = [this](std::shared_ptr<ChangeHandler>) {
      return std::unique_ptr<Notifier>(new QuietNotifier(incomplete));
    };
    services->on_pass = [this](const PassNote& note) {
      std::lock_guard lock(mutex);
      notes.push_back(note);
    };
    job = Job::create("Docs", {to_utf8(src)}, to_utf8(dst));
    job.id = "docs";
    job.settle_seconds = 20.0;
  }
  void TearDown() override {
    if (worker) worker->stop();
  }

  static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  void start() {
    worker = std::make_unique<JobWorker>(job, services);
    worker->start();
    ASSERT_TRUE(clock.await_quiet(1));
    advance(MIN_WAIT);
  }
  void advance(double seconds) {
    clock.advance(seconds);
    ASSERT_TRUE(clock.await_quiet(1));
  }
  // Walks the clock forward in the worker's longest sleeps.
  void walk(double seconds) {
    for (; seconds > MAX_SLEEP; seconds -= MAX_SLEEP) advance(MAX_SLEEP);
    advance(seconds);
  }
  std::size_t passes() {
    std::lock_guard lock(mutex);
    return notes.size();
  }
  PassNote last() {
    std::lock_guard lock(mutex);
    return notes.back();
  }
  std::pair<std::string, std::string> state() {
    const auto row = db->get_job_state("docs");
    if (!row) return {};
    return {row->status, row->message.value_or("")};
  }
  // Whether every file of the source is in the mirror with its content.
  bool mirror_complete() {
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
      if (!entry.is_regular_file()) continue;
      const auto copy = dst / fs::relative(entry.path(), src);
      if (!fs::exists(copy) || read(copy) != read(entry.path())) return false;
    }
    return true;
  }
  // The rule under test: "backed up" only over a complete mirror.
  void expect_truthful() {
    const auto [word, message] = state();
    if (message == MESSAGE_ALL_DONE) EXPECT_TRUE(mirror_complete()) << "backed up over an incomplete mirror";
  }

  TempDir dir;
  fs::path src = dir / "src";
  fs::path dst = dir / "dst";
  ManualClock clock;
  FaultyFileSystem faulty;
  std::shared_ptr<std::atomic<bool>> incomplete = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Database> db;
  std::shared_ptr<EngineServices> services;
  Job job;
  std::unique_ptr<JobWorker> worker;
  std::mutex mutex;
  std::vector<PassNote> notes;
};

TEST_F(WholeWorker, ChangesWaitingOutTheirSettleTimeAreNotBackedUp) {
  start();
  ASSERT_EQ(passes(), 1u);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
  write(src / "c.txt", "c");
  write(src / "a.txt", "a2");
  worker->_note_change(to_utf8(src / "c.txt"));
  worker->_note_change(to_utf8(src / "a.txt"));
  advance(1.0);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"waiting", "Backing up 2 changes\u2026"}));
  expect_truthful();
  walk(19.0);
  ASSERT_EQ(passes(), 2u);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
  EXPECT_TRUE(mirror_complete());
  // While paused, changes are held and the job says so.
  worker->pause();
  write(src / "d.txt", "d");
  worker->_note_change(to_utf8(src / "d.txt"));
  advance(1.0);
  EXPECT_EQ(state().first, "paused");
  EXPECT_EQ(worker->live_facts().waiting, 1);
}

// A folder whose status fails while its folder is listed is a problem of the pass: counted, named,
// told once, kept by an unrelated targeted pass, and retried a minute later.
TEST_F(WholeWorker, AnEntryThatCannotBeReadIsAnErrorUntilAFullPassReadsIt) {
  faulty.inject(Fault(sysio::Call::stat, 1, EIO, true, src / "sub"));
  start();
  ASSERT_EQ(passes(), 1u);
  const auto first = last();
  EXPECT_EQ(first.report.errors, 1);
  const auto sentence = fmt::format("Couldn't read '{}' ({}).", to_utf8(src / "sub"), os_error_description(EIO));
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"error", sentence}));
  EXPECT_EQ(db->recent_events(1, "docs").at(0).message, sentence);
  EXPECT_FALSE(mirror_complete());

  // One unrelated save: its targeted pass leaves the problem standing.
  write(src / "a.txt", "a2");
  worker->_note_change(to_utf8(src / "a.txt"));
  walk(20.0);
  ASSERT_EQ(passes(), 2u);
  EXPECT_FALSE(last().full);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"error", sentence}));
  EXPECT_EQ(db->recent_events(10, "docs").size(), 2u) << "the problem is told once, with the save's summary";

  // The next full pass follows a minute after the first; the folder reads again and is copied.
  faulty.clear();
  walk(RETRY_DELAYS[0] - 20.0 - MIN_WAIT + 0.1);
  ASSERT_EQ(passes(), 3u);
  EXPECT_TRUE(last().full);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
  EXPECT_TRUE(mirror_complete());
}

// A file whose open fails: named in the state, kept there by an unrelated save's targeted pass, and
// tried again by a full pass a minute later instead of half an hour.
TEST_F(WholeWorker, AFileThatCouldNotBeReadStaysAnErrorUntilItIsCopied) {
  faulty.inject(Fault(sysio::Call::open_read, 1, EIO, true, src / "sub" / "b.txt"));
  start();
  ASSERT_EQ(passes(), 1u);
  EXPECT_EQ(last().report.errors, 1);
  EXPECT_EQ(state().first, "error");
  EXPECT_EQ(state().second, "'b.txt' couldn't be copied: the drive went away or stopped answering.");
  write(src / "a.txt", "a2");
  worker->_note_change(to_utf8(src / "a.txt"));
  walk(20.0);
  ASSERT_EQ(passes(), 2u);
  EXPECT_FALSE(last().full);
  EXPECT_EQ(state().first, "error");
  expect_truthful();
  faulty.clear();
  // Within the first retry delay of the first pass's end (the copier's own waits may move that end
  // a little), far before the half-hour timer.
  walk(RETRY_DELAYS[0]);
  ASSERT_EQ(passes(), 3u);
  EXPECT_TRUE(last().full);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
  EXPECT_TRUE(mirror_complete());
}

// The top folder's listing fails once at start: nothing is copied, and instead of waiting half an
// hour the next full pass comes after the retry delays, growing while the problem stays.
TEST_F(WholeWorker, AFailedListingIsRetriedAtGrowingIntervals) {
  faulty.inject(Fault(sysio::Call::list_dir, 1, EIO, true, src));
  start();
  ASSERT_EQ(passes(), 1u);
  EXPECT_EQ(state().first, "error");
  EXPECT_EQ(last().report.errors, 1);
  expect_truthful();
  double at = clock.monotonic();
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    walk(RETRY_DELAYS[i] - 0.05);
    EXPECT_EQ(passes(), i + 1) << "a full pass came early";
    advance(0.1);
    ASSERT_EQ(passes(), i + 2);
    EXPECT_TRUE(last().full);
    EXPECT_NEAR(clock.monotonic() - at, RETRY_DELAYS[i], 0.2);
    at = clock.monotonic();
    EXPECT_EQ(state().first, "error");
  }
  faulty.clear();
  walk(RETRY_DELAYS[4] + 0.1);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
  EXPECT_TRUE(mirror_complete());
}

// A targeted pass that fails as a whole gives its paths back: the state says what went wrong and
// the save still reaches the mirror.
TEST_F(WholeWorker, AFailedTargetedPassGivesItsPathsBack) {
  std::atomic<int> failures{1};
  services->run_pass = [this, &failures](const Job& j, bool full, const std::vector<std::string>& paths) {
    if (!full && failures-- > 0) throw std::runtime_error("database is locked");
    return run_pass(*services, j, full, paths);
  };
  start();
  write(src / "a.txt", "a2");
  worker->_note_change(to_utf8(src / "a.txt"));
  walk(20.0);
  ASSERT_EQ(passes(), 2u);
  EXPECT_EQ(last().failure, "database is locked");
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"error", "Backup ran into a problem: database is locked"}));
  EXPECT_EQ(worker->live_facts().waiting, 1) << "the path was dropped";
  walk(25.0);
  ASSERT_EQ(passes(), 3u);
  EXPECT_FALSE(last().full);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
  EXPECT_TRUE(mirror_complete());
}

// Folders the watcher cannot watch: the state says so and a full pass every few minutes finds the
// change nobody reported.
TEST_F(WholeWorker, UnwatchedFoldersArePolled) {
  *incomplete = true;
  start();
  ASSERT_EQ(passes(), 1u);
  EXPECT_FALSE(worker->watching());
  EXPECT_EQ(state().first, "unwatched");
  const auto events = db->recent_events(10, "docs");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().level, "warning");
  EXPECT_NE(events.back().message.find("every 5 minutes"), std::string::npos) << events.back().message;
  write(src / "sub" / "b.txt", "b2");  // not reported
  walk(POLL_SECONDS - 1.0);
  EXPECT_EQ(passes(), 1u);
  walk(1.1);
  ASSERT_EQ(passes(), 2u);
  EXPECT_TRUE(last().full);
  EXPECT_TRUE(mirror_complete());
  // Watched again: the state clears and the half-hour timer is back.
  *incomplete = false;
  advance(MAX_SLEEP);
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
  walk(POLL_SECONDS);
  EXPECT_EQ(passes(), 2u);
}

#ifdef __linux__
// The real notifier at its watch limit: the folder it could not watch is named in the event, a
// change there reaches the mirror by the polling pass, and once the limit allows, the polling pass
// watches it again and the next change there is reported.
TEST_F(WholeWorker, AFolderPastTheWatchLimitIsPolledAndWatchedAgainWhenItCanBe) {
  auto limit = std::make_shared<std::atomic<std::size_t>>(1);  // the source folder only
  services->notifiers = [limit](std::shared_ptr<ChangeHandler> handler) {
    return make_inotify_notifier(std::move(handler), {.max_watches = limit});
  };
  start();
  ASSERT_EQ(passes(), 1u);
  EXPECT_EQ(state().first, "unwatched");
  const auto told = db->recent_events(10, "docs");
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told.back().message.find("'" + to_utf8(src / "sub") + "'"), std::string::npos) << told.back().message;

  write(src / "sub" / "b.txt", "b2");  // nobody reports it
  advance(MAX_SLEEP);
  EXPECT_EQ(worker->live_facts().waiting, 0);
  expect_truthful();
  limit->store(100);
  walk(POLL_SECONDS);
  ASSERT_EQ(passes(), 2u);
  EXPECT_TRUE(last().full);
  EXPECT_EQ(read(dst / "sub" / "b.txt"), "b2");
  advance(MAX_SLEEP);
  EXPECT_TRUE(worker->watching());
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));

  // Watched now: the change is reported and waits out its settle time like any other.
  write(src / "sub" / "b.txt", "b3");
  ASSERT_TRUE(testing::eventually([&] { return worker->live_facts().waiting != 0; }));
  advance(MIN_WAIT);
  EXPECT_EQ(state().first, "waiting");
  walk(job.settle_seconds);
  EXPECT_EQ(read(dst / "sub" / "b.txt"), "b3");
  EXPECT_EQ(state(), (std::pair<std::string, std::string>{"idle", MESSAGE_ALL_DONE}));
}
#endif

}  // namespace
}  // namespace vellowen::engine
