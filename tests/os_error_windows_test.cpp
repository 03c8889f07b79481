// The Windows presentation of system errors, with the system's own descriptions.
#include "vellowen/os_error.h"

#include <windows.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vellowen {
namespace {

TEST(OsErrorWindows, TextsCarryTheCodeTheSystemsDescriptionAndThePaths) {
  const struct {
    unsigned long winerror;
    int errno_code;
  } cases[] = {{2, ENOENT}, {3, ENOENT}, {5, EACCES}, {32, EACCES}, {33, EACCES}, {112, ENOSPC}};
  std::set<std::string> descriptions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.winerror);
    const auto description = windows_error_description(c.winerror);
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(description.find("Unknown error"), std::string::npos) << "the system has a text for it";
    // One line, without the system's closing full stop and line break.
    EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(description.back(), '.');
    EXPECT_NE(description.back(), ' ');
    descriptions.insert(description);

    const auto error = OsError::windows(c.winerror, R"(\\?\C:\data\a.txt)", R"(\\?\E:\backup\a.txt)");
    EXPECT_EQ(std::string(error.what()), "[WinError " + std::to_string(c.winerror) + "] " + description +
                                             R"(: '\\?\C:\data\a.txt' -> '\\?\E:\backup\a.txt')");
    EXPECT_EQ(error.winerror(), c.winerror);
    EXPECT_EQ(error.code(), c.errno_code);
    EXPECT_EQ(std::string(OsError::windows(c.winerror).what()), "[WinError " + std::to_string(c.winerror) + "] " + description);
  }
  EXPECT_EQ(descriptions.size(), 6u) << "each code has a text of its own";
}

TEST(OsErrorWindows, ACodeWithoutADescriptionSaysSo) {
  EXPECT_EQ(windows_error_description(0x2FFFFFFF), "Unknown error 805306367");
}

}  // namespace
}  // namespace vellowen
