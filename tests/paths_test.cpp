#include "vellowen/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wine.h"

namespace vellowen {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Paths, ApplicationFoldersFollowTheEnvironment) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv a("APPDATA", "/roam");
    ScopedEnv l("LOCALAPPDATA", "/local");
    ScopedEnv x("XDG_CONFIG_HOME", "/xdg-config");
    EXPECT_EQ(config_file(), "/roam/Vellowen/config.json");
    EXPECT_EQ(state_db(), "/local/Vellowen/state.db");
    EXPECT_EQ(log_file(), "/local/Vellowen/logs/vellowen.log");
  }
  {
    ScopedEnv a("APPDATA", "");
    ScopedEnv l("LOCALAPPDATA", nullptr);
    ScopedEnv x("XDG_CONFIG_HOME", "/xdg-config");
    ScopedEnv s("XDG_STATE_HOME", "/xdg-state");
    if constexpr (IS_WINDOWS) {  // the XDG folders are no Windows setting: the home folder serves
      EXPECT_EQ(config_dir(), home_dir() / "Vellowen");
      EXPECT_EQ(state_db(), home_dir() / "Vellowen" / "state.db");
    } else {
      EXPECT_EQ(config_dir(), "/xdg-config/Vellowen");
      EXPECT_EQ(state_db(), "/xdg-state/Vellowen/state.db");
    }
  }
  if constexpr (!IS_WINDOWS) {  // HOME is not where Windows keeps the user's folder
    ScopedEnv a("APPDATA", nullptr);
    ScopedEnv l("LOCALAPPDATA", "");
    ScopedEnv x("XDG_CONFIG_HOME", "");
    ScopedEnv s("XDG_STATE_HOME", nullptr);
    EXPECT_EQ(config_file(), "/home/ann/.config/Vellowen/config.json");
    EXPECT_EQ(state_db(), "/home/ann/.local/state/Vellowen/state.db");
  }
}

TEST(Paths, DestinationLayout) {
  EXPECT_EQ(control_dir("/media/usb/Backup"), "/media/usb/Backup/.vellowen");
  EXPECT_EQ(versions_dir("/media/usb/Backup"), "/media/usb/Backup/.vellowen/versions");
  EXPECT_EQ(deleted_dir("/b"), "/b/.vellowen/deleted");
  EXPECT_EQ(tmp_dir("/b"), "/b/.vellowen/tmp");
}

TEST(Paths, IsControlPathComparesWholeResolvedComponents) {
  TempDir dir;
  const auto dest = dir / "Backup";
  fs::create_directories(dest / ".vellowen" / "deleted");
  struct Case {
    fs::path path;
    bool expected;
  } cases[] = {
      {dest / ".vellowen" / "deleted" / "a.txt", true},
      {dest / ".vellowen", true},
      {dest / "docs" / ".." / ".vellowen" / "tmp", true},
      {dest / ".vellowen2" / "a.txt", false},
      {dest / "docs" / "a.txt", false},
      {dest / ".Vellowen", IS_WINDOWS},  // Windows names ignore letter case
      {dest, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_control_path(dest, c.path), c.expected) << c.path;

  // A path that reaches the control folder through a link.
  fs::create_directories(dir / "elsewhere");
#ifdef _WIN32
  if (testing::under_wine()) GTEST_SKIP() << "wine makes no symbolic links (CreateSymbolicLinkW is a stub there)";
  ASSERT_TRUE(::CreateSymbolicLinkW((dir / "elsewhere" / "link").c_str(), (dest / ".vellowen").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      << ::GetLastError();
#else
  fs::create_directory_symlink(dest / ".vellowen", dir / "elsewhere" / "link");
#endif
  EXPECT_TRUE(is_control_path(dest, dir / "elsewhere" / "link" / "x"));
}

TEST(PathNormalForm, PosixIsExactAndTextual) {
  constexpr auto P = PathStyle::posix;
  EXPECT_EQ(normal_form("/a//b/./c/../d/", P), "/a/b/d");
  EXPECT_EQ(normal_form("/../..", P), "/");
  EXPECT_EQ(normal_form("/Data\\x", P), "/Data\\x");  // a backslash is part of a name here
  // A relative path is taken against the current folder, which is a POSIX path only on POSIX.
  if constexpr (!IS_WINDOWS) {
    EXPECT_EQ(normal_form("rel/x"), (fs::current_path() / "rel/x").string());
  }
  EXPECT_TRUE(is_within("/data", "/", P));
  EXPECT_TRUE(is_within("/data/x", "/data/", P));
  EXPECT_FALSE(is_within("/data2", "/data", P));
  EXPECT_FALSE(is_within("/Data/x", "/data", P));
}

TEST(PathNormalForm, WindowsIgnoresCaseAndSlashDirection) {
  constexpr auto W = PathStyle::windows;
  EXPECT_EQ(normal_form("C:\\Data\\..\\Photos\\.\\2024", W), "c:\\photos\\2024");
  EXPECT_EQ(normal_form("E:/", W), "e:\\");
  EXPECT_EQ(normal_form("E:", W), "e:\\");
  EXPECT_EQ(normal_form("\\\\Server\\Share\\Backup\\", W), "\\\\server\\share\\backup");
  EXPECT_EQ(normal_form("C:\\\u00C9T\u00C9", W), "c:\\\u00E9t\u00E9");
  EXPECT_TRUE(is_within(normal_form("c:\\data\\backup", W), normal_form("C:\\Data", W), W));
  EXPECT_TRUE(is_within(normal_form("E:\\Photos", W), normal_form("E:\\", W), W));
  EXPECT_FALSE(is_within(normal_form("C:\\data2", W), normal_form("C:\\data", W), W));
  EXPECT_EQ(base_name("C:\\a\\Notes.txt", W), "Notes.txt");
  EXPECT_EQ(base_name("D:notes.TXT", W), "notes.TXT");
  EXPECT_EQ(base_name("/a/b\\c.txt", PathStyle::posix), "b\\c.txt");  // a backslash is a name's own there
}

TEST(PathFullForm, OnlyPathsThatNeedNoCurrentFolder) {
  constexpr auto P = PathStyle::posix;
  constexpr auto W = PathStyle::windows;
  const struct {
    const char* path;
    bool posix;
    bool windows;
  } cases[] = {
      {"/home/ann", true, false},  // on Windows: the current drive's root
      {"/", true, false},
      {"//nas/share", true, true},
      {"\\\\nas\\share\\x", false, true},
      {"\\\\?\\C:\\x", false, true},
      {"C:\\Users", false, true},
      {"e:/Backup", false, true},
      {"C:", false, false},
      {"C:Users", false, false},  // relative to the drive's current folder
      {"\\Users", false, false},
      {"\\\\", false, false},
      {"docs", false, false},
      {"./docs", false, false},
      {"~/docs", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_full_path(c.path, P), c.posix) << c.path;
    EXPECT_EQ(is_full_path(c.path, W), c.windows) << c.path;
  }
}

}  // namespace
}  // namespace vellowen
