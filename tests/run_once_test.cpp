// `vellowen run-once`, run as a user would: real source trees, a real mirror, exit codes and lines.
#include <random>
#include <regex>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/full_path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/paths.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;
using testing::write_file;

// A folder on a drive that is not there: below a mount point that does not exist, or on Windows
// on a drive letter that is not in use.
std::string absent_drive_folder() {
#ifdef _WIN32
  // The name is appended directly, so the root has to end in its separator already.
  return testing::unused_drive_root() + "Backup";
#else
  // The random number makes it very unlikely that such a mount point exists on the machine.
  return fmt::format("/mnt/vellowen-absent-{}/Backup", std::random_device{}());
#endif
}

// Each test gets its own temporary home holding the configuration, the state database, the source
// and usually the mirror. A test saves its jobs, starts the program as a separate process and then
// judges it by output, exit code and the files it left.
class RunOnceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(src); }

  // Each call is a new process, so what a second run knows of the first comes from the files on
  // disk.
  testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), vellowen_binary());
    return run_process(args, app_env(home.path()));
  }
  void configure(std::vector<Job> jobs) {
    // Starts from an empty Config, so a call gives the full list of jobs and not an addition to
    // those saved earlier.
    Config config;
    config.jobs = std::move(jobs);
    save(config, home / "roaming" / "Vellowen" / "config.json");
  }
  Job docs_job() {
    Job job = Job::create("Docs", {src.string()}, dest.string());
    // A fixed id lets a test ask the database for this job's state.
    job.id = "docs";
    return job;
  }
  // The counter line and what follows it, with the duration blanked out.
  static std::string report_of(const std::string& out) {
    // Searching with the line break in front matches only at the start of a line; at + 1 then
    // drops that break. A line ending "in 0.4s" comes back ending "in Ns". With several jobs the
    // text starts at the first counter line. Without one the result is empty, which fails the
    // comparison with an expected report.
    const auto at = out.find("\n  copied ");
    if (at == std::string::npos) return "";
    return std::regex_replace(out.substr(at + 1), std::regex(R"(in \d+\.\ds)"), "in Ns");
  }

  // Declared before src and dest because their initialisers use it: members are initialised in
  // order of declaration.
  TempDir home;
  fs::path src = home / "Documents";
  fs::path dest = home / "Backup";
};

TEST_F(RunOnceTest, NothingToBackUp) {
  auto r = run({"run-once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Nothing to back up. Add a folder first.\n");
  EXPECT_EQ(r.err, "");

  configure({docs_job()});
  // The trailing blank counts: the name is not trimmed before the lookup, so no job matches. The
  // unknown name goes to stderr while stdout keeps the usual line.
  r = run({"run-once", "--job", "docs "});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Nothing to back up. Add a folder first.\n");
  EXPECT_EQ(r.err, "No backup named 'docs '.\n");
}

TEST_F(RunOnceTest, BacksUpKeepsVersionsAndQuarantinesDeletions) {
  write_file(src / "a.txt", "alpha");
  write_file(src / "sub" / "b.txt", "beta");
  write_file(src / "sub" / "deeper" / "c.bin", std::string(300000, 'c'));
  write_file(src / "skip.tmp", "excluded by default");
  Job job = docs_job();
  Job disabled = Job::create("Other", {(home / "other").string()}, (home / "OtherBackup").string());
  // Its source folder does not exist yet, so running this job by mistake would also show up as a
  // problem.
  disabled.enabled = false;
  configure({job, disabled});

  auto r = run({"run-once"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // rfind with position 0 can match only at the very start, so this checks that the output begins
  // with the header.
  EXPECT_EQ(r.out.rfind("\n=== Docs ===\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("=== Other ==="), std::string::npos);
  // The total is 3 because skip.tmp is left out before the files are counted.
  EXPECT_NE(r.out.find("  [1/3] "), std::string::npos);
  EXPECT_NE(r.out.find("  [3/3] "), std::string::npos);
  // A carriage return moves back without erasing, so the blanks cover what a longer line before it
  // left on the screen.
  EXPECT_NE(r.out.find(std::string(20, ' ') + "\r"), std::string::npos) << "progress lines end in blanks and \\r";
  EXPECT_EQ(report_of(r.out), "  copied 3  deleted 0  skipped 0  deferred 0  errors 0  in Ns\n");
  EXPECT_EQ(read_file(dest / "a.txt"), "alpha");
  EXPECT_EQ(read_file(dest / "sub" / "deeper" / "c.bin"), std::string(300000, 'c'));
  EXPECT_FALSE(fs::exists(dest / "skip.tmp"));
  EXPECT_EQ(fs::last_write_time(dest / "a.txt"), fs::last_write_time(src / "a.txt"));
  // The folder itself must still be there: is_empty throws when it is missing.
  EXPECT_TRUE(fs::is_empty(tmp_dir(dest)));

  // Nothing changed: nothing copied.
  r = run({"run-once"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(report_of(r.out), "  copied 0  deleted 0  skipped 0  deferred 0  errors 0  in Ns\n");

  // The text grows from 5 to 19 bytes, so the change shows in the size even if both writes get the
  // same timestamp.
  write_file(src / "a.txt", "alpha, second draft");
  fs::remove(src / "sub" / "b.txt");
  r = run({"run-once", "--job", "Docs"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(report_of(r.out), "  copied 1  deleted 1  skipped 0  deferred 0  errors 0  in Ns\n");
  EXPECT_EQ(read_file(dest / "a.txt"), "alpha, second draft");
  EXPECT_FALSE(fs::exists(dest / "sub" / "b.txt"));
  // The file's relative path names a folder here, with one entry per version kept. The assertion
  // must come first, since the next line dereferences the iterator.
  ASSERT_EQ(std::distance(fs::directory_iterator(versions_dir(dest) / "a.txt"), {}), 1);
  EXPECT_EQ(read_file(fs::directory_iterator(versions_dir(dest) / "a.txt")->path()), "alpha");
  ASSERT_EQ(std::distance(fs::directory_iterator(deleted_dir(dest) / "sub" / "b.txt"), {}), 1);
  EXPECT_EQ(read_file(fs::directory_iterator(deleted_dir(dest) / "sub" / "b.txt")->path()), "beta");

  const auto status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "Docs: idle \u2014 Everything is backed up.");
  // a.txt and c.bin remain; the deleted b.txt is no longer counted.
  EXPECT_NE(status.out.find("   2 files tracked, 0 outstanding, 0 errors\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Other: never run \u2014 \n"), std::string::npos) << status.out;

  // A disabled job runs when named.
  fs::create_directories(home / "other");
  write_file(home / "other" / "x.txt", "x");
  r = run({"run-once", "--job", "Other"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(home / "OtherBackup" / "x.txt"), "x");
}

// `vellowen verify`: a byte changed on the backup drive behind the program's back is found, named
// on a line of its own and copied again from the source; exit 1 then, 0 once all is sound.
TEST_F(RunOnceTest, VerifyFindsADamagedCopyNamesItAndHealsIt) {
  configure({docs_job()});
  write_file(src / "report.docx", "the quarterly report");
  write_file(src / "b.txt", "bravo");
  ASSERT_EQ(run({"run-once"}).status, 0);
  {
    const auto mirror = dest / "report.docx";
    // The time is put back after the write and the length stays at 20 bytes, so only reading the
    // content can reveal the damage. Flipping bit 0x20 turns the 'q' at index 4 into 'Q'.
    const auto when = fs::last_write_time(mirror);
    auto content = read_file(mirror);
    content[4] ^= 0x20;
    write_file(mirror, content);
    fs::last_write_time(mirror, when);
  }
  auto r = run({"verify", "--job", "Docs"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("[2/2] "), std::string::npos) << r.out;
  // 20 bytes of report.docx and 5 of b.txt make 25.
  EXPECT_NE(r.out.find("  checked 2  (25 bytes)  damaged 1  in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  ! The backup copy of 'report.docx' was damaged on the backup drive and has been copied "
                       "again.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(dest / "report.docx"), "the quarterly report");

  // The second pass reads the healed copy again, which shows that the repair reached the mirror.
  r = run({"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("damaged 0"), std::string::npos) << r.out;
  // An unknown job exits with 1, a malformed command line with 2.
  EXPECT_EQ(run({"verify", "--job", "nope"}).status, 1);
  EXPECT_EQ(run({"verify", "--nonsense"}).status, 2);
}

TEST_F(RunOnceTest, AnAbsentDriveIsReportedAndNothingIsTouched) {
  Job job = docs_job();
  job.destination = absent_drive_folder();
  configure({job});
  write_file(src / "a.txt", "alpha");
  const auto r = run({"run-once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(report_of(r.out),
            "  copied 0  deleted 0  skipped 0  deferred 0  errors 0  in Ns\n  ! backup location is not available\n");
  // The missing folder must not be created: on Linux that would put a backup on the system disk
  // under the empty mount path.
  EXPECT_FALSE(fs::exists(job.destination));
  const auto status = run({"status"});
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')),
            "Docs: offline \u2014 Waiting for the backup drive to be reconnected.");
  EXPECT_NE(status.out.find("   0 files tracked"), std::string::npos);
}

TEST_F(RunOnceTest, AnEmptiedSourceHoldsTheDeletions) {
  for (int i = 0; i < 60; ++i) write_file(src / fmt::format("f{}.txt", i), std::to_string(i));
  configure({docs_job()});
  ASSERT_EQ(run({"run-once"}).status, 0);
  // Only the files go. The source folder stays, so this is an empty source and not a missing one.
  for (int i = 0; i < 60; ++i) fs::remove(src / fmt::format("f{}.txt", i));

  const auto r = run({"run-once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(report_of(r.out),
            "  copied 0  deleted 0  skipped 0  deferred 0  errors 0  in Ns\n"
            "  ! 60 of 60 files have disappeared from the source folder. Nothing has been removed from your backup. "
            "Check that the folder is still where you expect it.\n");
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(fs::exists(dest / fmt::format("f{}.txt", i)));
  const auto status = run({"status"});
  EXPECT_EQ(status.out.rfind("Docs: held \u2014 60 of 60 files have disappeared", 0), 0u) << status.out;
}

TEST_F(RunOnceTest, SpecialFilesInTheSourceAreNeverOpened) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in a folder";
#else
  write_file(src / "a.txt", "alpha");
  // Mode 0600 lets the owner open the pipe, so permissions are not what keeps it out of the
  // backup.
  ASSERT_EQ(mkfifo((src / "pipe").c_str(), 0600), 0);
  configure({docs_job()});
  const auto r = run({"run-once"});  // would hang for ever if the pipe were opened
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(report_of(r.out), "  copied 1  deleted 0  skipped 0  deferred 0  errors 0  in Ns\n");
  EXPECT_FALSE(fs::exists(dest / "pipe"));
#endif
}

TEST_F(RunOnceTest, AMissingSourceIsAProblemAndNothingIsDeleted) {
  write_file(src / "a.txt", "alpha");
  const auto second = home / "Music";
  write_file(second / "song.mp3", "la");
  Job job = docs_job();
  job.sources.push_back(second.string());
  configure({job});
  ASSERT_EQ(run({"run-once"}).status, 0);
  // With two sources each one is mirrored under its own folder name; with one source the files lie
  // directly in the destination.
  EXPECT_EQ(read_file(dest / "Music" / "song.mp3"), "la");

  fs::remove_all(second);
  const auto r = run({"run-once"});
  EXPECT_EQ(r.status, 1);
  // The source out of reach is counted as the error it is.
  EXPECT_EQ(report_of(r.out), "  copied 0  deleted 0  skipped 0  deferred 0  errors 1  in Ns\n  ! '" +
                                  second.string() + "' isn't available right now.\n");
  EXPECT_TRUE(fs::exists(dest / "Music" / "song.mp3"));
}

TEST_F(RunOnceTest, NamesCannotRewriteTheTerminal) {
  // A line break cannot be part of a Windows name, but a C1 control (an escape to some terminals) can.
  const std::string name = IS_WINDOWS ? "line\u009bbreak.txt" : "line\nbreak.txt";
  const std::string shown_name = IS_WINDOWS ? "line\\x9bbreak.txt" : "line\\nbreak.txt";
  write_file(src / to_path(name), "x");
  const auto gone = home / "gone\tfolder";  // a missing source: its name shows in a problem line
  const std::string separator = IS_WINDOWS ? "\\" : "/";
  const auto shown_gone = to_utf8(home.path()) + separator + "gone\\tfolder";
  Job job = docs_job();
  // ESC [2J clears the screen on many terminals, and the line break would split the header in two.
  job.name = "evil\x1b[2Jname\n";
  // The second source also puts the first one's files under Documents, which the progress line and
  // the mirror path below rely on.
  job.sources.push_back(to_utf8(gone));
  configure({job});

  const auto r = run({"run-once"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("\n=== evil\\x1b[2Jname\\n ===\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  [1/1] Documents" + separator + shown_name + "   "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  ! '" + shown_gone + "' isn't available right now.\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dest / "Documents" / to_path(name)), "x");  // the file itself keeps its name

  const auto status = run({"status"});
  EXPECT_EQ(status.out.rfind("evil\\x1b[2Jname\\n: error \u2014 '" + shown_gone + "'", 0), 0u) << status.out;
  EXPECT_NE(status.out.find(", " + shown_gone + " -> "), std::string::npos) << status.out;
  // Looks for the raw characters anywhere in either output, which also catches a line that the
  // checks above do not name.
  for (const auto& out : {r.out, status.out}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\t'), std::string::npos);
    EXPECT_EQ(out.find("name\n"), std::string::npos);
    EXPECT_EQ(out.find(name), std::string::npos);
  }
}

TEST_F(RunOnceTest, AFailedPassLeavesTheJobInErrorAndTheNextJobRuns) {
  write_file(src / "a.txt", "alpha");
  write_file(home / "Broken" / "b.txt", "beta");
  Job broken = Job::create("Broken", {(home / "Broken").string()}, (home / "BrokenBackup").string());
  broken.id = "broken";
  // Broken stands first, so Docs can only run if the failure does not end the whole run.
  configure({broken, docs_job()});
  {
    // The state database refuses every file row of the broken job, as a failing disk would.
    Database db(home / "local" / "Vellowen" / "state.db");
    // Opening the database before the first run creates the files table the trigger needs. The
    // trigger is stored in the file, so it also fires in the program's process, and RAISE makes
    // the insert fail with the given text. The block closes this connection before the program
    // starts.
    db.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.job_id = 'broken' "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  }

  const auto r = run({"run-once"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The failed job prints no counter line, so report_of below finds the one of Docs.
  EXPECT_EQ(r.out.rfind("\n=== Broken ===\n\n  ! Backup ran into a problem: disk I/O error.\n\n=== Docs ===\n", 0), 0u)
      << r.out;
  EXPECT_EQ(report_of(r.out), "  copied 1  deleted 0  skipped 0  deferred 0  errors 0  in Ns\n");
  EXPECT_EQ(read_file(dest / "a.txt"), "alpha");

  Database db(home / "local" / "Vellowen" / "state.db");
  const auto state = db.get_job_state("broken");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "error");
  EXPECT_EQ(state->message, "Backup ran into a problem: disk I/O error.");
  // Asks for the newest event only, so the failure has to be the last thing logged for this job.
  const auto events = db.recent_events(1, std::string("broken"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].message, "Backup ran into a problem: disk I/O error.");
  EXPECT_EQ(db.get_job_state("docs")->status, "idle");
}

}  // namespace
}  // namespace vellowen
