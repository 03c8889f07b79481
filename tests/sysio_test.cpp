#include "vellowen/sysio.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/os_error.h"

namespace vellowen {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Sysio, RoundTripOfTheCallsTheEngineMakes) {
  TempDir dir;
  write_file(dir / "a.txt", "hello");
  auto in = sysio::open_read(dir / "a.txt");
  auto out = sysio::open_write(dir / "b.tmp");
  char buffer[16];
  const auto n = sysio::read(in, buffer, sizeof buffer);
  sysio::write(out, buffer, n);
  sysio::fsync(out);
  sysio::set_times(out, 1'000'000'001, 1'600'000'000'123'456'789);
  sysio::set_mode(out, 0640);
  out.close();
  sysio::rename(dir / "b.tmp", dir / "b.txt");
  EXPECT_EQ(read_file(dir / "b.txt"), "hello");
  const auto info = sysio::stat(dir / "b.txt", false);
  EXPECT_EQ(info.kind, sysio::Kind::regular);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mtime_ns, 1'600'000'000'123'456'789);
  EXPECT_EQ(info.mode, 0640u);

  sysio::make_dirs(dir / "x" / "y");
  sysio::link(dir / "b.txt", dir / "x" / "y" / "link");
  EXPECT_EQ(sysio::stat(dir / "x" / "y" / "link", true).inode, info.inode);
  fs::create_symlink("b.txt", dir / "sym");
  EXPECT_EQ(sysio::stat(dir / "sym", false).kind, sysio::Kind::symlink);
  EXPECT_EQ(sysio::stat(dir / "sym", true).kind, sysio::Kind::regular);

  auto names = sysio::list_dir(dir.path());
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].name, "a.txt");
  EXPECT_EQ(names[3].name, "x");
  EXPECT_EQ(names[3].kind, sysio::Kind::directory);

  sysio::unlink(dir / "x" / "y" / "link");
  sysio::rmdir(dir / "x" / "y");
  EXPECT_FALSE(fs::exists(dir / "x" / "y"));
  try {
    sysio::stat(dir / "nope", false);
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir / "nope").string() + "'");
  }
}

TEST(Sysio, InjectedFaultsFireOnTheNthCallOnceOrFromThenOn) {
  TempDir dir;
  write_file(dir / "a", "x");
  sysio::clear_faults();  // the counters below count from here, whatever ran before in this process
  {
    sysio::ScopedFault fault({sysio::Call::stat, 2, ENOSPC, false});
    EXPECT_NO_THROW(sysio::stat(dir / "a", true));
    try {
      sysio::stat(dir / "a", true);
      FAIL();
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), ENOSPC);
    }
    EXPECT_NO_THROW(sysio::stat(dir / "a", true));
    EXPECT_EQ(sysio::calls_made(sysio::Call::stat), 3);
  }
  {
    sysio::ScopedFault fault({sysio::Call::rename, 1, EIO, true});
    EXPECT_THROW(sysio::rename(dir / "a", dir / "b"), OsError);
    EXPECT_THROW(sysio::rename(dir / "a", dir / "b"), OsError);
    EXPECT_NO_THROW(sysio::stat(dir / "a", true));
  }
  EXPECT_NO_THROW(sysio::rename(dir / "a", dir / "b"));
}

}  // namespace
}  // namespace vellowen

namespace vellowen {
namespace {

TEST(Sysio, ListingWithStatusesReadsEachEntryWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::write_file(dir / "a.txt", "hello");
  fs::create_directory(dir / "sub");
  fs::create_symlink("a.txt", dir / "link");
  auto entries = sysio::list_dir_status(dir.path());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].info->kind, sysio::Kind::regular);
  EXPECT_EQ(entries[0].info->size, 5);
  EXPECT_EQ(entries[1].info->kind, sysio::Kind::symlink);
  EXPECT_EQ(entries[2].info->kind, sysio::Kind::directory);

  // One entry's status failing leaves the others; a listing failing throws.
  sysio::ScopedFault fault({sysio::Call::stat, 2, EACCES, false});
  entries = sysio::list_dir_status(dir.path());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return !e.info && e.error == EACCES; }), 1);
  EXPECT_THROW(sysio::list_dir_status(dir / "missing"), OsError);
}

}  // namespace
}  // namespace vellowen
