#include "vellowen/winutil/drives.h"

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/faulty_fs.h"
#include "vellowen/paths.h"

namespace vellowen::winutil {
namespace {

using testing::TempDir;

// A desktop's mount table with a bit of everything: pseudo file systems, a boot partition, snaps,
// loop images, a USB stick below /media, removable and fixed disks below /mnt, a disc, read-only
// mounts, network shares, a second mount of one file system, container mounts, a bind of a
// subfolder, a btrfs subvolume, a disk whose space cannot be measured and a malformed line.
constexpr const char* MOUNTINFO = R"(21 27 0:20 / /proc rw,relatime - proc proc rw
22 27 0:21 / /sys rw,relatime - sysfs sysfs rw
27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro
28 27 8:1 / /boot/efi rw,relatime shared:2 - vfat /dev/sda1 rw,fmask=0077
29 27 8:3 / /home rw,relatime shared:3 - ext4 /dev/sda3 rw
30 27 7:0 / /snap/core22/1380 ro,nodev,relatime shared:4 - squashfs /dev/loop0 ro
31 27 7:1 / /srv/image rw,relatime shared:5 - ext4 /dev/loop1 rw
32 27 8:17 / /media/ann/USB\040STICK rw,nosuid,nodev,relatime shared:6 - vfat /dev/sdb1 rw,uid=1000
33 27 8:33 / /mnt/backup rw,relatime shared:7 - ext4 /dev/sdc1 rw
34 27 8:49 / /mnt/archive rw,relatime - xfs /dev/sdd1 rw
35 27 11:0 / /media/ann/DVD ro,relatime - udf /dev/sr0 ro
36 27 8:50 / /mnt/old ro,relatime - ext4 /dev/sdd2 rw
37 27 0:50 / /mnt/nas rw,relatime - cifs //nas/backup rw,vers=3.0
38 27 0:51 / /net/home rw,relatime - nfs4 server:/export/home rw
39 27 0:52 / /home/ann/remote rw,nosuid - fuse.sshfs ann@host:/data rw,user_id=1000
40 27 8:3 / /srv/home-again rw,relatime - ext4 /dev/sda3 rw
41 27 8:65 /data/sub /srv/bind rw - ext4 /dev/sde1 rw
42 27 0:60 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw
43 27 8:81 / /var/lib/docker/volumes rw - ext4 /dev/sdf1 rw
44 27 8:97 / /mnt/dead rw - ext4 /dev/sdg1 rw
45 27 0:70 /@home /home2 rw - btrfs /dev/sdh1 rw,subvol=/@home
46 27 0:23 / /run rw,nosuid - tmpfs tmpfs rw
this line is not a mount
)";

std::string row(const Drive& d) {
  return fmt::format("{} | {} | {} | {} | {}", d.root, d.display_name(), d.kind, d.total_bytes, d.free_bytes);
}

TEST(Drives, MountTableGivesOneDriveWorthOfferingPerFileSystem) {
  MountProbe probe;
  probe.removable = [](unsigned major, unsigned minor) { return major == 8 && minor == 33; };
  probe.label = [](unsigned major, unsigned minor) -> std::string {
    if (major == 8 && minor == 17) return "STICK";
    if (major == 8 && minor == 49) return "Archive";
    return "";
  };
  probe.usage = [](const std::string& mount_point) -> std::optional<Usage> {
    if (mount_point == "/mnt/dead") return std::nullopt;
    return Usage{1000 + mount_point.size(), 5000};
  };
  std::vector<std::string> rows;
  for (const auto& d : drives_from_mountinfo(MOUNTINFO, probe)) rows.push_back(row(d));
  const std::vector<std::string> expected = {
      "/ | Internal drive (/) | Internal drive | 5000 | 1001",
      "/home | Internal drive (/home) | Internal drive | 5000 | 1005",
      "/home/ann/remote | Network drive (/home/ann/remote) | Network drive | 5000 | 1016",
      "/home2 | Internal drive (/home2) | Internal drive | 5000 | 1006",
      "/media/ann/USB STICK | STICK (/media/ann/USB STICK) | USB drive | 5000 | 1020",
      "/mnt/archive | Archive (/mnt/archive) | Internal drive | 5000 | 1012",
      "/mnt/backup | USB drive (/mnt/backup) | USB drive | 5000 | 1011",
      "/mnt/nas | Network drive (/mnt/nas) | Network drive | 5000 | 1008",
      "/net/home | Network drive (/net/home) | Network drive | 5000 | 1009",
  };
  EXPECT_EQ(rows, expected);
}

TEST(Drives, MountinfoFieldsAndEscapes) {
  const auto entries = parse_mountinfo(
      "32 27 8:17 / /media/a\\040b\\134c rw,nosuid shared:6 master:2 - vfat /dev/sdb1 rw,uid=1000\n"
      "garbage\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].major, 8u);
  EXPECT_EQ(entries[0].minor, 17u);
  EXPECT_EQ(entries[0].root, "/");
  EXPECT_EQ(entries[0].mount_point, "/media/a b\\c");
  EXPECT_EQ(entries[0].options, "rw,nosuid");
  EXPECT_EQ(entries[0].fs_type, "vfat");
  EXPECT_EQ(entries[0].source, "/dev/sdb1");
  EXPECT_EQ(entries[0].super_options, "rw,uid=1000");
}

// Nested mounts (the inner one listed first), a bind of a subfolder, a second mount stacked on one
// mount point and a mount point with an escaped space.
constexpr const char* NESTED_MOUNTINFO = R"(27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw
29 27 8:3 / /home rw,relatime shared:3 - ext4 /dev/sda3 rw
51 50 0:41 / /mnt/a/b rw - tmpfs tmpfs rw
50 27 0:40 / /mnt/a rw - tmpfs tmpfs rw
41 27 8:3 /ann/shared /srv/shared rw - ext4 /dev/sda3 rw
42 27 8:3 /ann/shared /srv/shared rw - ext4 /dev/sda3 rw
32 27 8:17 / /media/ann/USB\040STICK rw,nosuid - vfat /dev/sdb1 rw
)";

TEST(MountTable, ThePathsMountPointIsTheLongestThatHoldsIt) {
  const auto mounts = parse_mountinfo(NESTED_MOUNTINFO);
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/etc/hosts", "/"},
      {"/home", "/home"},
      {"/home/ann/notes.txt", "/home"},
      {"/homework", "/"},
      {"/mnt/a/b/c", "/mnt/a/b"},
      {"/mnt/a/bc", "/mnt/a"},
      {"/mnt/abc", "/"},
      {"/srv/shared/doc.txt", "/srv/shared"},
      {"/srv", "/"},
      {"/media/ann/USB STICK/Backup", "/media/ann/USB STICK"},
      {"/media/ann/USB", "/"},
      {"/media/ann/USB\\040STICK", "/"},
  };
  for (const auto& [path, mount_point] : cases) EXPECT_EQ(mount_point_of(mounts, path), mount_point) << path;
  EXPECT_EQ(mount_point_of({}, "/home"), "") << "an empty table holds nothing";
}

TEST(MountTable, OnlyAListedMountPointIsMounted) {
  const auto mounts = parse_mountinfo(NESTED_MOUNTINFO);
  const std::pair<const char*, bool> cases[] = {
      {"/mnt/a/b", true}, {"/srv/shared", true}, {"/media/ann/USB STICK", true},
      {"/mnt", false},    {"/mnt/a/b/c", false}, {"/media/ann/USB\\040STICK", false},
      {"/media/ann", false},
  };
  for (const auto& [mount_point, mounted] : cases) EXPECT_EQ(is_mounted(mounts, mount_point), mounted) << mount_point;
  EXPECT_TRUE(is_mounted({}, "/")) << "the root is always mounted";
}

TEST(Drives, DisplayNameIsLabelOrKindWithTheRoot) {
  EXPECT_EQ((Drive{"E:\\", "Backup", KIND_INTERNAL, 0, 0}).display_name(), "Backup (E:)");
  EXPECT_EQ((Drive{"F:\\", "", KIND_USB, 0, 0}).display_name(), "USB drive (F:)");
  EXPECT_EQ((Drive{"/", "", KIND_INTERNAL, 0, 0}).display_name(), "Internal drive (/)");
}

TEST(Drives, UnmeasurableSpaceLetsTheCopyTry) {
  const fs::path nowhere = "vellowen-no-such-folder-7f3a/sub";  // relative: no parent can answer
  EXPECT_FALSE(usage(real_file_system(), nowhere));
  EXPECT_FALSE(free_bytes(real_file_system(), nowhere));
  EXPECT_TRUE(has_room_for(real_file_system(), nowhere, UINT64_MAX));
}

TEST(Drives, FailuresWhileAskingReadAsUnavailable) {
  TempDir dir;
  EXPECT_TRUE(is_available(real_file_system(), dir.path()));
  EXPECT_TRUE(is_available(real_file_system(), dir / "not" / "yet"));  // a folder a copy can create
  EXPECT_FALSE(is_available(real_file_system(), "vellowen-no-such-folder-7f3a"));  // no anchor: the path itself
  testing::FaultyFileSystem fsys;
  testing::ScopedFault fault(fsys, {sysio::Call::stat, 1, EIO, true});
  EXPECT_FALSE(is_available(fsys, dir.path()));
  // On Windows the drive letters decide, without asking the file system.
  if constexpr (!IS_WINDOWS) EXPECT_FALSE(same_volume(fsys, dir.path(), dir / "x"));
  testing::FaultyFileSystem no_space;
  no_space.inject({sysio::Call::space, 1, EIO, true});
  EXPECT_FALSE(usage(no_space, dir.path()));
  EXPECT_TRUE(has_room_for(no_space, dir.path(), 1)) << "unmeasurable space: the copy tries";

}

}  // namespace
}  // namespace vellowen::winutil
