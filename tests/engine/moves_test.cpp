// Renames at the source followed in the mirror, over real trees, a real destination and a real
// state database: the mirror entry is renamed (the same inode, one rename for a whole folder),
// nothing lands in the quarantine, and whatever cannot be matched or renamed is copied and removed
// as any other change.
#include "vellowen/engine/moves.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "support/case_folding_fs.h"
#include "support/faulty_fs.h"
#include "vellowen/engine/runner.h"

namespace vellowen::engine {
namespace {

using testing::Fault;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// A "/"-separated relative path as the pass writes it.
std::string native(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', REL_SEP);
  return rel;
}

// Every entry below root: files with their content, folders with a trailing "/"; the control
// folder at the top left out.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (rel == CONTROL_DIR_NAME) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      out.emplace(rel + "/", "");
    } else {
      out.emplace(rel, read_file(it->path()));
    }
  }
  return out;
}

// The files in a store (versions or quarantine), by path below it.
std::vector<std::string> stored(const fs::path& store) {
  std::vector<std::string> out;
  if (!fs::exists(store)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(store))
    if (!entry.is_directory()) out.push_back(entry.path().lexically_relative(store).generic_string());
  return out;
}

std::uint64_t inode_of(const fs::path& path) { return real_file_system().stat(path, false).inode; }

enum class Pass { full, targeted };

class Moves : public ::testing::TestWithParam<Pass>, protected testing::ScanFixture {
 protected:
  Moves() {
    // Renames of mirror entries: from a path in the mirror that is not in the control folder.
    fsys.before = [this](sysio::Call call, const fs::path& path) {
      if (call == sysio::Call::rename && testing::is_at_or_below(path, dst) &&
          !testing::is_at_or_below(path, control_dir(dst)))
        ++mirror_renames;
    };
  }
  void TearDown() override { fsys.clear(); }

  RunReport full(FileSystem& on) {
    clock.advance(1);
    return run_once(on, job, db, {}, {}, clock);
  }
  // A pass of the kind under test after a rename at the source from `from` to `to`, which left
  // the source folder `emptied` (when given) empty; it is removed too.
  RunReport after_rename(FileSystem& on, Pass kind, const std::string& from, const std::string& to,
                         const std::string& emptied = "") {
    fs::create_directories((src / to).parent_path());
    fs::rename(src / from, src / to);
    std::vector<std::string> changed{to_utf8(src / from), to_utf8(src / to)};
    if (!emptied.empty()) {
      fs::remove_all(src / emptied);
      changed.push_back(to_utf8(src / emptied));
    }
    mirror_renames = 0;
    if (kind == Pass::full) return full(on);
    clock.advance(1);
    return run_targeted(on, job, db, changed, {}, {}, clock);
  }
  void expect_mirror_is_source() {
    const auto source = tree(src);
    EXPECT_EQ(tree(dst), source);
    std::int64_t files = 0;
    for (const auto& [rel, content] : source) {
      if (rel.back() == '/') continue;
      ++files;
      const auto row = db.get_file(job.id, native(rel));
      ASSERT_TRUE(row) << rel;
      EXPECT_EQ(row->status, STATUS_OK) << rel;
      EXPECT_EQ(row->size, static_cast<std::int64_t>(content.size())) << rel;
      EXPECT_TRUE(row->id) << rel << " has no identity";
    }
    EXPECT_EQ(db.stats(job.id).files, files);
  }

  int mirror_renames = 0;
};

INSTANTIATE_TEST_SUITE_P(Passes, Moves, ::testing::Values(Pass::full, Pass::targeted),
                         [](const auto& info) { return info.param == Pass::full ? "Full" : "Targeted"; });

// A renamed file, a renamed folder with subfolders, a folder moved below new folders, a file moved
// out of folders it leaves empty: each is one rename of the mirror entry (its inode kept), its rows
// follow, nothing is copied or quarantined, emptied mirror folders go, and the user reads one
// sentence about it.
TEST_P(Moves, AMovedFileOrFolderIsRenamedInTheMirror) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // the source before; the first one has a previous version
    std::string from;
    std::string to;
    std::string emptied;             // a source folder the move left empty, removed with it
    std::int64_t moved;
  };
  const Case cases[] = {
      {"a renamed file", {"docs/a.txt", "docs/b.txt"}, "docs/a.txt", "docs/renamed.txt", "", 1},
      {"a renamed folder with subfolders",
       {"Photos/Trip/1.jpg", "Photos/Trip/day1/2.jpg", "Photos/Trip/day1/deep/3.jpg", "Photos/other.jpg"},
       "Photos/Trip", "Photos/2026 Trip", "", 3},
      {"a folder moved below new folders", {"Music/Album/a.mp3", "Music/Album/CD2/b.mp3", "Music/other.mp3"},
       "Music/Album", "Archive/2020/Album", "", 2},
      {"a file moved out of folders it leaves empty", {"old/deep/only.txt", "keep.txt"}, "old/deep/only.txt",
       "only.txt", "old", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    fs::create_directories(dst);
    db.forget_job(job.id);
    for (const auto& rel : c.files) write_file(src / rel, "first " + rel);
    ASSERT_EQ(full(fsys).copied, static_cast<std::int64_t>(c.files.size()));
    write_file(src / c.files.front(), "second " + c.files.front());
    ASSERT_EQ(full(fsys).copied, 1);
    ASSERT_EQ(stored(versions_dir(dst)).size(), 1u);
    const auto before = inode_of(dst / c.from);
    const auto events_before = events().size();

    const auto report = after_rename(fsys, GetParam(), c.from, c.to, c.emptied);

    EXPECT_EQ(report.moved, c.moved);
    EXPECT_EQ(report.copied, 0);
    EXPECT_EQ(report.deleted, 0);
    EXPECT_FALSE(report.had_trouble()) << ::testing::PrintToString(report.problems);
    EXPECT_EQ(mirror_renames, 1);
    EXPECT_EQ(inode_of(dst / c.to), before) << "the mirror entry was rebuilt, not renamed";
    expect_mirror_is_source();
    EXPECT_TRUE(stored(deleted_dir(dst)).empty());
    // The previous version stays under the name it was made for.
    EXPECT_EQ(names_in(versions_dir(dst) / c.files.front()).size(), 1u) << c.files.front();
    EXPECT_EQ(state(), "idle: Everything is backed up.");
    ASSERT_EQ(events().size(), events_before + 1);
    EXPECT_EQ(events().back(), fmt::format("info: Moved '{}' to '{}' in the backup.", native(c.from), native(c.to)));
  }
}

// A move that cannot be made in the mirror (its new name taken there, the rename refused) is
// copied and removed as any other change, and the mirror ends up complete.
TEST_P(Moves, AMoveThatCannotBeMadeIsCopiedAndRemoved) {
  struct Case {
    const char* name;
    std::function<void()> obstruct;
  };
  const Case cases[] = {
      {"the new name is taken in the mirror", [&] { write_file(dst / "docs" / "new.txt", "a stray file"); }},
      {"the rename fails", [&] { fsys.inject(Fault(sysio::Call::rename, 1, EIO, false, dst / "docs" / "old.txt")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(dst);
    db.forget_job(job.id);
    write_file(src / "docs" / "old.txt", "content");
    write_file(src / "docs" / "other.txt", "other");
    ASSERT_EQ(full(fsys).copied, 2);
    c.obstruct();
    const auto report = after_rename(fsys, GetParam(), "docs/old.txt", "docs/new.txt");
    fsys.clear();
    EXPECT_EQ(report.moved, 0);
    EXPECT_EQ(report.copied, 1);
    EXPECT_EQ(report.deleted, 1);
    EXPECT_EQ(read_file(dst / "docs" / "new.txt"), "content");
    EXPECT_FALSE(fs::exists(dst / "docs" / "old.txt"));
    EXPECT_EQ(stored(deleted_dir(dst)).size(), 1u) << "the old copy is quarantined as before";
    EXPECT_EQ(db.get_file(job.id, native("docs/new.txt"))->status, STATUS_OK);
    EXPECT_FALSE(db.get_file(job.id, native("docs/old.txt")));
  }
}

// Where the source's file system may renumber files, an equal id proves nothing: the move is made
// only when the mirror copy holds the new file's bytes; otherwise (different bytes, or a copy that
// cannot be read) it is copied and removed as any other change.
TEST_P(Moves, OnASourceWithUnstableIdsAMoveIsConfirmedByContent) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool moved;
  };
  const Case cases[] = {
      {"the same bytes", [] {}, true},
      {"other bytes of the same size", [&] { write_file(dst / "a.txt", "CONTENT"); }, false},
      {"a mirror copy that cannot be read", [&] { fsys.inject(Fault(sysio::Call::open_read, 1, EIO, true, dst)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    fs::create_directories(dst);
    db.forget_job(job.id);
    write_file(src / "a.txt", "content");
    ASSERT_EQ(full(fsys).copied, 1);
    // The mirror's content changed behind the program's back, its time put back (only a content
    // check can tell).
    const auto info = real_file_system().stat(dst / "a.txt", false);
    c.spoil();
    {
      auto file = real_file_system().open_read(dst / "a.txt");
      real_file_system().set_times(file, info.atime_ns, info.mtime_ns);
    }
    fsys.stable_ids = false;
    const auto report = after_rename(fsys, GetParam(), "a.txt", "b.txt");
    fsys.clear();
    fsys.stable_ids.reset();
    EXPECT_EQ(report.moved, c.moved ? 1 : 0);
    EXPECT_EQ(report.copied, c.moved ? 0 : 1);
    EXPECT_EQ(report.deleted, c.moved ? 0 : 1);
    EXPECT_EQ(tree(dst), tree(src));
    EXPECT_EQ(stored(deleted_dir(dst)).size(), c.moved ? 0u : 1u);
  }
}

// On a destination that ignores letter case, a rename that changes only the case of a file's or a
// folder's name gives the mirror entry the new spelling; nothing is quarantined.
TEST_P(Moves, ACaseOnlyRenameGivesTheMirrorTheNewSpelling) {
  if constexpr (IS_WINDOWS) GTEST_SKIP() << "one file key for both spellings: no file vanishes";
  testing::CaseFoldingFileSystem folding{dst, fsys};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string from;
    std::string to;
    std::int64_t moved;
  };
  const Case cases[] = {
      {"a file", {"Report.txt", "other.txt"}, "Report.txt", "report.txt", 1},
      {"a folder", {"Photos/a.jpg", "Photos/b/c.jpg", "other.txt"}, "Photos", "photos", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    fs::create_directories(dst);
    db.forget_job(job.id);
    for (const auto& rel : c.files) write_file(src / rel, rel);
    ASSERT_EQ(full(folding).copied, static_cast<std::int64_t>(c.files.size()));
    const auto before = inode_of(dst / c.from);
    const auto report = after_rename(folding, GetParam(), c.from, c.to);
    EXPECT_EQ(report.moved, c.moved);
    EXPECT_EQ(report.deleted, 0);
    EXPECT_EQ(report.copied, 0);
    const auto names = names_in(dst);
    EXPECT_NE(std::find(names.begin(), names.end(), c.to), names.end()) << ::testing::PrintToString(names);
    EXPECT_EQ(std::find(names.begin(), names.end(), c.from), names.end()) << ::testing::PrintToString(names);
    EXPECT_EQ(inode_of(dst / c.to), before);
    expect_mirror_is_source();
    EXPECT_TRUE(stored(deleted_dir(dst)).empty());
    EXPECT_TRUE(names_in(tmp_dir(dst)).empty());
  }
}

// Half of a job renamed at once is a move, not a mass deletion: the full pass is not held. When
// the renames cannot be made, the files are copied and removed, still not held: nothing is gone.
TEST(MovesFullPass, HalfTheJobRenamedIsNotHeld) {
  for (const bool renames_fail : {false, true}) {
    SCOPED_TRACE(renames_fail ? "renames refused" : "renames made");
    testing::ScanFixture f;
    for (int i = 0; i < 60; ++i) write_file(f.src / "Projects" / fmt::format("p{:02}.txt", i), fmt::format("p{}", i));
    for (int i = 0; i < 40; ++i) write_file(f.src / "Notes" / fmt::format("n{:02}.txt", i), fmt::format("n{}", i));
    f.clock.advance(1);
    ASSERT_EQ(run_once(f.fsys, f.job, f.db, {}, {}, f.clock).copied, 100);
    fs::rename(f.src / "Projects", f.src / "Old Projects");
    // The folder's rename is the first rename in it; the removals after it are let through.
    if (renames_fail) f.fsys.inject(Fault(sysio::Call::rename, 1, EACCES, false, f.dst / "Projects"));
    f.clock.advance(1);
    const auto report = run_once(f.fsys, f.job, f.db, {}, {}, f.clock);
    f.fsys.clear();
    EXPECT_EQ(report.held_deletions, 0);
    EXPECT_EQ(f.state(), "idle: Everything is backed up.");
    EXPECT_EQ(report.moved, renames_fail ? 0 : 60);
    EXPECT_EQ(report.copied, renames_fail ? 60 : 0);
    EXPECT_EQ(report.deleted, renames_fail ? 60 : 0);
    EXPECT_EQ(tree(f.dst), tree(f.src));
    EXPECT_EQ(f.db.stats(f.job.id).files, 100);
  }
}

// Rows that have no identity (written by an older layout) never match; the next scan records the
// identity of their unchanged files, and from then on a rename is a move.
TEST(MovesFullPass, RowsWithoutIdentityLearnItFromTheNextScan) {
  testing::ScanFixture f;
  write_file(f.src / "a.txt", "a");
  write_file(f.src / "b.txt", "b");
  const auto pass = [&] {
    f.clock.advance(1);
    return run_once(f.fsys, f.job, f.db, {}, {}, f.clock);
  };
  ASSERT_EQ(pass().copied, 2);
  for (const auto& row : f.db.iter_files(f.job.id)) f.db.set_file_id(f.job.id, row.rel_path, std::nullopt);
  f.db.commit();

  fs::rename(f.src / "a.txt", f.src / "a2.txt");
  auto report = pass();
  EXPECT_EQ(report.moved, 0);
  EXPECT_EQ(report.copied, 1);
  EXPECT_EQ(report.deleted, 1);
  EXPECT_TRUE(f.row("b.txt")->id) << "an unchanged file's row learns its identity";

  fs::rename(f.src / "b.txt", f.src / "b2.txt");
  report = pass();
  EXPECT_EQ(report.moved, 1);
  EXPECT_EQ(report.copied + report.deleted, 0);
  EXPECT_EQ(tree(f.dst), tree(f.src));
}

// More renames in one pass than the event log takes one by one: the first ones are told, then one
// sentence with the count of the rest.
TEST(MovesFullPass, ManyRenamesAreToldWithoutFloodingTheLog) {
  testing::ScanFixture f;
  const int n = static_cast<int>(MOVE_EVENTS) + 5;
  for (int i = 0; i < n; ++i) write_file(f.src / fmt::format("f{:02}.txt", i), fmt::format("{}", i));
  f.clock.advance(1);
  ASSERT_EQ(run_once(f.fsys, f.job, f.db, {}, {}, f.clock).copied, n);
  for (int i = 0; i < n; ++i) fs::rename(f.src / fmt::format("f{:02}.txt", i), f.src / fmt::format("g{:02}.txt", i));
  const auto before = f.events().size();
  f.clock.advance(1);
  EXPECT_EQ(run_once(f.fsys, f.job, f.db, {}, {}, f.clock).moved, n);
  const auto events = f.events();
  ASSERT_EQ(events.size(), before + MOVE_EVENTS + 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.find("' in the backup.") != std::string::npos; }),
            static_cast<long>(MOVE_EVENTS));
  EXPECT_EQ(events.back(), "info: Moved 5 more files or folders in the backup.");
  EXPECT_EQ(tree(f.dst), tree(f.src));
}

}  // namespace
}  // namespace vellowen::engine
