// The power-cut file system: what a cut keeps and what it takes back.
#include "support/power_cut_fs.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vellowen::testing {
namespace {

static_assert(!std::is_base_of_v<std::exception, PowerCut>, "nothing in the engine may catch a power cut");

class PowerCutFileSystemTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path work = dir / "work";
  PowerCutFileSystem fsys{dir / "stash"};

  void SetUp() override { fs::create_directories(work); }

  // Creates path through the wrapper with content, forced to disk when sync is true.
  void create(const fs::path& path, const std::string& content, bool sync) {
    auto file = fsys.open_write(path, sysio::Create::truncate);
    fsys.write(file, content.data(), content.size());
    if (sync) fsys.fsync(file);
    fsys.close(file);
  }
};

TEST_F(PowerCutFileSystemTest, ARenameOverAFileIsUndoneUnlessItsFolderWasSynced) {
  for (const bool sync_folder : {false, true}) {
    SCOPED_TRACE(sync_folder ? "folder synced" : "folder not synced");
    PowerCutFileSystem power(dir / fmt::format("stash-{}", sync_folder));
    const auto folder = work / (sync_folder ? "synced" : "unsynced");
    write_file(folder / "doc.txt", "old");  // made before: durable
    {
      auto file = power.open_write(folder / "doc.tmp", sysio::Create::exclusive);
      power.write(file, "new!", 4);
      power.fsync(file);
      power.close(file);
    }
    power.rename(folder / "doc.tmp", folder / "doc.txt");
    if (sync_folder) power.sync_dir(folder);
    power.cut();
    EXPECT_TRUE(power.problems().empty());
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(read_file(folder / "doc.txt"), sync_folder ? "new!" : "old");
  }
}

// The two halves of a rename between folders are durable each with its own folder.
TEST_F(PowerCutFileSystemTest, EachHalfOfARenameBetweenFoldersLastsWithItsFolder) {
  struct Case {
    const char* name;
    bool sync_source;
    bool sync_target;
    std::vector<std::string> in_a;
    std::vector<std::string> in_b;
  };
  const Case cases[] = {
      {"neither", false, false, {"f"}, {}},
      {"target only: both names", false, true, {"f"}, {"g"}},
      {"source only: neither name", true, false, {}, {}},
      {"both", true, true, {}, {"g"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PowerCutFileSystem power(dir / fmt::format("stash{}", n));
    const auto a = work / fmt::format("a{}", n);
    const auto b = work / fmt::format("b{}", n++);
    write_file(a / "f", "data");
    fs::create_directories(b);
    power.rename(a / "f", b / "g");
    if (c.sync_source) power.sync_dir(a);
    if (c.sync_target) power.sync_dir(b);
    power.cut();
    EXPECT_TRUE(power.problems().empty());
    EXPECT_EQ(names_in(a), c.in_a);
    EXPECT_EQ(names_in(b), c.in_b);
    for (const auto& name : c.in_a) EXPECT_EQ(read_file(a / name), "data");
  }
}

TEST_F(PowerCutFileSystemTest, DataIsKeptOnlyOnceItsFileWasSynced) {
  create(work / "synced", "whole", true);
  create(work / "unsynced", "lost", false);
  // Data written after the last fsync is lost, data before it stays.
  {
    auto file = fsys.open_write(work / "twice", sysio::Create::truncate);
    fsys.write(file, "first", 5);
    fsys.fsync(file);
    fsys.write(file, "second", 6);
    // Closed by its destructor, without the wrapper seeing it: the file is still followed.
  }
  // Grown after its last fsync, by a size set or by data written past a hole: cut back.
  {
    auto file = fsys.open_write(work / "grown", sysio::Create::truncate);
    fsys.write(file, "abc", 3);
    fsys.fsync(file);
    fsys.set_size(file, 1 << 20);
  }
  {
    auto file = fsys.open_write(work / "past a hole", sysio::Create::truncate);
    fsys.write(file, "abc", 3);
    fsys.fsync(file);
    fsys.seek(file, 1 << 20);
    fsys.write(file, "def", 3);
  }
  // Renamed away after writing: followed by its inode.
  create(work / "moved.tmp", "moved", false);
  fsys.rename(work / "moved.tmp", work / "moved");
  // Times set without a sync come back as they were; set before a sync they stay.
  create(work / "timed", "t", true);
  const auto before = fsys.stat(work / "timed", false);
  {
    auto file = fsys.open_read(work / "timed");
    fsys.set_times(file, 1'000'000'000, 2'000'000'000);
  }
  {
    auto file = fsys.open_write(work / "timed-synced", sysio::Create::truncate);
    fsys.set_times(file, 1'000'000'000, 3'000'000'000);
    fsys.fsync(file);
  }
  fsys.sync_dir(work);
  fsys.cut();

  EXPECT_TRUE(fsys.problems().empty());
  EXPECT_EQ(read_file(work / "synced"), "whole");
  EXPECT_EQ(fs::file_size(work / "unsynced"), 0u);
  EXPECT_EQ(read_file(work / "twice"), "first");
  EXPECT_EQ(read_file(work / "grown"), "abc");
  EXPECT_EQ(read_file(work / "past a hole"), "abc");
  EXPECT_EQ(fs::file_size(work / "moved"), 0u);
  EXPECT_EQ(real_file_system().stat(work / "timed", false).mtime_ns, before.mtime_ns);
  EXPECT_EQ(real_file_system().stat(work / "timed-synced", false).mtime_ns, 3'000'000'000);
}

TEST_F(PowerCutFileSystemTest, AFolderWhoseParentWasNotSyncedIsLostWithWhatItHolds) {
  write_file(work / "kept" / "old.txt", "old");
  fsys.mkdir(work / "new");
  fsys.mkdir(work / "new" / "deeper");
  create(work / "new" / "deeper" / "file", "content", true);
  fsys.link(work / "kept" / "old.txt", work / "new" / "link");
  fsys.sync_dir(work / "new" / "deeper");
  fsys.sync_dir(work / "new");  // its own entries are durable, the folder itself is not
  fsys.cut();
  EXPECT_TRUE(fsys.problems().empty());
  EXPECT_EQ(names_in(work), std::vector<std::string>{"kept"});
  EXPECT_EQ(read_file(work / "kept" / "old.txt"), "old");
}

TEST_F(PowerCutFileSystemTest, RemovalsComeBackUnlessTheirFolderWasSynced) {
  write_file(work / "gone" / "f", "f");
  write_file(work / "back" / "f", "f");
  fs::create_directories(work / "back" / "empty");
  write_file(work / "emptied" / "inner" / "f", "f");
  fsys.unlink(work / "gone" / "f");
  fsys.sync_dir(work / "gone");
  fsys.unlink(work / "back" / "f");
  fsys.rmdir(work / "back" / "empty");
  // A folder emptied and removed, its parent synced but never the folder itself: all gone.
  fsys.unlink(work / "emptied" / "inner" / "f");
  fsys.rmdir(work / "emptied" / "inner");
  fsys.sync_dir(work / "emptied");
  fsys.cut();
  EXPECT_TRUE(fsys.problems().empty());
  EXPECT_TRUE(names_in(work / "gone").empty());
  EXPECT_TRUE(names_in(work / "emptied").empty());
  EXPECT_EQ(names_in(work / "back"), (std::vector<std::string>{"empty", "f"}));
  EXPECT_EQ(read_file(work / "back" / "f"), "f");
}

TEST_F(PowerCutFileSystemTest, CutAtStopsBeforeTheNthMutatingCallAndEveryCallDiesAfter) {
  write_file(work / "src", "abc");
  fsys.cut_at(3);
  auto in = fsys.open_read(work / "src");  // reads are not counted
  char buffer[8];
  const auto n = fsys.read(in, buffer, sizeof buffer);
  fsys.stat(work / "src", false);
  auto out = fsys.open_write(work / "dst", sysio::Create::exclusive);  // 1
  fsys.write(out, buffer, n);                                          // 2
  EXPECT_EQ(fsys.mutating_calls(), 2);
  EXPECT_FALSE(fsys.is_cut());
  bool died = false;
  try {
    try {
      fsys.fsync(out);  // 3: the power goes before it is made
    } catch (const std::exception&) {
      ADD_FAILURE() << "a power cut was taken for a failure";
    }
  } catch (const PowerCut&) {
    died = true;
  }
  EXPECT_TRUE(died);
  EXPECT_TRUE(fsys.is_cut());
  EXPECT_EQ(fsys.mutating_calls(), 3);
  // The process died with the power, its handles with it (Windows keeps a removed file's name
  // until the last handle to it is closed).
  out = sysio::File();
  EXPECT_FALSE(fs::exists(work / "dst"));  // its name was never synced
  EXPECT_THROW(fsys.stat(work / "src", false), PowerCut);
  EXPECT_THROW(fsys.sync_dir(work), PowerCut);
  EXPECT_EQ(fsys.mutating_calls(), 3);
}

TEST_F(PowerCutFileSystemTest, ACallMadeWhileUnwindingFailsInsteadOfEndingTheProgram) {
  fsys.cut();
  struct Cleanup {
    PowerCutFileSystem& fsys;
    fs::path path;
    bool failed = false;
    ~Cleanup() {
      try {
        fsys.unlink(path);
      } catch (const OsError&) {
        failed = true;
      }
      EXPECT_TRUE(failed);
    }
  };
  const auto pass = [&] {
    Cleanup cleanup{fsys, work / "x"};
    fsys.mkdir(work / "y");
  };
  EXPECT_THROW(pass(), PowerCut);
}

// Several threads copying at once, each into its own folder, cut in the middle: a file is there
// under its final name exactly when its thread's folder sync after the rename was made, and
// nothing else is left.
TEST_F(PowerCutFileSystemTest, ACutAmongThreadsKeepsExactlyWhatWasSynced) {
  constexpr int THREADS = 4;
  constexpr int FILES = 10;
  fsys.cut_at(97);
  std::array<int, THREADS> synced{};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    fs::create_directories(work / std::to_string(t));
    threads.emplace_back([this, t, &synced] {
      const auto folder = work / std::to_string(t);
      try {
        for (int i = 0; i < FILES; ++i) {
          create(folder / fmt::format("{}.tmp", i), std::string(100 + i, static_cast<char>('a' + t)), true);
          fsys.rename(folder / fmt::format("{}.tmp", i), folder / fmt::format("{}.txt", i));
          fsys.sync_dir(folder);
          ++synced[t];
        }
      } catch (const PowerCut&) {
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(fsys.is_cut());
  EXPECT_TRUE(fsys.problems().empty());
  int total = 0;
  for (int t = 0; t < THREADS; ++t) {
    const auto folder = work / std::to_string(t);
    std::vector<std::string> expected;
    for (int i = 0; i < synced[t]; ++i) expected.push_back(fmt::format("{}.txt", i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(folder), expected) << "thread " << t;
    for (int i = 0; i < synced[t]; ++i)
      EXPECT_EQ(read_file(folder / fmt::format("{}.txt", i)), std::string(100 + i, static_cast<char>('a' + t)));
    total += synced[t];
  }
  // 97 calls of 6 per file: some 15 files done, none of the threads done with its 10.
  EXPECT_GT(total, 5);
  EXPECT_LT(total, THREADS * FILES);
}

}  // namespace
}  // namespace vellowen::testing
