// Drives and free space from the system's own drive list.
#include "vellowen/winutil/drives.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/paths.h"

namespace vellowen::winutil {
namespace {

using testing::TempDir;

TEST(DrivesWindows, TheSystemDriveIsListedWithItsKindAndSpace) {
  const auto drives = list_drives();
  const char* system_drive = std::getenv("SystemDrive");
  const std::string root = std::string(system_drive && *system_drive ? system_drive : "C:") + "\\";
  const auto found = std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.root == root; });
  ASSERT_NE(found, drives.end());
  EXPECT_EQ(found->kind, KIND_INTERNAL);
  EXPECT_GT(found->total_bytes, 0u);
  EXPECT_LE(found->free_bytes, found->total_bytes);
  EXPECT_EQ(found->display_name(), (found->label.empty() ? std::string(KIND_INTERNAL) : found->label) + " (" +
                                       root.substr(0, 2) + ")");
  for (const auto& d : drives) {
    EXPECT_EQ(d.root.size(), 3u);
    EXPECT_EQ(d.root.substr(1), ":\\");
    EXPECT_TRUE(d.kind == KIND_USB || d.kind == KIND_INTERNAL || d.kind == KIND_NETWORK) << d.kind;
  }
  EXPECT_TRUE(std::is_sorted(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.root < b.root; }));
}

TEST(DrivesWindows, AFolderNotMadeYetOnAPresentDriveIsAvailableAndMeasured) {
  TempDir dir;
  auto& fsys = real_file_system();
  const auto later = dir / "not yet" / "deeper";
  EXPECT_TRUE(is_available(fsys, later));
  const auto figures = usage(fsys, later);
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->total_bytes, 0u);
  EXPECT_TRUE(has_room_for(fsys, later, 0, 0));
  EXPECT_FALSE(has_room_for(fsys, later, figures->total_bytes + 1, 0));

  // A letter no drive has.
  const DWORD present = ::GetLogicalDrives();
  char absent = 0;
  for (char letter = 'Z'; letter >= 'D' && !absent; --letter)
    if (!(present & (DWORD{1} << (letter - 'A')))) absent = letter;
  ASSERT_NE(absent, 0);
  const std::string elsewhere = std::string(1, absent) + ":\\Backups";
  EXPECT_FALSE(is_available(fsys, elsewhere));
  EXPECT_FALSE(usage(fsys, elsewhere));
  EXPECT_TRUE(has_room_for(fsys, elsewhere, 1)) << "what cannot be measured is tried";
}

TEST(DrivesWindows, SameVolumeGoesByDriveLetterOrShare) {
  auto& fsys = real_file_system();
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\Users\\Ann", "c:\\Backup", true},
      {"C:\\x", "D:\\y", false},
      {"\\\\server\\share\\a", "\\\\SERVER\\Share\\b\\c", true},
      {"\\\\server\\share\\a", "\\\\server\\other\\a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_volume(fsys, c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vellowen::winutil
