// The list of what isn't protected: the sentence for each kind of stored failure, and the list a
// job's real passes leave behind (real files, a file system that fails chosen calls, a fake clock),
// newest first, paged, and empty again once the causes are gone.
#include "vellowen/engine/unprotected.h"

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "support/case_folding_fs.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/engine/runner.h"
#include "vellowen/os_error.h"

namespace vellowen::engine {
namespace {

using testing::Fault;
using testing::write_file;

TEST(ExplainFailure, EachKindOfFailureHasItsPlainSentenceNamingTheFile) {
  const auto errno_text = [](int code) { return os_error_text(code, "/home/ann/Docs/a.txt"); };
  const auto win_text = [](unsigned long code, const char* description) {
    return std::string(OsError::windows(code, EIO, description, "\\\\?\\C:\\Docs\\a.txt").what());
  };
  struct Case {
    std::string error;
    const char* kind;
    std::string sentence;
  };
  const std::string in_use = "'a.txt' is open in another program. It'll be backed up once it's closed.";
  const std::string full = "The backup drive is full, so 'a.txt' couldn't be copied. Free up some space, or choose a bigger drive.";
  const std::string gone_drive = "'a.txt' couldn't be copied: the drive went away or stopped answering.";
  const Case cases[] = {
      {errno_text(ENOENT), KIND_OTHER, "'a.txt' isn't there any more."},
      {errno_text(ENOTDIR), KIND_OTHER, "'a.txt' couldn't be reached: one of the folders on its way is a file now."},
      {errno_text(EACCES), KIND_UNREADABLE, "You don't have permission to open 'a.txt'."},
      {errno_text(EPERM), KIND_UNREADABLE, "You don't have permission to open 'a.txt'."},
      {errno_text(ENOSPC), KIND_OTHER, full},
      {errno_text(ENAMETOOLONG), KIND_TOO_LONG, "The name of 'a.txt' is too long for the backup drive."},
      {errno_text(ENODEV), KIND_OTHER, gone_drive},
      {errno_text(ENXIO), KIND_OTHER, gone_drive},
      {errno_text(EIO), KIND_OTHER, gone_drive},
      // Anything else: the system's own description, as a last resort and without its number.
      {errno_text(EROFS), KIND_OTHER,
       fmt::format("'a.txt' couldn't be backed up. The system said: {}.", os_error_description(EROFS))},
      {win_text(2, "The system cannot find the file specified"), KIND_OTHER, "'a.txt' isn't there any more."},
      {win_text(3, "The system cannot find the path specified"), KIND_OTHER, "'a.txt' isn't there any more."},
      {win_text(5, "Access is denied"), KIND_UNREADABLE, "You don't have permission to open 'a.txt'."},
      {win_text(32, "The process cannot access the file because it is being used by another process"), KIND_IN_USE,
       in_use},
      {win_text(112, "There is not enough space on the disk"), KIND_OTHER, full},
      {win_text(206, "The filename or extension is too long"), KIND_TOO_LONG,
       "The name of 'a.txt' is too long for the backup drive."},
      {win_text(21, "The device is not ready"), KIND_OTHER, gone_drive},
      {win_text(1167, "The device is not connected"), KIND_OTHER, gone_drive},
      // 211 is no code of the table: "winerror 21" must not match it.
      {win_text(211, "Odd"), KIND_OTHER, "'a.txt' couldn't be backed up. Windows said: Odd."},
      {win_text(1392, "The file or directory is corrupted and unreadable"), KIND_OTHER,
       "'a.txt' couldn't be backed up. Windows said: The file or directory is corrupted and unreadable."},
      // An error text inside another sentence is still recognised.
      {"Can't write to the backup folder: " + errno_text(ENOSPC), KIND_OTHER, full},
      // The copier's short notes get their whole sentence; its own sentences are kept.
      {"In use by another program \u2014 will retry.", KIND_IN_USE, in_use},
      {"The backup drive is full.", KIND_OTHER, full},
      {"File no longer exists.", KIND_OTHER, "'a.txt' isn't there any more."},
      {"Stored in the cloud, not on this PC.", KIND_CLOUD, "'a.txt' is stored online only, so there's nothing to copy yet."},
      {"Couldn't read 'a.txt': you don't have permission to open it.", KIND_UNREADABLE,
       "Couldn't read 'a.txt': you don't have permission to open it."},
      {"Couldn't back up 'a.txt': the backup drive can't keep it apart from 'A.txt'.", KIND_COLLISION,
       "Couldn't back up 'a.txt': the backup drive can't keep it apart from 'A.txt'."},
      {"", KIND_OTHER, "'a.txt' couldn't be backed up."},
      {"Disk error", KIND_OTHER, "'a.txt' couldn't be backed up. The system said: Disk error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto failure = explain_failure(c.error, "a.txt");
    EXPECT_STREQ(failure.kind, c.kind);
    EXPECT_EQ(failure.sentence, c.sentence);
    EXPECT_EQ(failure.sentence.find("Errno"), std::string::npos);
    EXPECT_EQ(failure.sentence.find("WinError"), std::string::npos);
    EXPECT_EQ(failure.sentence.back(), '.');
  }
}

// Rows as the database holds them: which count as not protected, and since when.
TEST(UnprotectedRows, ErrorsPutOffAndCloudFilesAreListedAndAFileGoneIsNot) {
  testing::TempDir dir;
  testing::FakeClock clock;
  Database db(dir / "state.db", clock);
  clock.set_now(100.0);
  for (const char* rel : {"ok.txt", "error.txt", "busy.txt", "cloud.txt", "gone.txt", "pending.txt"})
    db.record_seen("job", rel, std::string("/src/") + rel, 1, 5, STATUS_PENDING);
  db.mark_copied("job", "ok.txt", 1, 5);
  clock.set_now(200.0);
  db.mark_failed("job", "error.txt", STATUS_ERROR, os_error_text(EACCES, "/src/error.txt"));
  db.mark_failed("job", "busy.txt", STATUS_DEFERRED, "In use by another program \u2014 will retry.");
  db.record_seen("job", "cloud.txt", "/src/cloud.txt", 1, 5, STATUS_SKIPPED, 300.0);
  // The copier found it gone: recorded skipped with time 0, so it is no placeholder.
  db.record_seen("job", "gone.txt", "/src/gone.txt", 1, 0, STATUS_SKIPPED, 300.0);
  // Failing again keeps the first time; copied, the row leaves the list.
  clock.set_now(400.0);
  db.mark_failed("job", "error.txt", STATUS_ERROR, os_error_text(EACCES, "/src/error.txt"));
  db.add_problem("job", PROBLEM_READ, "/src/private", "Couldn't read '/src/private' (Permission denied).");
  db.add_problem("job", PROBLEM_SPACE, {}, "The backup drive is full.");  // about the whole job: not an item

  const auto page = list_unprotected(db, "job");
  EXPECT_EQ(page.total, 4);
  EXPECT_EQ(count_unprotected(db, "job"), 4);
  std::vector<std::tuple<std::string, std::string, std::string, double>> got;
  for (const auto& item : page.items) got.emplace_back(item.path, item.rel_path, item.kind, item.since);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string, double>>{
                     {"/src/private", "", KIND_UNREADABLE, 400.0},
                     {"/src/cloud.txt", "cloud.txt", KIND_CLOUD, 300.0},
                     {"/src/busy.txt", "busy.txt", KIND_IN_USE, 200.0},
                     {"/src/error.txt", "error.txt", KIND_UNREADABLE, 200.0},
                 }));
  EXPECT_EQ(page.items[3].sentence, "You don't have permission to open 'error.txt'.");

  db.mark_copied("job", "error.txt", 1, 5);
  db.record_seen("job", "cloud.txt", "/src/cloud.txt", 1, 6, STATUS_OK);
  EXPECT_EQ(count_unprotected(db, "job"), 2);
  // Failing again after a copy is a new spell: its own time.
  clock.set_now(500.0);
  db.mark_failed("job", "error.txt", STATUS_ERROR, os_error_text(EIO, "/src/error.txt"));
  EXPECT_EQ(list_unprotected(db, "job").items.front().since, 500.0);
}

class Unprotected : public ::testing::Test, protected testing::ScanFixture {
 protected:
  RunReport full() {
    clock.advance(1);
    return run_once(folding, job, db, {}, {}, clock);
  }
  // The destination ignores letter case, as a Windows drive does, so two names can collide.
  testing::CaseFoldingFileSystem folding{dst, fsys};
};

TEST_F(Unprotected, APassesFailuresAreListedNewestFirstPagedAndGoOnceFixed) {
  write_file(src / "ok.txt", "fine");
  write_file(src / "secret.txt", "private");
  write_file(src / "long.txt", "a name the backup can't hold");
  fsys.inject(Fault(sysio::Call::open_read, 1, EACCES, true, src / "secret.txt"));
  fsys.inject(Fault(sysio::Call::open_read, 1, ENAMETOOLONG, true, src / "long.txt"));
  full();
  const double first = clock.now();

  write_file(src / "busy.txt", "held open");
  // A Windows source folder cannot hold two names that differ only in case.
  if constexpr (!IS_WINDOWS) {
    write_file(src / "Report.txt", "upper");
    write_file(src / "report.txt", "lower");
  }
  fsys.inject(Fault::in_use(sysio::Call::open_read, 1, true, src / "busy.txt"));
  full();

  using Item = std::tuple<std::string, std::string, std::string>;
  const std::string in_use = "is open in another program. It'll be backed up once it's closed.";
  std::vector<Item> expected = {
      {KIND_IN_USE, to_utf8(src / "busy.txt"), "'busy.txt' " + in_use},
      {KIND_TOO_LONG, to_utf8(src / "long.txt"), "The name of 'long.txt' is too long for the backup drive."},
      // Windows takes a refusal for a file another program holds, and tries it again.
      IS_WINDOWS ? Item{KIND_IN_USE, to_utf8(src / "secret.txt"), "'secret.txt' " + in_use}
                 : Item{KIND_UNREADABLE, to_utf8(src / "secret.txt"),
                        "Couldn't read 'secret.txt': you don't have permission to open it."},
  };
  if constexpr (!IS_WINDOWS)
    expected.push_back({KIND_COLLISION, to_utf8(src / "report.txt"),
                        "Couldn't back up 'report.txt': the backup drive can't keep it apart from 'Report.txt'."});
  std::sort(expected.begin(), expected.end());

  const auto page = list_unprotected(db, job.id);
  EXPECT_EQ(page.total, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(page.pages, 1);
  std::vector<Item> got;
  for (const auto& item : page.items) got.emplace_back(item.kind, item.path, item.sentence);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  // Newest first; the files failing since the first pass keep its time.
  const auto n = page.items.size();
  ASSERT_GE(n, 3u);
  for (std::size_t i = 1; i < n; ++i) EXPECT_GE(page.items[i - 1].since, page.items[i].since);
  EXPECT_GT(page.items[n - 3].since, first);
  EXPECT_LE(page.items[n - 2].since, first);
  EXPECT_LE(page.items[n - 1].since, first);
  // Nothing reaches the user as an error number, and the card names or counts the files.
  for (const auto& item : page.items) EXPECT_EQ(item.sentence.find("[Errno"), std::string::npos) << item.sentence;
  const std::string counted =
      IS_WINDOWS ? "The name of 'long.txt' is too long for the backup drive." : "2 files couldn't be backed up.";
  EXPECT_NE(state().find(counted), std::string::npos) << state();

  // Pages of two: the second holds the oldest; a page past the end is the last one.
  const auto second = list_unprotected(db, job.id, 2, 2);
  EXPECT_EQ(second.pages, 2);
  EXPECT_EQ(second.page, 2);
  ASSERT_EQ(second.items.size(), n - 2);
  EXPECT_EQ(second.items.back().path, page.items.back().path);
  EXPECT_EQ(list_unprotected(db, job.id, 99, 2).page, 2);

  // Causes gone: the next pass copies them and the list is empty.
  fsys.clear();
  if constexpr (!IS_WINDOWS) fs::remove(src / "Report.txt");
  full();
  EXPECT_EQ(count_unprotected(db, job.id), 0);
  const auto empty = list_unprotected(db, job.id);
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(empty.pages, 1);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

}  // namespace
}  // namespace vellowen::engine
