// The copier on a real, small file system that fills up half-way through a large file.
#include <cerrno>
#include <cstring>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "vellowen/engine/copier.h"
#include "vellowen/paths.h"
#include "support/faulty_fs.h"

namespace vellowen::engine {
namespace {

using vellowen::testing::FakeClock;
using vellowen::testing::read_file;
using vellowen::testing::TempDir;
using vellowen::testing::write_file;

// A tmpfs mounted for the life of the object (needs the right to mount: root, or a user namespace).
class TmpfsMount {
 public:
  TmpfsMount(fs::path dir, const char* options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options) == 0;
    // errno is read straight after the mount, before another call can overwrite it; it stays 0 on
    // success.
    error_ = mounted_ ? 0 : errno;
  }
  ~TmpfsMount() {
    // A plain unmount fails while something inside is still open; the lazy detach then takes the
    // mount out of the tree anyway.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  // A copy's destructor would unmount the same folder a second time.
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(CopierFullDisk, ADriveThatFillsUpMidFileGivesUpAtOnceAndKeepsTheMirror) {
  TempDir dir;
  // Declared after dir, so it is unmounted before dir is destroyed.
  TmpfsMount mount(dir / "dest", "size=4m");
  if (!mount.mounted()) {
    GTEST_SKIP() << "cannot mount a 4 MiB tmpfs here (" << std::strerror(mount.error())
                 << "); run the tests as root to exercise a real full disk";
  }
  Job job;
  job.destination = (dir / "dest").string();
  FakeClock clock;
  testing::FaultyFileSystem fsys;
  // Has to follow the mount: folders made earlier would be hidden beneath the tmpfs.
  ensure_control_dirs(fsys, dir / "dest");

  write_file(dir / "src/big.bin", "small first version");
  ASSERT_TRUE(copy_file(fsys, job, "big.bin", dir / "src/big.bin", {}, {}, 3, clock).ok());

  // The sizes depend on CHUNK: 8 chunks must exceed the 4 MiB drive, while the 2 chunks copied at
  // the end must fit beside the small version.
  std::string big(8 * CHUNK, '\0');
  // The shifted term changes every 2048 bytes, so neighbouring blocks differ: byte 0 holds 0, byte
  // 2048 holds 1.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i ^ (i >> 11));
  write_file(dir / "src/big.bin", big);
  fsys.clear();  // counts the calls from here on
  std::int64_t done = 0;
  const auto out = copy_file(fsys, job, "big.bin", dir / "src/big.bin", [&](auto d, auto) { done = d; }, {}, 3, clock);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.message, "The backup drive is full.");
  // Three attempts were allowed, so a single open shows that the first failure was final.
  EXPECT_EQ(fsys.calls_made(sysio::Call::open_read), 1) << "a full drive is not retried";
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_GT(done, 0) << "the drive filled up in the middle of the data";
  EXPECT_TRUE(fs::is_empty(tmp_dir(dir / "dest")));
  EXPECT_EQ(read_file(dir / "dest/big.bin"), "small first version");
  EXPECT_TRUE(fs::is_empty(versions_dir(dir / "dest")));

  // Room again: the same copy now completes.
  write_file(dir / "src/big.bin", big.substr(0, 2 * CHUNK));
  // This also shows that the failed attempt gave its space back, since a partial copy left behind
  // would still fill the drive.
  const auto again = copy_file(fsys, job, "big.bin", dir / "src/big.bin", {}, {}, 3, clock);
  EXPECT_TRUE(again.ok()) << again.message;
  EXPECT_EQ(read_file(dir / "dest/big.bin"), big.substr(0, 2 * CHUNK));
}

}  // namespace
}  // namespace vellowen::engine
