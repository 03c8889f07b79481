#include "vellowen/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vellowen {
namespace {

TEST(OsError, PresentationNamesNumberDescriptionAndPaths) {
  EXPECT_STREQ(OsError(ENOENT, "/x").what(), "[Errno 2] No such file or directory: '/x'");
  EXPECT_STREQ(OsError(EACCES, "/a", "/b").what(), "[Errno 13] Permission denied: '/a' -> '/b'");
  EXPECT_STREQ(OsError(ENOSPC).what(), "[Errno 28] No space left on device");
  const auto w = OsError::windows(32, EACCES,
                                  "The process cannot access the file because it is being used by another process",
                                  "\\\\?\\C:\\x");
  EXPECT_STREQ(w.what(),
               "[WinError 32] The process cannot access the file because it is being used by another process: "
               "'\\\\?\\C:\\x'");
  EXPECT_EQ(w.winerror(), 32u);
  EXPECT_EQ(w.code(), EACCES);
}

// Code that judges errno values (the copier's "in use", "disk full" and "name taken") judges Windows
// failures through these.
TEST(OsError, WindowsCodesHaveTheirNearestErrno) {
  const struct {
    unsigned long winerror;
    int errno_code;
  } cases[] = {
      {2, ENOENT},  {3, ENOENT},  {5, EACCES},     {32, EACCES},   {33, EACCES},        {112, ENOSPC},
      {39, ENOSPC}, {80, EEXIST}, {183, EEXIST},   {145, ENOTEMPTY}, {206, ENAMETOOLONG}, {267, ENOTDIR},
      {17, EXDEV},  {19, EROFS},  {99999, EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(errno_for_windows(c.winerror), c.errno_code) << "WinError " << c.winerror;
}

TEST(OsError, CheckOsThrowsForTheCurrentErrno) {
  EXPECT_EQ(check_os(5), 5);
  errno = ENOTDIR;
  try {
    check_os(-1, "/p");
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOTDIR);
    EXPECT_EQ(e.path(), "/p");
  }
}

}  // namespace
}  // namespace vellowen
