// Drives against real mounted file systems: size-limited tmpfs volumes mounted and unmounted by the
// test (needs the right to mount; skipped with a message where it is missing).
#include "vellowen/winutil/drives.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vellowen::winutil {
namespace {

using testing::TempDir;

constexpr std::uint64_t MIB = 1024 * 1024;

// A tmpfs of the given size at a folder, unmounted again at the latest when the object goes.
class Tmpfs {
 public:
  Tmpfs(fs::path at, std::uint64_t bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const auto options = fmt::format("size={}", bytes);
    if (::mount("vellowen-test", at_.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      error_ = errno;
  }
  ~Tmpfs() { unmount(); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  std::string why_not() const {
    return fmt::format("mounting a tmpfs is not permitted here ({}); run the tests as root on a machine that "
                       "allows mounts to cover real volumes",
                       std::strerror(error_));
  }
  void unmount() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  int error_ = 0;
};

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
