// Drives against real mounted file systems: size-limited tmpfs volumes mounted and unmounted by the
// test (needs the right to mount; skipped with a message where it is missing).
#include "vellowen/winutil/drives.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace vellowen::winutil {
namespace {

using testing::MIB;
using testing::TempDir;
using testing::Tmpfs;

// Removes the folder (and what a test left in it) at the end, if the test created it.
class CreatedFolder {
 public:
  explicit CreatedFolder(fs::path path) : path_(std::move(path)) {
    // Remember the topmost folder that does not exist yet: that is what this test creates.
    for (fs::path p = path_; !p.empty() && p != p.parent_path(); p = p.parent_path())
      if (!fs::exists(p)) top_ = p;
  }
  ~CreatedFolder() {
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  CreatedFolder(const CreatedFolder&) = delete;
  CreatedFolder& operator=(const CreatedFolder&) = delete;

 private:
  fs::path path_;
  fs::path top_;
};

TEST(DrivesLinux, UnpluggedDiskBelowAMediaFolderReadsOffline) {
  const auto tag = fmt::format("vellowen-test-{}", ::getpid());
  // The mount-point folders the desktop uses for removable disks: /media/NAME, /media/USER/NAME,
  // /run/media/USER/NAME (and /mnt/NAME, which follows the same rule).
  for (const fs::path& mount_point : {fs::path("/media") / tag, fs::path("/media") / tag / "STICK",
                                     fs::path("/run/media") / tag / "STICK"}) {
    SCOPED_TRACE(mount_point.string());
    CreatedFolder cleanup(mount_point);
    const auto destination = mount_point / "Backup" / "Ann";
    {
      Tmpfs disk(mount_point, 16 * MIB);
      if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
      EXPECT_TRUE(is_available(real_file_system(), destination)) << "plugged in, the folder a copy will create";
      fs::create_directories(destination);
      EXPECT_TRUE(is_available(real_file_system(), destination));
      EXPECT_TRUE(is_available(real_file_system(), mount_point));
      disk.unmount();
      // Unplugged: the mount-point folder stays behind on the system disk.
      ASSERT_TRUE(fs::is_directory(mount_point));
      EXPECT_FALSE(is_available(real_file_system(), destination));
      EXPECT_FALSE(is_available(real_file_system(), mount_point));
      // A folder of the destination's name on the system disk is not the disk either.
      fs::create_directories(destination);
      EXPECT_FALSE(is_available(real_file_system(), destination));
    }
  }
  // Elsewhere the anchor is "/": a folder not made yet is reachable.
  TempDir dir;
  EXPECT_TRUE(is_available(real_file_system(), dir / "no" / "such" / "folder"));
}

// This process's own mount table: the mount point of a path is where its real location lies (a link
// into the volume is on the volume; a folder not made yet is on the mount of its nearest folder), and
// it reads as unmounted once the volume is gone, its folder left behind.
TEST(DrivesLinux, MountPointOfAPathFromTheRealMountTable) {
  TempDir dir;
  const auto outer = mount_point_of(dir.path());
  ASSERT_FALSE(outer.empty());
  const auto volume = dir / "volume with spaces";
  Tmpfs disk(volume, 16 * MIB);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const auto at = fs::canonical(volume).string();
  fs::create_directories(volume / "Backup");
  fs::create_directory_symlink(volume / "Backup", dir / "link");

  EXPECT_EQ(mount_point_of(volume), at);
  EXPECT_EQ(mount_point_of(volume / "Backup" / "not" / "made"), at);
  EXPECT_EQ(mount_point_of(dir / "link" / "x"), at) << "through a link";
  EXPECT_EQ(mount_point_of(dir / "volume with spaces-not"), outer);
  EXPECT_TRUE(is_mounted(at));

  disk.unmount();
  ASSERT_TRUE(fs::is_directory(volume));
  EXPECT_FALSE(is_mounted(at));
  EXPECT_EQ(mount_point_of(volume / "Backup"), outer);
  EXPECT_TRUE(is_mounted(outer));
}

TEST(DrivesLinux, RoomIsMeasuredOnTheVolumeWithHeadroomToSpare) {
  TempDir dir;
  const auto volume = dir / "volume";
  Tmpfs disk(volume, 300 * MIB);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();

  const auto figures = usage(real_file_system(), volume / "backup" / "not" / "made");  // the nearest existing parent answers
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->total_bytes, 300 * MIB);
  EXPECT_EQ(figures->free_bytes, 300 * MIB);
  EXPECT_EQ(free_bytes(real_file_system(), volume), 300 * MIB);

  const std::uint64_t fits = 300 * MIB - DEFAULT_HEADROOM;
  EXPECT_TRUE(has_room_for(real_file_system(), volume / "backup", fits));
  EXPECT_FALSE(has_room_for(real_file_system(), volume / "backup", fits + 1));
  EXPECT_TRUE(has_room_for(real_file_system(), volume / "backup", 300 * MIB, 0));
  EXPECT_FALSE(has_room_for(real_file_system(), volume / "backup", 1, UINT64_MAX));

  // One volume for paths on the same mount, existing or not; another for the disk beside it.
  EXPECT_TRUE(same_volume(real_file_system(), volume, volume / "a" / "b"));
  EXPECT_TRUE(same_volume(real_file_system(), dir.path(), dir / "not" / "made"));
  EXPECT_FALSE(same_volume(real_file_system(), dir.path(), volume / "x"));
}

}  // namespace
}  // namespace vellowen::winutil
