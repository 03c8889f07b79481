// The Windows forms of long paths and attributes, through the real system calls.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/attrs.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen {
namespace {

using testing::TempDir;
using namespace winutil;

class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(LongPathWindows, ExtendedNormalisesAndPrefixesEveryPath) {
  TempDir dir;
  CurrentDir cwd(dir.path());
  const auto here = to_utf8(fs::current_path());
  EXPECT_EQ(extended("docs\\a.txt"), "\\\\?\\" + here + "\\docs\\a.txt");
  EXPECT_EQ(extended("C:/Data/./x/../y.txt"), R"(\\?\C:\Data\y.txt)");
  EXPECT_EQ(extended(R"(C:\Data\\\y.txt)"), R"(\\?\C:\Data\y.txt)");
  EXPECT_EQ(extended(R"(\\server\share\f.txt)"), R"(\\?\UNC\server\share\f.txt)");
  EXPECT_EQ(extended(R"(\\?\D:\z)"), R"(\\?\D:\z)");
  EXPECT_EQ(extended(R"(\\?\UNC\s\h\f)"), R"(\\?\UNC\s\h\f)");
  EXPECT_EQ(extended(extended("C:\\a")), R"(\\?\C:\a)");
  EXPECT_EQ(plain(extended(R"(C:\Data\y.txt)")), R"(C:\Data\y.txt)");
  EXPECT_EQ(plain(extended(R"(\\server\share\f.txt)")), R"(\\server\share\f.txt)");
}

TEST(LongPathWindows, APathBeyondTheClassicLimitWorksThroughItsExtendedForm) {
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.native().size() < 300) deep /= std::wstring(50, L'd');
  fs::create_directories(epath(deep));
  EXPECT_NE(get_attributes(real_file_system(), deep) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST(AttributesWindows, HideAddsOnlyTheHiddenBit) {
  TempDir dir;
  const auto folder = dir / "ctl";
  fs::create_directory(folder);
  EXPECT_EQ(get_attributes(real_file_system(), dir / "missing"), 0u);
  // The system bit stands for the attributes hide must keep (wine keeps no archive bit on folders).
  ::SetFileAttributesW(epath(folder).c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
  hide(real_file_system(), folder);
  const auto once = get_attributes(real_file_system(), folder);
  EXPECT_NE(once & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_NE(once & FILE_ATTRIBUTE_SYSTEM, 0u);
  hide(real_file_system(), folder);
  EXPECT_EQ(get_attributes(real_file_system(), folder), once);
  EXPECT_FALSE(is_reparse_point(real_file_system(), folder));
  EXPECT_FALSE(is_dehydrated(real_file_system(), folder));
}

}  // namespace
}  // namespace vellowen
