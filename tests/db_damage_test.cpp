// What sets the state database aside and what does not. A healthy file that cannot be used for
// now (no free inode for the log, a read-only file system, writes that fail while opening) stays
// exactly where it is; write and sync faults under a working database fail the operation, lose
// nothing that was committed, and once lifted leave nothing of a commit that failed.
#include "vellowen/db.h"

#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "db_fixture.h"
#include "support/faulty_vfs.h"
#include "support/temp_dir.h"

namespace vellowen {
namespace {

using testing::FakeClock;
using testing::FaultyVfs;
using testing::RawDb;
using testing::read_file;
using testing::TempDir;

// The names in a folder other than the fillers a test put there.
std::vector<std::string> own_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& name : testing::names_in(folder))
    if (name.rfind("filler-", 0) != 0) out.push_back(name);
  return out;
}

bool is_damage_code(int code) { return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB; }

class DbDamageTest : public ::testing::Test {
 protected:
  // A healthy file with rows of one job, every row "pending".
  void make_database(const fs::path& path, int rows) {
    Database db(path, clock);
    for (int i = 0; i < rows; ++i)
      db.record_seen("job", fmt::format("kept-{:03}", i), "/src", i, i, STATUS_PENDING, 1.0, false);
    db.commit();
  }

  TempDir dir;
  FakeClock clock;
};

#ifdef __linux__
// A tmpfs mounted on a folder for the life of the object.
class Tmpfs {
 public:
  Tmpfs(const fs::path& where, const std::string& options) : where_(where) {
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = errno;
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  int error() const { return error_; }
  void remount(unsigned long flags) {
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | flags, nullptr) != 0)
      throw std::runtime_error(fmt::format("cannot remount {}: errno {}", where_.string(), errno));
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  int error_ = 0;
};

// Creates empty files until the file system has no inode left.
void use_every_inode(const fs::path& folder) {
  for (int i = 0;; ++i) {
    const auto name = folder / fmt::format("filler-{}", i);
    const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
      if (errno != ENOSPC) throw std::runtime_error(fmt::format("cannot create {}: errno {}", name.string(), errno));
      return;
    }
    ::close(fd);
  }
}

void free_every_inode(const fs::path& folder) {
  for (const auto& name : testing::names_in(folder))
    if (name.rfind("filler-", 0) == 0) fs::remove(folder / name);
}

TEST_F(DbDamageTest, HealthyFileOnAFileSystemThatRefusesWritesIsLeftExactlyWhereItIs) {
  struct Case {
    const char* name;
    std::function<void(Tmpfs&, const fs::path&)> block;
    std::function<void(Tmpfs&, const fs::path&)> unblock;
  };
  const Case cases[] = {
      // The file is in write-ahead-log mode: opening it needs a -shm (and -wal) file, which
      // cannot be created without an inode.
      {"no free inode", [](Tmpfs&, const fs::path& at) { use_every_inode(at); },
       [](Tmpfs&, const fs::path& at) { free_every_inode(at); }},
      {"read-only file system", [](Tmpfs& mount, const fs::path&) { mount.remount(MS_RDONLY); },
       [](Tmpfs& mount, const fs::path&) { mount.remount(0); }},
  };
  constexpr int ROWS = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = dir / c.name;
    Tmpfs mount(at, "size=8m,nr_inodes=64,mode=0755");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (errno " << mount.error() << ")";
    const auto file = at / "state.db";
    make_database(file, ROWS);
    ASSERT_EQ(own_names(at), std::vector<std::string>{"state.db"});
    const auto before = read_file(file);

    c.block(mount, at);
    FakeClock opening_clock;
    ::testing::internal::CaptureStderr();
    try {
      Database db(file, opening_clock);
      // The engine may open the file read-only; then it reads but does not write.
      EXPECT_EQ(db.iter_files("job").size(), static_cast<std::size_t>(ROWS));
      try {
        db.set_meta("written", "yes");
        ADD_FAILURE() << "wrote to a file system that refuses writes";
      } catch (const DbError& e) {
        EXPECT_NE(e.code(), 0) << e.what();
      }
    } catch (const DbError& e) {
      EXPECT_NE(e.code(), 0) << "the engine's code is carried: " << e.what();
      EXPECT_FALSE(is_damage_code(e.code())) << e.what();
    }
    // Nothing was set aside, retried or reported as damage, and the file is as it was.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(opening_clock.sleeps().empty());
    ASSERT_EQ(own_names(at), std::vector<std::string>{"state.db"});
    EXPECT_TRUE(read_file(file) == before) << "state.db was changed";

    // Once the file system takes writes again, the same file opens with every row.
    c.unblock(mount, at);
    Database db(file, clock);
    EXPECT_EQ(db.iter_files("job").size(), static_cast<std::size_t>(ROWS));
  }
}
#endif

TEST_F(DbDamageTest, OpeningThatCannotWriteLeavesTheFileWhereItIs) {
  // A file without a version is stamped while opening: that write fails.
  const auto file = dir / "state.db";
  make_database(file, 10);
  RawDb(file.string()).exec("DELETE FROM meta");
  const auto before = read_file(file);
  {
    FaultyVfs vfs;
    vfs.arm({FaultyVfs::Op::write, FaultyVfs::File::wal});
    try {
      Database db(file, clock);
      ADD_FAILURE() << "opened";
    } catch (const DbError& e) {
      EXPECT_EQ(e.code(), SQLITE_IOERR_WRITE) << e.what();
    }
    EXPECT_GT(vfs.failures(), 0);
  }
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(read_file(file) == before) << "state.db was changed";
  for (const auto& name : testing::names_in(dir.path())) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  Database db(file, clock);
  EXPECT_EQ(db.get_meta("schema_version"), std::to_string(SCHEMA_VERSION));
  EXPECT_EQ(db.iter_files("job").size(), 10u);
}

TEST_F(DbDamageTest, WriteFaultsFailTheOperationAndLoseNothingCommitted) {
  using Op = FaultyVfs::Op;
  using File = FaultyVfs::File;
  struct Case {
    const char* name;
    FaultyVfs::Fault fault;
    bool batch_commits;      // whether the batch written under the fault still commits
    bool later_write_fails;  // whether a write after the batch, still under the fault, fails too
  };
  // A commit writes and syncs only the log. The database file is written (and synced) only when the
  // log is copied into it, and a copy that fails leaves the log as it was: faults there fail no
  // operation and lose nothing.
  const Case cases[] = {
      {"log write fails once", {Op::write, File::wal, 1, false}, false, false},
      {"log write fails from the third call on", {Op::write, File::wal, 3, true}, false, true},
      {"log sync fails once", {Op::sync, File::wal, 1, false}, false, false},
      {"log sync fails every time", {Op::sync, File::wal, 1, true}, false, true},
      {"database write fails every time", {Op::write, File::database, 1, true}, true, false},
      {"database sync fails every time", {Op::sync, File::database, 1, true}, true, false},
  };
  constexpr int KEPT = 20;
  constexpr int BATCH = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / c.name;
    const auto file = folder / "state.db";
    {
      FaultyVfs vfs;
      Database db(file, clock);
      for (int i = 0; i < KEPT; ++i)
        db.record_seen("job", fmt::format("kept-{:03}", i), "/src", i, i, STATUS_PENDING, 1.0, false);
      db.commit();

      vfs.arm(c.fault);
      // A batch that claims copies of kept rows and adds new ones, committed in one go.
      auto batch = [&] {
        for (int i = 0; i < BATCH; ++i) db.mark_copied("job", fmt::format("kept-{:03}", i), 5, 5, false);
        for (int i = 0; i < BATCH; ++i)
          db.record_seen("job", fmt::format("new-{:03}", i), "/src", i, i, STATUS_PENDING, 2.0, false);
        db.commit();
        db.checkpoint();
      };
      if (c.batch_commits) {
        batch();
      } else {
        try {
          batch();
          ADD_FAILURE() << "the batch committed";
        } catch (const DbError& e) {
          EXPECT_EQ(e.code(), c.fault.op == Op::write ? SQLITE_IOERR_WRITE : SQLITE_IOERR_FSYNC) << e.what();
        }
        // The failed commit took the whole batch with it: nothing of it is seen, even here.
        EXPECT_EQ(db.stats("job"), (Stats{KEPT, (KEPT - 1) * KEPT / 2, 0, KEPT, 0, 0}));
      }
      EXPECT_GT(vfs.failures(), 0);
      if (c.later_write_fails) {
        EXPECT_THROW(db.set_meta("later", "written"), DbError);
      } else {
        db.set_meta("later", "written");
      }
      // Once the fault is lifted the same connection writes again, over whatever the failed commit
      // left past the end of the log. (A commit whose log sync failed has every frame in the log:
      // were the connection closed while syncs still failed, the next opening would recover it.)
      vfs.lift();
      db.set_meta("lifted", "written");
    }

    // The fault is gone. The file passes the engine's checks, keeps everything committed before the
    // fault, and has nothing of a batch whose commit failed.
    for (const auto& name : testing::names_in(folder)) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
    EXPECT_EQ(RawDb(file.string()).value("PRAGMA integrity_check"), "ok");
    Database db(file, clock);
    const auto rows = db.iter_files("job");
    std::size_t copied = 0;
    std::size_t added = 0;
    for (const auto& row : rows) {
      copied += row.status == STATUS_OK;
      added += row.rel_path.rfind("new-", 0) == 0;
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(KEPT + (c.batch_commits ? BATCH : 0)));
    EXPECT_EQ(copied, c.batch_commits ? static_cast<std::size_t>(BATCH) : 0u);
    EXPECT_EQ(added, c.batch_commits ? static_cast<std::size_t>(BATCH) : 0u);
    EXPECT_EQ(db.get_meta("later"), c.later_write_fails ? std::nullopt : std::optional<std::string>("written"));
    EXPECT_EQ(db.get_meta("lifted"), "written");
  }
}

}  // namespace
}  // namespace vellowen
