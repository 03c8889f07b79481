// `vellowen.exe run-once` meeting a file that another program holds open without sharing, as an
// office program holds an open document: the file waits for the next pass, nothing else does.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;
using testing::write_file;

TEST(RunOnceWindows, AFileAnotherProgramHoldsOpenWithoutSharingWaitsForTheNextPass) {
  TempDir home;
  const auto src = home / "Documents";
  const auto dest = home / "Backup";
  write_file(src / "ledger.xlsx", "figures");
  write_file(src / "notes.txt", "notes");
  Config config;
  Job job = Job::create("Docs", {src.string()}, dest.string());
  job.id = "docs";
  config.jobs = {job};
  save(config, home / "roaming" / "Vellowen" / "config.json");

  // Opened here, with no sharing at all; the program is another process.
  HANDLE held = ::CreateFileW(winutil::epath(src / "ledger.xlsx").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto first = run_process({vellowen_binary(), "run-once"}, app_env(home.path()));
  ::CloseHandle(held);
  EXPECT_EQ(first.status, 0) << first.out << first.err;  // in use is not a failure: it waits its turn
  EXPECT_NE(first.out.find("copied 1  deleted 0  skipped 0  deferred 1  errors 0"), std::string::npos) << first.out;
  EXPECT_EQ(read_file(dest / "notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(dest / "ledger.xlsx"));
  {
    Database db(home / "local" / "Vellowen" / "state.db");
    const auto row = db.get_file("docs", "ledger.xlsx");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "deferred");
    EXPECT_EQ(row->error.value_or(""), "In use by another program \u2014 will retry.");
  }
  const auto status = run_process({vellowen_binary(), "status"}, app_env(home.path()));
  EXPECT_NE(status.out.find("Docs: idle \u2014 1 file(s) are in use \u2014 will retry shortly."), std::string::npos)
      << status.out;

  // Let go: the next pass copies it.
  const auto second = run_process({vellowen_binary(), "run-once"}, app_env(home.path()));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("copied 1  deleted 0  skipped 0  deferred 0  errors 0"), std::string::npos) << second.out;
  EXPECT_EQ(read_file(dest / "ledger.xlsx"), "figures");
}

}  // namespace
}  // namespace vellowen
