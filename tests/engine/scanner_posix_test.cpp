// The scanner on POSIX systems: exact path comparison, symbolic links, and the special files
// (named pipes, sockets) a Linux source tree can hold.
#include "vellowen/engine/scanner.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stop_token>

#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "vellowen/engine/mounts.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/planner.h"

namespace vellowen::engine {
namespace {

using testing::ScanFixture;
using testing::T0;
using testing::write_at;

Job job_of(std::vector<std::string> sources, std::vector<std::string> files = {}) {
  Job job = Job::create("Job", std::move(sources), "/backup");
  job.files = std::move(files);
  return job;
}

TEST(ScannerPaths, SourcePrefix) {
  const auto two = [](std::string source) { return source_prefix(job_of({source, "/other"}), source); };
  EXPECT_EQ(source_prefix(job_of({"/home/ann/Photos"}), "/home/ann/Photos"), "");
  EXPECT_EQ(two("/home/ann/Photos"), "Photos");
  EXPECT_EQ(two("/home/ann/Photos/"), "Photos");
  EXPECT_EQ(two("/home/ann//Photos/./"), "Photos");
  EXPECT_EQ(two("/home/ann/Photos/2024/.."), "Photos");
  EXPECT_EQ(two("/"), "root");
}

TEST(ScannerPaths, RelativeForAndSourceFor) {
  const auto single = job_of({"/data/Docs"}, {"/elsewhere/plan.tmp", "/elsewhere/Notes.txt"});
  EXPECT_EQ(relative_for(single, "/data/Docs"), std::nullopt);
  EXPECT_EQ(relative_for(single, "/data/Docs/"), std::nullopt);
  EXPECT_EQ(relative_for(single, "/data/Docs/Sub/A.txt"), "Sub/A.txt");
  EXPECT_EQ(relative_for(single, "/data/Docs/./Sub/../Sub//A.txt"), "Sub/A.txt");
  EXPECT_EQ(relative_for(single, "/data/Docs2/a.txt"), std::nullopt);
  EXPECT_EQ(relative_for(single, "/data/docs/a.txt"), std::nullopt);  // letter case counts here
  EXPECT_EQ(relative_for(single, "/elsewhere/plan.tmp"), "plan.tmp");
  EXPECT_EQ(relative_for(single, "/elsewhere/x.txt"), std::nullopt);

  EXPECT_EQ(source_for(single, "Sub/A.txt"), "/data/Docs/Sub/A.txt");
  EXPECT_EQ(source_for(single, "/Sub/A.txt"), "/data/Docs/Sub/A.txt");
  EXPECT_EQ(source_for(single, "plan.tmp"), "/elsewhere/plan.tmp");  // a picked file wins over the source
  EXPECT_EQ(source_for(single, "notes.txt"), "/data/Docs/notes.txt");  // names compare exactly here

  const auto multi = job_of({"/a/Photos", "/b/Photos/", "/"});
  EXPECT_EQ(relative_for(multi, "/a/Photos"), "Photos");
  EXPECT_EQ(relative_for(multi, "/b/Photos/x/y.jpg"), "Photos/x/y.jpg");
  EXPECT_EQ(relative_for(multi, "/etc/hosts"), "root/etc/hosts");
  EXPECT_EQ(source_for(multi, "Photos/x/y.jpg"), "/a/Photos/x/y.jpg");  // the first source of that name
  EXPECT_EQ(source_for(multi, "root/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(source_for(multi, "Music/z.mp3"), std::nullopt);
  EXPECT_EQ(source_for(multi, "photos/x.jpg"), std::nullopt);

  EXPECT_EQ(source_for(job_of({}), "a.txt"), std::nullopt);
}

TEST(Scanner, SymbolicLinksAreNeverFollowedNorRecorded) {
  ScanFixture f;
  write_at(f.src / "a.txt", "a", T0);
  write_at(f.src / "sub" / "b.txt", "b", T0);
  write_at(f.dir / "outside" / "secret.txt", "s", T0);
  fs::create_directory_symlink("..", f.src / "sub" / "loop");  // back to an ancestor: endless if followed
  fs::create_directory_symlink(f.dir / "outside", f.src / "outside");
  fs::create_symlink("a.txt", f.src / "link.txt");
  fs::create_symlink("nowhere", f.src / "dangling");
  const auto result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.skipped, 4);
  EXPECT_EQ(result.files_seen, 2);
  std::vector<std::string> recorded;
  for (const auto& row : f.db.iter_files(f.job.id)) recorded.push_back(row.rel_path);
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

// What a scan records, as sorted "rel size mtime status" lines.
std::vector<std::string> recorded_rows(Database& db, const Job& job) {
  std::vector<std::string> out;
  for (const auto& row : db.iter_files(job.id))
    out.push_back(row.rel_path + " " + std::to_string(row.size.value_or(-1)) + " " +
                  std::to_string(row.mtime_ns.value_or(-1)) + " " + row.status);
  std::sort(out.begin(), out.end());
  return out;
}

// Lowers how far a listing runs ahead, for the life of a test: the trees here are small.
struct ListingAheadLimit {
  explicit ListingAheadLimit(std::size_t entries) { set_listing_ahead_limit(entries); }
  ~ListingAheadLimit() { set_listing_ahead_limit(0); }
};

// A tree with more entries than the listing ahead holds at once (1,000 here), a folder the filters prune, links
// to folders (one of them back up the tree) and a pipe; files already in the mirror (below dst) in
// some folders.
void write_walk_tree(const fs::path& src, const fs::path& dst) {
  for (int top = 0; top < 6; ++top) {
    for (int leaf = 0; leaf < 12; ++leaf) {
      const auto folder = src / ("t" + std::to_string(top)) / ("l" + std::to_string(leaf));
      for (int n = 0; n < 70; ++n) write_at(folder / ("f" + std::to_string(n) + ".txt"), std::to_string(n), T0 + n);
      if (leaf % 5 == 0) write_at(dst / ("t" + std::to_string(top)) / ("l" + std::to_string(leaf)) / "f3.txt", "3", T0 + 3);
    }
  }
  write_at(src / "t1" / "skipped" / "gone.txt", "x", T0);  // the tests' jobs leave this folder out
  fs::create_directory_symlink("..", src / "t3" / "l0" / "up");
  fs::create_directory_symlink(src / "t4", src / "t0" / "l1" / "t4-again");
  ASSERT_EQ(::mkfifo((src / "t5" / "pipe").c_str(), 0600), 0);
}

// The real file system's scan lists the tree ahead of its walk on another thread; a stand-in file
// system is walked one listing at a time. Both must record the very same files: the listing ahead
// goes into exactly the folders the walk goes into, in its order.
TEST(Scanner, ListingAheadRecordsWhatAWalkOneFolderAtATimeRecords) {
  const ListingAheadLimit limit(1000);
  ScanFixture ahead;
  ScanFixture plain;
  // Two sources, each mirrored into a folder of its name: the first one's listing starts before
  // the rows are read, the second's at its walk.
  for (auto* f : {&ahead, &plain}) {
    write_walk_tree(f->src, f->dst / "src");
    f->job.exclude.push_back("src/t1/skipped/**");
    write_at(f->dir / "more" / "m" / "one.txt", "1", T0);
    f->job.sources.push_back(to_utf8(f->dir / "more"));
  }

  const auto with_ahead = scan(real_file_system(), ahead.job, ahead.db, ahead.clock);
  const auto without = scan(plain.fsys, plain.job, plain.db, plain.clock);
  EXPECT_TRUE(with_ahead.completed);
  EXPECT_EQ(with_ahead.files_seen, 6 * 12 * 70 + 1);
  EXPECT_EQ(with_ahead.files_seen, without.files_seen);
  EXPECT_EQ(with_ahead.skipped, without.skipped);
  EXPECT_EQ(with_ahead.changed, without.changed);
  EXPECT_EQ(with_ahead.problems, without.problems);
  const auto rows = recorded_rows(ahead.db, ahead.job);
  EXPECT_EQ(rows, recorded_rows(plain.db, plain.job));
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const std::string& r) { return r.ends_with(" ok"); }), 6 * 3);

  // A second scan of the unchanged tree finds every row met: nothing gone.
  const auto again = scan(real_file_system(), ahead.job, ahead.db, ahead.clock);
  ASSERT_TRUE(again.vanished);
  EXPECT_TRUE(again.vanished->empty());
  EXPECT_EQ(again.changed, with_ahead.changed);  // the rows still pending are queued again, no more
}

// A stop ends the walk at once even while the listing ahead waits for room, and leaves no thread.
TEST(Scanner, AStopEndsAWalkThatListsAhead) {
  const ListingAheadLimit limit(1000);
  ScanFixture f;
  write_walk_tree(f.src, f.dst);
  f.job.exclude.push_back("t1/skipped/**");
  std::stop_source stop;
  stop.request_stop();
  {
    StopScope scope(stop.get_token());
    EXPECT_THROW(scan(real_file_system(), f.job, f.db, f.clock), Cancelled);
  }
  // The same tree scanned afterwards is whole.
  const auto result = scan(real_file_system(), f.job, f.db, f.clock);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(result.files_seen, 6 * 12 * 70);
}

TEST(Scanner, NamedPipesAndSocketsAreSkippedNeverOpened) {
  ScanFixture f;
  write_at(f.src / "a.txt", "a", T0);
  ASSERT_EQ(::mkfifo((f.src / "pipe").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socket_path = (f.src / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  f.job.files = {to_utf8(f.src / "pipe")};  // picked: not a regular file either

  const auto result = scan(f.fsys, f.job, f.db, f.clock);
  EXPECT_EQ(result.skipped, 2);
  EXPECT_EQ(result.files_seen, 1);
  EXPECT_FALSE(f.row("pipe"));
  EXPECT_FALSE(f.row("sock"));
  EXPECT_EQ(result.problems, std::vector<std::string>{"'" + to_utf8(f.src / "pipe") + "' is no longer a file."});
  // Nothing in the plan could open the pipe.
  const auto work = plan(f.job, f.db, result);
  ASSERT_EQ(work.copies.size(), 1u);
  EXPECT_EQ(work.copies[0].rel_path, "a.txt");
}

// Reports another device for one folder and everything below it while `mounted`, as the statuses
// of a drive mounted there read.
class NestedDriveFs : public testing::FaultyFileSystem {
 public:
  explicit NestedDriveFs(fs::path folder) : folder_(std::move(folder)) {}
  bool mounted = true;

  sysio::FileInfo stat(const fs::path& path, bool follow) override {
    auto info = FaultyFileSystem::stat(path, follow);
    mark(path, info);
    return info;
  }
  std::vector<sysio::StatEntry> list_dir_status(const fs::path& path) override {
    auto entries = FaultyFileSystem::list_dir_status(path);
    for (auto& entry : entries)
      if (entry.info) mark(path / entry.name, *entry.info);
    return entries;
  }

 private:
  void mark(const fs::path& path, sysio::FileInfo& info) const {
    if (mounted && testing::is_at_or_below(path, folder_)) info.device += 1;
  }
  fs::path folder_;
};

// A drive mounted inside a source (Data/nas, on another device than Data) is backed up as any
// folder. While it is away, its mount-point folder left empty or gone, its files are not available:
// none is taken for deleted, while a file deleted elsewhere in the source still is. A folder there
// with files on the source's own device, or one gone together with the folder holding it, is a
// folder like any other again, and the drive's record goes.
TEST(Scanner, ADriveMountedInsideASourceIsUnavailableWhileAwayNeverEmptied) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& nas, NestedDriveFs& fsys)> change;
    bool unavailable;
    std::vector<std::string> vanished;  // sorted
    bool still_recorded;
  };
  const auto unmount = [](const fs::path& nas, NestedDriveFs& fsys) {
    fs::rename(nas, nas.parent_path().parent_path().parent_path() / "away");
    fsys.mounted = false;
  };
  const std::vector<std::string> drive_files = {"Data/nas/n1.txt", "Data/nas/sub/n2.txt"};
  const std::vector<Case> cases = {
      {"its mount point left empty",
       [&](const fs::path& nas, NestedDriveFs& fsys) {
         unmount(nas, fsys);
         fs::create_directory(nas);
       },
       true, {"a.txt"}, true},
      {"its mount point gone", unmount, true, {"a.txt"}, true},
      {"still mounted", [](const fs::path&, NestedDriveFs&) {}, false, {"a.txt"}, true},
      {"an ordinary folder now",
       [&](const fs::path& nas, NestedDriveFs& fsys) {
         unmount(nas, fsys);
         write_at(nas / "other.txt", "o", T0);
       },
       false, {"Data/nas/n1.txt", "Data/nas/sub/n2.txt", "a.txt"}, false},
      {"gone with the folder holding it",
       [&](const fs::path& nas, NestedDriveFs& fsys) {
         unmount(nas, fsys);
         fs::remove_all(nas.parent_path());
       },
       false, {"Data/d.txt", "Data/nas/n1.txt", "Data/nas/sub/n2.txt", "a.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanFixture f;
    const auto nas = f.src / "Data" / "nas";
    NestedDriveFs fsys(nas);
    write_at(f.src / "a.txt", "a", T0);
    write_at(f.src / "Data" / "d.txt", "d", T0);
    write_at(nas / "n1.txt", "1", T0);
    write_at(nas / "sub" / "n2.txt", "2", T0);
    const auto recorded = [&] {
      NestedDrives drives;
      load_nested_drives(f.db, f.job, drives);
      return drives.recorded.count("Data/nas") == 1;
    };
    f.clock.set_now(1000);
    auto result = scan(fsys, f.job, f.db, f.clock);
    EXPECT_EQ(result.files_seen, 4);
    EXPECT_TRUE(result.problems.empty());
    EXPECT_TRUE(recorded());
    // Told from the statuses the listings carry: a rescan makes one status call for the source
    // and one per entry listed (7), one listing per folder (4), none more.
    fsys.clear();
    f.clock.set_now(1500);
    result = scan(fsys, f.job, f.db, f.clock);
    EXPECT_EQ(fsys.calls_made(sysio::Call::stat), 1 + 7);
    EXPECT_EQ(fsys.calls_made(sysio::Call::list_dir), 4);

    fs::remove(f.src / "a.txt");
    c.change(nas, fsys);
    f.clock.set_now(2000);
    result = scan(fsys, f.job, f.db, f.clock);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.problems, c.unavailable ? std::vector<std::string>{"'" + to_utf8(nas) + "' isn't available right now."}
                                             : std::vector<std::string>{});
    std::vector<std::string> deleted;
    for (const auto& action : plan(f.job, f.db, result).deletes) deleted.push_back(action.rel_path);
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.vanished);
    EXPECT_EQ(recorded(), c.still_recorded);
    for (const auto& rel : drive_files) EXPECT_TRUE(f.row(rel)) << "a scan removes no row";
  }
}

}  // namespace
}  // namespace vellowen::engine
