// Long paths and attributes on every system: plain() everywhere, and the reduced forms that let
// the engine run where there are no attribute bits.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/attrs.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen {
namespace {

using testing::TempDir;
using testing::write_file;
using namespace winutil;

TEST(LongPath, PlainTakesOffEitherPrefixAndNothingElse) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(\\?\UNC\server\share\f.txt)", R"(\\server\share\f.txt)"},
      {R"(\\?\C:\a)", R"(C:\a)"},
      {R"(C:\a)", R"(C:\a)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"/home/u/a", "/home/u/a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.in), c.out) << c.in;
}

TEST(LongPath, ExtendedLeavesEveryPathAsItIsOffWindows) {
  if constexpr (IS_WINDOWS) GTEST_SKIP() << "the Windows form is tested in longpath_windows_test";
  for (const char* p : {"docs/a.txt", "./x/../y", "/abs/./p//q", R"(\\?\D:\z)", ""}) {
    EXPECT_EQ(extended(p), p);
    EXPECT_EQ(epath(p), fs::path(p));
    EXPECT_EQ(plain(extended(p)), plain(p));
  }
}

TEST(Attributes, StatusBitsDecideWhereTheyAreGiven) {
  sysio::FileInfo status;
  status.kind = sysio::Kind::regular;
  status.attributes = 0x400000;  // recall on data access
  EXPECT_TRUE(is_dehydrated(real_file_system(), "/nonexistent", &status));
  status.attributes = 0x1000 | 0x20;  // offline
  EXPECT_TRUE(is_dehydrated(real_file_system(), "/nonexistent", &status));
  status.attributes = 0x20;  // archive only
  EXPECT_FALSE(is_dehydrated(real_file_system(), "/nonexistent", &status));
  EXPECT_FALSE(is_reparse_point(real_file_system(), "/nonexistent", &status));
  status.kind = sysio::Kind::symlink;  // a junction: a folder with the reparse bit, naming another
  status.attributes = 0x400 | 0x10;
  EXPECT_TRUE(is_reparse_point(real_file_system(), "/nonexistent", &status));
  status.attributes = 0x20;  // the bits win over the kind
  EXPECT_FALSE(is_reparse_point(real_file_system(), "/nonexistent", &status));
}

// Cloud placeholders carry the reparse bit whether their content is on this computer or not; only
// the kind tells them from links. A hydrated one is copied, a dehydrated one skipped for its own
// reason, neither for being a link.
TEST(Attributes, ACloudPlaceholderIsNoLink) {
  const struct {
    const char* what;
    sysio::Kind kind;
    std::uint32_t attributes;
    bool reparse;
    bool dehydrated;
  } cases[] = {
      {"hydrated placeholder", sysio::Kind::regular, 0x400 | 0x20, false, false},
      {"dehydrated placeholder", sysio::Kind::regular, 0x400 | 0x400000, false, true},
      {"placeholder folder", sysio::Kind::directory, 0x400 | 0x10, false, false},
      {"symbolic link to a file", sysio::Kind::symlink, 0x400 | 0x20, true, false},
  };
  for (const auto& c : cases) {
    sysio::FileInfo status;
    status.kind = c.kind;
    status.attributes = c.attributes;
    EXPECT_EQ(is_reparse_point(real_file_system(), "/nonexistent", &status), c.reparse) << c.what;
    EXPECT_EQ(is_dehydrated(real_file_system(), "/nonexistent", &status), c.dehydrated) << c.what;
  }
}

TEST(Attributes, ReducedFormsOffWindows) {
  if constexpr (IS_WINDOWS) GTEST_SKIP() << "Windows has attribute bits";
  TempDir dir;
  write_file(dir / "f.txt", "x");
  fs::create_symlink("f.txt", dir / "link");
  fs::create_directory(dir / "d");

  const auto link_status = real_file_system().stat(dir / "link", false);
  const auto file_status = real_file_system().stat(dir / "f.txt", false);
  EXPECT_TRUE(is_reparse_point(real_file_system(), dir / "link", &link_status));
  EXPECT_FALSE(is_reparse_point(real_file_system(), dir / "f.txt", &file_status));
  EXPECT_FALSE(is_reparse_point(real_file_system(), dir / "link"));  // no status: no bits to go by

  EXPECT_EQ(get_attributes(real_file_system(), dir / "f.txt"), 0u);
  EXPECT_EQ(get_attributes(real_file_system(), dir / "missing"), 0u);
  EXPECT_FALSE(is_dehydrated(real_file_system(), dir / "f.txt"));
  EXPECT_FALSE(is_dehydrated(real_file_system(), dir / "f.txt", &file_status));

  const auto before = real_file_system().stat(dir / "d", false);
  hide(real_file_system(), dir / "d");
  hide(real_file_system(), dir / "missing");
  const auto after = real_file_system().stat(dir / "d", false);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_TRUE(fs::exists(dir / "d"));
  EXPECT_FALSE(fs::exists(dir / ".d"));
}

}  // namespace
}  // namespace vellowen
