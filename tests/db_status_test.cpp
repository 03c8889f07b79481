// `vellowen status`, run as a user would, with its folders pointed at a temp folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_clock.h"
#include "support/full_path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/cli.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/os_error.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::full_path;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;
using testing::write_file;

// Runs the real program as a child process and compares its exit status, stdout and stderr with
// text built here. A test first writes the config and database through the library's own classes,
// then starts the program, which finds them through its environment. The two processes share only
// files, so the seeding Database lives in an inner scope and is destroyed before the child starts.
// The grouping test alone calls its function directly.
class StatusTest : public ::testing::Test {
 protected:
  testing::ProcessResult status() { return run_process({vellowen_binary(), "status"}, app_env(home.path())); }
  // This and db_path must name the same files the child derives from app_env, or the seeded data
  // would go unseen.
  fs::path config_path() const { return home / "roaming" / "Vellowen" / "config.json"; }
  fs::path db_path() const { return home / "local" / "Vellowen" / "state.db"; }
  // The leading newline makes the blank line between the job list and the two paths.
  std::string path_lines() const {
    return fmt::format("\nconfig: {}\nstate:  {}\n", config_path().string(), db_path().string());
  }
  TempDir home;
};

TEST_F(StatusTest, FreshMachineHasNothingConfigured) {
  const auto r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No backups configured yet.\n" + path_lines());
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(db_path()));  // opening creates the database
}

TEST_F(StatusTest, EveryJobWithItsStateSourcesAndGroupedCounts) {
  const auto p = [](const char* posix) { return full_path(posix); };
  Config config;
  config.jobs = {Job::create("Documents", {p("/home/u/Documents"), p("/home/u/Notes")}, p("/mnt/backup")),
                 Job::create("Photos", {p("/home/u/Photos")}, p("/mnt/photos")),
                 Job::create("Scans", {}, p("/mnt/scans"))};
  // A disabled job is still listed. Having no state row, it reads "never run" with nothing after
  // the dash.
  config.jobs[1].enabled = false;
  // Scans has a single file and no source folders, so the part before its arrow is empty in the
  // expected text.
  config.jobs[2].files = {p("/home/u/scan.pdf")};
  save(config, config_path());
  {
    Database db(db_path());
    const auto& docs = config.jobs[0].id;
    // Indexes 0 to 1000 are pending and 1001 to 1233 are ok, which gives 1,001 outstanding of
    // 1,234. The final false leaves the rows in an open batch instead of committing each one.
    for (int i = 0; i < 1234; ++i)
      db.record_seen(docs, fmt::format("Documents/{}.txt", i), "/src", 1, 1, i < 1001 ? STATUS_PENDING : STATUS_OK,
                     1.0, false);
    db.set_job_state(docs, "copying", std::string("Copying 1,001 files."));
    db.set_job_state(config.jobs[2].id, "error");  // a state without a message
  }
  const auto r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            fmt::format("Documents: copying \u2014 Copying 1,001 files.\n"
                        "   {}, {} -> {}\n"
                        "   1,234 files tracked, 1,001 outstanding, 0 errors\n"
                        "Photos: never run \u2014 \n"
                        "   {} -> {}\n"
                        "   0 files tracked, 0 outstanding, 0 errors\n"
                        "Scans: error \u2014 \n"
                        "    -> {}\n"
                        "   0 files tracked, 0 outstanding, 0 errors\n",
                        p("/home/u/Documents"), p("/home/u/Notes"), p("/mnt/backup"), p("/home/u/Photos"),
                        p("/mnt/photos"), p("/mnt/scans")) +
                path_lines());
}

// Under a job with items not backed up: the first ten, newest first, each its sentence and path,
// then how many more; `--problems` prints all of them. Never an error number.
TEST_F(StatusTest, TheListOfWhatIsntBackedUpFollowsItsJob) {
  const auto p = [](const char* posix) { return full_path(posix); };
  Config config;
  config.jobs = {Job::create("Documents", {p("/home/u/Documents")}, p("/mnt/backup"))};
  save(config, config_path());
  const auto& docs = config.jobs[0].id;
  std::vector<std::string> sources;
  {
    // The clock is declared before the database that uses it, so it is destroyed after it.
    testing::FakeClock clock;
    Database db(db_path(), clock);
    for (int i = 0; i < 12; ++i) {
      const auto rel = fmt::format("f{:02}.txt", i);
      sources.push_back(p(("/home/u/Documents/" + rel).c_str()));
      db.record_seen(docs, rel, sources.back(), 1, 1, STATUS_PENDING);
      // Moving the clock before the failure gives each file its own time, from 1000 for f00 to
      // 1011 for f11, so newest first has one right answer.
      clock.set_now(1000.0 + i);
      db.mark_failed(docs, rel, STATUS_ERROR, os_error_text(ENOENT, sources.back()));
    }
  }
  // The text stops at "since " because the test leaves the form of the time open.
  const auto item = [&](int i) {
    return fmt::format("   ! 'f{:02}.txt' isn't there any more.\n     {} \u00b7 since ", i, sources[i]);
  };
  auto r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  // Twelve failures with ten shown means f11 down to f02 appear, f01 and f00 do not, and the
  // closing line says 2 more.
  EXPECT_NE(r.out.find("   Not backed up (12):\n" + item(11)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(item(2)), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(item(1)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   \u2026 and 2 more (vellowen status --problems shows them all).\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Errno"), std::string::npos) << r.out;

  r = run_process({vellowen_binary(), "status", "--problems"}, app_env(home.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 12; ++i) EXPECT_NE(r.out.find(item(i)), std::string::npos) << i << r.out;
  EXPECT_EQ(r.out.find("more (vellowen status"), std::string::npos) << r.out;
  // Both were found just above, so comparing their positions compares their order in the output.
  EXPECT_LT(r.out.find(item(11)), r.out.find(item(0))) << "newest first";
}

// Groups count from the right and a minus sign is no digit, so 999 stays whole and -1234 becomes
// -1,234.
TEST(StatusGrouping, ThousandsAreGroupedWithCommas) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"}, {-1234, "-1,234"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(cli::grouped(n), text);
}

TEST_F(StatusTest, DatabaseThatCannotBeOpenedEndsWithItsErrorAndStatus1) {
  {
    // Opening creates a valid database first; only its recorded version is then raised to 5, above
    // the 4 this build understands.
    Database db(db_path());
    db.set_meta("schema_version", "5");
  }
  auto r = status();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, db_path().string() +
                       " was created by a newer version of Vellowen (database version 5, this build understands 4). "
                       "Please update the app.\n");

  // The folder has to go before a plain file can take its name. The program then cannot make its
  // own folder beneath that file.
  fs::remove_all(home / "local");
  write_file(home / "local", "a file where the data folder should be");
  r = status();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Unlike the list of files not backed up, this message does carry the system's error number.
  EXPECT_EQ(r.err, fmt::format("[Errno 20] Not a directory: '{}'\n", (home / "local" / "Vellowen").string()));
}

}  // namespace
}  // namespace vellowen
