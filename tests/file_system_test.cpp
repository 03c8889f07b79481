#include "support/faulty_fs.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/os_error.h"

namespace vellowen {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(FileSystem, RoundTripOfTheCallsTheEngineMakes) {
  TempDir dir;
  auto& fsys = real_file_system();
  write_file(dir / "a.txt", "hello");
  auto in = fsys.open_read(dir / "a.txt");
  auto out = fsys.open_write(dir / "b.tmp");
  char buffer[16];
  const auto n = fsys.read(in, buffer, sizeof buffer);
  fsys.write(out, buffer, n);
  fsys.fsync(out);
  fsys.set_times(out, 1'000'000'001, 1'600'000'000'123'456'789);
  fsys.set_mode(out, 0640);
  fsys.close(out);
  fsys.rename(dir / "b.tmp", dir / "b.txt");
  EXPECT_EQ(read_file(dir / "b.txt"), "hello");
  const auto info = fsys.stat(dir / "b.txt", false);
  EXPECT_EQ(info.kind, sysio::Kind::regular);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mtime_ns, 1'600'000'000'123'456'789);
  EXPECT_EQ(info.mode, 0640u);

  EXPECT_EQ(fsys.make_dirs(dir / "x" / "y"), (std::vector<fs::path>{dir / "x", dir / "x" / "y"}));
  EXPECT_TRUE(fsys.make_dirs(dir / "x" / "y").empty());
  fsys.sync_dir(dir / "x");
  fsys.link(dir / "b.txt", dir / "x" / "y" / "link");
  EXPECT_EQ(fsys.stat(dir / "x" / "y" / "link", true).inode, info.inode);
  fs::create_symlink("b.txt", dir / "sym");
  EXPECT_EQ(fsys.stat(dir / "sym", false).kind, sysio::Kind::symlink);
  EXPECT_EQ(fsys.stat(dir / "sym", true).kind, sysio::Kind::regular);

  auto names = fsys.list_dir(dir.path());
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].name, "a.txt");
  EXPECT_EQ(names[3].name, "x");
  EXPECT_EQ(names[3].kind, sysio::Kind::directory);

  fsys.unlink(dir / "x" / "y" / "link");
  fsys.rmdir(dir / "x" / "y");
  EXPECT_FALSE(fs::exists(dir / "x" / "y"));
  try {
    fsys.stat(dir / "nope", false);
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir / "nope").string() + "'");
  }
}

TEST(FileSystem, InjectedFaultsFireOnTheNthCallOnceOrFromThenOn) {
  TempDir dir;
  write_file(dir / "a", "x");
  testing::FaultyFileSystem fsys;
  testing::FaultyFileSystem other;  // faults belong to one instance
  other.inject({sysio::Call::stat, 1, EIO, true});
  {
    testing::ScopedFault fault(fsys, {sysio::Call::stat, 2, ENOSPC, false});
    EXPECT_NO_THROW(fsys.stat(dir / "a", true));
    try {
      fsys.stat(dir / "a", true);
      FAIL();
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), ENOSPC);
    }
    EXPECT_NO_THROW(fsys.stat(dir / "a", true));
    EXPECT_EQ(fsys.calls_made(sysio::Call::stat), 3);
  }
  {
    testing::ScopedFault fault(fsys, {sysio::Call::rename, 1, EIO, true});
    EXPECT_THROW(fsys.rename(dir / "a", dir / "b"), OsError);
    EXPECT_THROW(fsys.rename(dir / "a", dir / "b"), OsError);
    EXPECT_NO_THROW(fsys.stat(dir / "a", true));
  }
  EXPECT_NO_THROW(fsys.rename(dir / "a", dir / "b"));
  EXPECT_THROW(other.stat(dir / "b", true), OsError);
}

// Only "not found" means a path is gone: the three answers of status.
TEST(FileSystem, StatusTellsMissingFromUnreadable) {
  TempDir dir;
  write_file(dir / "file", "x");
  testing::FaultyFileSystem fsys;
  EXPECT_TRUE(fsys.status(dir / "file", false).exists());
  EXPECT_TRUE(fsys.status(dir / "nope", false).missing());
  EXPECT_TRUE(fsys.status(dir / "file" / "below", false).missing());  // ENOTDIR: nothing can be there
  std::vector<int> errors{EACCES, EIO, EPERM, ENOTCONN};
#ifdef ESTALE  // a network file system's; Windows' C library has none
  errors.push_back(ESTALE);
#endif
  for (const int error : errors) {
    testing::ScopedFault fault(fsys, {sysio::Call::stat, 1, error, false});
    const auto found = fsys.status(dir / "file", false);
    EXPECT_TRUE(found.failed()) << error;
    EXPECT_EQ(found.error->code(), error);
  }
  EXPECT_TRUE(sysio::is_missing_error(OsError::windows(3, ENOENT, "The system cannot find the path specified.")));
  EXPECT_FALSE(sysio::is_missing_error(OsError::windows(5, EACCES, "Access is denied.")));
}

TEST(FileSystem, ExclusiveCreatesAndNoReplaceRenamesNeverOverwrite) {
  TempDir dir;
  auto& fsys = real_file_system();
  write_file(dir / "kept", "old");
  write_file(dir / "new", "new");
  try {
    fsys.open_write(dir / "kept", sysio::Create::exclusive);
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  try {
    fsys.rename_no_replace(dir / "new", dir / "kept");
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  EXPECT_EQ(read_file(dir / "kept"), "old");
  fsys.rename_no_replace(dir / "new", dir / "moved");
  EXPECT_EQ(read_file(dir / "moved"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  auto out = fsys.open_write(dir / "fresh", sysio::Create::exclusive);
  fsys.write(out, "abc", 3);
  EXPECT_EQ(fsys.fstat(out).size, 3);
  fsys.close(out);
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(read_file(dir / "fresh"), "abc");
}

}  // namespace
}  // namespace vellowen

namespace vellowen {
namespace {

TEST(FileSystem, ListingWithStatusesReadsEachEntryWithoutFollowingLinks) {
  testing::TempDir dir;
  testing::FaultyFileSystem fsys;
  testing::write_file(dir / "a.txt", "hello");
  fs::create_directory(dir / "sub");
  fs::create_symlink("a.txt", dir / "link");
  auto entries = fsys.list_dir_status(dir.path());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].info->kind, sysio::Kind::regular);
  EXPECT_EQ(entries[0].info->size, 5);
  EXPECT_EQ(entries[1].info->kind, sysio::Kind::symlink);
  EXPECT_EQ(entries[2].info->kind, sysio::Kind::directory);

  // One entry's status failing leaves the others; a listing failing throws.
  testing::ScopedFault fault(fsys, {sysio::Call::stat, 2, EACCES, false});
  entries = fsys.list_dir_status(dir.path());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return !e.info && e.error == EACCES; }), 1);
  EXPECT_THROW(fsys.list_dir_status(dir / "missing"), OsError);
}

}  // namespace
}  // namespace vellowen
