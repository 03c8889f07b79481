// One mirror path, one source file: items of a job that would land on one mirror path never
// overwrite each other, whatever order the folders list in; and a mirror that lost files by hand
// is noticed by the next full pass.
#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "support/case_folding_fs.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/runner.h"

namespace vellowen::engine {
namespace {

using testing::names_in;
using testing::read_file;
using testing::ScanFixture;
using testing::write_file;

class MirrorPaths : public ::testing::Test, protected ScanFixture {
 protected:
  RunReport full(FileSystem& fsys) {
    clock.advance(1);
    return run_once(fsys, job, db, {}, {}, clock);
  }
  std::string last_event() { return db.recent_events(1, job.id).front().message; }
  testing::CaseFoldingFileSystem folding{dst};
};

TEST_F(MirrorPaths, TheProbeTellsWhetherTheDestinationIgnoresCase) {
  // Windows is taken to ignore case without a probe; a POSIX temporary folder keeps names apart.
  // The probe is made in the control folder a pass has made before it asks; without one it cannot
  // tell, and answers the reading that never lets two files overwrite each other.
  EXPECT_TRUE(destination_folds_case(real_file_system(), dst));
  ensure_control_dirs(real_file_system(), dst);
  EXPECT_EQ(destination_folds_case(real_file_system(), dst), IS_WINDOWS);
  EXPECT_TRUE(destination_folds_case(folding, dst));
  EXPECT_TRUE(names_in(tmp_dir(dst)).empty()) << "the probe leaves nothing behind";
}

// Names that differ only in case, on a destination that ignores case: the first by code point is
// backed up, the other is an error with its own sentence, on every pass; the one already in the
// mirror keeps its place when the other appears later.
TEST_F(MirrorPaths, NamesDifferingOnlyInCaseOnADestinationThatIgnoresCase) {
  if constexpr (IS_WINDOWS) GTEST_SKIP() << "a Windows source folder cannot hold two names that differ only in case";
  write_file(src / "Report.txt", "upper");
  write_file(src / "report.txt", "lower");
  const std::string sentence = "Couldn't back up 'report.txt': the backup drive can't keep it apart from 'Report.txt'.";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto report = full(folding);
    EXPECT_EQ(report.errors, 1);
    EXPECT_EQ(report.problems, std::vector<std::string>{sentence});
    EXPECT_EQ(names_in(dst), (std::vector<std::string>{".vellowen", "Report.txt"}));
    EXPECT_EQ(read_file(dst / "Report.txt"), "upper");
    // Told once, when it first appears.
    if (pass == 0) EXPECT_EQ(last_event(), sentence);
    EXPECT_EQ(db.get_job_state(job.id)->message, sentence);
    EXPECT_TRUE(names_in(versions_dir(dst)).empty()) << "the loser never overwrote the winner";
  }
  write_file(src / "report.txt", "lower, edited");
  full(folding);
  EXPECT_EQ(read_file(dst / "Report.txt"), "upper");

  // Once the other is gone, the remaining one is backed up alone.
  fs::remove(src / "Report.txt");
  auto report = full(folding);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(read_file(dst / "Report.txt"), "lower, edited");

  // Now "report.txt" holds the mirror path; a new "REPORT.txt" does not take it over.
  write_file(src / "REPORT.txt", "shouting");
  report = full(folding);
  EXPECT_EQ(report.problems, std::vector<std::string>{
                                 "Couldn't back up 'REPORT.txt': the backup drive can't keep it apart from 'report.txt'."});
  EXPECT_EQ(read_file(dst / "Report.txt"), "lower, edited");
  // A targeted pass over the newcomer alone decides the same.
  write_file(src / "REPORT.txt", "shouting louder");
  report = run_targeted(folding, job, db, {(src / "REPORT.txt").string()}, {}, {}, clock);
  EXPECT_EQ(report.errors, 1);
  EXPECT_EQ(read_file(dst / "Report.txt"), "lower, edited");
}

// A rename that changes only the case, on a destination that ignores case: the file stays in the
// mirror (the vanished name's removal must not take the living one's file).
TEST_F(MirrorPaths, ARenameThatChangesOnlyTheCaseKeepsTheFile) {
  write_file(src / "notes.txt", "n");
  ASSERT_EQ(full(folding).copied, 1);
  fs::rename(src / "notes.txt", src / "Notes.txt");
  const auto report = full(folding);
  EXPECT_FALSE(report.had_trouble());
  EXPECT_EQ(read_file(folding.resolve(dst / "Notes.txt")), "n");
  EXPECT_EQ(db.stats(job.id).files, 1);
  // The same through a targeted pass: the new name first, then the old one's removal.
  fs::rename(src / "Notes.txt", src / "NOTES.txt");
  run_targeted(folding, job, db, {(src / "NOTES.txt").string(), (src / "Notes.txt").string()}, {}, {}, clock);
  EXPECT_EQ(read_file(folding.resolve(dst / "NOTES.txt")), "n");
  EXPECT_EQ(db.get_job_state(job.id)->message, "Everything is backed up.");
}

// Within any job: two sources with one folder name, and a picked file named like a file at the top
// of the only source. The winner is the same whichever order the job lists them in.
TEST_F(MirrorPaths, TwoItemsOnOneMirrorPathInOneJob) {
  const auto a = dir / "a" / "Photos";
  const auto b = dir / "b" / "Photos";
  write_file(a / "x.jpg", "from a");
  write_file(b / "x.jpg", "from b");
  write_file(a / "only-a.jpg", "a");
  for (const auto& order : {std::vector<fs::path>{b, a}, std::vector<fs::path>{a, b}}) {
    job.sources = {order[0].string(), order[1].string()};
    const auto report = full(real_file_system());
    EXPECT_EQ(report.errors, 1);
    EXPECT_EQ(report.problems, std::vector<std::string>{fmt::format(
                                   "Couldn't back up '{}': the backup drive can't keep it apart from '{}'.",
                                   (b / "x.jpg").string(), (a / "x.jpg").string())});
    EXPECT_EQ(read_file(dst / "Photos" / "x.jpg"), "from a");
    EXPECT_EQ(read_file(dst / "Photos" / "only-a.jpg"), "a");
  }

  ScanFixture g;
  write_file(g.src / "plan.txt", "in the folder");
  const auto picked = g.dir / "desk" / "plan.txt";
  write_file(picked, "picked");
  g.job.files = {picked.string()};
  const auto report = run_once(real_file_system(), g.job, g.db, {}, {}, g.clock);
  EXPECT_EQ(report.errors, 1);
  // "/…/desk/plan.txt" sorts before "/…/src/plan.txt".
  EXPECT_EQ(read_file(g.dst / "plan.txt"), "picked");
  // Edits to the loser never reach the mirror, in a targeted pass either.
  write_file(g.src / "plan.txt", "in the folder, edited");
  run_targeted(real_file_system(), g.job, g.db, {(g.src / "plan.txt").string()}, {}, {}, g.clock);
  EXPECT_EQ(read_file(g.dst / "plan.txt"), "picked");
}

// A picked file named like a folder at the top of the mirror (a folder of the only source, or
// another source's folder in a job of several): the mirror cannot hold a file and a folder under one
// name. One of them is backed up, the other is one problem per pass naming both, on every pass, and
// neither errors on its own nor ever replaces or removes the other's copy. What the mirror holds
// under the name keeps it; a name it does not hold yet goes to the picked file.
TEST_F(MirrorPaths, APickedFileNamedLikeAFolderAtTheTop) {
  struct Case {
    const char* what;
    bool several_sources;
    bool folding;  // a destination that ignores case
    const char* picked_name;
  };
  const Case cases[] = {
      {"a folder of the only source", false, false, "Photos"},
      {"the folder of another source", true, false, "Photos"},
      {"a folder named in another case, on a destination that ignores case", false, true, "photos"},
  };
  // A mirror file's content; "(none)" where there is no file.
  const auto content = [](const fs::path& path) { return fs::is_regular_file(path) ? read_file(path) : "(none)"; };
  for (const auto& c : cases) {
    for (const bool folder_first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.what << (folder_first ? ", the folder in the mirror first" : ""));
      ScanFixture g;
      testing::CaseFoldingFileSystem folding(g.dst);
      FileSystem& fsys = c.folding ? static_cast<FileSystem&>(folding) : real_file_system();
      const auto folder = c.several_sources ? g.dir / "pictures" / "Photos" : g.src / "Photos";
      write_file(folder / "a.jpg", "in the folder");
      write_file(folder / "trip" / "b.jpg", "deeper");
      write_file(g.src / "notes.txt", "other");
      const auto picked = g.dir / "desk" / c.picked_name;
      write_file(picked, "picked");
      if (c.several_sources) g.job.sources = {g.src.string(), folder.string()};
      const auto full = [&] {
        g.clock.advance(1);
        return run_once(fsys, g.job, g.db, {}, {}, g.clock);
      };
      const auto targeted = [&](const fs::path& path) {
        return run_targeted(fsys, g.job, g.db, {path.string()}, {}, {}, g.clock);
      };
      if (folder_first) {
        ASSERT_EQ(full().copied, 3);
      }
      g.job.files = {picked.string()};

      // Named by their source paths, or by their names where these differ.
      const bool same_name = std::string(c.picked_name) == "Photos";
      const auto file_named = same_name ? picked.string() : c.picked_name;
      const auto folder_named = same_name ? folder.string() : "Photos";
      const auto sentence = fmt::format("Couldn't back up '{}': the backup drive can't keep it apart from '{}'.",
                                        folder_first ? file_named : folder_named,
                                        folder_first ? folder_named : file_named);
      const auto winner_intact = [&] {
        if (folder_first) {
          EXPECT_EQ(content(g.dst / "Photos" / "a.jpg"), "in the folder");
          EXPECT_EQ(content(g.dst / "Photos" / "trip" / "b.jpg"), "deeper");
        } else {
          EXPECT_EQ(content(g.dst / c.picked_name), "picked");
        }
        EXPECT_EQ(content(g.dst / (c.several_sources ? fs::path("src") : fs::path()) / "notes.txt"), "other");
      };
      for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const auto report = full();
        EXPECT_EQ(report.problems, std::vector<std::string>{sentence});
        EXPECT_EQ(report.errors, 1);
        EXPECT_TRUE(report.failures.empty()) << report.failures.front();
        EXPECT_EQ(g.db.get_job_state(g.job.id)->message, sentence);
        winner_intact();
      }
      EXPECT_FALSE(folder_first ? g.row(c.picked_name) : g.row("Photos/a.jpg")) << "the loser holds rows";

      // A targeted pass over the loser decides the same; over the winner it copies as ever.
      const auto loser = folder_first ? picked : folder / "a.jpg";
      write_file(loser, "edited");
      EXPECT_EQ(targeted(loser).problems, std::vector<std::string>{sentence});
      winner_intact();
      const auto winner = folder_first ? folder / "trip" / "b.jpg" : picked;
      write_file(winner, "edited");
      EXPECT_FALSE(targeted(winner).had_trouble());
      EXPECT_EQ(content(g.dst / (folder_first ? fs::path("Photos") / "trip" / "b.jpg" : fs::path(c.picked_name))),
                "edited");
      write_file(winner, folder_first ? "deeper" : "picked");
      EXPECT_FALSE(targeted(winner).had_trouble());

      // The loser gone: its removal takes nothing of the winner's out of the mirror, and the next
      // full pass has nothing to say. (A source folder itself gone is a source out of reach.)
      if (!folder_first && c.several_sources) continue;
      if (folder_first) {
        fs::remove(picked);
      } else {
        fs::remove_all(folder);
      }
      EXPECT_FALSE(targeted(folder_first ? picked : folder).had_trouble());
      winner_intact();
      EXPECT_FALSE(full().had_trouble());
      winner_intact();
    }
  }
}

// A folder of the mirror deleted by hand, beyond what the destination check samples: the next full
// pass lists each mirror folder once and copies back what is missing. The folders are listed ahead
// of the check, fewer names at a time than a folder holds; a folder inside another lies between
// two of its files in the order of the paths.
TEST_F(MirrorPaths, APartlyDeletedMirrorIsNoticedAndRefilled) {
  set_listing_ahead_limit(5);
  struct Restore {
    ~Restore() { set_listing_ahead_limit(0); }
  } restore;
  for (const char* folder : {"a", "b", "c"})
    for (int i = 0; i < 20; ++i) write_file(src / folder / fmt::format("f{:02}.txt", i), folder);
  for (int i = 0; i < 4; ++i) write_file(src / "a" / "f05" / fmt::format("g{}.txt", i), "inner");
  ASSERT_EQ(full(real_file_system()).copied, 64);
  // The folder whose files the destination check's sample does not look at.
  std::set<std::string> sampled_folders, sampled;
  for (const auto& row : db.iter_files(job.id, std::string(STATUS_OK), VERIFY_SAMPLE)) {
    sampled_folders.insert(row.rel_path.substr(0, 1));
    sampled.insert(row.rel_path);
  }
  std::string gone;
  for (const char* folder : {"a", "b", "c"})
    if (!sampled_folders.count(folder)) gone = folder;
  ASSERT_FALSE(gone.empty());
  fs::remove_all(dst / gone);
  // And one more file elsewhere, also outside the sample.
  for (const auto& row : db.iter_files(job.id, std::string(STATUS_OK))) {
    if (row.rel_path.substr(0, 1) != gone && !sampled.count(row.rel_path)) {
      fs::remove(dst / row.rel_path);
      break;
    }
  }

  std::int64_t missing = 1;
  for (const auto& row : db.iter_files(job.id, std::string(STATUS_OK)))
    if (row.rel_path.substr(0, 1) == gone) ++missing;

  const auto report = full(real_file_system());
  EXPECT_EQ(report.copied, missing);
  EXPECT_FALSE(report.had_trouble());
  for (const auto& row : db.iter_files(job.id)) {
    EXPECT_EQ(row.status, STATUS_OK) << row.rel_path;
    EXPECT_TRUE(fs::exists(dst / to_path(row.rel_path))) << row.rel_path;
  }
  const auto events = db.recent_events(5, job.id);
  const auto said = fmt::format("{} files were missing from the backup folder, so they're being copied again.", missing);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const EventRow& e) { return e.message == said; }));
  EXPECT_EQ(db.get_job_state(job.id)->message, "Everything is backed up.");
  EXPECT_EQ(full(real_file_system()).copied, 0);
}

}  // namespace
}  // namespace vellowen::engine
