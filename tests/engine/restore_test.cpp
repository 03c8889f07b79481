// Restore over real folders in a temporary directory: listings, round trips, a fault at every
// step, and paths and version ids from the window that try to leave their roots.
#include "vellowen/engine/restore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "engine/restore_fixture.h"
#include "support/faulty_fs.h"
#include "vellowen/engine/scanner.h"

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
  EXPECT_EQ(deleted_items(fsys, job), (std::vector<Entry>{{"a.txt", "a.txt", false, 2, MTIME_S + 30, "second.txt"},
                                                          {"b.txt", docs_b, false, 3, MTIME_S + 20, "only.txt"},
                                                          {"a.txt", "a.txt", false, 1, MTIME_S + 10, "first.txt"}}));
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

}  // namespace
}  // namespace vellowen::engine
