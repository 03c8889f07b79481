// The copier against real files in a temporary folder, with faults injected through sysio and
// time taken from a FakeClock (TZ fixed to UTC, so stored names are known in advance).
#include "vellowen/engine/copier.h"
#include "vellowen/engine/copy_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "support/faulty_fs.h"

namespace vellowen::engine {
namespace {

using vellowen::testing::FakeClock;
using vellowen::testing::read_file;
using vellowen::testing::ScopedEnv;
using vellowen::testing::names_in;
using vellowen::testing::set_mtime;
using vellowen::testing::TempDir;
using vellowen::testing::write_file;

constexpr const char* STAMP = "2023-11-14T22-13-20";  // FakeClock's default now, in UTC
constexpr const char* LOCKED = "In use by another program — will retry.";
constexpr std::int64_t T1 = 1'600'000'000'123'456'789;
constexpr std::int64_t T2 = 1'650'000'000'987'654'321;

class Copier : public ::testing::Test {
 protected:
  testing::FaultyFileSystem fsys;
  void SetUp() override {
    job.destination = dest.string();
    job.sources = {src.string()};
    fresh_destination();
    fsys.clear();
  }
  // An empty destination as a pass leaves it before it copies: the copier never makes the
  // destination or its stores.
  void fresh_destination() {
    fs::remove_all(dest);
    fs::create_directories(dest);
    ensure_control_dirs(real_file_system(), dest);
  }
  void TearDown() override { fsys.clear(); }

  // Writes the source file rel with content, modification time and mode.
  fs::path put(const std::string& rel, const std::string& content, std::int64_t mtime = T1, mode_t mode = 0640) {
    const auto path = src / rel;
    write_file(path, content);
    ::chmod(path.c_str(), mode);
    set_mtime(path, mtime);
    return path;
  }
  CopyOutcome copy(const std::string& rel, int attempts = 3) {
    return copy_file(fsys, job, rel, src / rel, {}, {}, attempts, clock);
  }
  std::vector<std::string> temporaries() const { return names_in(tmp_dir(dest)); }

  ScopedEnv tz{"TZ", "UTC0"};
  TempDir dir;
  fs::path src = dir / "src";
  fs::path dest = dir / "dest";
  Job job;
  FakeClock clock;
};

TEST_F(Copier, FirstCopyThenOverwritesKeepTheFormerContentAsStampedVersions) {
  put("a/report.docx", "one", T1, 0640);
  auto out = copy("a/report.docx");
  ASSERT_EQ(out.status, "ok") << out.message;
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.message, "");
  EXPECT_FALSE(out.versioned);
  EXPECT_EQ(out.size, 3);
  EXPECT_EQ(out.mtime_ns, T1);
  const auto mirror = dest / "a/report.docx";
  auto info = real_file_system().stat(mirror, false);  // before reading it moves the access time
  EXPECT_EQ(info.mtime_ns, T1);
  EXPECT_EQ(info.atime_ns, T1);
  EXPECT_EQ(read_file(mirror), "one");
  EXPECT_EQ(info.mode, 0640u);
  EXPECT_FALSE(fs::exists(versions_dir(dest) / "a"));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(names_in(control_dir(dest)), (std::vector<std::string>{"deleted", "tmp", "versions"}));

  put("a/report.docx", "second", T2, 0600);
  out = copy("a/report.docx");
  ASSERT_TRUE(out.ok()) << out.message;
  EXPECT_TRUE(out.versioned);
  EXPECT_EQ(out.mtime_ns, T2);
  EXPECT_EQ(read_file(mirror), "second");
  EXPECT_EQ(real_file_system().stat(mirror, false).mode, 0600u);
  const auto store = versions_dir(dest) / "a/report.docx";
  ASSERT_EQ(names_in(store), std::vector<std::string>{std::string(STAMP) + ".docx"});
  const auto version = store / (std::string(STAMP) + ".docx");
  EXPECT_EQ(read_file(version), "one");
  EXPECT_EQ(real_file_system().stat(version, false).mtime_ns, T1);
  EXPECT_EQ(real_file_system().stat(version, false).mode, 0640u);

  // A second overwrite within the same second.
  put("a/report.docx", "third!", T2 + 1);
  out = copy("a/report.docx");
  ASSERT_TRUE(out.ok()) << out.message;
  EXPECT_EQ(names_in(store), (std::vector<std::string>{std::string(STAMP) + "-1.docx", std::string(STAMP) + ".docx"}));
  EXPECT_EQ(read_file(store / (std::string(STAMP) + "-1.docx")), "second");
  EXPECT_EQ(read_file(mirror), "third!");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(Copier, KeepZeroRecordsNoVersion) {
  job.versions.keep = 0;
  put("f.txt", "one");
  ASSERT_TRUE(copy("f.txt").ok());
  put("f.txt", "two", T2);
  const auto out = copy("f.txt");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.versioned);
  EXPECT_EQ(read_file(dest / "f.txt"), "two");
  EXPECT_TRUE(names_in(versions_dir(dest)).empty());
}

// A pass that ended after the copy but before recording it copies the file again next time; the
// mirror already holds that content, and a version of it would push an older one out of the store.
TEST_F(Copier, CopyingTheSameContentAgainRecordsNoVersion) {
  put("f.txt", "one");
  ASSERT_TRUE(copy("f.txt").ok());
  const auto out = copy("f.txt");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.versioned);
  EXPECT_TRUE(names_in(versions_dir(dest)).empty());
  EXPECT_EQ(read_file(dest / "f.txt"), "one");
}

TEST_F(Copier, StampedNamesCarryTheExtensionAndAvoidTakenNames) {
  const auto store = versions_dir(dest);
  const struct {
    const char* rel;
    const char* name;
  } cases[] = {
      {"Makefile", ""}, {"notes.tar.gz", ".gz"}, {".profile", ""}, {"d/report.docx", ".docx"}, {"d/e/name.", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stamped_path(fsys, store, c.rel, clock), store / c.rel / (std::string(STAMP) + c.name)) << c.rel;
  }
  write_file(store / "x.txt" / (std::string(STAMP) + ".txt"), "");
  write_file(store / "x.txt" / (std::string(STAMP) + "-1.txt"), "");
  EXPECT_EQ(stamped_path(fsys, store, "x.txt", clock), store / "x.txt" / (std::string(STAMP) + "-2.txt"));
  clock.advance(1);
  EXPECT_EQ(stamped_path(fsys, store, "x.txt", clock), store / "x.txt" / "2023-11-14T22-13-21.txt");
}

TEST_F(Copier, ASourceGoneSinceTheScanIsSkippedAndTheMirrorKept) {
  put("d/f.txt", "old");
  ASSERT_TRUE(copy("d/f.txt").ok());
  for (const char* rel : {"d/f.txt", "d/missing.txt", "nodir/f.txt"}) {
    fs::remove(src / "d/f.txt");
    const auto out = copy(rel);
    EXPECT_EQ(out.status, "skipped") << rel;
    EXPECT_EQ(out.message, "File no longer exists.");
    EXPECT_TRUE(temporaries().empty());
  }
  EXPECT_EQ(read_file(dest / "d/f.txt"), "old");
  EXPECT_FALSE(fs::exists(dest / "nodir"));
}

// A lock is what Windows reports for a file another program holds (sharing violation 32, lock
// violation 33); the test file system reports it here as Windows would.
TEST_F(Copier, LockedSourceIsRetriedAfterHalfASecondThenOneThenDeferred) {
  using testing::Fault;
  const struct {
    const char* name;
    Fault fault;
    int attempts;
    const char* status;
    std::vector<double> sleeps;
  } cases[] = {
      {"held open for the whole call", Fault::in_use(sysio::Call::open_read, 1, true), 3, "deferred", {0.5, 1.0}},
      {"released after the first try", Fault::in_use(sysio::Call::open_read, 1, false), 3, "ok", {0.5}},
      {"a region locked while read", Fault::in_use(sysio::Call::read, 1, true, {}, 33), 3, "deferred",
       {0.5, 1.0}},
      {"locked at the rename", Fault::in_use(sysio::Call::rename, 1, true, {}, 33), 3, "deferred", {0.5, 1.0}},
      {"one attempt only", Fault::in_use(sysio::Call::open_read, 1, true), 1, "deferred", {}},
      {"five attempts", Fault::in_use(sysio::Call::open_read, 1, true), 5, "deferred", {0.5, 1.0, 2.0, 4.0}},
      {"not a lock: no retry", Fault(sysio::Call::open_read, 1, EIO, true), 3, "error", {}},
  };
  put("f.txt", "new");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fresh;
    fresh_destination();
    testing::ScopedFault fault(fsys, c.fault);
    const auto out = copy_file(fsys, job, "f.txt", src / "f.txt", {}, {}, c.attempts, fresh);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(fresh.sleeps(), c.sleeps);
    if (out.status == std::string("deferred")) {
      EXPECT_EQ(out.message, LOCKED);
    }
    if (out.status == std::string("error")) {
      EXPECT_EQ(out.message, os_error_text(EIO, (src / "f.txt").string()));
    }
    EXPECT_EQ(fs::exists(dest / "f.txt"), out.ok());
    EXPECT_TRUE(temporaries().empty());
  }
}

// Here nothing locks a file: a permission refused stays until someone changes it, so it is the
// file's error at once (no retry, no wait), never "in use" for hours. On the source it names the
// file the user has to open up; on the destination, the path that was refused.
TEST_F(Copier, APermissionRefusedIsTheFilesErrorAtOnce) {
  using testing::Fault;
  const std::string read_denied = "Couldn't read 'f.txt': you don't have permission to open it.";
  const std::string write_denied = "Couldn't write 'f.txt' to the backup: you don't have permission to change '";
  const struct {
    const char* step;
    Fault fault;
    bool buffered;        // the kernel's copy switched off: the source is read
    std::string message;  // how it begins
    std::string ending;
    bool holes = false;   // the source may hold holes (it takes less room than its size): its data is looked for
  } cases[] = {
      {"opening the source", Fault(sysio::Call::open_read, 1, EACCES, true), false, read_denied, ""},
      {"opening the source", Fault(sysio::Call::open_read, 1, EPERM, true), false, read_denied, ""},
      {"reading the source", Fault(sysio::Call::read, 1, EACCES, true), true, read_denied, ""},
      {"reading the source", Fault(sysio::Call::read, 1, EPERM, true), true, read_denied, ""},
      {"looking for the source's data", Fault(sysio::Call::next_data, 1, EACCES, true), false, read_denied, "", true},
      {"the source's status", Fault(sysio::Call::stat, 1, EACCES, true, src), false, read_denied, ""},
      {"creating the temporary copy", Fault(sysio::Call::open_write, 1, EACCES, true), false,
       write_denied + tmp_dir(dest).string() + "/", ".part'."},
      {"giving the copy its mode", Fault(sysio::Call::set_mode, 1, EPERM, true), false,
       write_denied + tmp_dir(dest).string() + "/", ".part'."},
      {"renaming it onto the mirror path", Fault(sysio::Call::rename, 1, EACCES, true), false,
       write_denied + tmp_dir(dest).string() + "/", ".part' or '" + (dest / "d/f.txt").string() + "'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.step, std::strerror(c.fault.error)));
    put("d/f.txt", "new");
    if (c.holes) {
      // A hole after "new", where the file system keeps one (else there is nothing to look for).
      fs::resize_file(src / "d/f.txt", 1 << 20);
      if (real_file_system().stat(src / "d/f.txt", false).allocated >= (1 << 20)) continue;
    }
    FakeClock fresh;
    fresh_destination();
    write_file(dest / "d/f.txt", "old");
    fsys.clear();
    if (c.buffered) fsys.inject({sysio::Call::copy_range, 1, EXDEV, true});
    fsys.inject(c.fault);
    const auto out = copy_file(fsys, job, "d/f.txt", src / "d/f.txt", {}, {}, 3, fresh);
    EXPECT_EQ(out.status, "error");
    EXPECT_EQ(out.message.rfind(c.message, 0), 0u) << out.message;
    EXPECT_TRUE(out.message.ends_with(c.ending)) << out.message;
    EXPECT_TRUE(fresh.sleeps().empty()) << "tried again";
    EXPECT_LE(fsys.calls_made(sysio::Call::open_write), 1) << "tried again";
    EXPECT_EQ(read_file(dest / "d/f.txt"), "old");
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(Copier, CancelLeavesTheMirrorAsItWasAndNoTemporaryFile) {
  put("big.bin", std::string(3 * CHUNK, 'n'));
  write_file(dest / "big.bin", "old");
  EXPECT_THROW(copy_file(fsys, job, "big.bin", src / "big.bin", {}, [] { return true; }, 3, clock), Cancelled);
  EXPECT_EQ(read_file(dest / "big.bin"), "old");
  EXPECT_TRUE(temporaries().empty());

  // Set half-way: after the first chunk has been written.
  bool stop = false;
  std::vector<std::int64_t> seen;
  const auto progress = [&](std::int64_t done, std::int64_t) {
    seen.push_back(done);
    stop = true;
  };
  EXPECT_THROW(copy_file(fsys, job, "big.bin", src / "big.bin", progress, [&] { return stop; }, 3, clock), Cancelled);
  EXPECT_EQ(seen, std::vector<std::int64_t>{static_cast<std::int64_t>(CHUNK)});
  EXPECT_EQ(read_file(dest / "big.bin"), "old");
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Copier, ProgressCountsEveryChunkInTheKernelAndThroughTheBuffer) {
  const std::int64_t size = 2 * CHUNK + CHUNK / 2;
  std::string content(size, '\0');
  for (std::int64_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  put("p.bin", content);
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected{
      {CHUNK, size}, {2 * CHUNK, size}, {size, size}};
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "read and write" : "in the kernel");
    fresh_destination();
    fsys.clear();
    if (buffered) fsys.inject({sysio::Call::copy_range, 1, EXDEV, true});
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    const auto out = copy_file(fsys, job, "p.bin", src / "p.bin", [&](auto d, auto t) { seen.emplace_back(d, t); });
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(read_file(dest / "p.bin"), content);
    if (buffered) {
      // Three chunks; the copy stops at the size the status gave without asking for the end.
      EXPECT_EQ(fsys.calls_made(sysio::Call::read), 3);
    }
  }
}

// Each step of a copy fails once; whatever failed, the mirror holds one whole file (the old one,
// or the new one when the failure came after the rename), no temporary file stays, the outcome
// never claims success for a copy that did not complete, and the next call finishes the work.
TEST_F(Copier, AFailureAtAnyStepOfACopyLeavesTheMirrorWhole) {
  const std::string EIO_TEXT = "[Errno 5] Input/output error";
  const struct {
    const char* step;
    sysio::Call call;
    int error;
    bool buffered;  // move the bytes by read and write instead of in the kernel
    const char* status;
    const char* message;  // exact, or the start of an error's own text
  } cases[] = {
      {"status of the source", sysio::Call::stat, EIO, false, "error", "[Errno 5]"},
      {"create a folder", sysio::Call::mkdir, EIO, false, "error", "[Errno 5]"},
      {"open the source", sysio::Call::open_read, EIO, false, "error", "[Errno 5]"},
      {"open the temporary file", sysio::Call::open_write, EIO, false, "error", "[Errno 5]"},
      {"read", sysio::Call::read, EIO, true, "error", "[Errno 5]"},
      {"write", sysio::Call::write, EIO, true, "error", "[Errno 5]"},
      {"write, disk full", sysio::Call::write, ENOSPC, true, "error", "The backup drive is full."},
      {"write, quota", sysio::Call::write, EDQUOT, true, "error", "The backup drive is full."},
      {"force to disk", sysio::Call::fsync, EIO, false, "error", "[Errno 5]"},
      {"set the times", sysio::Call::set_times, EIO, false, "error", "[Errno 5]"},
      {"set the mode", sysio::Call::set_mode, EIO, false, "error", "[Errno 5]"},
      {"link the version", sysio::Call::link, EIO, false, "ok", ""},
      {"rename over the mirror", sysio::Call::rename, EIO, false, "error", "[Errno 5]"},
  };
  const std::string old_content = "old content";
  const std::string new_content(CHUNK + 100, 'N');
  for (const bool first_copy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.step) + (first_copy ? ", first copy" : ", overwrite"));
      if (first_copy && c.call == sysio::Call::link) continue;  // no version to record
      fresh_destination();
      fsys.clear();
      if (!first_copy) {
        put("d/f.txt", old_content, T1);
        ASSERT_TRUE(copy("d/f.txt").ok());
      }
      put("d/f.txt", new_content, T2);

      fsys.clear();
      if (c.buffered) fsys.inject({sysio::Call::copy_range, 1, EXDEV, true});
      fsys.inject({c.call, 1, c.error, false});
      const auto out = copy("d/f.txt");
      EXPECT_EQ(out.status, c.status);
      EXPECT_EQ(out.message.rfind(c.message, 0), 0u) << out.message;
      if (out.status == "error" && out.message != "The backup drive is full.") {
        EXPECT_EQ(out.message.rfind(EIO_TEXT + ": '", 0), 0u) << out.message;
        EXPECT_EQ(fsys.calls_made(sysio::Call::open_read) <= 1, true) << "an I/O error is not retried";
      }
      const auto mirror = dest / "d/f.txt";
      if (out.ok()) {
        EXPECT_EQ(read_file(mirror), new_content);
        EXPECT_EQ(real_file_system().stat(mirror, false).mtime_ns, T2);
      } else if (first_copy) {
        EXPECT_FALSE(fs::exists(mirror));
      } else {
        EXPECT_EQ(read_file(mirror), old_content);
        EXPECT_EQ(real_file_system().stat(mirror, false).mtime_ns, T1);
      }
      EXPECT_TRUE(temporaries().empty());
      if (c.call == sysio::Call::link) {  // no hard links here: the version is a full copy
        const auto store = versions_dir(dest) / "d/f.txt";
        const auto names = names_in(store);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(read_file(store / names[0]), old_content);
        const auto info = real_file_system().stat(store / names[0], false);
        EXPECT_EQ(info.mtime_ns, T1);
        EXPECT_EQ(info.mode, 0640u);
        EXPECT_NE(info.inode, real_file_system().stat(mirror, false).inode);
      }

      fsys.clear();
      const auto again = copy("d/f.txt");
      EXPECT_TRUE(again.ok()) << again.message;
      EXPECT_EQ(read_file(mirror), new_content);
      EXPECT_TRUE(temporaries().empty());
    }
  }
}

// The control folder is the pass's to make, once, before it copies. Gone in the middle of the work
// (the user deleted it, or the drive left and the path now leads elsewhere), it fails the copies
// and removals that need it, which never make it again: the mirror keeps what it held.
TEST_F(Copier, AControlFolderGoneFailsTheCopyAndIsNotMadeAgainByIt) {
  put("f.txt", "one");
  put("g.txt", "gone soon");
  ASSERT_TRUE(copy("f.txt").ok());
  ASSERT_TRUE(copy("g.txt").ok());
  fs::remove_all(control_dir(dest));
  put("f.txt", "two", T2);
  auto out = copy("f.txt");
  EXPECT_EQ(out.status, "error");
  EXPECT_NE(out.message.find("[Errno 2]"), std::string::npos) << out.message;
  out = remove_file(fsys, job, "g.txt", clock);
  EXPECT_EQ(out.status, "error") << "the quarantine is gone: the mirror copy stays";
  EXPECT_FALSE(fs::exists(control_dir(dest)));
  EXPECT_EQ(read_file(dest / "f.txt"), "one");
  EXPECT_EQ(read_file(dest / "g.txt"), "gone soon");

  ensure_control_dirs(fsys, dest);  // the next pass
  EXPECT_TRUE(copy("f.txt").ok());
  EXPECT_EQ(names_in(control_dir(dest)), (std::vector<std::string>{"deleted", "tmp", "versions"}));
  EXPECT_EQ(names_in(versions_dir(dest) / "f.txt").size(), 1u);
}

// The destination itself is never made by the copier's folders, nor anything on its way.
TEST(EnsureControlDirs, NeedsTheDestinationAndNeverMakesIt) {
  TempDir dir;
  try {
    ensure_control_dirs(real_file_system(), dir / "unplugged" / "Backup");
    ADD_FAILURE() << "made a control folder without its destination";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(dir / "unplugged"));
}

TEST_F(Copier, RelativePathsThatLeaveTheMirrorAreRefused) {
  put("f.txt", "x");
  write_file(dir / "outside.txt", "keep");
  for (const char* rel : {"", "/abs/f.txt", "../outside.txt", "a/../../outside.txt", "./f.txt", ".vellowen/versions/x"}) {
    SCOPED_TRACE(rel);
    auto out = copy_file(fsys, job, rel, src / "f.txt", {}, {}, 3, clock);
    EXPECT_EQ(out.status, "error");
    EXPECT_EQ(out.message, os_error_text(EINVAL, rel));
    out = remove_file(fsys, job, rel, clock);
    EXPECT_EQ(out.status, "error");
  }
  EXPECT_EQ(read_file(dir / "outside.txt"), "keep");
  EXPECT_EQ(names_in(dest), std::vector<std::string>{".vellowen"});
  EXPECT_TRUE(temporaries().empty());
}

class Removal : public Copier {};

TEST_F(Removal, AbsentOutrightOrQuarantinedAndEmptiedFoldersGo) {
  auto out = remove_file(fsys, job, "never/copied.txt", clock);
  EXPECT_EQ(out.status, "ok");
  EXPECT_EQ(out.message, "Already absent from the backup.");

  // Outright, with the destination left empty: the destination itself stays.
  job.deleted_retention_days = 0;
  put("top.txt", "x");
  ASSERT_TRUE(copy("top.txt").ok());
  fs::remove_all(control_dir(dest));
  out = remove_file(fsys, job, "top.txt", clock);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.message, "");
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(names_in(dest).empty());
  ensure_control_dirs(fsys, dest);  // what the next pass does first

  // Quarantined: the last file of a/b takes b and then a with it, and keeps its time.
  job.deleted_retention_days = 30;
  put("a/b/notes.tar.gz", "content", T1);
  put("a/keep.txt", "stays");
  ASSERT_TRUE(copy("a/b/notes.tar.gz").ok());
  out = remove_file(fsys, job, "a/b/notes.tar.gz", clock);
  EXPECT_TRUE(out.ok());
  EXPECT_FALSE(fs::exists(dest / "a"));
  const auto stored = deleted_dir(dest) / "a/b/notes.tar.gz" / (std::string(STAMP) + ".gz");
  EXPECT_EQ(read_file(stored), "content");
  EXPECT_EQ(real_file_system().stat(stored, false).mtime_ns, T1);

  // A folder that still holds something stays.
  ASSERT_TRUE(copy("a/b/notes.tar.gz").ok());
  ASSERT_TRUE(copy("a/keep.txt").ok());
  ASSERT_TRUE(remove_file(fsys, job, "a/b/notes.tar.gz", clock).ok());
  EXPECT_FALSE(fs::exists(dest / "a/b"));
  EXPECT_EQ(read_file(dest / "a/keep.txt"), "stays");
  EXPECT_EQ(names_in(deleted_dir(dest) / "a/b/notes.tar.gz").size(), 2u);
}

TEST_F(Removal, AFailureAtAnyStepLeavesTheMirrorCopyInPlace) {
  using testing::Fault;
  const std::string io_error = "[Errno 5] Input/output error: '";
  const std::string refused = "Couldn't take 'f.txt' out of the backup: you don't have permission to change '";
  const struct {
    const char* step;
    long long retention_days;
    Fault fault;
    const char* status;
    std::string message;  // how it begins
  } cases[] = {
      {"status of the mirror copy", 30, Fault(sysio::Call::stat, 1, EIO), "error", io_error},
      {"create the quarantine folder", 30, Fault(sysio::Call::mkdir, 1, EIO), "error", io_error},
      {"rename into the quarantine", 30, Fault(sysio::Call::rename, 1, EIO), "error", io_error},
      {"rename into the quarantine, locked", 30, Fault::in_use(sysio::Call::rename), "deferred", LOCKED},
      {"rename into the quarantine, refused", 30, Fault(sysio::Call::rename, 1, EACCES), "error",
       refused + (dest / "a/b/f.txt").string() + "' or '" + (deleted_dir(dest) / "a/b/f.txt").string()},
      {"delete outright", 0, Fault(sysio::Call::unlink, 1, EIO), "error", io_error},
      {"delete outright, locked", 0, Fault::in_use(sysio::Call::unlink, 1, false, {}, 33), "deferred", LOCKED},
      {"delete outright, refused", 0, Fault(sysio::Call::unlink, 1, EPERM), "error",
       refused + (dest / "a/b/f.txt").string() + "'."},
      {"remove an emptied folder", 30, Fault(sysio::Call::rmdir, 1, EIO), "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fresh_destination();
    fsys.clear();
    job.deleted_retention_days = c.retention_days;
    put("a/b/f.txt", "content");
    ASSERT_TRUE(copy("a/b/f.txt").ok());  // the quarantine's folders for it are still to be made

    fsys.clear();
    fsys.inject(c.fault);
    auto out = remove_file(fsys, job, "a/b/f.txt", clock);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message.rfind(c.message, 0), 0u) << out.message;
    EXPECT_EQ(fs::exists(dest / "a/b/f.txt"), !out.ok());
    EXPECT_TRUE(temporaries().empty());

    fsys.clear();
    out = remove_file(fsys, job, "a/b/f.txt", clock);
    EXPECT_TRUE(out.ok()) << out.message;
    EXPECT_FALSE(fs::exists(dest / "a")) << "the emptied folders go, at the latest on the next call";
    EXPECT_TRUE(fs::is_directory(dest));
    const auto stored = names_in(deleted_dir(dest) / "a/b/f.txt");
    EXPECT_EQ(stored.size(), c.retention_days > 0 ? 1u : 0u);
  }
}

TEST(PruneEmptyDirs, NeverRemovesTheStopFolderOrAnythingOutsideIt) {
  TempDir dir;
  auto& fsys = real_file_system();
  fs::create_directories(dir / "stop/a/b");
  fs::create_directories(dir / "other/x");
  prune_empty_dirs(fsys, dir / "stop/a/b", dir / "stop/");
  EXPECT_TRUE(fs::is_directory(dir / "stop"));
  EXPECT_FALSE(fs::exists(dir / "stop/a"));
  prune_empty_dirs(fsys, dir / "stop", dir / "stop");
  prune_empty_dirs(fsys, dir / "other/x", dir / "stop");
  prune_empty_dirs(fsys, dir / "stop/../other/x", dir / "stop");
  EXPECT_TRUE(fs::is_directory(dir / "stop"));
  EXPECT_TRUE(fs::is_directory(dir / "other/x"));
}

// A sync makes every change of a folder durable, whichever file made it: the stores' folders are
// synced before any mirror folder, the destination (home of the control folder's own entry) first
// among those, each once. A missing folder is passed over only when the group removed it itself;
// any other took the group's names with it, and the sync fails.
TEST(SyncFolders, StoresFirstThenTheDestinationThenTheMirror) {
  TempDir dir;
  const auto dest = dir / "dest";
  for (const auto& folder : {dest / "docs", versions_dir(dest) / "a.txt", deleted_dir(dest) / "docs" / "b.txt"})
    fs::create_directories(folder);
  fs::create_directories(dest / "docs" / ".vellowen");  // a user's folder of that name, below the top
  testing::FaultyFileSystem fsys;
  std::vector<fs::path> synced;
  fsys.before = [&](sysio::Call call, const fs::path& path) {
    if (call == sysio::Call::sync_dir) synced.push_back(path);
  };
  const std::vector<fs::path> folders = {dest / "docs", versions_dir(dest), dest, versions_dir(dest) / "a.txt",
                                         dest / "docs" / ".vellowen", dest / "gone", deleted_dir(dest) / "docs" / "b.txt",
                                         control_dir(dest), dest / "docs", dest};
  sync_folders(fsys, dest, folders, {dest / "gone"});
  EXPECT_EQ(synced, (std::vector<fs::path>{versions_dir(dest), versions_dir(dest) / "a.txt",
                                           deleted_dir(dest) / "docs" / "b.txt", control_dir(dest), dest,
                                           dest / "docs", dest / "docs" / ".vellowen", dest / "gone"}));
  try {
    sync_folders(fsys, dest, folders);
    ADD_FAILURE() << "a folder gone that the group did not remove passed for synced";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

}  // namespace
}  // namespace vellowen::engine

namespace vellowen::engine {
namespace {

// A folder standing where a mirror file was is a problem for that path: it never goes into the
// quarantine with everything in it.
TEST_F(Copier, ARemovalNeverTakesAFolderOutOfTheMirror) {
  write_file(dest / "docs" / "inside.txt", "precious");
  job.deleted_retention_days = 30;
  const auto out = remove_file(fsys, job, "docs", clock);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.message, "[Errno 21] Is a directory: '" + (dest / "docs").string() + "'");
  EXPECT_EQ(read_file(dest / "docs" / "inside.txt"), "precious");
  EXPECT_TRUE(names_in(deleted_dir(dest)).empty());
  // A mirror file whose status cannot be read is not "already absent".
  put("f.txt", "f");
  ASSERT_TRUE(copy("f.txt").ok());
  testing::ScopedFault unreadable(fsys, {sysio::Call::stat, 1, EACCES, true, dest / "f.txt"});
  const auto refused = remove_file(fsys, job, "f.txt", clock);
  EXPECT_EQ(refused.status, "error");
  EXPECT_EQ(refused.message, "Couldn't take 'f.txt' out of the backup: you don't have permission to change '" +
                                 (dest / "f.txt").string() + "'.");
  EXPECT_TRUE(fs::exists(dest / "f.txt"));
}

// Where links fail, a version is a full copy given its name by a rename that replaces nothing: a
// stored file that took the chosen name in the meantime is never overwritten; the version takes
// the next name.
TEST_F(Copier, AVersionCopyNeverOverwritesAStoredFile) {
  put("f.txt", "first");
  ASSERT_TRUE(copy("f.txt").ok());
  put("f.txt", "second", T2);
  const auto folder = versions_dir(dest) / "f.txt";
  const auto taken = folder / (std::string(STAMP) + ".txt");
  fsys.inject({sysio::Call::link, 1, EPERM, true});  // a file system without hard links
  fsys.before = [&](sysio::Call call, const fs::path& path) {
    // The first rename is the version's, from the control folder's tmp.
    if (call == sysio::Call::rename && path.parent_path() == tmp_dir(dest) && !fs::exists(taken))
      write_file(taken, "precious");
  };
  const auto out = copy("f.txt");
  fsys.before = {};
  ASSERT_TRUE(out.ok()) << out.message;
  EXPECT_TRUE(out.versioned);
  EXPECT_EQ(read_file(taken), "precious");
  EXPECT_EQ(read_file(folder / (std::string(STAMP) + "-1.txt")), "first");
  EXPECT_EQ(read_file(dest / "f.txt"), "second");
}

// A copy thread that cannot be started leaves no joinable thread behind: the pool carries on with
// the threads it has, and fails cleanly when it has none.
TEST(CopyPool, AThreadThatCannotStartLeavesNoJoinableThreadBehind) {
  int started = 0;
  const auto fail_after = [&](int limit) {
    return [&started, limit](std::function<void()> body) {
      if (started >= limit) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::thread(std::move(body));
    };
  };
  {
    CopyPool pool(8, 0, fail_after(2));
    EXPECT_EQ(pool.size(), 2);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 20; ++i) results.push_back(pool.submit("", [i] { return i * i; }));
    int sum = 0;
    for (auto& r : results) sum += r.get();
    EXPECT_EQ(sum, 2470);
  }
  started = 0;
  EXPECT_THROW(CopyPool(8, 0, fail_after(0)), std::system_error);
}

// Jobs that back up to one drive share that drive's threads: no more than the lane's limit run at
// once, later tasks of the lane wait their turn, and another drive's lane is not held up.
TEST(CopyPool, ALaneRunsAtMostItsLimitAndDoesNotHoldUpAnother) {
  CopyPool pool(4, 2);
  ASSERT_EQ(pool.lane_limit(), 2);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0;
  bool release = false;
  std::vector<int> order;
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 5; ++i)
    blocked.push_back(pool.submit("disk-a", [&, i] {
      std::unique_lock lock(mutex);
      order.push_back(i);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --running;
    }));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == 2; });
  }
  // Two of disk-a's tasks hold their threads; disk-b's task runs on a free one meanwhile.
  pool.submit("disk-b", [] { return 7; }).get();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(running, 2);
    release = true;
  }
  changed.notify_all();
  for (auto& f : blocked) f.get();
  EXPECT_EQ(most, 2);
  // The lane's first two tasks were the ones it ran first; later ones waited for a free place.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::min(order[0], order[1]), 0);
  EXPECT_EQ(std::max(order[0], order[1]), 1);
}

}  // namespace
}  // namespace vellowen::engine

namespace vellowen::engine {
namespace {

// A source rewritten while it is read is not copied as a mix: the attempt is dropped, the file is
// treated as in use (waits, more attempts, then "deferred"), and the mirror keeps its whole copy.
// A source still changing during the wait is not read at all then: a program writing in steps
// would otherwise be copied between two steps, a mix no look at its status can tell.
TEST_F(Copier, ASourceRewrittenDuringItsCopyIsRetriedNotMixed) {
  put("f.txt", std::string(3 * CHUNK, 'a'));
  ASSERT_TRUE(copy("f.txt").ok());
  const struct {
    const char* name;
    int rewrites;       // how many attempts see the file change under them
    int wait_changes;   // how many of the waits after that see it change again
    const char* status;
    std::vector<double> waits;
  } cases[] = {
      {"changed once, then quiet", 1, 0, "ok", {0.5}},
      {"changed on every attempt", 3, 0, "deferred", {0.5, 1.0}},
      {"changed once, again during the first wait, then quiet", 1, 1, "ok", {0.5, 1.0}},
      {"changed once, then during every wait", 1, 2, "deferred", {0.5, 1.0}},
  };
  char fill = 'b';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("f.txt", std::string(3 * CHUNK, fill), T2);
    const auto before = read_file(dest / "f.txt");
    int rewritten = 0;
    // Just before the copy's last look at the open source, another program saves the file again.
    fsys.before = [&](sysio::Call call, const fs::path& path) {
      if (call != sysio::Call::fstat || path != src / "f.txt" || rewritten >= c.rewrites) return;
      ++rewritten;
      std::FILE* file = std::fopen(path.c_str(), "r+");
      std::fputs("XYZ", file);  // the first blocks change; the copy already holds the old ones
      std::fclose(file);
    };
    FakeClock fresh;
    int wait_changed = 0;
    fresh.on_wait([&] {
      if (wait_changed >= c.wait_changes) return;
      ++wait_changed;
      // Appended to, so the change shows in the size even within one tick of the file times.
      std::FILE* file = std::fopen((src / "f.txt").c_str(), "a");
      std::fputs("more", file);
      std::fclose(file);
    });
    const auto out = copy_file(fsys, job, "f.txt", src / "f.txt", {}, {}, 3, fresh);
    fsys.before = {};
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(fresh.sleeps(), c.waits);
    EXPECT_TRUE(temporaries().empty());
    if (out.ok()) {
      EXPECT_EQ(read_file(dest / "f.txt"), read_file(src / "f.txt"));
    } else {
      EXPECT_EQ(out.message, LOCKED);
      EXPECT_EQ(read_file(dest / "f.txt"), before) << "the mirror keeps its previous whole copy";
    }
    ++fill;
  }
}

// With a real writer rewriting the file as fast as it can, every copy that succeeds holds one
// content the source really had: each content is one repeated letter, so a mix shows two.
TEST_F(Copier, ACopyRacingARealWriterHoldsOneContent) {
  put("busy.bin", std::string(4 * CHUNK, 'A'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 random(7);
    for (char c = 'B'; !stop; c = c == 'Z' ? 'A' : static_cast<char>(c + 1)) {
      // Saved the way programs save, in buffered pieces of 64 KiB.
      const std::string piece(64 * 1024, c);
      std::FILE* file = std::fopen((src / "busy.bin").c_str(), "r+");
      std::setvbuf(file, nullptr, _IONBF, 0);
      for (std::size_t done = 0; done < 4 * CHUNK; done += piece.size()) std::fwrite(piece.data(), 1, piece.size(), file);
      std::fclose(file);
      // Pauses of 0 to 60 ms, so some copies find the file quiet long enough.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    }
  });
  int copied = 0;
  for (int i = 0; i < 400 && copied < 10; ++i) {
    const auto out = copy("busy.bin", 1);
    if (!out.ok()) continue;
    ++copied;
    const auto held = read_file(dest / "busy.bin");
    ASSERT_EQ(held.size(), 4 * CHUNK);
    EXPECT_EQ(held.find_first_not_of(held[0]), std::string::npos) << "a mix of contents in the mirror";
  }
  stop = true;
  writer.join();
  EXPECT_GT(copied, 0);
  const auto out = copy("busy.bin");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(read_file(dest / "busy.bin"), read_file(src / "busy.bin"));
}

// Grouped durability: the copy waits in tmp, untouched by any flush of its own, until the caller
// has flushed the volume and puts it in place; the mirror keeps its former content until then.
TEST_F(Copier, AGroupedCopyWaitsInTmpUntilItIsPutInPlace) {
  put("d/f.txt", "one", T1);
  ASSERT_TRUE(copy("d/f.txt").ok());
  put("d/f.txt", "two", T2, 0600);
  fsys.clear();
  const auto staged = copy_file(fsys, job, "d/f.txt", src / "d/f.txt", {}, {}, 3, clock, Durability::grouped);
  ASSERT_EQ(staged.status, "ok") << staged.message;
  ASSERT_TRUE(staged.staged.has_value());
  EXPECT_EQ(fsys.calls_made(sysio::Call::fsync), 0);
  EXPECT_EQ(read_file(dest / "d/f.txt"), "one");
  EXPECT_EQ(temporaries().size(), 1u);
  EXPECT_EQ(read_file(staged.staged->temporary), "two");

  const auto placed = place_copy(fsys, job, "d/f.txt", staged, clock);
  ASSERT_EQ(placed.status, "ok") << placed.message;
  EXPECT_TRUE(placed.versioned);
  EXPECT_EQ(placed.size, 3);
  EXPECT_EQ(placed.mtime_ns, T2);
  EXPECT_EQ(read_file(dest / "d/f.txt"), "two");
  const auto info = real_file_system().stat(dest / "d/f.txt", false);
  EXPECT_EQ(info.mtime_ns, T2);
  EXPECT_EQ(info.mode, 0600u);
  EXPECT_EQ(read_file(versions_dir(dest) / "d/f.txt" / (std::string(STAMP) + ".txt")), "one");
  EXPECT_TRUE(temporaries().empty());
  // The folders to sync: the mirror's and the versions'.
  EXPECT_NE(std::find(placed.touched.begin(), placed.touched.end(), dest / "d"), placed.touched.end());
}

TEST_F(Copier, AStagedCopyThatCannotBePlacedOrIsDroppedLeavesTheMirrorAsItWas) {
  put("f.txt", "one", T1);
  ASSERT_TRUE(copy("f.txt").ok());
  put("f.txt", "two", T2);
  const struct {
    const char* step;
    std::optional<testing::Fault> fault;  // none: the staged copy is dropped
    const char* status;
    const char* message;  // how it begins
  } cases[] = {
      {"rename fails", testing::Fault(sysio::Call::rename, 1, EIO), "error", "[Errno 5] Input/output error"},
      {"rename locked", testing::Fault::in_use(sysio::Call::rename), "deferred", LOCKED},
      {"rename refused", testing::Fault(sysio::Call::rename, 1, EACCES), "error",
       "Couldn't write 'f.txt' to the backup: you don't have permission to change '"},
      {"dropped", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fsys.clear();
    const auto staged = copy_file(fsys, job, "f.txt", src / "f.txt", {}, {}, 3, clock, Durability::grouped);
    ASSERT_TRUE(staged.ok()) << staged.message;
    if (c.fault) {
      fsys.inject(*c.fault);
      const auto placed = place_copy(fsys, job, "f.txt", staged, clock);
      EXPECT_EQ(placed.status, c.status);
      EXPECT_EQ(placed.message.rfind(c.message, 0), 0u) << placed.message;
    } else {
      discard_copy(fsys, staged);
    }
    EXPECT_EQ(read_file(dest / "f.txt"), "one");
    EXPECT_TRUE(temporaries().empty());
  }
}

}  // namespace
}  // namespace vellowen::engine

namespace vellowen::engine {
namespace {

constexpr std::int64_t MIB = 1 << 20;

// Runs of data in a file: (offset, length).
using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The byte a made-up file holds at offset: never 0, so a hole read back where data belongs shows.
char pattern_at(std::int64_t at) { return static_cast<char>(1 + (at * 7 + at / 4096) % 255); }

// Makes path a file of size bytes holding the pattern in the runs and nothing else: the rest is
// holes where the file system keeps them. Its times are set to mtime.
void make_sparse(const fs::path& path, std::int64_t size, const Runs& runs, std::int64_t mtime) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [offset, length] : runs) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (std::int64_t i = 0; i < length; ++i) bytes[i] = pattern_at(offset + i);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), length);
  }
  ASSERT_EQ(::close(fd), 0);
  set_mtime(path, mtime);
}

// The room a file takes on its disk.
std::int64_t allocated(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// The offset of the first byte at which two files differ (a shorter file differs at its end), or
// -1 when they are the same; read a block at a time, however large the files.
std::int64_t first_difference(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return 0;
  std::vector<char> block_a(MIB), block_b(MIB);
  for (std::int64_t at = 0;;) {
    in_a.read(block_a.data(), MIB);
    in_b.read(block_b.data(), MIB);
    const auto n_a = in_a.gcount(), n_b = in_b.gcount();
    const auto n = std::min(n_a, n_b);
    if (std::memcmp(block_a.data(), block_b.data(), static_cast<std::size_t>(n)) != 0) {
      const auto diff = std::mismatch(block_a.begin(), block_a.begin() + n, block_b.begin());
      return at + (diff.first - block_a.begin());
    }
    if (n_a != n_b) return at + n;
    if (n_a == 0) return -1;
    at += n;
  }
}

// Whether the test's temporary folder keeps holes (ext4, tmpfs, xfs, btrfs do).
bool keeps_holes(const fs::path& folder) {
  const auto probe = folder / "hole-probe";
  make_sparse(probe, 16 * MIB, {{8 * MIB, 4096}}, T1);
  const bool keeps = allocated(probe) < MIB;
  fs::remove(probe);
  return keeps;
}

// Holes in a source stay holes in the mirror, and in a version copied from the mirror, on a file
// system that keeps holes; by either road the copy holds the source's bytes exactly and progress
// reaches the whole size. A file without holes is copied as before: one question for its data,
// no seek and no size set afterwards.
TEST_F(Copier, HolesInASourceStayHolesInTheMirrorAndInItsVersions) {
  fs::create_directories(src);
  if (!keeps_holes(src)) GTEST_SKIP() << "the temporary folder's file system keeps no holes";
  const struct {
    const char* name;
    std::int64_t size;
    Runs data;
    bool holes;
  } layouts[] = {
      {"holes at the start, in the middle and at the end", 64 * MIB, {{8 * MIB + 100, 3000}, {40 * MIB - 1000, 6000}}, true},
      {"data only at the end", 64 * MIB, {{64 * MIB - 5000, 5000}}, true},
      {"nothing but a hole", 64 * MIB, {}, true},
      {"no holes", 2 * CHUNK + 12345, {{0, 2 * CHUNK + 12345}}, false},
  };
  for (const auto& layout : layouts) {
    const auto source = src / "s.bin";
    const auto mirror = dest / "s.bin";
    make_sparse(source, layout.size, layout.data, T1);
    for (const bool buffered : {false, true}) {
      SCOPED_TRACE(std::string(layout.name) + (buffered ? ", read and write" : ", in the kernel"));
      fresh_destination();
      fsys.clear();
      if (buffered) fsys.inject({sysio::Call::copy_range, 1, EXDEV, true});
      std::vector<std::pair<std::int64_t, std::int64_t>> seen;
      const auto out = copy_file(fsys, job, "s.bin", source, [&](auto d, auto t) { seen.emplace_back(d, t); });
      ASSERT_TRUE(out.ok()) << out.message;
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(mirror)), layout.size);
      EXPECT_EQ(first_difference(source, mirror), -1);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), std::make_pair(layout.size, layout.size));
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      if (layout.holes) {
        EXPECT_LT(allocated(mirror), MIB) << "the holes were written out";
      } else {
        EXPECT_GE(allocated(mirror), layout.size);
        // A file that takes its whole size on the disk is read straight through: its data is
        // not looked for.
        EXPECT_EQ(fsys.calls_made(sysio::Call::next_data), 0);
        EXPECT_EQ(fsys.calls_made(sysio::Call::seek), 0);
        EXPECT_EQ(fsys.calls_made(sysio::Call::set_size), 0);
      }
    }

    // The next copy records the mirror as a version; without hard links it is a copy of its own.
    const auto previous = dir / "previous";
    fs::remove(previous);
    fs::create_hard_link(mirror, previous);
    set_mtime(source, T2);
    fsys.clear();
    fsys.inject({sysio::Call::link, 1, EIO, false});
    const auto out = copy("s.bin");
    ASSERT_TRUE(out.ok()) << out.message;
    ASSERT_TRUE(out.versioned);
    const auto store = versions_dir(dest) / "s.bin";
    const auto names = names_in(store);
    ASSERT_EQ(names.size(), 1u);
    const auto version = store / names[0];
    EXPECT_NE(real_file_system().stat(version, false).inode, real_file_system().stat(previous, false).inode);
    EXPECT_EQ(first_difference(previous, version), -1) << layout.name;
    if (layout.holes) {
      EXPECT_LT(allocated(version), MIB) << layout.name << ": the version's holes were written out";
    }
    EXPECT_EQ(first_difference(source, mirror), -1) << layout.name;
  }
}

// A failure of a call that finds the source's data, skips a hole in the copy or gives the copy its
// size fails the copy like any other: reported, the mirror left as it was, no temporary file left
// behind, and the next copy completes.
TEST_F(Copier, AFailureFindingOrSkippingHolesLeavesTheMirrorWhole) {
  const struct {
    const char* step;
    sysio::Call call;
    int nth;
    int error;
    const char* message;  // the start of the outcome's message
  } cases[] = {
      {"find the first data", sysio::Call::next_data, 1, EIO, "[Errno 5] Input/output error: '"},
      {"find the data after it", sysio::Call::next_data, 2, EIO, "[Errno 5] Input/output error: '"},
      {"skip a hole in the copy", sysio::Call::seek, 1, EIO, "[Errno 5] Input/output error: '"},
      {"give the copy its size", sysio::Call::set_size, 1, EIO, "[Errno 5] Input/output error: '"},
      {"give the copy its size, disk full", sysio::Call::set_size, 1, ENOSPC, "The backup drive is full."},
  };
  // Data after a hole at the start, and a hole at the end: every new call is made.
  const Runs data = {{4 * MIB, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fresh_destination();
    put("f.bin", "old content", T1);
    ASSERT_TRUE(copy("f.bin").ok());
    make_sparse(src / "f.bin", 16 * MIB, data, T2);

    fsys.clear();
    fsys.inject({c.call, c.nth, c.error, false});
    const auto out = copy("f.bin");
    EXPECT_EQ(out.status, "error");
    EXPECT_EQ(out.message.rfind(c.message, 0), 0u) << out.message;
    EXPECT_EQ(fsys.calls_made(sysio::Call::open_read), 1) << "not retried";
    EXPECT_EQ(read_file(dest / "f.bin"), "old content");
    EXPECT_TRUE(temporaries().empty());

    fsys.clear();
    const auto again = copy("f.bin");
    ASSERT_TRUE(again.ok()) << again.message;
    EXPECT_EQ(first_difference(src / "f.bin", dest / "f.bin"), -1);
    EXPECT_TRUE(temporaries().empty());
  }
}

// Gives a made-up answer to the nth question for data, as a file system that answers wrongly would.
class MisreportingFileSystem : public testing::FaultyFileSystem {
 public:
  int nth = 0;  // 0: never
  sysio::DataRegion answer;

  sysio::DataRegion next_data(sysio::File& file, std::int64_t from) override {
    const auto real = FaultyFileSystem::next_data(file, from);
    return ++asked_ == nth ? answer : real;
  }

 private:
  int asked_ = 0;
};

// A source cut short or grown while its holes are skipped is never taken for whole: the copy
// counts a hole only as far as the file reaches, and never past the size read at the start. Each
// check stands on its own: a file system whose answers disagree with the file's status (which has
// not changed) is caught by the count of the bytes moved alone.
TEST_F(Copier, ASourceCutShortOrGrownWhileItsHolesAreSkippedIsNotBackedUp) {
  // Questions for data: from 0 (answer: run A), after A (run B), after B (the hole at the end).
  const Runs data = {{1 * MIB, 4096}, {8 * MIB, 2 * static_cast<std::int64_t>(CHUNK)}};
  const std::int64_t size = 16 * MIB;
  const auto resize = [](std::int64_t to) {
    return [to](const fs::path& path) { ASSERT_EQ(::truncate(path.c_str(), to), 0); };
  };
  const struct {
    const char* name;
    sysio::Call when;  // the change is made just before the nth call of this kind
    int nth;
    std::function<void(const fs::path&)> change;
    int lie_nth;  // the question answered wrongly (0: none)
    sysio::DataRegion lie;
    const char* status;
  } cases[] = {
      {"left alone", sysio::Call::next_data, 0, {}, 0, {}, "ok"},
      {"cut short in a hole", sysio::Call::next_data, 2, resize(4 * MIB), 0, {}, "deferred"},
      {"cut short inside data", sysio::Call::read, 2, resize(8 * MIB + CHUNK / 2), 0, {}, "deferred"},
      {"cut short in the hole at the end", sysio::Call::next_data, 3, resize(12 * MIB), 0, {}, "deferred"},
      {"grown with data past its size",
       sysio::Call::next_data,
       3,
       [](const fs::path& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "more", 4, 20 * MIB), 4);
         ::close(fd);
       },
       0,
       {},
       "deferred"},
      {"an end answered short of the size", sysio::Call::next_data, 0, {}, 3, {12 * MIB, 12 * MIB}, "deferred"},
      {"data answered past the size", sysio::Call::next_data, 0, {}, 2, {size + MIB, size + 2 * MIB}, "deferred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_destination();
    const auto source = src / "s.bin";
    make_sparse(source, size, data, T1);
    MisreportingFileSystem lying;
    lying.nth = c.lie_nth;
    lying.answer = c.lie;
    int seen = 0;
    lying.before = [&](sysio::Call call, const fs::path& path) {
      if (call == c.when && path == source && ++seen == c.nth) c.change(path);
    };
    const auto out = copy_file(lying, job, "s.bin", source, {}, {}, 1, clock);
    EXPECT_EQ(out.status, c.status) << out.message;
    if (out.ok()) {
      EXPECT_EQ(first_difference(source, dest / "s.bin"), -1);
    } else {
      EXPECT_EQ(out.message, LOCKED);
      EXPECT_FALSE(fs::exists(dest / "s.bin"));
    }
    EXPECT_TRUE(temporaries().empty());
  }
}

}  // namespace
}  // namespace vellowen::engine
