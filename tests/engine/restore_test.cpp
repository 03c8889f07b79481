// Restore over real folders in a temporary directory: listings, round trips, a fault at every
// step, and paths and version ids from the window that try to leave their roots.
#include "vellowen/engine/restore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "engine/restore_fixture.h"
#include "support/faulty_fs.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/filters.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/os_error.h"

namespace vellowen::engine {
namespace {

using namespace vellowen::testing;
using vellowen::testing::Fault;

using RestoreBrowse = RestoreTest;

TEST_F(RestoreBrowse, FoldersFirstThenNamesIgnoringCaseAndNeverTheControlFolder) {
  fs::create_directories(control_dir(dest));
  put(dest / "alpha.txt", "12345", MTIME_NS + SECOND_NS);
  put(dest / "b.txt", "b");
  put(dest / "A.txt", "a");
  put(dest / "Zeta" / "inner.txt", "i");
  put(dest / "Zeta" / CONTROL_DIR_NAME, "not listed at any depth");

  const auto top = browse(fsys, job);
  EXPECT_EQ(names_of(top), (std::vector<std::string>{"Zeta", "A.txt", "alpha.txt", "b.txt"}));
  EXPECT_TRUE(top[0].is_folder);
  EXPECT_EQ(top[2], (Entry{"alpha.txt", "alpha.txt", false, 5, MTIME_S + 1, ""}));

  for (const std::string rel_dir : {"Zeta", "Zeta/", "Zeta//"}) {
    const auto inner = browse(fsys, job, rel_dir);
    ASSERT_EQ(inner.size(), 1u) << rel_dir;
    EXPECT_EQ(inner[0].rel_path, std::string("Zeta") + REL_SEP + "inner.txt") << rel_dir;
  }
}

TEST_F(RestoreBrowse, AFolderThatCannotBeListedGivesNothing) {
  put(dest / "file.txt", "x");
  put(versions("file.txt") / "v.txt", "x");
  for (const std::string rel_dir : {"missing", "missing/deeper", "file.txt", ".vellowen", ".vellowen/versions"})
    EXPECT_TRUE(browse(fsys, job, rel_dir).empty()) << rel_dir;
  job.destination = (dir / "no-such-drive").string();
  EXPECT_TRUE(browse(fsys, job).empty());
}

TEST_F(RestoreTest, VersionsNewestFirstWithTheLiveCopyOnlyWhenItIsAFile) {
  const std::string rel = "docs/report.txt";
  put(dest / rel, "live", MTIME_NS + 300 * SECOND_NS);
  put(versions(rel) / "v1.txt", "one", MTIME_NS + 100 * SECOND_NS);
  put(versions(rel) / "v2.txt", "two!", MTIME_NS + 200 * SECOND_NS);
  put(versions(rel) / "tie.txt", "tie", MTIME_NS + 300 * SECOND_NS);  // the live copy's time: stays behind it
  fs::create_directories(versions(rel) / "a-folder");

  EXPECT_EQ(versions_for(fsys, job, rel),
            (std::vector<Version>{{"", MTIME_S + 300, 4, true},
                                  {"tie.txt", MTIME_S + 300, 3, false},
                                  {"v2.txt", MTIME_S + 200, 4, false},
                                  {"v1.txt", MTIME_S + 100, 3, false}}));

  fs::remove(dest / rel);  // only in the version store now
  const auto stored = versions_for(fsys, job, rel);
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_TRUE(std::none_of(stored.begin(), stored.end(), [](const Version& v) { return v.is_current; }));

  fs::create_directories(dest / rel);  // a folder where the file was is no copy of it
  EXPECT_EQ(versions_for(fsys, job, rel).size(), 3u);
  EXPECT_TRUE(versions_for(fsys, job, "never-backed-up.txt").empty());
  EXPECT_TRUE(versions_for(fsys, job, "").empty());
}

TEST_F(RestoreTest, DeletedItemsListEveryQuarantinedCopyNewestFirst) {
  EXPECT_TRUE(deleted_items(fsys, job).empty()) << "no quarantine folder yet";
  put(quarantine("a.txt") / "first.txt", "1", MTIME_NS + 10 * SECOND_NS);
  put(quarantine("a.txt") / "second.txt", "22", MTIME_NS + 30 * SECOND_NS);
  put(quarantine("docs/b.txt") / "only.txt", "333", MTIME_NS + 20 * SECOND_NS);
  put(deleted_dir(dest) / "stray.txt", "below no deleted file's folder");

  const auto docs_b = std::string("docs") + REL_SEP + "b.txt";
  // Names without a stamp are dated by their copy's time.
  EXPECT_EQ(deleted_items(fsys, job),
            (std::vector<Entry>{{"a.txt", "a.txt", false, 2, MTIME_S + 30, "second.txt", MTIME_S + 30},
                                {"b.txt", docs_b, false, 3, MTIME_S + 20, "only.txt", MTIME_S + 20},
                                {"a.txt", "a.txt", false, 1, MTIME_S + 10, "first.txt", MTIME_S + 10}}));

  // A stamped name is dated by when it was deleted, not by when its content last changed.
  const double stamped = static_cast<double>(*stamp_ns("2026-12-17T09-11-00.txt")) / 1e9;
  put(quarantine("old.txt") / "2026-12-17T09-11-00.txt", "old content", MTIME_NS);
  const auto listed = deleted_items(fsys, job);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].name, "old.txt");
  EXPECT_EQ(listed[0].deleted_at, stamped);
  EXPECT_EQ(listed[0].modified, MTIME_S);
}

using RestoreRoundTrip = RestoreTest;

TEST_F(RestoreRoundTrip, AStoredVersionOverAFileKeepsThatFileAsTheNewestVersion) {
  const std::string rel = std::string("docs") + REL_SEP + "a.txt";
  put(src / rel, "current", MTIME_NS + 50 * SECOND_NS);
  put(versions(rel) / "2020-01-01T00-00-00.txt", "older", MTIME_NS);

  const auto result = restore(fsys, job, rel, "2020-01-01T00-00-00.txt", std::nullopt, clock);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.restored, (src / rel).string());
  EXPECT_EQ(read_file(src / rel), "older");
  EXPECT_EQ(fs::last_write_time(src / rel), fs::last_write_time(versions(rel) / "2020-01-01T00-00-00.txt"));

  // The file it replaced: the newest stored name, with its content and time.
  ASSERT_FALSE(result.replaced_copy.empty());
  EXPECT_EQ(names_in(versions(rel)).back(), result.replaced_copy);
  const auto kept = versions(rel) / result.replaced_copy;
  EXPECT_EQ(read_file(kept), "current");
  EXPECT_EQ(versions_for(fsys, job, rel).at(0).at, MTIME_S + 50);

  // And so the restore can itself be undone.
  const auto undo = restore(fsys, job, rel, result.replaced_copy, std::nullopt, clock);
  ASSERT_TRUE(undo.ok()) << undo.error;
  EXPECT_EQ(read_file(src / rel), "current");
  EXPECT_NE(undo.replaced_copy, result.replaced_copy);
  EXPECT_EQ(read_file(versions(rel) / undo.replaced_copy), "older");
  EXPECT_EQ(names_in(src / "docs"), std::vector<std::string>{"a.txt"}) << "no temporary file stays";
}

TEST_F(RestoreRoundTrip, TheLiveCopyToAPlaceWithNoFileMakesItsFoldersAndKeepsNothing) {
  put(dest / "deep/er/a.txt", "mirror");
  const auto result = restore(fsys, job, "deep/er/a.txt", "", std::nullopt, clock);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(read_file(src / "deep/er/a.txt"), "mirror");
  EXPECT_TRUE(result.replaced_copy.empty());
  EXPECT_FALSE(fs::exists(versions_dir(dest)));

  // A destination chosen by the program: the file there is kept under the restored path's versions.
  put(dir / "elsewhere.txt", "was here");
  const auto moved = restore(fsys, job, "deep/er/a.txt", "", (dir / "elsewhere.txt").string(), clock);
  ASSERT_TRUE(moved.ok()) << moved.error;
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "mirror");
  EXPECT_EQ(read_file(versions("deep/er/a.txt") / moved.replaced_copy), "was here");
}

TEST_F(RestoreRoundTrip, ADeletedFileComesBackAndANewFileInItsPlaceIsKeptFirst) {
  const std::string rel = "docs/b.txt";
  put(quarantine(rel) / "gone.txt", "deleted content");
  put(src / rel, "made since");

  const auto result = restore_deleted(fsys, job, rel, "gone.txt", clock);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(read_file(src / rel), "deleted content");
  EXPECT_EQ(fs::last_write_time(src / rel), fs::last_write_time(quarantine(rel) / "gone.txt"));
  EXPECT_EQ(read_file(versions(rel) / result.replaced_copy), "made since");
  EXPECT_EQ(deleted_items(fsys, job).size(), 1u) << "copied, not moved";

  fs::remove(src / rel);
  const auto again = restore_deleted(fsys, job, rel, "gone.txt", clock);
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_TRUE(again.replaced_copy.empty());
  EXPECT_EQ(read_file(src / rel), "deleted content");
}

TEST_F(RestoreRoundTrip, SeveralSourcesAndPickedFilesFindTheirOwnPlaces) {
  const auto docs = dir / "one" / "Docs";
  const auto pics = dir / "two" / "Pics";
  const auto picked = dir / "three" / "notes.md";
  job.sources = {docs.string(), pics.string()};
  job.files = {picked.string()};
  put(dest / "Pics/x.jpg", "jpeg");
  put(dest / "notes.md", "notes");
  put(dest / "Docs/a.txt", "a");

  EXPECT_TRUE(restore(fsys, job, "Pics/x.jpg", "", std::nullopt, clock).ok());
  EXPECT_EQ(read_file(pics / "x.jpg"), "jpeg");
  EXPECT_TRUE(restore(fsys, job, "notes.md", "", std::nullopt, clock).ok());
  EXPECT_EQ(read_file(picked), "notes");

  // A first component that is neither source's folder, or a source's own folder: no place.
  EXPECT_EQ(restore(fsys, job, "Music/a.txt", "", std::nullopt, clock).error, MSG_NO_PLACE);
  EXPECT_EQ(restore(fsys, job, "Docs", "", std::nullopt, clock).error, MSG_NO_PLACE);
  EXPECT_FALSE(fs::exists(docs));
}

TEST_F(RestoreRoundTrip, CopiesThatAreGoneAndPlacesThatAreNotThere) {
  put(dest / "a.txt", "live");
  put(versions("a.txt") / "v.txt", "v");
  put(quarantine("d.txt") / "q.txt", "q");
  put(dest / "folder/x.txt", "x");
  Job no_place = job;
  no_place.sources = {(dir / "x" / "Docs").string(), (dir / "y" / "Pics").string()};  // "a.txt" is in neither

  struct Case {
    const char* what;
    std::function<RestoreResult()> run;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a version pruned meanwhile", [&] { return restore(fsys, job, "a.txt", "pruned.txt", std::nullopt, clock); }, MSG_NO_COPY},
      {"a live copy gone", [&] { return restore(fsys, job, "b.txt", "", std::nullopt, clock); }, MSG_NO_COPY},
      {"a folder asked for as a file", [&] { return restore(fsys, job, "folder", "", std::nullopt, clock); }, MSG_NO_COPY},
      {"a quarantined copy purged", [&] { return restore_deleted(fsys, job, "d.txt", "purged.txt", clock); }, MSG_NO_COPY},
      {"a deleted item without version id", [&] { return restore_deleted(fsys, job, "d.txt", "", clock); }, MSG_NO_COPY},
      {"no place for a version", [&] { return restore(fsys, no_place, "a.txt", "v.txt", std::nullopt, clock); }, MSG_NO_PLACE},
      // Both missing: each reports the failure of its own first test.
      {"restore, both missing", [&] { return restore(fsys, no_place, "a.txt", "pruned.txt", std::nullopt, clock); }, MSG_NO_PLACE},
      {"restore_deleted, both missing", [&] { return restore_deleted(fsys, no_place, "d.txt", "purged.txt", clock); }, MSG_NO_COPY},
      {"no place for a deleted copy", [&] { return restore_deleted(fsys, no_place, "d.txt", "q.txt", clock); }, MSG_NO_PLACE},
  };
  const auto before = snapshot(dir.path());
  for (const auto& c : cases) {
    const auto result = c.run();
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_TRUE(result.restored.empty() && result.replaced_copy.empty()) << c.what;
  }
  EXPECT_EQ(snapshot(dir.path()), before) << "nothing written";
  EXPECT_TRUE(restore(fsys, job, "a.txt", "v.txt", std::nullopt, clock).ok()) << "the same copies restore";
}

// A restore's temporary file has a name of its own: a user's files named like it, beside the
// target, are never written, replaced or removed, whether the restore succeeds or fails.
TEST_F(RestoreRoundTrip, AUsersFileNamedLikeTheTemporaryIsNeverTouched) {
  put(versions("a.txt") / "v.txt", "version");
  put(src / "a.txt.restoring", "mine");
  put(src / ".a.txt.restoring", "mine too");
  testing::FaultyFileSystem faulty;
  const struct {
    const char* what;
    std::optional<Fault> fault;  // only calls about the source folder count
    bool ok;
  } cases[] = {
      {"no failure", std::nullopt, true},
      {"the name chosen is taken", Fault(sysio::Call::open_write, 1, EEXIST, false, src), true},
      {"the copy cannot be made durable", Fault(sysio::Call::fsync, 1, EIO, false, src), false},
      {"the copy cannot be put in place", Fault(sysio::Call::rename, 1, EIO, false, src), false},
  };
  for (const auto& c : cases) {
    put(src / "a.txt", "before");
    faulty.clear();
    if (c.fault) faulty.inject(*c.fault);
    const auto result = restore(faulty, job, "a.txt", "v.txt", std::nullopt, clock);
    faulty.clear();
    EXPECT_EQ(result.ok(), c.ok) << c.what << ": " << result.error;
    EXPECT_EQ(snapshot(src), (std::map<std::string, std::string>{{".a.txt.restoring", "mine too"},
                                                                 {"a.txt", c.ok ? "version" : "before"},
                                                                 {"a.txt.restoring", "mine"}}))
        << c.what;
  }
}

// The temporary file's name fits in one file name however long the target's is, cut between
// characters.
TEST_F(RestoreRoundTrip, ALongNameStillRestores) {
  // The second one's cut falls inside its "\xc3\xa9".
  for (const std::string& name : {std::string(255, 'n'), std::string(210, 'n') + "\xc3\xa9.txt"}) {
    put(dest / to_path(name), "mirror");
    const auto result = restore(fsys, job, name, "", std::nullopt, clock);
    EXPECT_TRUE(result.ok()) << name.size() << ": " << result.error;
    EXPECT_EQ(read_file(src / to_path(name)), "mirror");
    EXPECT_EQ(names_in(src).size(), 1u) << "a temporary file left behind";
    fs::remove(src / to_path(name));
  }
}

// Each call a restore makes fails in turn (the Nth call of each kind, for every N the restore
// reaches): the target is always whole, old or new, a success is always the new content, a copy
// kept of the old file holds it whole, and no temporary file is left behind.
TEST(RestoreFaults, AFailureAtAnyStepLeavesTheTargetWholeAndNoTemporaryFile) {
  testing::FaultyFileSystem fsys;
  FakeClock clock;
  TempDir dir;
  const std::string rel = "docs/a.txt";
  const auto make_world = [&](const TempDir& base) {
    Job job;
    job.sources = {(base / "src").string()};
    job.destination = (base / "dest").string();
    put(base / "src" / rel, "old");
    put(base / "src" / (rel + RESTORING_SUFFIX), "the user's own");
    put(base / "dest" / rel, "new");
    put(base / "dest/docs/b.txt", "new");
    put(versions_dir(base / "dest") / rel / "v.txt", "new");
    put(deleted_dir(base / "dest") / rel / "q.txt", "new");
    return job;
  };
  struct Operation {
    const char* name;
    std::function<RestoreResult(const Job&)> run;
    std::string target;  // below the source
    const char* old_content;
  };
  const std::vector<Operation> operations = {
      {"a version", [&](const Job& j) { return restore(fsys, j, rel, "v.txt", std::nullopt, clock); }, rel, "old"},
      {"the live copy", [&](const Job& j) { return restore(fsys, j, rel, "", std::nullopt, clock); }, rel, "old"},
      {"into an empty place", [&](const Job& j) { return restore(fsys, j, "docs/b.txt", "", std::nullopt, clock); },
       "docs/b.txt", "(none)"},
      {"a deleted file", [&](const Job& j) { return restore_deleted(fsys, j, rel, "q.txt", clock); }, rel, "old"},
  };

  for (const auto& op : operations) {
    std::vector<int> counts(static_cast<std::size_t>(sysio::Call::count_));
    {
      TempDir base(dir.path());
      const auto job = make_world(base);
      fsys.clear();
      const auto result = op.run(job);
      ASSERT_TRUE(result.ok()) << op.name << ": " << result.error;
      for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = fsys.calls_made(static_cast<sysio::Call>(k));
    }
    int failures = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
      for (int n = 1; n <= counts[k]; ++n) {
        TempDir base(dir.path());
        const auto job = make_world(base);
        const auto target = base / "src" / op.target;
        auto names_before = names_in(target.parent_path());
        std::erase(names_before, target.filename().string());
        fsys.clear();
        fsys.inject(Fault(static_cast<sysio::Call>(k), n, EIO));
        const auto result = op.run(job);
        fsys.clear();
        const auto where = ::testing::Message() << op.name << ", call kind " << k << " #" << n << " (" << result.error << ")";
        const auto content = fs::exists(target) ? read_file(target) : std::string("(none)");
        if (result.ok()) {
          EXPECT_EQ(content, "new") << where;
        } else {
          ++failures;
          EXPECT_TRUE(content == "new" || content == op.old_content) << where << " left '" << content << "'";
          EXPECT_TRUE(result.restored.empty()) << where;
        }
        // No file of the restore's own left behind, and none of anybody else's touched.
        auto names_after = names_in(target.parent_path());
        std::erase(names_after, target.filename().string());
        EXPECT_EQ(names_after, names_before) << where;
        EXPECT_EQ(read_file(base / "src" / (rel + RESTORING_SUFFIX)), "the user's own") << where;
        if (!result.replaced_copy.empty()) {
          EXPECT_EQ(read_file(versions_dir(base / "dest") / rel / result.replaced_copy), "old") << where;
        }
      }
    }
    EXPECT_GT(failures, 5) << op.name << ": the faults reached the restore";
  }
}

// Relative paths from the window that would leave their roots: each one lists nothing, restores
// nothing and changes nothing anywhere.
TEST_F(RestoreTest, RelativePathsThatLeaveTheirRootAreRefused) {
  put(dest / "docs/a.txt", "mirror");
  put(versions("docs/a.txt") / "v.txt", "version");
  put(quarantine("docs/a.txt") / "q.txt", "deleted");
  put(src / "docs/a.txt", "source");
  const std::vector<std::string> refused = {
      "../outside/secret.txt",  // unchecked: dest/../outside/secret.txt restored over itself
      "..",
      ".",
      "docs/../../outside/secret.txt",
      "docs\\..\\..\\outside\\secret.txt",  // the other separator
      "docs/..\\../outside/secret.txt",
      "./docs/a.txt",
      (outside / "secret.txt").string(),  // absolute
      "/",
      "\\outside\\secret.txt",  // rooted on Windows
      std::string("..\0/docs/a.txt", 14),  // the system would see ".."
      std::string("docs/a.txt\0/../../../outside/secret.txt", 39),
      ".vellowen/versions/docs/a.txt",  // the control folder is no place in the mirror
  };
  const auto before = snapshot(dir.path());
  for (const auto& rel : refused) {
    const auto shown = ::testing::Message() << "'" << rel << "'";
    EXPECT_TRUE(browse(fsys, job, rel).empty()) << shown;
    EXPECT_TRUE(versions_for(fsys, job, rel).empty()) << shown;
    EXPECT_EQ(restore(fsys, job, rel, "", std::nullopt, clock).error, MSG_NO_PLACE) << shown;
    EXPECT_EQ(restore(fsys, job, rel, "v.txt", std::nullopt, clock).error, MSG_NO_PLACE) << shown;
    EXPECT_EQ(restore_deleted(fsys, job, rel, "q.txt", clock).error, MSG_NO_PLACE) << shown;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_EQ(browse(fsys, job, "docs").size(), 1u) << "the same folders answer plain paths";
  EXPECT_EQ(versions_for(fsys, job, "docs/a.txt").size(), 2u);
}

TEST_F(RestoreTest, VersionIdsThatAreNotPlainNamesAreRefused) {
  const std::string rel = "docs/a.txt";
  put(dest / rel, "mirror");
  put(versions(rel) / "v.txt", "version");
  put(quarantine(rel) / "q.txt", "deleted");
  put(src / rel, "source");
  // Five folders up from either store's folder of docs/a.txt is the one holding "outside".
  const std::vector<std::string> refused = {"../../../../../outside/secret.txt",
                                            "..",
                                            ".",
                                            "../a.txt/v.txt",
                                            "sub/v.txt",
                                            "sub\\v.txt",
                                            "\\v.txt",
                                            "/v.txt",
                                            (outside / "secret.txt").string(),
                                            std::string("v.txt\0x", 7)};
  const auto before = snapshot(dir.path());
  for (const auto& id : refused) {
    EXPECT_EQ(restore(fsys, job, rel, id, std::nullopt, clock).error, MSG_NO_COPY) << "'" << id << "'";
    EXPECT_EQ(restore_deleted(fsys, job, rel, id, clock).error, MSG_NO_COPY) << "'" << id << "'";
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_TRUE(restore(fsys, job, rel, "v.txt", std::nullopt, clock).ok()) << "the plain name restores";
}

TEST(RestorePlainName, OneNameWithNothingToClimbOrCross) {
  for (const std::string plain : {"v.txt", "2024-03-05T14-07-09-1.docx", "..x", "a b"})
    EXPECT_TRUE(is_plain_name(plain)) << plain;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "/", std::string("a\0", 2)})
    EXPECT_FALSE(is_plain_name(bad)) << bad;
}

// ---- Safety when stopped part-way

// What a SIGKILL does to a restore at its nth file-system call: that call and every later one never
// happen, and nothing the program would do on its way out (removing a temporary file) happens
// either. Calls made while unwinding fail as the dead process's would.
struct Killed {};

class KillAtCall {
 public:
  explicit KillAtCall(long n) : n_(n) {
    fsys.before = [this](sysio::Call, const fs::path&) {
      if (!dead_ && ++seen_ == n_) dead_ = true;
      if (!dead_) return;
      if (std::uncaught_exceptions() > 0) throw OsError(EIO, "killed");
      throw Killed{};
    };
  }
  bool dead() const { return dead_; }
  testing::FaultyFileSystem fsys;

 private:
  long n_;
  long seen_ = 0;
  bool dead_ = false;
};

// Kills each kind of restore at every call it makes, in turn. Whatever the moment: the user's file
// is as it was or restored, whole; every stored version is a whole copy of something the file held
// (the ones there before, plus at most the replaced file's content once); what the restore leaves in
// the user's folder is only its hidden temporary, which the backup never takes in; and the same
// restore asked again afterwards finishes with the history holding each content once.
TEST(RestoreKilled, AtEveryStepLeavesWholeFilesAndHistoryAsItWas) {
  FakeClock clock;
  TempDir dir;
  const std::string rel = std::string("docs") + REL_SEP + "big.bin";
  // Small: a stop falls between the same calls whatever the size (one buffer moves them all).
  const std::string now(3'000, 'N');      // the user's file today
  const std::string older(2'000, 'o');    // an earlier version
  const std::string oldest(1'000, 'x');   // and one before it
  const std::string deleted(1'500, 'd');  // a copy of it from when it was deleted
  struct Kind {
    const char* name;
    Placement placement;
    bool from_quarantine;
  };
  const Kind kinds[] = {{"a version, put back", Placement::original, false},
                        {"a version, kept beside", Placement::beside, false},
                        {"a version, to another folder", Placement::elsewhere, false},
                        {"a deleted copy, put back", Placement::original, true}};
  for (const auto& kind : kinds) {
    for (long n = 1;; ++n) {
      TempDir base(dir.path());
      Job job;
      job.sources = {(base / "src").string()};
      job.destination = (base / "dest").string();
      const auto store = versions_dir(base / "dest") / rel;
      put(base / "src" / rel, now, MTIME_NS + 300 * SECOND_NS);
      put(base / "dest" / rel, now, MTIME_NS + 300 * SECOND_NS);
      put(store / "2020-01-01T00-00-00.bin", oldest, MTIME_NS + 100 * SECOND_NS);
      put(store / "2020-01-02T00-00-00.bin", older, MTIME_NS + 200 * SECOND_NS);
      put(deleted_dir(base / "dest") / rel / "2020-01-03T00-00-00.bin", deleted, MTIME_NS + 250 * SECOND_NS);
      fs::create_directories(base / "restored");
      fs::create_directories(base / "restored" / "docs");
      put(base / "restored" / rel, now, MTIME_NS + 300 * SECOND_NS);
      const RestoreTarget target{kind.placement, (base / "restored").string()};
      const auto& wanted = kind.from_quarantine ? deleted : older;
      const auto run = [&](FileSystem& f) {
        return kind.from_quarantine ? restore_deleted_to(f, job, rel, "2020-01-03T00-00-00.bin", target, clock)
                                    : restore_to(f, job, rel, "2020-01-02T00-00-00.bin", target, clock);
      };

      KillAtCall killer(n);
      bool finished = false;
      try {
        finished = run(killer.fsys).ok();
      } catch (const Killed&) {
      }
      const auto where = ::testing::Message() << kind.name << ", killed at call " << n;
      const auto folder = kind.placement == Placement::elsewhere ? base / "restored" / "docs" : base / "src" / "docs";
      for (const auto& name : names_in(folder)) {
        const auto content = read_file(folder / name);
        if (name == "big.bin") {
          EXPECT_TRUE(content == now || content == wanted) << where << ": the file holds " << content.size() << " bytes";
        } else if (kind.placement == Placement::beside && name.starts_with("big (restored ")) {
          EXPECT_EQ(content, wanted) << where << ": " << name;
        } else {
          EXPECT_TRUE(is_restore_temporary(name)) << where << ": left " << name;
          EXPECT_FALSE(Filters().allows("docs/" + name)) << where << ": the backup would take in " << name;
        }
      }
      std::multiset<std::string> history;
      for (const auto& name : names_in(store)) history.insert(read_file(store / name));
      const std::multiset<std::string> before{oldest, older};
      std::multiset<std::string> with_kept = before;
      with_kept.insert(now);
      EXPECT_TRUE(history == before || history == with_kept)
          << where << ": " << history.size() << " stored copies, not whole or not the ones there were";

      // Asked again, the same restore finishes; the replaced file's content is stored once.
      const auto names = names_in(folder);
      const bool restored_already =
          kind.placement == Placement::beside
              ? std::any_of(names.begin(), names.end(), [](const auto& n) { return n.starts_with("big (restored "); })
              : read_file(folder / "big.bin") == wanted;
      const auto again = run(real_file_system());
      ASSERT_TRUE(again.ok()) << where << ": " << again.error;
      EXPECT_EQ(read_file(again.restored), wanted) << where;
      if (!restored_already) {
        history.clear();
        for (const auto& name : names_in(store)) history.insert(read_file(store / name));
        EXPECT_EQ(history, kind.placement == Placement::beside ? before : with_kept) << where;
      }
      if (!killer.dead()) {
        EXPECT_TRUE(finished) << where;
        EXPECT_GT(n, 10) << kind.name << ": the kills reached the restore";
        break;
      }
    }
  }
}

// What a killed restore left beside a file goes with the next restore of that file, once it is
// more than an hour old; a user's files and younger temporaries stay.
TEST_F(RestoreRoundTrip, ANewRestoreTakesAwayWhatAKilledOneLeft) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  put(dest / "a.txt", "mirror");
  put(src / ("a.txt." + hex + ".restoring"), "a user's file");
  put(src / (".a.txt." + hex + ".restoring"), "left by a killed restore");
  put(src / (".b.txt." + hex + ".restoring"), "another file's");
  FakeClock later(static_cast<double>(std::time(nullptr)) + 2 * 3600);
  ASSERT_TRUE(restore(fsys, job, "a.txt", "", std::nullopt, clock).ok());
  EXPECT_EQ(names_in(src).size(), 4u) << "the clock says the leftover is young: it stays";
  ASSERT_TRUE(restore(fsys, job, "a.txt", "", std::nullopt, later).ok());
  EXPECT_EQ(names_in(src), (std::vector<std::string>{".b.txt." + hex + ".restoring", "a.txt", "a.txt." + hex + ".restoring"}));
}

// Restores asked again and again never push real history out: a saved copy identical to one already
// stored is not stored twice, the pass that brings the restored file into the mirror stores nothing
// new either, and retention counts contents.
TEST_F(RestoreRoundTrip, RestoringAgainAndAgainStoresEachContentOnce) {
  const std::string rel = "big.bin";
  put(src / rel, "current content", MTIME_NS + 200 * SECOND_NS);
  put(dest / rel, "current content", MTIME_NS + 200 * SECOND_NS);
  put(versions(rel) / "2020-01-01T00-00-00.bin", "the real earlier one", MTIME_NS + 100 * SECOND_NS);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(restore(fsys, job, rel, "2020-01-01T00-00-00.bin", std::nullopt, clock).ok());
    ASSERT_TRUE(restore(fsys, job, rel, "", std::nullopt, clock).ok());  // and back to the live copy
  }
  EXPECT_EQ(names_in(versions(rel)).size(), 2u) << "each content stored once";

  // The source now holds the earlier content; a pass copies it, and the mirror's content is stored
  // already: nothing is added.
  ASSERT_TRUE(restore(fsys, job, rel, "2020-01-01T00-00-00.bin", std::nullopt, clock).ok());
  job.versions.keep = 1;
  const auto copied = copy_file(fsys, job, rel, src / rel, {}, {}, 1, clock);
  ASSERT_TRUE(copied.ok()) << copied.message;
  EXPECT_EQ(read_file(dest / rel), "the real earlier one");
  EXPECT_EQ(names_in(versions(rel)).size(), 2u);

  // The version list shows each content once, the live copy first.
  const auto listed = versions_for(fsys, job, rel);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].is_current);
  EXPECT_EQ(listed[1].size, static_cast<std::int64_t>(std::string("current content").size()));
}

TEST(RestoreBesideName, DateStampedAndCutToFit) {
  const double at = 1'700'000'000;  // local time: whatever the zone, the form is fixed
  const auto stamp = local_stamp(at);
  const auto minute = stamp.substr(0, 10) + " " + stamp.substr(11, 5);
  const auto second = stamp.substr(0, 10) + " " + stamp.substr(11);
  const struct {
    std::string name;
    int attempt;
    std::string expected;
  } cases[] = {
      {"report.docx", 0, "report (restored " + minute + ").docx"},
      {"report.docx", 1, "report (restored " + second + ").docx"},
      {"report.docx", 2, "report (restored " + second + ") (2).docx"},
      {"archive.tar.gz", 0, "archive.tar (restored " + minute + ").gz"},
      {"README", 0, "README (restored " + minute + ")"},
      {".profile", 0, ".profile (restored " + minute + ")"},
      {"caf\xc3\xa9\xff.txt", 0, "caf\xc3\xa9\xff (restored " + minute + ").txt"},  // not UTF-8: kept as it is
  };
  for (const auto& c : cases) EXPECT_EQ(beside_name(c.name, at, c.attempt), c.expected) << c.name;
  // A long name is cut inside its stem, between characters, to 255 bytes at most.
  const std::string long_name = std::string(240, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9.txt";
  const auto cut = beside_name(long_name, at);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(" (restored " + minute + ").txt")) << cut;
  EXPECT_NE(static_cast<unsigned char>(cut[cut.find(" (restored") - 1]) & 0xC0, 0x80u) << "cut inside a character";
}

TEST_F(RestoreRoundTrip, ElsewhereAndBesidePlacesAreSaidBeforeAndKeptAfter) {
  const std::string rel = std::string("docs") + REL_SEP + "a.txt";
  put(dest / rel, "mirror", MTIME_NS + 10 * SECOND_NS);
  put(versions(rel) / "v.txt", "earlier");
  put(src / rel, "source now", MTIME_NS + 20 * SECOND_NS);
  const auto chosen = dir / "chosen";
  fs::create_directories(chosen);

  // Elsewhere: the tree below the chosen folder as in the backup; nothing there yet.
  const RestoreTarget elsewhere{Placement::elsewhere, chosen.string()};
  auto plan = plan_restore(fsys, job, rel, elsewhere, clock);
  EXPECT_EQ(plan.path, (chosen / rel).string());
  EXPECT_FALSE(plan.replaces);
  auto done = restore_to(fsys, job, rel, "v.txt", elsewhere, clock);
  ASSERT_TRUE(done.ok()) << done.error;
  EXPECT_EQ(read_file(chosen / rel), "earlier");
  EXPECT_EQ(read_file(src / rel), "source now") << "the file's own place untouched";
  // Again: now something is there, said before, and kept in the history after.
  plan = plan_restore(fsys, job, rel, elsewhere, clock);
  EXPECT_TRUE(plan.replaces);
  done = restore_to(fsys, job, rel, "", elsewhere, clock);
  ASSERT_TRUE(done.ok()) << done.error;
  EXPECT_EQ(read_file(chosen / rel), "mirror");
  EXPECT_EQ(read_file(versions(rel) / done.replaced_copy), "earlier");

  // Beside: a new name next to the file, never replacing; twice in one minute, two names.
  const RestoreTarget beside{Placement::beside, ""};
  plan = plan_restore(fsys, job, rel, beside, clock);
  EXPECT_FALSE(plan.replaces);
  const auto first = restore_to(fsys, job, rel, "v.txt", beside, clock);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.restored, plan.path);
  EXPECT_TRUE(first.replaced_copy.empty());
  const auto second = restore_deleted_to(fsys, job, rel, "v.txt", beside, clock);  // no such deleted copy
  EXPECT_EQ(second.error, MSG_NO_COPY);
  const auto third = restore_to(fsys, job, rel, "", beside, clock);
  ASSERT_TRUE(third.ok()) << third.error;
  EXPECT_NE(third.restored, first.restored);
  EXPECT_EQ(read_file(first.restored), "earlier");
  EXPECT_EQ(read_file(third.restored), "mirror");
  EXPECT_EQ(read_file(src / rel), "source now");
  EXPECT_EQ(names_in(src / "docs").size(), 3u);

  // Refused places, each with its sentence, nothing written.
  const auto before = snapshot(dir.path());
  const struct {
    RestoreTarget target;
    const char* error;
  } refused[] = {
      {{Placement::elsewhere, (dir / "missing").string()}, MSG_NO_FOLDER},
      {{Placement::elsewhere, "relative/folder"}, MSG_NO_FOLDER},
      {{Placement::elsewhere, (dest / "docs").string()}, MSG_INSIDE_BACKUP},
      {{Placement::elsewhere, dir.path().string()}, MSG_INSIDE_BACKUP},  // dir/dest/docs/a.txt is the mirror's
  };
  Job below = job;
  below.sources = {(dir / "dest").string()};  // restoring "dest/..." under dir's parent would land in it
  for (const auto& r : refused) {
    const auto& which = r.target.folder == dir.path().string() ? below : job;
    const auto rel_here = r.target.folder == dir.path().string() ? std::string("dest") + REL_SEP + rel : rel;
    EXPECT_EQ(plan_restore(fsys, which, rel_here, r.target, clock).error, r.error) << r.target.folder;
    EXPECT_EQ(restore_to(fsys, which, rel_here, "", r.target, clock).error, r.error) << r.target.folder;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A folder comes back whole, file by file, each replaced file kept first; a stop between files and
// a failure at any call leave whole files only, each with its history.
TEST_F(RestoreRoundTrip, AFolderComesBackFileByFile) {
  for (int i = 0; i < 5; ++i) put(dest / "Trip" / ("p" + std::to_string(i) + ".jpg"), "photo " + std::to_string(i));
  put(dest / "Trip/sub/q.jpg", "deeper");
  put(dest / "Other/o.txt", "not asked for");
  put(src / "Trip/p1.jpg", "edited since");                          // replaced, kept first
  put(src / "Trip/p2.jpg", "photo 2");                                // already as backed up
  std::vector<std::int64_t> seen;
  const auto done = restore_folder(fsys, job, "Trip", {}, [&](auto files, auto total, auto, auto) {
    seen.push_back(files);
    EXPECT_EQ(total, 6);
  }, {}, clock);
  EXPECT_EQ(done.restored, 6);
  EXPECT_EQ(done.kept, 1);
  EXPECT_TRUE(done.failed.empty());
  EXPECT_FALSE(done.stopped);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read_file(src / "Trip" / ("p" + std::to_string(i) + ".jpg")), "photo " + std::to_string(i));
  EXPECT_EQ(read_file(src / "Trip/sub/q.jpg"), "deeper");
  EXPECT_FALSE(fs::exists(src / "Other"));
  EXPECT_EQ(read_file(versions("Trip/p1.jpg") / names_in(versions("Trip/p1.jpg")).at(0)), "edited since");

  // Stopped after two files: those two whole, the rest not begun.
  fs::remove_all(src / "Trip");
  int asked = 0;
  const auto stopped = restore_folder(fsys, job, "Trip", {}, {}, [&] { return ++asked > 2; }, clock);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.restored, 2);
  EXPECT_EQ(names_in(src / "Trip").size(), 2u);

  // A failure at each call of each kind: whatever was written is whole, failures are named.
  testing::FaultyFileSystem faulty;
  std::vector<int> counts(static_cast<std::size_t>(sysio::Call::count_));
  fs::remove_all(src / "Trip");
  faulty.clear();
  ASSERT_EQ(restore_folder(faulty, job, "Trip", {}, {}, {}, clock).restored, 6);
  for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = faulty.calls_made(static_cast<sysio::Call>(k));
  for (std::size_t k = 0; k < counts.size(); ++k) {
    for (int n = 1; n <= counts[k]; n += 3) {
      fs::remove_all(src / "Trip");
      faulty.clear();
      faulty.inject(Fault(static_cast<sysio::Call>(k), n, EIO));
      const auto result = restore_folder(faulty, job, "Trip", {}, {}, {}, clock);
      faulty.clear();
      const auto where = ::testing::Message() << "call kind " << k << " #" << n;
      EXPECT_LE(result.restored, 6) << where;
      if (result.failed.empty()) EXPECT_EQ(result.restored, 6) << where;
      for (const auto& [rel, error] : result.failed) EXPECT_FALSE(error.empty()) << where << ": " << rel;
      if (!fs::exists(src / "Trip")) continue;
      for (auto it = fs::recursive_directory_iterator(src / "Trip"); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        const auto name = it->path().filename().string();
        if (is_restore_temporary(name)) continue;
        const auto rel_here = it->path().lexically_relative(src).string();
        EXPECT_EQ(read_file(it->path()), read_file(dest / rel_here)) << where << ": " << rel_here;
      }
    }
  }
}

TEST_F(RestoreRoundTrip, ADeletedFolderComesBackInOneAction) {
  std::vector<DeletedPick> picks;
  for (int i = 0; i < 4; ++i) {
    const auto rel = std::string("Photos") + REL_SEP + "Trip" + REL_SEP + "p" + std::to_string(i) + ".jpg";
    put(quarantine(rel) / "2026-12-17T09-11-00.jpg", "photo " + std::to_string(i));
    picks.push_back({rel, "2026-12-17T09-11-00.jpg"});
  }
  picks.push_back({"Photos/../../outside/secret.txt", "x"});  // outside input: refused, named
  put(src / "Photos/Trip/p3.jpg", "made since");
  std::int64_t last_bytes = -1;
  const auto done = restore_deleted_many(fsys, job, picks, {}, [&](auto, auto, auto bytes, auto total) {
    last_bytes = bytes;
    EXPECT_EQ(total, 4 * 7);
  }, {}, clock);
  EXPECT_EQ(done.restored, 4);
  EXPECT_EQ(done.kept, 1);
  ASSERT_EQ(done.failed.size(), 1u);
  EXPECT_EQ(done.failed[0].second, MSG_NO_PLACE);
  EXPECT_EQ(last_bytes, 4 * 7);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(src / "Photos/Trip" / ("p" + std::to_string(i) + ".jpg")), "photo " + std::to_string(i));
  EXPECT_EQ(read_file(versions("Photos/Trip/p3.jpg") / names_in(versions("Photos/Trip/p3.jpg")).at(0)), "made since");
}

}  // namespace
}  // namespace vellowen::engine
