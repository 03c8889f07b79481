// The backup pass over real trees, a real destination and a real state database; time through a
// fake clock, lock and disk failures through the file-system table.
#include "vellowen/engine/runner.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "vellowen/engine/mounts.h"
#include "support/faulty_fs.h"
#include "vellowen/os_error.h"

namespace vellowen::engine {
namespace {

using testing::names_in;
using testing::read_file;
using testing::write_file;

class Runner : public ::testing::Test, protected testing::ScanFixture {
 protected:
  void TearDown() override { fsys.clear(); }
  // A full pass, a second after the one before (scans tell vanished files by their start times).
  RunReport full() {
    clock.advance(1);
    return run_once(fsys, job, db, {}, {}, clock);
  }
};

TEST(Human, SizeWording) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 bytes"},          {1, "1 bytes"},
      {1023, "1023 bytes"},    {1024, "1.0 KB"},
      {1536, "1.5 KB"},        {1048575, "1,024 KB"},
      {1048576, "1.0 MB"},     {1572864, "1.5 MB"},
      {2147483648, "2.0 GB"},  {1024LL * 1024 * 1024 * 1024 * 1024, "1,024 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(_human(bytes), text) << bytes;
}

TEST_F(Runner, AFullPassCopiesRemovesAndSaysSo) {
  write_file(src / "a.txt", std::string(1024 * 1024, 'a'));
  write_file(src / "b.txt", std::string(256 * 1024, 'b'));
  write_file(src / "c.txt", std::string(256 * 1024, 'c'));
  write_file(src / "d.txt", "d");
  write_file(src / "e.txt", "e");
  std::vector<std::string> seen;
  auto report = run_once(fsys, job, db, {}, [&](const std::string& id, std::int64_t pos, std::int64_t total,
                                          const std::string& rel) {
    EXPECT_EQ(id, job.id);
    seen.push_back(fmt::format("{}/{} {}", pos, total, rel));
  }, clock);
  EXPECT_EQ(report.copied, 5);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front().substr(0, 4), "1/5 ");
  EXPECT_FALSE(report.had_trouble());

  fs::remove(src / "d.txt");
  fs::remove(src / "e.txt");
  write_file(src / "a.txt", std::string(1024 * 1024, 'A'));
  write_file(src / "b.txt", std::string(256 * 1024, 'B'));
  write_file(src / "c.txt", std::string(256 * 1024, 'C'));
  report = full();
  EXPECT_EQ(report.copied, 3);
  EXPECT_EQ(report.deleted, 2);
  EXPECT_EQ(report.bytes_copied, 1536 * 1024);
  EXPECT_EQ(state(), "idle: Everything is backed up.");
  EXPECT_EQ(events().back(), "info: Backed up 3 files (1.5 MB), removed 2.");

  // Nothing to do: idle again, and no summary event.
  const auto before = events().size();
  report = full();
  EXPECT_EQ(report.copied + report.deleted, 0);
  EXPECT_EQ(state(), "idle: Everything is backed up.");
  EXPECT_EQ(events().size(), before);

  // Only removals: said as such, not as a backup of no files.
  fs::remove(src / "c.txt");
  report = full();
  EXPECT_EQ(report.deleted, 1);
  EXPECT_EQ(events().back(), "info: Removed 1 file deleted from your folders.");
}

// A pass stopped part-way (pause, quit) records what it copied, keeps the rest queued and never
// says it finished: not by its state, not by its summary, and a stopped walk removes nothing.
TEST_F(Runner, APassStoppedPartWayNeverSaysItFinished) {
  for (int i = 0; i < 6; ++i) write_file(src / fmt::format("f{}.txt", i), "x");
  ASSERT_EQ(full().copied, 6);
  const auto before = events().size();
  std::stop_source stop;
  {
    // Stopped before the walk: Cancelled, and the files that "vanished" from an unfinished walk stay.
    stop.request_stop();
    StopScope scope(stop.get_token());
    fs::remove(src / "f0.txt");
    clock.advance(1);
    EXPECT_THROW(run_once(fsys, job, db, {}, {}, clock), Cancelled);
  }
  EXPECT_TRUE(fs::exists(dst / "f0.txt"));
  ASSERT_TRUE(row("f0.txt"));
  EXPECT_EQ(state(), "scanning: Checking for changes\u2026");

  // Stopped while copying: the first copy is handed out, then the stop comes.
  for (int i = 1; i < 6; ++i) write_file(src / fmt::format("f{}.txt", i), "changed");
  std::stop_source during;
  std::int64_t handed = 0;
  RunReport report;
  {
    StopScope scope(during.get_token());
    clock.advance(1);
    report = run_once(fsys, job, db, {}, [&](const std::string&, std::int64_t, std::int64_t, const std::string&) {
      if (++handed == 1) during.request_stop();
    }, clock);
  }
  EXPECT_TRUE(report.cancelled);
  EXPECT_LE(report.copied, 1);
  EXPECT_EQ(report.deleted, 0) << "a stopped pass went on to its removals";
  EXPECT_EQ(state(), "copying: Copying your files\u2026");
  EXPECT_EQ(events().size(), before) << "a stopped pass wrote a summary";
  std::int64_t outstanding = 0;
  for (int i = 1; i < 6; ++i) outstanding += row(fmt::format("f{}.txt", i))->status == "pending";
  EXPECT_EQ(outstanding, 5 - report.copied);

  // The next pass finishes the work.
  report = full();
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(state(), "idle: Everything is backed up.");
  EXPECT_FALSE(fs::exists(dst / "f0.txt"));
  EXPECT_EQ(read_file(dst / "f5.txt"), "changed");
}

TEST_F(Runner, AnUnpluggedDriveLeavesEverythingAsItWas) {
  write_file(src / "a.txt", "a");
  ASSERT_EQ(full().copied, 1);
  const auto rows = db.iter_files(job.id);
  const auto before = events().size();
  job.destination = fmt::format("/mnt/vellowen-absent-{}/Backup", std::random_device{}());
  const auto report = full();
  EXPECT_TRUE(report.offline);
  EXPECT_TRUE(report.had_trouble());
  EXPECT_EQ(state(), "offline: Waiting for the backup drive to be reconnected.");
  EXPECT_EQ(db.iter_files(job.id), rows);
  EXPECT_EQ(events().size(), before);
}

TEST_F(Runner, RecordedStateIsCheckedAgainstTheDestination) {
  for (int i = 0; i < 30; ++i) write_file(src / fmt::format("f{:02}.txt", i), std::to_string(i));
  ASSERT_EQ(full().copied, 30);

  // The 26th "ok" row in the database's order is missing: the sample stops after 25 present rows.
  const auto ok = db.iter_files(job.id, std::string("ok"));
  fs::remove(dst / ok[25].rel_path);
  EXPECT_FALSE(ensure_state_matches_destination(fsys, job, db));
  EXPECT_TRUE(db.get_file(job.id, ok[25].rel_path));

  // The first one missing: the rows are forgotten, and the pass copies everything again.
  fs::remove_all(dst);
  fs::create_directories(dst);
  auto report = full();
  EXPECT_EQ(report.copied, 30);
  EXPECT_NE(std::find(events().begin(), events().end(),
                      "info: The backup folder no longer has the files we copied there, so they're being copied "
                      "again."),
            events().end());

  // A new destination: everything goes to the new place.
  const auto moved = dir / "elsewhere";
  fs::create_directories(moved);
  job.destination = moved.string();
  report = full();
  EXPECT_EQ(report.copied, 30);
  EXPECT_EQ(events().end()[-2],
            "info: The backup location changed, so everything is being copied to the new place.");
  EXPECT_EQ(read_file(moved / "f07.txt"), "7");
}

// A removal cut short after its file went into the quarantine and before its row was forgotten
// leaves an "ok" row with no mirror file; its source is gone too. The next pass finishes the
// removal instead of taking the destination for a new one: forgetting every row would leave the
// other files removed at the source in the mirror for good.
TEST_F(Runner, ARemovalCutShortIsFinishedNotTakenForANewDestination) {
  write_file(src / "a.txt", "a");
  write_file(src / "b.txt", "b");
  write_file(src / "c.txt", "c");
  ASSERT_EQ(full().copied, 3);
  fs::remove(src / "b.txt");
  fs::remove(src / "c.txt");
  fs::create_directories(deleted_dir(dst) / "b.txt");
  fs::rename(dst / "b.txt", deleted_dir(dst) / "b.txt" / "2023-11-14T22-13-20.txt");

  const auto report = full();
  EXPECT_EQ(report.copied, 0);
  EXPECT_EQ(report.deleted, 2);
  EXPECT_EQ(testing::names_in(dst), (std::vector<std::string>{".vellowen", "a.txt"}));
  EXPECT_FALSE(row("b.txt"));
  EXPECT_FALSE(row("c.txt"));
  for (const auto& event : events()) EXPECT_EQ(event.find("no longer has the files"), std::string::npos) << event;
}

TEST_F(Runner, AFileInUseIsDeferredFourTimesThenAnError) {
  write_file(src / "locked.txt", "busy");
  testing::ScopedFault locked(fsys, testing::Fault::in_use(sysio::Call::open_read, 1, true));
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    const auto report = full();
    EXPECT_EQ(report.deferred, 1);
    EXPECT_EQ(report.errors, 0);
    EXPECT_FALSE(report.had_trouble());
    EXPECT_EQ(state(), "idle: 1 file(s) are in use \u2014 will retry shortly.");
  }
  const auto report = full();
  EXPECT_EQ(report.deferred, 0);
  EXPECT_EQ(report.errors, 1);
  // The one file in error is named.
  EXPECT_EQ(state(), "error: 'locked.txt' is open in another program. It'll be backed up once it's closed.");
  EXPECT_EQ(events().back(), "error: 'locked.txt' is open in another program. It'll be backed up once it's closed.");
  EXPECT_EQ(db.get_file(job.id, "locked.txt")->status, "error");
  EXPECT_FALSE(fs::exists(dst / "locked.txt"));
  // Each pass waited 0.5 s and 1 s between its three attempts, through the clock.
  EXPECT_EQ(clock.sleeps().size(), 10u);
}

// A batch that doesn't fit is refused whole; the state and the pass's own report give the reason,
// told once, until a pass has room for its copies.
TEST_F(Runner, ABatchRefusedForSpaceSaysWhyUntilItFits) {
  struct Tight : testing::FaultyFileSystem {
    std::uint64_t free_bytes = 0;
    sysio::Space space(const fs::path&) override { return {free_bytes, 1ULL << 40}; }
  } tight;
  write_file(src / "big.bin", std::string(1536 * 1024, 'b'));
  const auto sentence = "Not enough space on the backup drive for 1.5 MB of changes.";
  tight.free_bytes = 256 * 1024 * 1024;  // only the headroom a copy keeps free
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    clock.advance(1);
    const auto report = run_once(tight, job, db, {}, {}, clock);
    EXPECT_EQ(report.copied, 0);
    EXPECT_EQ(report.errors, 1);
    EXPECT_EQ(report.problems, std::vector<std::string>{sentence});
    EXPECT_EQ(state(), std::string("error: ") + sentence);
  }
  const auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("error: ") + sentence), 1) << "told once";
  // A targeted pass with nothing to copy proves nothing about the space: the file still waits.
  clock.advance(1);
  run_targeted(tight, job, db, {(src / "elsewhere.txt").string()}, {}, {}, clock);
  EXPECT_EQ(state(), std::string("error: ") + sentence);
  tight.free_bytes = 1ULL << 40;
  clock.advance(1);
  const auto fits = run_targeted(tight, job, db, {(src / "big.bin").string()}, {}, {}, clock);
  EXPECT_EQ(fits.copied, 1);
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

TEST_F(Runner, AFailedCopyIsRecordedAndTheNextPassFinishesIt) {
  write_file(src / "a.txt", "alpha");
  {
    testing::ScopedFault broken(fsys, {sysio::Call::fsync, 1, EIO, true});
    const auto report = full();
    EXPECT_EQ(report.errors, 1);
    EXPECT_EQ(db.get_file(job.id, "a.txt")->status, "error");
    EXPECT_FALSE(fs::exists(dst / "a.txt"));
  }
  const auto report = full();
  EXPECT_EQ(report.copied, 1);
  EXPECT_EQ(read_file(dst / "a.txt"), "alpha");
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

// A mirror folder that cannot exist (a file stands where it must be) fails the copies under it and
// the pass; a "not found" there is not the source's file gone, and nothing may pass as backed up.
TEST_F(Runner, ADestinationBlockedByAFileIsNeverCalledBackedUp) {
  struct Case {
    const char* name;
    bool source_has_file;
    bool blocked_inside_mirror;  // else the destination itself lies below a file
    const char* state_prefix;
  };
  const Case cases[] = {
      {"destination below a file, a file to copy", true, false,
       "error: Can't write to the backup folder (Not a directory)."},
      {"destination below a file, nothing to copy", false, false,
       "error: Can't write to the backup folder (Not a directory)."},
      {"a file where a mirror folder must be", true, true, "error: 'a.txt' "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vellowen::testing::TempDir base;
    const auto source = base / "source";
    fs::create_directories(source / "sub");
    if (c.source_has_file) write_file(source / "sub" / "a.txt", "alpha");
    write_file(base / "blocker", "a file");
    Job blocked = Job::create("Blocked", {source.string()}, c.blocked_inside_mirror ? (base / "mirror").string()
                                                                                     : (base / "blocker" / "backup").string());
    if (c.blocked_inside_mirror) write_file(base / "mirror" / "sub", "a file where the folder goes");
    clock.advance(1);
    const auto report = run_once(fsys, blocked, db, {}, {}, clock);
    EXPECT_TRUE(report.had_trouble());
    EXPECT_EQ(report.copied + report.skipped, 0);
    // The file, and the backup folder that can't be written.
    EXPECT_EQ(report.errors, (c.source_has_file ? 1 : 0) + (c.blocked_inside_mirror ? 0 : 1));
    const auto row = db.get_job_state(blocked.id);
    ASSERT_TRUE(row.has_value());
    const auto state = row->status + ": " + row->message.value_or("");
    EXPECT_EQ(state.rfind(c.state_prefix, 0), 0u) << state;
    if (c.source_has_file) {
      EXPECT_EQ(db.get_file(blocked.id, IS_WINDOWS ? "sub\\a.txt" : "sub/a.txt")->status, "error");
      // Cleared, the next pass copies it.
      fs::remove(c.blocked_inside_mirror ? base / "mirror" / "sub" : base / "blocker");
      clock.advance(1);
      EXPECT_EQ(run_once(fsys, blocked, db, {}, {}, clock).copied, 1);
      const auto mirror = c.blocked_inside_mirror ? base / "mirror" : base / "blocker" / "backup";
      EXPECT_EQ(read_file(mirror / "sub" / "a.txt"), "alpha");
    }
  }
}

// Where the destination's volume can be flushed whole, small files are made durable a group at a
// time by one flush; a large file, or any file where the volume cannot be flushed whole, by its own.
TEST_F(Runner, SmallFilesShareAVolumeFlushPerGroupLargeOnesAndOtherVolumesFlushEachFile) {
  for (int i = 0; i < 300; ++i) write_file(src / fmt::format("d{}/f{}.txt", i % 7, i), fmt::format("small {}", i));
  write_file(src / "big.bin", std::string(5 * 1024 * 1024, 'B'));
  for (const bool volume_syncs : {true, false}) {
    SCOPED_TRACE(volume_syncs ? "volume flushed whole" : "each file flushed");
    fs::remove_all(dst);
    fs::create_directories(dst);
    db.forget_job(job.id);
    db.commit();
    fsys.clear();
    fsys.volume_syncs = volume_syncs;
    const auto report = full();
    EXPECT_EQ(report.copied, 301);
    EXPECT_FALSE(report.had_trouble());
    const int flushes = fsys.calls_made(sysio::Call::fsync);
    if (volume_syncs) {
      EXPECT_GE(flushes, 3);  // the large file's own, and two for a group of small ones
      EXPECT_LE(flushes, 7);  // 300 small files fit in two groups
      EXPECT_LE(fsys.calls_made(sysio::Call::sync_dir), 2);  // only for the new control folder
    } else {
      EXPECT_GE(flushes, 301);
      EXPECT_GE(fsys.calls_made(sysio::Call::sync_dir), 8);  // the seven folders, the destination
    }
    EXPECT_EQ(read_file(dst / "d3/f10.txt"), "small 10");
    EXPECT_EQ(fs::file_size(dst / "big.bin"), 5u * 1024 * 1024);
    EXPECT_TRUE(names_in(dst / ".vellowen" / "tmp").empty());
    EXPECT_EQ(db.stats(job.id).files, 301);
    EXPECT_EQ(db.iter_files(job.id, std::string("ok")).size(), 301u);
  }
  fsys.volume_syncs = false;
}

// A failed flush of the volume fails its whole group: the first (the copies' data) leaves none of
// them in the mirror or in tmp; the second (the names) leaves them in place but not recorded as
// backed up. Either way the next pass copies them.
TEST_F(Runner, AFailedVolumeFlushFailsItsGroupAndTheNextPassCopiesIt) {
  fsys.volume_syncs = true;
  for (const int failing : {1, 2}) {
    SCOPED_TRACE(failing == 1 ? "data flush fails" : "names flush fails");
    const auto content = [&](int i) { return fmt::format("content {} {}", failing, i); };
    for (int i = 0; i < 5; ++i) write_file(src / fmt::format("f{}.txt", i), content(i));
    {
      testing::ScopedFault broken(fsys, {sysio::Call::fsync, failing, EIO, false});
      const auto report = full();
      EXPECT_EQ(report.copied, 0);
      EXPECT_EQ(report.errors, 5);
    }
    if (failing == 1) {
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(dst / fmt::format("f{}.txt", i)));
    }
    EXPECT_TRUE(names_in(dst / ".vellowen" / "tmp").empty());
    EXPECT_EQ(db.get_file(job.id, "f0.txt")->status, "error");
    const auto report = full();
    EXPECT_EQ(report.copied, 5);
    EXPECT_EQ(read_file(dst / "f4.txt"), content(4));
    EXPECT_EQ(db.get_file(job.id, "f4.txt")->status, "ok");
  }
  fsys.volume_syncs = false;
}

TEST_F(Runner, HeldDeletionsWinOverErrors) {
  for (int i = 0; i < 50; ++i) write_file(src / fmt::format("f{}.txt", i), "x");
  ASSERT_EQ(full().copied, 50);
  for (int i = 0; i < 50; ++i) fs::remove(src / fmt::format("f{}.txt", i));
  write_file(src / "new.txt", "n");
  testing::ScopedFault broken(fsys, {sysio::Call::rename, 1, EIO, true});
  const auto report = full();
  EXPECT_EQ(report.errors, 1);
  EXPECT_EQ(report.held_deletions, 50);
  EXPECT_EQ(state(), "held: " + report.hold_reason);
  EXPECT_EQ(events().back(), "warning: " + report.hold_reason);
  EXPECT_TRUE(fs::exists(dst / "f0.txt"));
}

TEST_F(Runner, ATargetedPassHandlesDeletedFoldersAndPickedFiles) {
  for (int i = 0; i < 60; ++i) write_file(src / "project" / fmt::format("f{}.txt", i), "x");
  write_file(src / "keep.txt", "k");
  const auto picked = dir / "elsewhere" / "notes.tmp";
  write_file(picked, "picked");
  job.files = {picked.string()};
  ASSERT_EQ(full().copied, 62);

  // The whole folder goes in one notification: no mass-deletion guard in a targeted pass.
  fs::remove_all(src / "project");
  write_file(picked, "picked, edited");
  write_file(src / "skip.tmp", "excluded");
  const auto report = run_targeted(fsys, job, db, {(src / "project").string(), picked.string(), (src / "skip.tmp").string()},
                                   {}, {}, clock);
  EXPECT_EQ(report.deleted, 60);
  EXPECT_EQ(report.copied, 1);
  EXPECT_FALSE(fs::exists(dst / "project"));
  EXPECT_EQ(read_file(dst / "notes.tmp"), "picked, edited");
  EXPECT_FALSE(fs::exists(dst / "skip.tmp"));
  EXPECT_TRUE(fs::exists(dst / "keep.txt"));
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

}  // namespace
}  // namespace vellowen::engine

namespace vellowen::engine {
namespace {

// Only "not found" removes anything. A targeted pass given a path it cannot read, or a path whose
// source is out of reach, removes nothing: it reports the problem and hands the path back.
TEST_F(Runner, ATargetedPassRemovesNothingItCannotSeeIsGone) {
  auto second = dir / "music";
  write_file(src / "docs" / "a.txt", "a");
  write_file(src / "docs" / "b.txt", "b");
  write_file(second / "song.mp3", "la");
  job.sources = {src.string(), second.string()};
  ASSERT_EQ(full().copied, 3);
  const auto music = dst / "music" / "song.mp3";
  const auto docs = dst / "src" / "docs";

  struct Case {
    const char* name;
    std::function<void()> before;  // what happens at the source
    std::vector<std::string> changed;
    std::function<void()> after;   // puts things back
    std::string problem;
  };
  std::unique_ptr<testing::ScopedFault> fault;
  const fs::path moved_away = dir / "music-unplugged";
  const Case cases[] = {
      {"a folder whose status fails with a permission error",
       [&] { fault = std::make_unique<testing::ScopedFault>(fsys, testing::Fault{sysio::Call::stat, 1, EACCES, true, src / "docs"}); },
       {(src / "docs").string()}, [&] { fault.reset(); },
       "Couldn't read '" + (src / "docs").string() + "' (Permission denied)."},
      {"a file whose status fails with an I/O error",
       [&] { fault = std::make_unique<testing::ScopedFault>(fsys, testing::Fault{sysio::Call::stat, 1, EIO, true, src / "docs" / "a.txt"}); },
       {(src / "docs" / "a.txt").string()}, [&] { fault.reset(); },
       "Couldn't read '" + (src / "docs" / "a.txt").string() + "' (Input/output error)."},
      {"a share that dropped",
       [&] { fault = std::make_unique<testing::ScopedFault>(fsys, testing::Fault{sysio::Call::stat, 1, ENOTCONN, true, src}); },
       {(src / "docs").string()}, [&] { fault.reset(); },
       // The system's own wording: the Windows runtime has none for this error number.
       "Couldn't read '" + (src / "docs").string() + "' (" + os_error_description(ENOTCONN) + ")."},
      {"the source unplugged: events on its root and on a file below it",
       [&] { fs::rename(second, moved_away); }, {second.string(), (second / "song.mp3").string()},
       [&] { fs::rename(moved_away, second); }, "'" + second.string() + "' isn't available right now."},
  };
  // The first problem met is named, and the others still open are counted.
  const auto first_and_others = [&] {
    const auto others = static_cast<int>(db.problems(job.id).size()) - 1;
    if (others <= 0) return "error: " + cases[0].problem;
    return fmt::format("error: {} {} other {} your attention too.", cases[0].problem, others,
                       others == 1 ? "problem needs" : "problems need");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const auto report = run_targeted(fsys, job, db, c.changed, {}, {}, clock);
    c.after();
    EXPECT_EQ(report.deleted, 0);
    EXPECT_EQ(report.problems, std::vector<std::string>{c.problem});
    EXPECT_EQ(report.retry_paths, c.changed);
    EXPECT_TRUE(report.had_trouble());
    // Open until a pass reads the path again: no targeted pass about other paths clears it.
    EXPECT_EQ(state(), first_and_others());
    const auto open = db.problems(job.id);
    EXPECT_TRUE(std::any_of(open.begin(), open.end(), [&](const ProblemRow& p) { return p.message == c.problem; }));
    EXPECT_TRUE(fs::exists(docs / "a.txt") && fs::exists(docs / "b.txt") && fs::exists(music));
    EXPECT_EQ(db.stats(job.id).files, 3);
    EXPECT_TRUE(names_in(deleted_dir(dst)).empty()) << "nothing went into the quarantine";
  }
  // Once readable again, a real deletion goes through, and proves the problem of that path gone
  // (not the folder's: the pass did not read the folder).
  fs::remove(src / "docs" / "a.txt");
  EXPECT_EQ(run_targeted(fsys, job, db, {(src / "docs" / "a.txt").string()}, {}, {}, clock).deleted, 1);
  EXPECT_FALSE(fs::exists(docs / "a.txt"));
  const auto open = db.problems(job.id);
  EXPECT_TRUE(std::none_of(open.begin(), open.end(), [&](const ProblemRow& p) { return p.message == cases[1].problem; }));
  EXPECT_EQ(open.size(), 3u);
  EXPECT_EQ(state(), first_and_others());
  // A full pass reads everything: no problem is left.
  full();
  EXPECT_TRUE(db.problems(job.id).empty());
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

// A full scan: a file removed between its folder's listing and its status is simply gone; an
// unreadable picked file is not.
TEST_F(Runner, AFullScanTellsAVanishedEntryFromAnUnreadableOne) {
  write_file(src / "a.txt", "a");
  write_file(src / "b.txt", "b");
  const auto picked = dir / "elsewhere" / "plan.txt";
  write_file(picked, "p");
  job.files = {picked.string()};
  ASSERT_EQ(full().copied, 3);
  {
    // The listing still names a.txt, but it is gone by the time its status is read.
    testing::ScopedFault vanished(fsys, {sysio::Call::stat, 1, ENOENT, false, src / "a.txt"});
    const auto report = full();
    EXPECT_TRUE(report.problems.empty());
    EXPECT_EQ(report.deleted, 1);
    EXPECT_FALSE(fs::exists(dst / "a.txt"));
  }
  {
    testing::ScopedFault unreadable(fsys, {sysio::Call::stat, 1, EIO, true, picked});
    const auto report = full();
    EXPECT_EQ(report.deleted, 0);
    EXPECT_EQ(report.problems, std::vector<std::string>{"Couldn't read '" + picked.string() + "' (Input/output error)."});
    EXPECT_TRUE(fs::exists(dst / "plan.txt"));
  }
  fs::remove(picked);
  const auto report = full();
  EXPECT_EQ(report.deleted, 1) << "a picked file that is not found is gone";
  EXPECT_FALSE(fs::exists(dst / "plan.txt"));
}

// The destination check forgets the job's records only when a copied file is not found; a mirror
// file it cannot read says nothing.
TEST_F(Runner, TheDestinationCheckForgetsOnlyOnNotFound) {
  for (int i = 0; i < 5; ++i) write_file(src / fmt::format("f{}.txt", i), "x");
  ASSERT_EQ(full().copied, 5);
  {
    testing::ScopedFault unreadable(fsys, {sysio::Call::stat, 1, EACCES, true, dst});
    EXPECT_FALSE(ensure_state_matches_destination(fsys, job, db));
    EXPECT_EQ(db.stats(job.id).ok, 5);
  }
  fs::remove(dst / "f3.txt");
  EXPECT_TRUE(ensure_state_matches_destination(fsys, job, db));
  EXPECT_EQ(db.stats(job.id).files, 0);
}

// A row says "ok" only after the folders its copy changed are synced: a folder that cannot be
// synced leaves the group unrecorded, and the next pass finishes the work.
TEST_F(Runner, AFailedFolderSyncLeavesTheGroupUnrecorded) {
  write_file(src / "a.txt", "a");
  write_file(src / "sub" / "b.txt", "b");
  {
    testing::ScopedFault broken(fsys, {sysio::Call::sync_dir, 1, EIO, true});
    const auto report = full();
    EXPECT_EQ(report.copied, 0);
    // The two files, and the backup's control folder that could not be made durable.
    EXPECT_EQ(report.errors, 3);
    EXPECT_NE(db.get_file(job.id, "a.txt")->status, "ok");
    EXPECT_NE(db.get_file(job.id, "sub/b.txt")->status, "ok");
    EXPECT_EQ(state().rfind("error: Can't write to the backup folder (", 0), 0u) << state();
    EXPECT_EQ(state().find("Errno"), std::string::npos) << "no error numbers: " << state();
    EXPECT_NE(state().find(" 2 files couldn't be backed up."), std::string::npos) << state();
  }
  const auto synced_before = fsys.calls_made(sysio::Call::sync_dir);
  const auto report = full();
  EXPECT_EQ(report.copied, 2);
  EXPECT_EQ(db.get_file(job.id, "a.txt")->status, "ok");
  EXPECT_GT(fsys.calls_made(sysio::Call::sync_dir), synced_before);
  EXPECT_EQ(state(), "idle: Everything is backed up.");

  // A removal's folders too: the row stays until they are synced.
  fs::remove(src / "sub" / "b.txt");
  {
    testing::ScopedFault broken(fsys, {sysio::Call::sync_dir, 1, EIO, true});
    const auto failed = full();
    EXPECT_EQ(failed.deleted, 0);
    EXPECT_EQ(failed.errors, 1);
    EXPECT_TRUE(db.get_file(job.id, "sub/b.txt"));
  }
  // The next pass finds the mirror without the file (the destination check sees it missing and the
  // records are rebuilt), and the quarantine holds it.
  full();
  EXPECT_FALSE(db.get_file(job.id, "sub/b.txt"));
  EXPECT_FALSE(fs::exists(dst / "sub" / "b.txt"));
  EXPECT_EQ(names_in(deleted_dir(dst) / "sub" / "b.txt").size(), 1u);
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

// A destination that goes away while a group of copies is being made durable (the drive unplugged,
// an empty folder left where it was mounted) ends the pass offline before anything of the group is
// recorded: no row says "ok", nothing is written into the folder left behind, nothing is
// forgotten. With the drive back, the next pass finishes the work.
TEST_F(Runner, ADestinationGoneBeforeItsGroupIsRecordedLeavesNoRowOk) {
  for (const bool whole_volume : {false, true}) {
    SCOPED_TRACE(whole_volume ? "one flush of the volume per group" : "a sync per file and folder");
    fsys.volume_syncs = whole_volume;
    const auto tree = src / (whole_volume ? "volume" : "folders");
    write_file(tree / "first.txt", "first");
    ASSERT_EQ(full().copied, 1);
    for (int i = 0; i < 5; ++i) write_file(tree / "sub" / fmt::format("f{}.txt", i), std::to_string(i));
    const auto rows = db.iter_files(job.id);
    const auto away = dir / "unplugged";
    bool pulled = false;
    fsys.before = [&](sysio::Call call, const fs::path&) {
      if (pulled || call != (whole_volume ? sysio::Call::fsync : sysio::Call::sync_dir)) return;
      pulled = true;
      fs::rename(dst, away);
      fs::create_directories(dst);  // the mount point left behind
    };
    const auto report = full();
    fsys.before = {};
    ASSERT_TRUE(pulled);
    EXPECT_TRUE(report.offline);
    EXPECT_EQ(report.copied, 0);
    EXPECT_EQ(state(), "offline: Waiting for the backup drive to be reconnected.");
    EXPECT_TRUE(names_in(dst).empty()) << "nothing written into the folder left behind";
    for (const auto& r : db.iter_files(job.id))
      EXPECT_TRUE(r.status != "ok" || std::find(rows.begin(), rows.end(), r) != rows.end()) << r.rel_path;

    fs::remove(dst);
    fs::rename(away, dst);
    const auto again = full();
    EXPECT_FALSE(again.had_trouble());
    EXPECT_EQ(read_file(dst / fs::relative(tree, src) / "sub" / "f4.txt"), "4");
    EXPECT_EQ(db.iter_files(job.id, std::string("ok")).size(), db.iter_files(job.id).size());
    EXPECT_EQ(state(), "idle: Everything is backed up.");
  }
  fsys.volume_syncs = false;
}

// The destination folder gone while its disk stays: it was deleted by the user, and the pass makes
// it again and copies everything there. When it cannot be made (a share whose folder is gone below
// a mount that stays, as a network mount of the desktop's file manager does), the job is offline
// and forgets nothing, so the share coming back costs no copy.
TEST_F(Runner, AMissingDestinationIsMadeAgainOnlyWhereItWas) {
  for (int i = 0; i < 3; ++i) write_file(src / fmt::format("f{}.txt", i), std::to_string(i));
  ASSERT_EQ(full().copied, 3);
  const auto rows = db.iter_files(job.id);
  const auto away = dir / "share-away";
  fs::rename(dst, away);
  {
    testing::ScopedFault refused(fsys, {sysio::Call::mkdir, 1, EACCES, true, dst});
    const auto report = full();
    EXPECT_TRUE(report.offline);
    EXPECT_EQ(db.iter_files(job.id), rows);
    EXPECT_FALSE(fs::exists(dst));
  }
  fs::rename(away, dst);
  auto report = full();
  EXPECT_FALSE(report.had_trouble());
  EXPECT_EQ(report.copied, 0) << "the share is back with every file";

  fs::remove_all(dst);
  report = full();
  EXPECT_EQ(report.copied, 3);
  EXPECT_EQ(read_file(dst / "f2.txt"), "2");
  EXPECT_EQ(state(), "idle: Everything is backed up.");
}

// A file system that reports another device for everything at or below one folder, as a drive
// plugged back in (or any file system after a reboot) may be numbered anew.
class RenumberedFileSystem : public testing::FaultyFileSystem {
 public:
  fs::path below;
  sysio::FileInfo stat(const fs::path& path, bool follow) override {
    auto info = FaultyFileSystem::stat(path, follow);
    if (!below.empty() && testing::is_at_or_below(path, below)) info.device += 1000;
    return info;
  }
};

// The same drive under a new device number, at the mount point it had: the pass goes on, and the
// sample of copied files says it is the same backup. Nothing is copied again.
TEST(RunnerIdentity, ADriveNumberedAnewAtItsMountPointIsTheSameBackup) {
  testing::ScanFixture world;
  RenumberedFileSystem renumbered;
  write_file(world.src / "a.txt", "a");
  world.clock.advance(1);
  ASSERT_EQ(run_once(renumbered, world.job, world.db, {}, {}, world.clock).copied, 1);
  renumbered.below = world.dst;
  write_file(world.src / "b.txt", "b");
  world.clock.advance(1);
  const auto report = run_once(renumbered, world.job, world.db, {}, {}, world.clock);
  EXPECT_FALSE(report.had_trouble());
  EXPECT_EQ(report.copied, 1);
  EXPECT_EQ(world.state(), "idle: Everything is backed up.");
  EXPECT_EQ(world.db.get_meta(destination_device_key(world.job)),
            std::to_string(real_file_system().stat(world.dst, true).device + 1000));
}

// The destination folder found on another device than recorded, while the file system it was on is
// still mounted somewhere else: the folder is not the backup (a link that now leads elsewhere, a
// folder made where the drive was). The job is offline, forgets nothing and writes nothing there.
TEST(RunnerIdentity, ADestinationOnAnotherDeviceThanRecordedIsOffline) {
  testing::ScanFixture world;
  RenumberedFileSystem renumbered;
  write_file(world.src / "a.txt", "a");
  world.clock.advance(1);
  ASSERT_EQ(run_once(renumbered, world.job, world.db, {}, {}, world.clock).copied, 1);
  const auto rows = world.db.iter_files(world.job.id);
  // As if the drive had been mounted at /proc (which stays mounted, and is not where dst is).
  world.db.set_meta(destination_mount_key(world.job), "/proc");
  renumbered.below = world.dst;
  write_file(world.src / "b.txt", "b");
  fs::remove(world.dst / "a.txt");
  for (const bool targeted : {false, true}) {
    world.clock.advance(1);
    const auto report = targeted ? run_targeted(renumbered, world.job, world.db, {(world.src / "b.txt").string()}, {},
                                                {}, world.clock)
                                 : run_once(renumbered, world.job, world.db, {}, {}, world.clock);
    EXPECT_TRUE(report.offline);
    EXPECT_EQ(world.state(), "offline: Waiting for the backup drive to be reconnected.");
    EXPECT_EQ(world.db.iter_files(world.job.id), rows);
    EXPECT_FALSE(fs::exists(world.dst / "b.txt"));
  }
}

// The system tells a write error of a volume once to each handle open when it happened: the flush
// that hears of it fails its group, and no copy of the same pass is recorded as done after it
// (a later flush through the same handle would say nothing of the error), however many groups follow.
TEST_F(Runner, AVolumeWriteErrorFailsEveryLaterCopyOfThePass) {
  fsys.volume_syncs = true;
  for (int i = 0; i < 300; ++i) write_file(src / fmt::format("d{}", i % 6) / fmt::format("f{}.txt", i), "x");
  {
    testing::ScopedFault once(fsys, {sysio::Call::fsync, 1, EIO, false});
    const auto report = full();
    EXPECT_EQ(report.copied, 0);
    EXPECT_EQ(report.errors, 300);
    EXPECT_GE(fsys.calls_made(sysio::Call::fsync), 2) << "a later group was flushed, and said nothing";
  }
  const auto report = full();
  EXPECT_EQ(report.copied, 300);
  EXPECT_EQ(state(), "idle: Everything is backed up.");
  fsys.volume_syncs = false;
}

}  // namespace
}  // namespace vellowen::engine
