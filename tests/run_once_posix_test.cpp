// `vellowen run-once` run as an ordinary user over a source holding a file that user may not read.
// Nothing locks a file here, so the refusal is that file's error at once (not a file "in use" that
// waits hours of retries while the job reads as backed up), and every readable file is backed up
// all the same. Root is never refused anything: the program is run as nobody through setpriv.
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/db.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;
using testing::write_file;

constexpr uid_t NOBODY = 65534;

// The setpriv program on the PATH, if there is one.
std::optional<std::string> find_setpriv() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const auto candidate = fs::path(folder.empty() ? "." : folder) / "setpriv";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The command line that runs argv as nobody, with no supplementary groups.
std::vector<std::string> as_nobody(const std::string& setpriv, std::vector<std::string> argv) {
  const auto id = std::to_string(NOBODY);
  argv.insert(argv.begin(), {setpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  return argv;
}

// Gives every entry of the tree to nobody.
void give_to_nobody(const fs::path& root) {
  ASSERT_EQ(::lchown(root.c_str(), NOBODY, NOBODY), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
  }
}

TEST(RunOncePosix, AFileTheUserMayNotReadIsAnErrorAtOnceAndTheRestIsBackedUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  const auto setpriv = find_setpriv();
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  const auto binary = vellowen_binary();
  if (run_process(as_nobody(*setpriv, {"test", "-x", binary})).status != 0) {
    GTEST_SKIP() << "nobody cannot reach " << binary;
  }

  TempDir home;
  const auto src = home / "Documents";
  const auto dest = home / "Backup";
  write_file(src / "notes.txt", "readable");
  write_file(src / "private" / "secret.txt", "not for this user");
  Config config;
  Job job = Job::create("Docs", {src.string()}, dest.string());
  job.id = "docs";
  config.jobs = {job};
  save(config, home / "roaming" / "Vellowen" / "config.json");
  give_to_nobody(home.path());
  fs::permissions(src / "private" / "secret.txt", fs::perms::none);

  auto options = app_env(home.path());
  options.cwd = home.path();
  const auto r = run_process(as_nobody(*setpriv, {binary, "run-once"}), options);
  const std::string sentence = "Couldn't read 'secret.txt': you don't have permission to open it.";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("copied 1  deleted 0  skipped 0  deferred 0  errors 1"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dest / "notes.txt"), "readable");
  EXPECT_FALSE(fs::exists(dest / "private" / "secret.txt"));

  Database db(home / "local" / "Vellowen" / "state.db");
  const auto row = db.get_file("docs", "private/secret.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "error");
  EXPECT_EQ(row->error.value_or(""), sentence);
  EXPECT_EQ(db.get_file("docs", "notes.txt")->status, "ok");
  const auto events = db.recent_events(1, std::string("docs"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].message, "Couldn't back up private/secret.txt: " + sentence);
  // Named where the user looks: the run's own output and the job's state.
  EXPECT_NE(r.out.find("  ! Couldn't back up private/secret.txt: " + sentence), std::string::npos) << r.out;
  EXPECT_EQ(db.get_job_state("docs")->status, "error");
  EXPECT_EQ(db.get_job_state("docs")->message, sentence);
}

}  // namespace
}  // namespace vellowen
