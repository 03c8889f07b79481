// A backup pass while the state database cannot write or sync its log: the pass fails (a database
// failure leaves the pass), the file stays sound, and no row says "ok" for a copy that is not
// whole in the mirror.
#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "support/faulty_vfs.h"
#include "vellowen/engine/runner.h"

namespace vellowen::engine {
namespace {

using testing::FaultyVfs;
using testing::read_file;
using testing::write_file;

TEST(DbFaultPass, APassUnderDatabaseFaultsFailsAndClaimsNothing) {
  const struct {
    const char* name;
    FaultyVfs::Fault fault;
  } cases[] = {
      {"log writes fail from the first", {FaultyVfs::Op::write, FaultyVfs::File::wal, 1, true}},
      {"log writes fail from the 40th", {FaultyVfs::Op::write, FaultyVfs::File::wal, 40, true}},
      {"log syncs fail from the 3rd", {FaultyVfs::Op::sync, FaultyVfs::File::wal, 3, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyVfs vfs;
    testing::TempDir dir;
    const auto src = dir / "src";
    const auto dst = dir / "dst";
    for (int i = 0; i < 150; ++i) write_file(src / fmt::format("d{}", i % 7) / fmt::format("f{}.txt", i), std::to_string(i));
    fs::create_directories(dst);
    testing::FakeClock clock;
    Job job = Job::create("Docs", {to_utf8(src)}, to_utf8(dst));
    {
      Database db(dir / "state.db", clock);
      vfs.arm(c.fault);
      EXPECT_THROW(run_once(real_file_system(), job, db, {}, {}, clock), DbError);
      EXPECT_GT(vfs.failures(), 0);
      vfs.lift();
    }
    // Opening runs the integrity check; a damaged file would have been set aside.
    Database db(dir / "state.db", clock);
    for (const auto& name : testing::names_in(dir.path()))
      EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
    int ok = 0;
    for (const auto& row : db.iter_files(job.id, std::string(STATUS_OK))) {
      const auto mirror = dst / row.rel_path;
      ASSERT_TRUE(fs::exists(mirror)) << row.rel_path;
      const auto info = real_file_system().stat(mirror, false);
      EXPECT_EQ(info.size, *row.size);
      EXPECT_EQ(info.mtime_ns, *row.mtime_ns);
      EXPECT_EQ(read_file(mirror), read_file(src / row.rel_path));
      ++ok;
    }
    // Once the database works, a pass completes the mirror.
    clock.advance(1);
    const auto report = run_once(real_file_system(), job, db, {}, {}, clock);
    EXPECT_FALSE(report.had_trouble());
    EXPECT_EQ(db.stats(job.id).ok, 150);
    for (int i = 0; i < 150; ++i) {
      const auto rel = fs::path(fmt::format("d{}", i % 7)) / fmt::format("f{}.txt", i);
      EXPECT_EQ(read_file(dst / rel), std::to_string(i));
    }
    EXPECT_LT(ok, 150) << "the fault struck before the pass could record everything";
  }
}

}  // namespace
}  // namespace vellowen::engine
