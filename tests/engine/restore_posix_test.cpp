// Restore where POSIX file systems give the means: symbolic links in the mirror, the stores and
// the sources, and permission bits carried by a restore.
#include "vellowen/engine/restore.h"

#include <cerrno>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/restore_fixture.h"
#include "support/faulty_fs.h"
#include "vellowen/os_error.h"

namespace vellowen::engine {
namespace {

using namespace vellowen::testing;

TEST_F(RestoreTest, ARestoreCarriesTheReadOnlyFlagBothWays) {
  const std::string rel = "a.txt";
  put(src / rel, "current");
  ::chmod((src / rel).c_str(), 0444);
  put(versions(rel) / "v.txt", "older");
  ::chmod((versions(rel) / "v.txt").c_str(), 0640);

  const auto result = restore(fsys, job, rel, "v.txt", std::nullopt, clock);
  ASSERT_TRUE(result.ok()) << result.error;
  struct stat st{};
  ASSERT_EQ(::stat((src / rel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((versions(rel) / result.replaced_copy).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u) << "the kept copy stays read-only";
}

TEST_F(RestoreTest, LinkedEntriesAreListedAsWhatTheyLeadToButNeverEntered) {
  put(dest / "real.txt", "1234");
  fs::create_symlink(dest / "real.txt", dest / "to-file");
  fs::create_symlink(outside, dest / "to-folder");
  fs::create_symlink(dir / "nowhere", dest / "dangling");
  const auto entries = browse(fsys, job);
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"to-folder", "real.txt", "to-file"}));
  EXPECT_EQ(entries[2].size, 4);
  EXPECT_TRUE(browse(fsys, job, "to-folder").empty());
}

// Links inside the mirror, the stores or the sources are never followed out of them. The backup
// never copies through a link, so one on the way means the place changed since the copy was made;
// the safe answer is to refuse, even for a link that leads somewhere inside.
TEST_F(RestoreTest, LinksOnTheWayAreNeverFollowed) {
  put(dest / "docs/a.txt", "mirror");
  put(dest / "elsewhere/secret.txt", "mirror copy");
  put(outside / "a.txt" / "q.txt", "outside copy");

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<RestoreResult()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a mirror folder leading outside", [&] { fs::create_symlink(outside, dest / "linked"); },
       [&] { return restore(fsys, job, "linked/secret.txt", "", std::nullopt, clock); }, MSG_NO_COPY},
      {"a mirror folder leading inside", [&] { fs::create_symlink(dest / "docs", dest / "inner"); },
       [&] { return restore(fsys, job, "inner/a.txt", "", std::nullopt, clock); }, MSG_NO_COPY},
      {"a source folder replaced by a link", [&] { fs::create_symlink(outside, src / "elsewhere"); },
       [&] { return restore(fsys, job, "elsewhere/secret.txt", "", std::nullopt, clock); }, MSG_NO_PLACE},
      {"the target itself a link", [&] { fs::create_symlink(outside / "secret.txt", src / "docs" / "a.txt"); },
       [&] { return restore(fsys, job, "docs/a.txt", "", std::nullopt, clock); }, MSG_NO_PLACE},
      {"the quarantine leading outside", [&] { fs::create_symlink(outside, deleted_dir(dest) / "docs"); },
       [&] { return restore_deleted(fsys, job, "docs/a.txt", "q.txt", clock); }, MSG_NO_COPY},
      {"the version store leading outside, with a file to keep",
       [&] {
         put(src / "docs/a.txt", "source");
         fs::create_symlink(outside, versions_dir(dest) / "docs");
       },
       [&] { return restore(fsys, job, "docs/a.txt", "", std::nullopt, clock); },
       os_error_text(ELOOP, (versions_dir(dest) / "docs/a.txt").string())},
      {"a link named like a temporary file",
       [&] { fs::create_symlink(outside / "secret.txt", src / "docs" / (std::string("a.txt") + RESTORING_SUFFIX)); },
       [&] { return restore(fsys, job, "docs/a.txt", "", std::nullopt, clock); }, ""},
  };
  for (const auto& c : cases) {
    for (const auto& link : {dest / "linked", dest / "inner"}) fs::remove(link);
    fs::remove_all(src);
    fs::remove_all(control_dir(dest));
    fs::create_directories(src / "docs");
    fs::create_directories(versions_dir(dest));
    fs::create_directories(deleted_dir(dest));
    c.arrange();
    const auto outside_before = snapshot(outside);
    const auto src_before = snapshot(src);
    const auto result = c.run();
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(snapshot(outside), outside_before) << c.what;
    if (!result.ok()) {
      EXPECT_EQ(snapshot(src), src_before) << c.what;
    }
  }
  EXPECT_EQ(read_file(src / "docs/a.txt"), "mirror") << "the link in the way was replaced, not followed";
  // The link named like a temporary file is not this restore's to remove.
  EXPECT_EQ(names_in(src / "docs"), (std::vector<std::string>{"a.txt", std::string("a.txt") + RESTORING_SUFFIX}));
  EXPECT_TRUE(fs::is_symlink(src / "docs" / (std::string("a.txt") + RESTORING_SUFFIX)));

  // Listings stop at links too: nothing behind one is listed.
  fs::create_symlink(outside, dest / "linked");
  fs::create_symlink(outside, versions_dir(dest) / "docs");
  fs::create_symlink(outside, deleted_dir(dest) / "docs");
  EXPECT_TRUE(browse(fsys, job, "linked").empty());
  EXPECT_TRUE(deleted_items(fsys, job).empty());
  EXPECT_EQ(versions_for(fsys, job, "docs/a.txt").size(), 1u) << "only the live copy";
}

// The containment check on its own over a real tree with links: what it accepts is root joined
// with rel, and nothing it accepts leads out of root.
TEST(RestorePathInside, AcceptsOnlyPathsThatStayInsideTheirRoot) {
  TempDir dir;
  const auto root = dir / "root";
  fs::create_directories(root / "dir" / "sub");
  write_file(root / "file.txt", "f");
  fs::create_symlink(dir.path(), root / "up");
  fs::create_symlink(root / "dir", root / "dir-link");
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink(dir / "none", root / "dangling");
  FileSystem& fsys = real_file_system();

  struct Case {
    std::string rel;
    std::optional<fs::path> answer;
  };
  const std::vector<Case> cases = {
      {"", root},
      {"dir", root / "dir"},
      {"dir/sub/new/deeper.txt", root / "dir/sub/new/deeper.txt"},  // below what exists: as text
      {"dir//sub/", root / "dir/sub"},
      {"missing/..x", root / "missing/..x"},
      {"...", root / "..."},
      {"a\\b", root / "a\\b"},  // one name here, and no ".." whichever way it is read
      {"file.txt/x", root / "file.txt/x"},
      {"..", std::nullopt},
      {"dir/../..", std::nullopt},
      {"dir\\..\\..", std::nullopt},
      {"missing/../../x", std::nullopt},
      {"./dir", std::nullopt},
      {"/etc", std::nullopt},
      {"\\etc", std::nullopt},
      {"up", std::nullopt},
      {"up/root/dir", std::nullopt},
      {"dir-link/sub", std::nullopt},
      {"loop/x", std::nullopt},
      {"dangling", std::nullopt},
      {std::string("..\0", 3), std::nullopt},
      {std::string("dir/\0../..", 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_inside(fsys, root, c.rel), c.answer) << "'" << c.rel << "'";

  // A component whose status cannot be read refuses the path: it cannot be told not to be a link.
  FaultyFileSystem faulty;
  faulty.inject(Fault(sysio::Call::stat, 2, EACCES));
  EXPECT_EQ(path_inside(faulty, root, "dir/sub"), std::nullopt);
  faulty.clear();
  faulty.inject(Fault(sysio::Call::stat, 1, ENOENT));  // a missing component: the rest is text
  EXPECT_EQ(path_inside(faulty, root, "dir/sub"), root / "dir/sub");
}

}  // namespace
}  // namespace vellowen::engine
