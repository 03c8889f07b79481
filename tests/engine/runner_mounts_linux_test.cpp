// The backup pass when a drive is unmounted wherever it was mounted: real tmpfs volumes mounted in
// the test's own temporary folder (needs the right to mount; skipped with a message where it is
// missing), a real destination and a real state database.
#include "vellowen/engine/runner.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "support/faulty_fs.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace vellowen::engine {
namespace {

using testing::MIB;
using testing::names_in;
using testing::read_file;
using testing::Tmpfs;
using testing::write_at;
using testing::write_file;

class RunnerMounts : public ::testing::Test, protected testing::ScanFixture {
 protected:
  RunReport full() {
    clock.advance(1);
    return run_once(fsys, job, db, {}, {}, clock);
  }
  RunReport targeted(const std::vector<std::string>& changed) { return run_targeted(fsys, job, db, changed, {}, {}, clock); }
};

// The drive holding the mirror is unmounted: its mount-point folder, left behind on the system disk,
// is not the drive. Both passes wait offline, write nothing there and forget nothing. Another drive
// mounted in its place is told apart by the sample of copied files, and gets everything again.
TEST_F(RunnerMounts, ADestinationOnAnUnmountedDriveIsOffline) {
  const auto volume = dir / "volume";
  Tmpfs disk(volume, 512 * MIB);  // room beyond the headroom a copy keeps free
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  job.destination = to_utf8(volume / "Backup");
  for (int i = 0; i < 3; ++i) write_file(src / fmt::format("f{}.txt", i), std::to_string(i));
  ASSERT_EQ(full().copied, 3);
  const auto rows = db.iter_files(job.id);
  const auto before = events().size();

  disk.unmount();
  ASSERT_TRUE(fs::is_directory(volume));
  write_file(src / "new.txt", "n");
  fs::remove(src / "f0.txt");
  for (const auto& report : {full(), targeted({(src / "new.txt").string(), (src / "f0.txt").string()})}) {
    EXPECT_TRUE(report.offline);
    EXPECT_EQ(report.copied + report.deleted + report.errors, 0);
    EXPECT_EQ(state(), "offline: Waiting for the backup drive to be reconnected.");
    EXPECT_TRUE(names_in(volume).empty()) << "nothing written onto the system disk";
    EXPECT_EQ(db.iter_files(job.id), rows);
    EXPECT_EQ(events().size(), before);
  }

  Tmpfs other(volume, 512 * MIB);
  ASSERT_TRUE(other.mounted());
  const auto report = full();
  EXPECT_FALSE(report.offline);
  EXPECT_EQ(report.copied, 3);
  EXPECT_EQ(report.deleted, 0) << "f0.txt was never in this mirror";
  EXPECT_NE(std::find(events().begin(), events().end(),
                      "info: The backup folder no longer has the files we copied there, so they're being copied "
                      "again."),
            events().end());
  EXPECT_EQ(read_file(volume / "Backup" / "new.txt"), "n");
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

// The drive holding the mirror is pulled while a full pass lists the mirror's folders to find files
// deleted there by hand: the folders it no longer finds prove nothing. No row goes back to being
// copied, and the pass ends offline, not "backed up".
TEST_F(RunnerMounts, ADestinationPulledWhileTheMirrorIsCheckedSendsNothingBack) {
  const auto volume = dir / "volume";
  Tmpfs disk(volume, 512 * MIB);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  job.destination = to_utf8(volume / "Backup");
  for (const char* folder : {"a", "b", "c"})
    for (int i = 0; i < 5; ++i) write_file(src / folder / fmt::format("f{}.txt", i), folder);
  ASSERT_EQ(full().copied, 15);
  const auto rows = db.iter_files(job.id);
  const auto control = volume / "Backup" / ".vellowen";
  bool pulled = false;
  fsys.before = [&](sysio::Call call, const fs::path& path) {
    const auto text = path.string();
    if (pulled || call != sysio::Call::list_dir || !text.starts_with((volume / "Backup").string()) ||
        text.starts_with(control.string()))
      return;
    pulled = true;
    disk.unmount();
  };
  const auto report = full();
  fsys.before = {};
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(report.offline);
  EXPECT_EQ(report.copied + report.deleted, 0);
  EXPECT_EQ(db.iter_files(job.id), rows) << "every row still ok, none queued again";
  for (const auto& event : events()) EXPECT_EQ(event.find("missing from the backup folder"), std::string::npos) << event;
  EXPECT_EQ(state(), "offline: Waiting for the backup drive to be reconnected.");
}

// A source folder on a drive that is unmounted (its mount-point folder left behind, empty) and a
// picked file on another: out of reach, never deleted. The full pass goes on with the rest of the
// job; the targeted pass hands the paths back. With the drives back, nothing is left to do.
TEST_F(RunnerMounts, ASourceOnAnUnmountedDriveIsUnavailableNotEmptied) {
  const auto stick = dir / "stick";
  const auto card = dir / "card";
  auto stick_disk = std::make_unique<Tmpfs>(stick, 16 * MIB);
  if (!stick_disk->mounted()) GTEST_SKIP() << stick_disk->why_not();
  auto card_disk = std::make_unique<Tmpfs>(card, 16 * MIB);
  ASSERT_TRUE(card_disk->mounted());
  const auto fill = [&] {
    for (int i = 0; i < 10; ++i) write_at(stick / fmt::format("p{}.jpg", i), "photo", testing::T0 + i);
    write_at(card / "notes.txt", "notes", testing::T0);
  };
  fill();
  const auto picked = (card / "notes.txt").string();
  job.sources = {stick.string(), src.string()};
  job.files = {picked};
  write_file(src / "a.txt", "a");
  ASSERT_EQ(full().copied, 12);
  std::vector<std::string> changed;
  for (int i = 0; i < 10; ++i) changed.push_back((stick / fmt::format("p{}.jpg", i)).string());
  changed.push_back(picked);

  stick_disk->unmount();
  card_disk->unmount();
  ASSERT_TRUE(names_in(stick).empty());
  write_file(src / "b.txt", "b");
  const std::vector<std::string> problems = {"'" + stick.string() + "' isn't available right now.",
                                             "'" + picked + "' isn't available right now."};
  const auto mirror_intact = [&] {
    EXPECT_EQ(names_in(dst / "stick").size(), 10u);
    EXPECT_TRUE(fs::exists(dst / "notes.txt"));
    EXPECT_TRUE(names_in(deleted_dir(dst)).empty()) << "nothing went into the quarantine";
    EXPECT_EQ(db.stats(job.id).files, 13);
  };
  auto report = full();
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.copied, 1) << "the rest of the job goes on";
  EXPECT_EQ(report.problems, problems);
  EXPECT_EQ(state(), "error: " + problems.front() + " 1 other problem needs your attention too.");
  mirror_intact();

  report = targeted(changed);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.problems, problems);
  EXPECT_EQ(report.retry_paths, changed);
  mirror_intact();

  stick_disk = std::make_unique<Tmpfs>(stick, 16 * MIB);
  card_disk = std::make_unique<Tmpfs>(card, 16 * MIB);
  ASSERT_TRUE(stick_disk->mounted() && card_disk->mounted());
  fill();
  report = full();
  EXPECT_EQ(report.copied + report.deleted, 0);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

// An ext4 file system in an image file, mounted on a folder through a loop device (needs the right
// to mount). Detached the way a pulled cable or a lazy unmount does it: the mount leaves the
// folder's name at once, while files still open on it keep it alive until they are closed.
class Ext4Image {
 public:
  Ext4Image(fs::path image, fs::path at, std::uint64_t bytes) : image_(std::move(image)), at_(std::move(at)) {
    fs::create_directories(at_);
    { std::ofstream(image_).close(); }
    fs::resize_file(image_, bytes);
    if (run(fmt::format("mkfs.ext4 -q -F '{}'", image_.string())) != 0) {
      why_ = "mkfs.ext4 failed or is missing";
      return;
    }
    mount();
  }
  ~Ext4Image() {
    if (mounted_) run(fmt::format("umount '{}'", at_.string()));
  }
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }
  void detach() {
    run(fmt::format("umount -l '{}'", at_.string()));
    mounted_ = false;
  }
  void mount() {
    mounted_ = run(fmt::format("mount -o loop '{}' '{}'", image_.string(), at_.string())) == 0;
    if (!mounted_) why_ = "mounting a loop device is not permitted here; run the tests as root";
  }

 private:
  static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

  fs::path image_;
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// A drive that goes away part-way through the first pass of many files, with the destination at
// its mount point or in a folder on it: the pass stops offline, nothing is written onto the disk
// under the mount point, and once the drive is back every file that a row calls backed up is on
// it, whole. The next pass finishes the backup.
TEST_F(RunnerMounts, ADriveDetachedMidPassLeavesNoRowClaimingAFileItLacks) {
  for (const bool at_mount_point : {true, false}) {
    SCOPED_TRACE(at_mount_point ? "the destination is the mount point" : "the destination is a folder on the drive");
    testing::TempDir place;
    const auto drive = place / "drive";
    Ext4Image image(place / "disk.img", drive, 512 * MIB);  // room beyond the headroom a copy keeps free
    if (!image.mounted()) GTEST_SKIP() << image.why_not();
    job = Job::create("Many", {to_utf8(place / "src")}, to_utf8(at_mount_point ? drive : drive / "Backup"));
    for (int i = 0; i < 700; ++i)
      write_file(place / "src" / fmt::format("d{:02}", i % 30) / fmt::format("f{:04}.txt", i), fmt::format("file {}", i));
    std::atomic<int> opened{0};
    fsys.before = [&](sysio::Call call, const fs::path&) {
      if (call == sysio::Call::open_write && ++opened == 300) image.detach();
    };
    const auto report = full();
    fsys.before = {};
    ASSERT_GE(opened.load(), 300);
    EXPECT_TRUE(report.offline);
    EXPECT_EQ(state(), "offline: Waiting for the backup drive to be reconnected.");
    EXPECT_TRUE(names_in(drive).empty()) << "nothing written onto the disk under the mount point";

    image.mount();
    ASSERT_TRUE(image.mounted());
    const auto ok = db.iter_files(job.id, std::string("ok"));
    EXPECT_GT(ok.size(), 0u) << "some groups were recorded before the drive left";
    EXPECT_LT(ok.size(), 700u);
    for (const auto& row : ok) EXPECT_EQ(read_file(to_path(job.destination) / row.rel_path), read_file(row.src_path));

    const auto again = full();
    EXPECT_FALSE(again.had_trouble());
    EXPECT_EQ(again.copied, 700 - static_cast<std::int64_t>(ok.size()));
    EXPECT_EQ(state(), "idle: Everything is backed up.");
    EXPECT_EQ(read_file(to_path(job.destination) / "d09" / "f0699.txt"), "file 699");
  }
}

// A drive mounted inside a source (a data disk at Data/nas) is backed up with the rest. Unmounted
// between two passes, its mount-point folder left empty, its 40 files are not available, never
// deleted: their rows and mirror copies stay and the job says so instead of "backed up", while a
// file deleted elsewhere in the source in the same pass is removed. A targeted pass given the
// unmount's paths deletes nothing and hands them back. Mounted again, there is nothing to do.
TEST_F(RunnerMounts, ADriveMountedInsideASourceIsUnavailableNotEmptied) {
  const auto nas = src / "Data" / "nas";
  auto disk = std::make_unique<Tmpfs>(nas, 16 * MIB);
  if (!disk->mounted()) GTEST_SKIP() << disk->why_not();
  std::vector<std::string> changed;
  for (int i = 0; i < 40; ++i) changed.push_back((nas / fmt::format("f{}.txt", i)).string());
  const auto fill = [&] {
    for (const auto& path : changed) write_at(path, "on the drive", testing::T0);
  };
  fill();
  write_at(src / "a.txt", "a", testing::T0);
  write_at(src / "Data" / "b.txt", "b", testing::T0);
  ASSERT_EQ(full().copied, 42);

  disk->unmount();
  ASSERT_TRUE(names_in(nas).empty());
  fs::remove(src / "a.txt");
  const std::vector<std::string> problems = {"'" + nas.string() + "' isn't available right now."};
  const auto drive_kept = [&] {
    EXPECT_EQ(names_in(dst / "Data" / "nas").size(), 40u);
    EXPECT_EQ(db.stats(job.id).files, 41);
    EXPECT_EQ(names_in(deleted_dir(dst)), std::vector<std::string>{"a.txt"}) << "only a.txt went to the deleted store";
  };
  auto report = full();
  EXPECT_EQ(report.deleted, 1) << "a.txt, deleted elsewhere in the source";
  EXPECT_FALSE(fs::exists(dst / "a.txt"));
  EXPECT_EQ(report.problems, problems);
  EXPECT_EQ(state(), "error: " + problems.front());
  drive_kept();

  changed.push_back(nas.string());  // the mount point itself, as the watcher may report it
  report = targeted(changed);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.problems, problems);
  EXPECT_EQ(report.retry_paths, changed);
  changed.pop_back();
  drive_kept();

  disk = std::make_unique<Tmpfs>(nas, 16 * MIB);
  ASSERT_TRUE(disk->mounted());
  fill();
  report = full();
  EXPECT_EQ(report.copied + report.deleted, 0);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

}  // namespace
}  // namespace vellowen::engine
