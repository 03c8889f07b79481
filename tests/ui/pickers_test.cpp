#include "vellowen/ui/pickers.h"

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/faulty_fs.h"
#include "support/temp_dir.h"

namespace vellowen::ui {

inline void PrintTo(const Estimate& e, std::ostream* out) {
  *out << "{files " << e.files << ", bytes " << e.bytes << (e.complete ? ", complete}" : ", partial}");
}

namespace {

using testing::Fault;
using testing::FakeClock;
using testing::FaultyFileSystem;
using testing::TempDir;
using testing::write_file;
using winutil::Drive;

constexpr std::uint64_t GB = 1'000'000'000;

std::vector<std::string> roots(const std::vector<DestinationOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.root);
  return out;
}

TEST(DestinationOptions, OtherDrivesFirstBySpaceAndTheSystemDriveLastWithItsWarning) {
  const std::vector<Drive> drives = {
      {"C:\\", "", winutil::KIND_INTERNAL, 1000 * GB, 900 * GB},
      {"D:\\", "Backup", winutil::KIND_USB, 2000 * GB, 500 * GB},
      {"E:\\", "", winutil::KIND_NETWORK, 4000 * GB, 100 * GB},
      {"F:\\", "", winutil::KIND_USB, 64 * GB, 100 * GB},  // as much free as E:, listed after it
  };
  const struct {
    std::optional<std::string_view> system_drive;
    std::vector<std::string> order;
  } cases[] = {
      {std::nullopt, {"D:\\", "E:\\", "F:\\", "C:\\"}},
      {"", {"D:\\", "E:\\", "F:\\", "C:\\"}},  // an empty variable is no drive at all
      {"C:", {"D:\\", "E:\\", "F:\\", "C:\\"}},
      {"D:", {"C:\\", "E:\\", "F:\\", "D:\\"}},
      {"d:", {"C:\\", "E:\\", "F:\\", "D:\\"}},
  };
  for (const auto& c : cases) {
    const auto options =
        rank_destinations(drives, [&](const Drive& d) { return on_system_drive(d.root, c.system_drive); });
    EXPECT_EQ(roots(options), c.order) << (c.system_drive ? *c.system_drive : "(unset)");
    for (std::size_t i = 0; i < options.size(); ++i) {
      const bool last = i + 1 == options.size();
      EXPECT_EQ(options[i].is_system, last) << options[i].root;
      EXPECT_EQ(options[i].recommended, !last) << options[i].root;
      EXPECT_EQ(options[i].warning, last ? SYSTEM_DRIVE_WARNING : "") << options[i].root;
    }
  }
  const auto options = rank_destinations(drives, [](const Drive& d) { return on_system_drive(d.root, std::nullopt); });
  EXPECT_EQ(options.front(), (DestinationOption{"D:\\", "Backup (D:)", winutil::KIND_USB, 500 * GB, 2000 * GB, false, true, ""}));
  EXPECT_EQ(options.back().name, "Internal drive (C:)");
}

// A Linux mount table: the root file system, a separate /home disk, a btrfs file system with two
// subvolumes, a stick, and a folder whose name extends /home.
constexpr const char* MOUNTINFO = R"(27 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw
29 27 8:3 / /home rw,relatime - ext4 /dev/sda3 rw
30 27 0:40 /@ /data rw - btrfs /dev/sdb1 rw,subvol=/@
31 27 0:40 /@users /users rw - btrfs /dev/sdb1 rw,subvol=/@users
32 27 8:17 / /media/stick rw - vfat /dev/sdc1 rw
34 27 8:49 / /homework rw - ext4 /dev/sde1 rw
)";

TEST(DestinationOptions, LinuxSystemDriveIsTheFileSystemHoldingTheHomeFolder) {
  const auto mounts = winutil::parse_mountinfo(MOUNTINFO);
  const struct {
    const char* home;
    const char* holder;  // the drive that holds it; "" for none
  } cases[] = {
      {"/home/ann", "/home"},
      {"/root", "/"},
      {"/users/ann", "/data"},  // another subvolume of the file system offered at /data
      {"/homework/ann", "/homework"},
      {"/media/stick/ann", "/media/stick"},
  };
  const std::vector<std::string> drive_roots = {"/", "/home", "/data", "/media/stick", "/homework"};
  for (const auto& c : cases) {
    for (const auto& root : drive_roots) {
      EXPECT_EQ(holds_path(Drive{root, "", winutil::KIND_INTERNAL, 1, 1}, mounts, c.home), root == c.holder)
          << c.home << " on " << root;
    }
  }
}

TEST(Estimates, FilesCountsWhatCanBeReadAndIsAlwaysComplete) {
  TempDir dir;
  write_file(dir / "a.txt", "12345");
  write_file(dir / "b.bin", std::string(1000, 'x'));
  fs::create_directory(dir / "folder");
  const auto a = (dir / "a.txt").string();
  const auto b = (dir / "b.bin").string();
  EXPECT_EQ(estimate_files({a, (dir / "missing.txt").string()}), (Estimate{1, 5, true}));
  EXPECT_EQ(estimate_files({a, b, (dir / "folder").string()}), (Estimate{2, 1005, true}));
  EXPECT_EQ(estimate_files({}), (Estimate{0, 0, true}));

  FaultyFileSystem faulty;
  faulty.inject(Fault(sysio::Call::stat, 1, EACCES));
  EXPECT_EQ(estimate_files({a, b}, faulty), (Estimate{1, 1000, true}));
}

TEST(Estimates, FolderCountsEveryFileBelowItAndSkipsWhatCannotBeRead) {
  TempDir dir;
  write_file(dir / "top.txt", "1");
  write_file(dir / ".hidden" / "h.txt", "22");
  write_file(dir / "a" / "b" / "c" / "deep.txt", "333");
  write_file(dir / "locked" / "x.txt", "4444");
  write_file(dir / "locked" / "inner" / "y.txt", "55555");
  write_file(dir / "odd" / "z.txt", "666666");
  fs::create_directory(dir / "empty");

  EXPECT_EQ(estimate_folder(dir.path().string()), (Estimate{6, 21, true}));
  EXPECT_EQ(estimate_folder((dir / "missing").string()), (Estimate{0, 0, true}));
  EXPECT_EQ(estimate_folder((dir / "top.txt").string()), (Estimate{0, 0, true}));

  // A folder that cannot be listed is skipped with everything below it; an entry whose status
  // cannot be read is skipped alone.
  FaultyFileSystem faulty;
  faulty.inject(Fault(sysio::Call::list_dir, 1, EACCES, true, dir / "locked"));
  faulty.inject(Fault(sysio::Call::stat, 1, EIO, true, dir / "odd" / "z.txt"));
  EXPECT_EQ(estimate_folder(dir.path().string(), ESTIMATE_LIMIT_SECONDS, faulty), (Estimate{3, 6, true}));
}

// The time limit is looked at only between folders. Each listing of the chain root > f1 > f2 > f3
// takes one second on the clock; the folder at depth d holds d + 1 files of 10^d bytes.
TEST(Estimates, FolderStopsBetweenFoldersOnceTheLimitHasPassed) {
  TempDir dir;
  fs::path folder = dir.path();
  std::size_t bytes = 1;
  for (int depth = 0; depth < 4; ++depth, bytes *= 10) {
    if (depth > 0) folder /= fmt::format("f{}", depth);
    for (int i = 0; i <= depth; ++i) write_file(folder / fmt::format("{}.bin", i), std::string(bytes, 'x'));
  }
  const struct {
    double limit;
    Estimate result;
  } cases[] = {
      {0.0, {1, 1, false}},             // over at once: the root is still counted whole
      {1.5, {3, 21, false}},            // root and f1
      {2.0, {6, 321, false}},           // at 2 s exactly the limit has not yet passed
      {3.5, {10, 4321, true}},          // over during the last folder: nothing was left out
      {ESTIMATE_LIMIT_SECONDS, {10, 4321, true}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FaultyFileSystem timed;
    timed.before = [&](sysio::Call call, const fs::path&) {
      if (call == sysio::Call::list_dir) clock.advance(1.0);
    };
    EXPECT_EQ(estimate_folder(dir.path().string(), c.limit, timed, clock), c.result) << c.limit;
  }
}

}  // namespace
}  // namespace vellowen::ui
