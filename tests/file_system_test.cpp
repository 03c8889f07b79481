#include "support/faulty_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"

#ifdef _WIN32
#include <windows.h>

#include "support/wine.h"
#else
#include <sys/stat.h>
#endif

namespace vellowen {
namespace {

// A symbolic link to a file. The standard library of the Windows build makes none, so there it is
// the system call; false when no link was made (wine answers success and makes nothing).
bool make_file_symlink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) return false;
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  fs::create_symlink(target, link);
  return true;
#endif
}

#ifdef _WIN32
// Wine makes no symbolic links.
const bool LINKS_UNAVAILABLE = testing::under_wine();
#else
constexpr bool LINKS_UNAVAILABLE = false;
#endif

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
  // Windows keeps times in 100-ns ticks.
  const std::int64_t mtime_ns = IS_WINDOWS ? 1'600'000'000'123'456'700 : 1'600'000'000'123'456'789;
  fsys.set_times(out, 1'000'000'001, mtime_ns);
  fsys.set_mode(out, 0640);
  fsys.close(out);
  fsys.rename(dir / "b.tmp", dir / "b.txt");
  EXPECT_EQ(read_file(dir / "b.txt"), "hello");
  const auto info = fsys.stat(dir / "b.txt", false);
  EXPECT_EQ(info.kind, sysio::Kind::regular);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mtime_ns, mtime_ns);
  // Windows keeps only whether a file may be written: 0640 is writable, read back as 0666.
  EXPECT_EQ(info.mode, IS_WINDOWS ? 0666u : 0640u);

  EXPECT_EQ(fsys.make_dirs(dir / "x" / "y"), (std::vector<fs::path>{dir / "x", dir / "x" / "y"}));
  EXPECT_TRUE(fsys.make_dirs(dir / "x" / "y").empty());
  fsys.sync_dir(dir / "x");
  fsys.link(dir / "b.txt", dir / "x" / "y" / "link");
  EXPECT_EQ(fsys.stat(dir / "x" / "y" / "link", true).inode, info.inode);
  const bool has_symlink = make_file_symlink("b.txt", dir / "sym");
  ASSERT_TRUE(has_symlink || LINKS_UNAVAILABLE);
  if (has_symlink) {
    EXPECT_EQ(fsys.stat(dir / "sym", false).kind, sysio::Kind::symlink);
    EXPECT_EQ(fsys.stat(dir / "sym", true).kind, sysio::Kind::regular);
  }

  auto names = fsys.list_dir(dir.path());
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(names.size(), has_symlink ? 4u : 3u);
  EXPECT_EQ(names[0].name, "a.txt");
  EXPECT_EQ(names.back().name, "x");
  EXPECT_EQ(names.back().kind, sysio::Kind::directory);

  fsys.unlink(dir / "x" / "y" / "link");
  fsys.rmdir(dir / "x" / "y");
  EXPECT_FALSE(fs::exists(dir / "x" / "y"));
  try {
    fsys.stat(dir / "nope", false);
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
#ifdef _WIN32
    EXPECT_EQ(e.winerror(), 2u);  // file not found, in the system's words
    EXPECT_EQ(std::string(e.what()), OsError::windows(2, (dir / "nope").string()).what());
#else
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + (dir / "nope").string() + "'");
#endif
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

// A file written with holes (a seek past its end before each piece, its size set last) reads back
// with zeros in them, and the questions for data walk it: each answer at or after where it was
// asked, the position left at its start, every piece written inside an answer, and an empty answer
// at the end of the file, also for a question past it. Where the file system keeps holes (as the
// test's disk shows), the holes are not answered as data; Windows answers the whole file as data.
TEST(FileSystem, TheQuestionsForDataWalkAFileWithHoles) {
  TempDir dir;
  auto& fsys = real_file_system();
  constexpr std::int64_t MIB = 1 << 20;
  const std::int64_t size = 8 * MIB;
  const std::vector<std::pair<std::int64_t, std::string>> pieces = {{2 * MIB, "first"}, {5 * MIB + 3, "second"}};
  std::string expected(static_cast<std::size_t>(size), '\0');
  {
    auto out = fsys.open_write(dir / "holes");
    for (const auto& [at, text] : pieces) {
      fsys.seek(out, at);
      fsys.write(out, text.data(), text.size());
      expected.replace(static_cast<std::size_t>(at), text.size(), text);
    }
    fsys.set_size(out, size);
    fsys.close(out);
  }
  EXPECT_TRUE(read_file(dir / "holes") == expected) << "the holes do not read as zeros";

  auto in = fsys.open_read(dir / "holes");
  std::vector<sysio::DataRegion> regions;
  for (std::int64_t from = 0;;) {
    const auto region = fsys.next_data(in, from);
    if (region.empty()) {
      EXPECT_EQ(region.start, size);
      break;
    }
    EXPECT_GE(region.start, from);
    EXPECT_LE(region.end, size);
    char byte = 'x';
    ASSERT_EQ(fsys.read(in, &byte, 1), 1u);
    EXPECT_EQ(byte, expected[static_cast<std::size_t>(region.start)]) << "not read from the region's start";
    regions.push_back(region);
    from = region.end;
    ASSERT_LT(regions.size(), 100u);
  }
  for (const auto& [at, text] : pieces) {
    const auto end = at + static_cast<std::int64_t>(text.size());
    EXPECT_TRUE(std::any_of(regions.begin(), regions.end(), [&](auto r) { return r.start <= at && end <= r.end; }))
        << text << " is not inside data";
  }
  std::int64_t data_bytes = 0;
  for (const auto& r : regions) data_bytes += r.end - r.start;
#ifdef _WIN32
  EXPECT_EQ(data_bytes, size);
#else
  struct stat st {};
  ASSERT_EQ(::stat((dir / "holes").c_str(), &st), 0);
  if (static_cast<std::int64_t>(st.st_blocks) * 512 < MIB) {
    EXPECT_LT(data_bytes, MIB) << "holes answered as data";
  }
#endif
  const auto past = fsys.next_data(in, size + 100);
  EXPECT_TRUE(past.empty());
  EXPECT_EQ(past.start, size);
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
  // The real file system answers by itself, without raising: the same three answers.
  auto& real = real_file_system();
  EXPECT_TRUE(real.status(dir / "file", false).exists());
  EXPECT_EQ(real.status(dir / "file", true).info.size, 1);
  EXPECT_TRUE(real.status(dir / "nope", true).missing());
  EXPECT_EQ(real.status(dir / "nope", true).error->code(), ENOENT);
  EXPECT_TRUE(real.status(dir / "file" / "below", false).missing());
  if constexpr (!IS_WINDOWS) {
    const auto too_long = real.status(dir / std::string(5000, 'x'), false);
    EXPECT_TRUE(too_long.failed());
    EXPECT_EQ(too_long.error->code(), ENAMETOOLONG);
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
  // The answering form, on the real file system and on a stand-in that has only the throwing one:
  // a taken name is "false" with both files as they were; anything else fails as before.
  testing::FaultyFileSystem faulty;
  for (sysio::FileSystem* each : {static_cast<sysio::FileSystem*>(&fsys), static_cast<sysio::FileSystem*>(&faulty)}) {
    EXPECT_FALSE(each->try_rename_no_replace(dir / "new", dir / "kept"));
    EXPECT_EQ(read_file(dir / "kept"), "old");
    EXPECT_EQ(read_file(dir / "new"), "new");
    try {
      each->try_rename_no_replace(dir / "absent", dir / "elsewhere");
      FAIL();
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_TRUE(each->try_rename_no_replace(dir / "new", dir / "taken-over"));
    EXPECT_EQ(read_file(dir / "taken-over"), "new");
    fsys.rename(dir / "taken-over", dir / "new");
  }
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
  const bool has_symlink = make_file_symlink("a.txt", dir / "link");
  ASSERT_TRUE(has_symlink || LINKS_UNAVAILABLE);
  auto entries = fsys.list_dir_status(dir.path());
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), has_symlink ? 3u : 2u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].info->kind, sysio::Kind::regular);
  EXPECT_EQ(entries[0].info->size, 5);
  if (has_symlink) {
    EXPECT_EQ(entries[1].info->kind, sysio::Kind::symlink);
  }
  EXPECT_EQ(entries.back().name, "sub");
  EXPECT_EQ(entries.back().info->kind, sysio::Kind::directory);

  // One entry's status failing leaves the others; a listing failing throws.
  testing::ScopedFault fault(fsys, {sysio::Call::stat, 2, EACCES, false});
  entries = fsys.list_dir_status(dir.path());
  ASSERT_EQ(entries.size(), has_symlink ? 3u : 2u);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return !e.info && e.error == EACCES; }), 1);
  EXPECT_THROW(fsys.list_dir_status(dir / "missing"), OsError);
}

}  // namespace
}  // namespace vellowen
