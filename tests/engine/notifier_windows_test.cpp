// The Windows change notifier on real folders.
#include "vellowen/engine/notifier.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/change_recorder.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/watched_source.h"
#include "support/wine.h"
#include "vellowen/file_system.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"

namespace vellowen::engine {
namespace {

using testing::append;
using testing::Recorder;
using testing::TempDir;
using testing::write_file;

std::string str(const fs::path& p) { return to_utf8(p); }

// The source watched by the notifier (recursive unless told), started.
struct Watched : testing::WatchedSource {
  explicit Watched(bool recursive = true, const std::function<void(Recorder&)>& prepare = {})
      : WatchedSource(make_notifier, recursive, prepare) {}
};

// Created, modified, renamed and deleted files, at the top of the watch and in folders below it.
void file_changes_are_reported(Watched& w, const fs::path& folder) {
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
  EXPECT_FALSE(rec.find(ChangeKind::deleted, str(a))) << rec.dump();
  EXPECT_FALSE(rec.find(ChangeKind::created, str(b))) << rec.dump();
}

TEST(NotifierWindows, FileChangesAtTheTopAndInAFolderMadeSince) {
  Watched w;
  file_changes_are_reported(w, w.src);
  // One folder at a time: wine starts watching a new folder only once it has seen it made, and
  // misses a folder made inside it before then.
  for (const auto& folder : {w.src / "made", w.src / "made" / "later"}) {
    fs::create_directory(folder);
    ASSERT_TRUE(w.recorder->wait_for(ChangeKind::created, str(folder))) << w.recorder->dump();
  }
  file_changes_are_reported(w, w.src / "made" / "later");
}

TEST(NotifierWindows, FileChangesInFoldersThatWereThereBefore) {
  if (testing::under_wine()) GTEST_SKIP() << "wine watches only the folders made after a tree's watch began";
  Watched w;
  file_changes_are_reported(w, w.src / "sub" / "deep");
}

TEST(NotifierWindows, NamesOutsideTheBasicPlaneAreReportedInUtf8) {
  Watched w;
  const auto file = w.src / to_path("\xF0\x9F\x98\x80 \xF0\x90\x90\xB7.txt");
  write_file(file, "x");
  ASSERT_TRUE(w.recorder->wait_for(ChangeKind::created, str(w.src) + "\\\xF0\x9F\x98\x80 \xF0\x90\x90\xB7.txt"))
      << w.recorder->dump();
}

// A folder moved in from outside every watch.
fs::path arrive_whole(Watched& w) {
  const auto outside = w.tmp / "outside";
  write_file(outside / "a.txt", "a");
  write_file(outside / "nested" / "b.txt", "b");
  const auto inside = w.src / "arrived";
  fs::rename(outside, inside);
  return inside;
}

TEST(NotifierWindows, AFolderThatArrivesWholeBringsItsContent) {
  Watched w;
  auto& rec = *w.recorder;
  const auto inside = arrive_whole(w);
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside))) << rec.dump();
  EXPECT_TRUE(rec.find(ChangeKind::created, str(inside))->folder);
  // A folder that can't be listed as it arrives is owned up to: a full walk finds its content.
  ASSERT_TRUE(rec.wait_for([&](const Change& c) {
    return c.kind == ChangeKind::overflow || (c.kind == ChangeKind::created && c.path == str(inside / "a.txt"));
  })) << rec.dump();
  if (rec.find(ChangeKind::overflow, "")) return;
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside / "a.txt"))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside / "nested"))) << rec.dump();
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside / "nested" / "b.txt"))) << rec.dump();
  EXPECT_EQ(rec.mentions(str(w.tmp / "outside")), 0u) << rec.dump();
}

TEST(NotifierWindows, AFolderThatArrivedWholeIsWatchedFromThenOn) {
  Watched w;
  auto& rec = *w.recorder;
  const auto inside = arrive_whole(w);
  // Its content reported, or, where the new folder could not be listed, a full walk asked for
  // instead (under wine on a loaded machine its content once went unreported).
  ASSERT_TRUE(rec.wait_for([&](const Change& c) {
    return c.kind == ChangeKind::overflow || (c.kind == ChangeKind::created && c.path == str(inside / "nested" / "b.txt"));
  })) << rec.dump();
  if (testing::under_wine() && rec.find(ChangeKind::overflow, ""))
    GTEST_SKIP() << "wine could not list the folder that arrived, and then watches no folder in it";
  write_file(inside / "nested" / "c.txt", "c");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(inside / "nested" / "c.txt"))) << rec.dump();
}

TEST(NotifierWindows, AFolderRenamedInsideTheTreeIsOneMove) {
  Watched w;
  auto& rec = *w.recorder;
  fs::rename(w.src / "sub", w.src / "renamed");
  ASSERT_TRUE(rec.wait_for(ChangeKind::moved, str(w.src / "sub"), str(w.src / "renamed"))) << rec.dump();
  EXPECT_TRUE(rec.find(ChangeKind::moved, str(w.src / "sub"))->folder);
  w.settle_with_marker();
  EXPECT_FALSE(rec.find(ChangeKind::deleted, str(w.src / "sub"))) << rec.dump();
}

TEST(NotifierWindows, AFolderRenamedInsideTheTreeStaysWatchedUnderItsNewName) {
  if (testing::under_wine()) GTEST_SKIP() << "wine watches only the folders made after a tree's watch began";
  Watched w;
  auto& rec = *w.recorder;
  fs::rename(w.src / "sub", w.src / "renamed");
  write_file(w.src / "renamed" / "deep" / "after.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "renamed" / "deep" / "after.txt"))) << rec.dump();
  EXPECT_EQ(rec.mentions(str(w.src / "sub" / "deep" / "after.txt")), 0u) << rec.dump();
}

TEST(NotifierWindows, ANonRecursiveWatchSeesOnlyDirectEntries) {
  Watched w(false);
  auto& rec = *w.recorder;
  write_file(w.src / "sub" / "inner.txt", "x");
  fs::create_directory(w.src / "newdir");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "newdir"))) << rec.dump();
  write_file(w.src / "newdir" / "inside.txt", "x");
  write_file(w.src / "top.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "top.txt"))) << rec.dump();
  w.settle_with_marker();
  EXPECT_EQ(rec.mentions(str(w.src / "sub" / "inner.txt")), 0u) << rec.dump();
  EXPECT_EQ(rec.mentions(str(w.src / "newdir" / "inside.txt")), 0u) << rec.dump();
}

// Changes made after a folder is registered but before the notifier's thread runs are not lost.
TEST(NotifierWindows, ChangesBetweenRegisteringAndStartingAreReported) {
  TempDir tmp;
  const auto src = tmp / "src";
  fs::create_directories(src);
  auto recorder = std::make_shared<Recorder>();
  auto notifier = make_notifier(recorder);
  notifier->add_watch(src, true);
  write_file(src / "early.txt", "x");
  notifier->start();
  EXPECT_TRUE(recorder->wait_for(ChangeKind::created, str(src / "early.txt"))) << recorder->dump();
  notifier->stop();
  EXPECT_TRUE(notifier->join(5.0));
  EXPECT_FALSE(notifier->alive());
}

TEST(NotifierWindows, WhatCannotBeWatchedIsRefusedAndTheRestListed) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  write_file(tmp / "file.txt", "x");
  auto notifier = make_notifier(std::make_shared<Recorder>());
  try {
    notifier->add_watch(tmp / "missing", true);
    ADD_FAILURE() << "a missing folder was watched";
  } catch (const OsError& e) {
    EXPECT_TRUE(sysio::is_missing_error(e)) << e.what();
  }
  try {
    notifier->add_watch(tmp / "file.txt", false);
    ADD_FAILURE() << "a file was watched as a folder";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOTDIR) << e.what();
  }
  notifier->add_watch(tmp / "a", true);
  notifier->add_watch(to_utf8(tmp / "b") + "\\", false);  // registered without its trailing separator
  auto folders = notifier->watched_folders();
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{str(tmp / "a"), str(tmp / "b")}));
  EXPECT_FALSE(notifier->alive());
  notifier->start();
  EXPECT_TRUE(notifier->alive());
  EXPECT_TRUE(notifier->unwatched_folders().empty());
  // Once stopped, no folder can be added.
  notifier->stop();
  EXPECT_THROW(notifier->add_watch(tmp / "a", true), std::logic_error);
  EXPECT_TRUE(notifier->join(5.0));
}

TEST(NotifierWindows, AFolderRegisteredWhileRunningIsWatched) {
  Watched w;
  const auto other = w.tmp / "other";
  fs::create_directories(other);
  w.notifier->add_watch(other, true);
  const auto folders = w.notifier->watched_folders();
  EXPECT_NE(std::find(folders.begin(), folders.end(), str(other)), folders.end());
  write_file(other / "x.txt", "x");
  ASSERT_TRUE(w.recorder->wait_for(ChangeKind::created, str(other / "x.txt"))) << w.recorder->dump();
  EXPECT_THROW(w.notifier->add_watch(w.tmp / "missing", true), OsError);
}

TEST(NotifierWindows, ARegisteredFolderThatIsRemovedIsReportedGone) {
  if (testing::under_wine()) GTEST_SKIP() << "wine does not end the watch of a folder that was removed";
  Watched w;
  auto& rec = *w.recorder;
  fs::remove_all(w.src);
  ASSERT_TRUE(rec.wait_for(ChangeKind::deleted, str(w.src))) << rec.dump();
  EXPECT_TRUE(w.notifier->watched_folders().empty());
  // Not watched: listed until a retry finds it back.
  EXPECT_EQ(w.notifier->unwatched_folders(), std::vector<std::string>{str(w.src)});
  w.notifier->retry_unwatched();
  EXPECT_EQ(w.notifier->unwatched_folders(), std::vector<std::string>{str(w.src)});
  // The watch lets go of it: the name can be used again.
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::create_directory(w.src, ec) && !ec;
  }));
  w.notifier->retry_unwatched();
  EXPECT_TRUE(w.notifier->unwatched_folders().empty());
  write_file(w.src / "again.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "again.txt"))) << rec.dump();
}

// While the thread is held in a report, more changes arrive than the system keeps: the reports
// that were lost are owned up to by an overflow report, and watching goes on.
TEST(NotifierWindows, LostReportsGiveAnOverflowAndWatchingGoesOn) {
  Watched w(true, [](Recorder& r) { r.hold_first(); });
  auto& rec = *w.recorder;
  write_file(w.src / "first", "x");
  ASSERT_TRUE(rec.wait_held());
  const std::string longish(120, 'n');
  for (int i = 0; i < 3000; ++i) write_file(w.src / fmt::format("{}{}", longish, i), "");
  rec.release();
  ASSERT_TRUE(rec.wait_for([](const Change& c) { return c.kind == ChangeKind::overflow; })) << rec.dump();
  write_file(w.src / "after.txt", "x");
  ASSERT_TRUE(rec.wait_for(ChangeKind::created, str(w.src / "after.txt"))) << rec.dump();
}

}  // namespace
}  // namespace vellowen::engine
