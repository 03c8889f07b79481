// The copier on Windows' own file system: files other programs hold open, read-only files, mirror
// paths beyond the classic 260-character limit and names outside the Basic Multilingual Plane.
#include "vellowen/engine/copier.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "vellowen/engine/restore.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using vellowen::testing::FakeClock;
using vellowen::testing::names_in;
using vellowen::testing::read_file;
using vellowen::testing::TempDir;
using vellowen::testing::write_file;

constexpr const char* LOCKED = "In use by another program — will retry.";

// A file held open by another program without sharing: nobody else may read, write or delete it.
class Holder {
 public:
  explicit Holder(const fs::path& path)
      : handle_(::CreateFileW(winutil::epath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (open()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

void set_read_only(const fs::path& path, bool on) {
  ::SetFileAttributesW(winutil::epath(path).c_str(), on ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

bool is_read_only(const fs::path& path) {
  const DWORD bits = ::GetFileAttributesW(winutil::epath(path).c_str());
  return bits != INVALID_FILE_ATTRIBUTES && (bits & FILE_ATTRIBUTE_READONLY);
}

// Whatever the test made read-only, so the folder can go at the end.
void clear_read_only(const fs::path& top) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(winutil::epath(top), ec), end; !ec && it != end; it.increment(ec))
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

class CopierWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    job.sources = {to_utf8(src)};
    job.destination = to_utf8(dest);
    // What a pass does before it copies: the copier never makes the destination or its stores.
    fs::create_directories(dest);
    ensure_control_dirs(fsys, dest);
  }
  void TearDown() override { clear_read_only(dir.path()); }

  CopyOutcome copy(const std::string& rel) { return copy_file(fsys, job, rel, src / to_path(rel), {}, {}, 3, clock); }

  FileSystem& fsys = real_file_system();
  TempDir dir;
  fs::path src = dir / "src";
  fs::path dest = dir / "dest";
  Job job;
  FakeClock clock;
};

TEST_F(CopierWindows, ASourceHeldOpenWithoutSharingIsDeferredAfterTheTwoWaits) {
  write_file(src / "ledger.xlsx", "first");
  ASSERT_TRUE(copy("ledger.xlsx").ok());
  write_file(src / "ledger.xlsx", "second");
  Holder other(src / "ledger.xlsx");
  ASSERT_TRUE(other.open());

  const auto out = copy("ledger.xlsx");
  EXPECT_EQ(out.status, "deferred");
  EXPECT_EQ(out.message, LOCKED);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(read_file(dest / "ledger.xlsx"), "first");
  EXPECT_TRUE(names_in(tmp_dir(dest)).empty());
}

TEST_F(CopierWindows, ASourceLetGoDuringAWaitIsCopiedOnTheNextAttempt) {
  write_file(src / "ledger.xlsx", "content");
  auto other = std::make_unique<Holder>(src / "ledger.xlsx");
  ASSERT_TRUE(other->open());
  clock.on_wait([&] { other.reset(); });

  const auto out = copy("ledger.xlsx");
  EXPECT_EQ(out.status, "ok") << out.message;
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.5}));
  EXPECT_EQ(read_file(dest / "ledger.xlsx"), "content");
}

TEST_F(CopierWindows, AMirrorCopyHeldOpenWithoutSharingIsNotRemovedButDeferred) {
  write_file(src / "gone.txt", "kept");
  ASSERT_TRUE(copy("gone.txt").ok());
  fs::remove(src / "gone.txt");
  {
    Holder other(dest / "gone.txt");
    ASSERT_TRUE(other.open());
    const auto out = remove_file(fsys, job, "gone.txt", clock);
    EXPECT_EQ(out.status, "deferred");
    EXPECT_EQ(out.message, LOCKED);
  }
  EXPECT_EQ(read_file(dest / "gone.txt"), "kept");
  EXPECT_TRUE(remove_file(fsys, job, "gone.txt", clock).ok());
  EXPECT_FALSE(fs::exists(dest / "gone.txt"));
}

// The read-only attribute is the mode of a Windows file: the mirror copy carries it, and a newer
// copy still replaces it, recording the former content as a version.
TEST_F(CopierWindows, AReadOnlySourceGivesAReadOnlyMirrorThatANewerCopyReplaces) {
  write_file(src / "signed.pdf", "v1");
  set_read_only(src / "signed.pdf", true);
  ASSERT_TRUE(copy("signed.pdf").ok());
  EXPECT_TRUE(is_read_only(dest / "signed.pdf"));

  set_read_only(src / "signed.pdf", false);
  write_file(src / "signed.pdf", "v2");
  set_read_only(src / "signed.pdf", true);
  clock.advance(60);
  const auto out = copy("signed.pdf");
  ASSERT_EQ(out.status, "ok") << out.message;
  EXPECT_TRUE(out.versioned);
  EXPECT_EQ(read_file(dest / "signed.pdf"), "v2");
  EXPECT_TRUE(is_read_only(dest / "signed.pdf"));
  const auto versions = names_in(versions_dir(dest) / "signed.pdf");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(read_file(versions_dir(dest) / "signed.pdf" / versions[0]), "v1");

  // Deleted at the source: the read-only mirror copy still goes into the quarantine.
  set_read_only(src / "signed.pdf", false);
  fs::remove(src / "signed.pdf");
  EXPECT_TRUE(remove_file(fsys, job, "signed.pdf", clock).ok());
  EXPECT_FALSE(fs::exists(dest / "signed.pdf"));
  EXPECT_EQ(names_in(deleted_dir(dest) / "signed.pdf").size(), 1u);
}

// Source and mirror both far beyond 260 characters: copied, versioned, removed into the quarantine
// and restored, all through the extended-length form (and the test itself reads and writes them
// through the file system seam, which takes that form).
TEST_F(CopierWindows, PathsBeyondTheClassicLimitAreCopiedAndRestored) {
  std::string deep;
  while (deep.size() < 280) deep += std::string(45, 'p') + "\\";
  src = dir / to_path("src\\" + deep);
  dest = dir / to_path("dest\\" + deep);
  job.sources = {to_utf8(src)};
  job.destination = to_utf8(dest);
  fsys.make_dirs(winutil::epath(dest));  // what a pass makes before it copies
  ensure_control_dirs(fsys, dest);
  const std::string rel = std::string(30, 'f') + "\\report.docx";
  const auto source = winutil::epath(src / to_path(rel));
  const auto mirror = winutil::epath(dest / to_path(rel));
  ASSERT_GT(mirror.native().size(), 400u);
  const auto put = [&](const std::string& content) {
    fsys.make_dirs(source.parent_path());
    auto file = fsys.open_write(source);
    fsys.write(file, content.data(), content.size());
    fsys.close(file);
  };
  const auto get = [&](const fs::path& path) {
    auto file = fsys.open_read(path);
    std::string out(64, '\0');
    out.resize(fsys.read(file, out.data(), out.size()));
    fsys.close(file);
    return out;
  };

  put("first");
  const auto first = copy(rel);
  ASSERT_TRUE(first.ok()) << first.message;
  EXPECT_EQ(get(mirror), "first");
  put("second");
  clock.advance(60);
  const auto again = copy(rel);
  ASSERT_TRUE(again.ok()) << again.message;
  EXPECT_TRUE(again.versioned);

  const auto versions = versions_for(fsys, job, rel);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_TRUE(versions[0].is_current);
  const auto back = restore(fsys, job, rel, versions[1].version_id, std::nullopt, clock);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(get(source), "first");

  fsys.unlink(source);
  ASSERT_TRUE(remove_file(fsys, job, rel, clock).ok());
  EXPECT_TRUE(fsys.status(mirror, false).missing());
  const auto deleted = deleted_items(fsys, job);
  ASSERT_EQ(deleted.size(), 1u);
  const auto undeleted = restore_deleted(fsys, job, deleted[0].rel_path, deleted[0].version_id, clock);
  ASSERT_TRUE(undeleted.ok()) << undeleted.error;
  EXPECT_EQ(get(source), "second");
}

TEST_F(CopierWindows, NamesOutsideTheBasicPlaneAreCopiedAndVersioned) {
  const std::string rel = "\xF0\x9F\x93\x81 Fotos\\\xF0\x9F\x98\x80 \xF0\x90\x90\xB7.txt";
  write_file(src / to_path(rel), "one");
  ASSERT_TRUE(copy(rel).ok());
  write_file(src / to_path(rel), "two");
  clock.advance(60);
  ASSERT_TRUE(copy(rel).ok());
  EXPECT_EQ(read_file(dest / to_path(rel)), "two");
  const auto versions = versions_for(fsys, job, rel);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(read_file(versions_dir(dest) / to_path(rel) / to_path(versions[1].version_id)), "one");
  EXPECT_EQ(versions[1].version_id.substr(versions[1].version_id.size() - 4), ".txt");
}

}  // namespace
}  // namespace vellowen::engine
