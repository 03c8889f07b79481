// `vellowen run-once` and `status` on names that reach past what a plain Windows path holds: a
// mirror path longer than 260 characters and names outside the Basic Multilingual Plane, which
// Windows spells with two UTF-16 units each.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/file_system.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;
using testing::write_file;

// Files are read and written here through the extended form, as the program does, so the test
// itself is not held to 260 characters.
fs::path longpath(const fs::path& p) { return winutil::epath(p); }

class RunOnceNames : public ::testing::Test {
 protected:
  testing::ProcessResult run(const std::string& command) {
    return run_process({vellowen_binary(), command}, app_env(home.path()));
  }

  TempDir home;
  fs::path src = home / "Documents";
  fs::path dest = home / "Backup";
};

TEST_F(RunOnceNames, LongPathsAndNamesOutsideTheBasicPlaneAreMirroredAndVersioned) {
  // Five folders of 60 characters: every mirror path below them is well over 260 characters.
  fs::path deep;
  for (char c : std::string("abcde")) deep /= std::string(60, c);
  const struct {
    fs::path rel;
    std::string content;
  } files[] = {
      {deep / "report.txt", "deep down"},
      {to_path("music \U0001D11E.txt"), "clef"},                 // U+1D11E, a surrogate pair in UTF-16
      {to_path("\U0001F600") / to_path("smile.txt"), "grin"},     // in a folder so named
      {deep / to_path("\U00020000 notes.txt"), "both at once"},  // a CJK Extension B letter
  };
  for (const auto& f : files) write_file(longpath(src / f.rel), f.content);
  ASSERT_GT(to_utf8(dest / deep / "report.txt").size(), 300u);

  Config config;
  Job job = Job::create("Docs", {to_utf8(src)}, to_utf8(dest));
  job.id = "docs";
  config.jobs = {job};
  save(config, home / "roaming" / "Vellowen" / "config.json");

  auto r = run("run-once");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  copied 4  deleted 0  skipped 0  deferred 0  errors 0"), std::string::npos) << r.out;
  for (const auto& f : files) EXPECT_EQ(read_file(longpath(dest / f.rel)), f.content) << to_utf8(f.rel);

  const auto status = run("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "Docs: idle \u2014 Everything is backed up.") << status.out;
  EXPECT_NE(status.out.find("   4 files tracked, 0 outstanding, 0 errors\n"), std::string::npos) << status.out;

  // A new content of each deep file keeps the old one as a version, beside the long name too.
  write_file(longpath(src / deep / "report.txt"), "deeper still");
  write_file(longpath(src / files[1].rel), "clef, second take");
  r = run("run-once");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(longpath(dest / deep / "report.txt")), "deeper still");
  EXPECT_EQ(read_file(longpath(dest / files[1].rel)), "clef, second take");
  for (const auto& [rel, old] : {std::pair{deep / "report.txt", "deep down"}, std::pair{files[1].rel, "clef"}}) {
    // Listed as the program lists: the standard library of the Windows build cannot open a folder
    // named in extended form.
    const auto stored = longpath(versions_dir(dest) / rel);
    const auto entries = real_file_system().list_dir(stored);
    std::string seen;
    for (const auto& e : entries) seen += e.name + "\n";
    ASSERT_EQ(entries.size(), 1u) << to_utf8(rel) << "\n" << seen;
    EXPECT_EQ(read_file(stored / to_path(entries[0].name)), old);
  }
}

}  // namespace
}  // namespace vellowen
