// Suggested sources as a Linux desktop names them (the XDG user-dirs file), this machine's drives
// as destinations, and links in estimates.
#include "vellowen/ui/pickers.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vellowen::ui {

inline void PrintTo(const Estimate& e, std::ostream* out) {
  *out << "{files " << e.files << ", bytes " << e.bytes << (e.complete ? ", complete}" : ", partial}");
}

namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(SuggestedSources, TheCommonFoldersThatExistInTheirOrder) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
  for (const char* name : {"Downloads", "Pictures", "Documents"}) fs::create_directory(home / name);
  write_file(home / "Videos", "a file, not a folder");
  fs::create_directory(home / "Elsewhere");
  fs::create_directory_symlink(home / "Elsewhere", home / "Music");  // a link to a folder is a folder

  const std::vector<SuggestedSource> expected = {
      {"Documents", (home / "Documents").string(), "Letters, spreadsheets, PDFs"},
      {"Pictures", (home / "Pictures").string(), "Photos and images"},
      {"Music", (home / "Music").string(), "Music files"},
      {"Downloads", (home / "Downloads").string(), "Files you've downloaded"},
  };
  EXPECT_EQ(suggested_sources(), expected);
}

TEST(SuggestedSources, FollowTheUserDirsFileWhereverItIsKept) {
  TempDir home;
  TempDir elsewhere;
  ScopedEnv home_env("HOME", home.path().c_str());
  for (const char* name : {"Documents", "Desktop", "Pictures", "Videos", "Music", "Downloads", "Dokumente", "Old",
                           "My \"Files\""})
    fs::create_directory(home / name);
  fs::create_directory(elsewhere / "Bilder");
  const std::string user_dirs =
      "# written by xdg-user-dirs-update\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Old\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente/\"\n"  // the later line wins
      "XDG_DESKTOP_DIR=\"$HOME/\"\n"               // the home folder: turned off
      "  XDG_PICTURES_DIR=\"" + (elsewhere / "Bilder").string() + "\"\n"
      "XDG_VIDEOS_DIR=\"Videos/Mine\"\n"           // relative: not valid, so the usual name
      "XDG_MUSIC_DIR=\"$HOME/Dokumente\"\n"        // the same folder as Documents: offered once
      "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\n";
  const std::vector<SuggestedSource> expected = {
      {"Documents", (home / "Dokumente").string(), "Letters, spreadsheets, PDFs"},
      {"Pictures", (elsewhere / "Bilder").string(), "Photos and images"},
      {"Videos", (home / "Videos").string(), "Video files"},
      {"Downloads", (home / "My \"Files\"").string(), "Files you've downloaded"},
  };
  const std::string config_home = (home / "cfg").string();
  const struct {
    const char* config_home;  // XDG_CONFIG_HOME; nullptr: unset
    fs::path file;
  } cases[] = {
      {nullptr, home / ".config" / "user-dirs.dirs"},
      {"relative/config", home / ".config" / "user-dirs.dirs"},  // not absolute, so not used
      {config_home.c_str(), home / "cfg" / "user-dirs.dirs"},
  };
  for (const auto& c : cases) {
    ScopedEnv config_env("XDG_CONFIG_HOME", c.config_home);
    write_file(c.file, user_dirs);
    EXPECT_EQ(suggested_sources(), expected) << c.file;
    fs::remove(c.file);
  }
}

TEST(DestinationOptions, OnThisMachineTheDriveHoldingTheHomeFolderIsTheSystemDrive) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  const auto drives = winutil::list_drives();
  const auto options = destination_options();
  ASSERT_EQ(options.size(), drives.size());
  const auto holder = winutil::mount_point_of(home.path());
  const bool listed = std::any_of(drives.begin(), drives.end(), [&](const winutil::Drive& d) { return d.root == holder; });
  for (const auto& option : options) EXPECT_EQ(option.is_system, listed && option.root == holder) << option.root;
  if (listed) {
    EXPECT_EQ(options.back().root, holder);
  }
}

TEST(Estimates, LinksCountAsTheirTargetFilesAndFoldersBehindLinksAreNotWalked) {
  TempDir dir;
  write_file(dir / "outside" / "big.bin", std::string(1000, 'x'));
  write_file(dir / "tree" / "a.txt", "123");
  fs::create_symlink(dir / "outside" / "big.bin", dir / "tree" / "link-to-file");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "link-to-folder");
  fs::create_symlink(dir / "nowhere", dir / "tree" / "dangling");

  EXPECT_EQ(estimate_folder((dir / "tree").string()), (Estimate{2, 1003, true}));
  EXPECT_EQ(estimate_folder((dir / "tree" / "link-to-folder").string()), (Estimate{1, 1000, true}));  // the start is followed
  EXPECT_EQ(estimate_files({(dir / "tree" / "link-to-file").string(), (dir / "tree" / "dangling").string()}),
            (Estimate{1, 1000, true}));
}

}  // namespace
}  // namespace vellowen::ui
