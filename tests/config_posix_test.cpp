// Validation on a real disk: folders reached through symbolic links are compared where they really
// are, and paths that do not exist yet, or cannot be resolved, are no problem of their own. And the
// settings file saved by several processes at once (forked here), as the window application and
// `watch --web` may.
#include <csignal>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/config_counter.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/os_error.h"

namespace vellowen {
namespace {

using testing::read_file;
using testing::count_address;
using testing::TempDir;

std::string validation_error(const std::vector<Job>& jobs) {
  Config config;
  config.jobs = jobs;
  try {
    config.validate();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

TEST(ConfigOnDisk, OverlapsAreFoundThroughSymbolicLinks) {
  TempDir dir;
  const auto src = (dir / "Documents").string();
  const auto dest = (dir / "Backup").string();
  fs::create_directories(dir / "Documents" / "Letters");
  fs::create_directories(dir / "Backup" / "inner");
  fs::create_directories(dir / "Other");
  fs::create_directory_symlink(dir / "Documents", dir / "into-source");          // a link to the source
  fs::create_directory_symlink(dir / "Documents" / "Letters", dir / "letters");  // a link below the source
  fs::create_directory_symlink(dir / "Backup" / "inner", dir / "into-backup");   // a link below the destination
  fs::create_directory_symlink(dir / "Other", dir / "other");
  fs::create_directory_symlink(dir / "loop", dir / "loop");  // resolving it never ends
  const auto at = [&](const char* rel) { return (dir / rel).string(); };

  struct Case {
    const char* what;
    std::vector<Job> jobs;
    std::string message;
  };
  const Case cases[] = {
      // The destination, through a link into its source, would hold a copy of itself that grows every pass.
      {"destination through a link into the source", {Job::create("Docs", {src}, at("into-source/Backup"))},
       "The backup location '" + at("into-source/Backup") + "' is inside '" + src +
           "'. Choose a backup location on a different drive or folder."},
      // A source reached through a link into the destination would be overwritten by its own mirror.
      {"source through a link into the destination", {Job::create("Docs", {at("into-backup")}, dest)},
       "'" + at("into-backup") + "' is inside the backup location '" + dest +
           "'. Choose a backup location outside the folder you're backing up."},
      {"sources overlapping through a link", {Job::create("Docs", {src, at("letters")}, dest)},
       "'" + at("letters") + "' overlaps another folder in the same backup. Remove one of them."},
      {"picked file through a link into the destination",
       {[&] {
         Job j = Job::create("Docs", {}, dest);
         j.files = {at("into-backup/notes.txt")};
         return j;
       }()},
       "'" + at("into-backup/notes.txt") + "' is inside the backup location. Choose files from outside it."},
      {"destinations of two backups through a link",
       {Job::create("Docs", {src}, dest), Job::create("Music", {at("Other")}, at("into-backup"))},
       "The backup location '" + at("into-backup") + "' of 'Music' is inside the backup location '" + dest +
           "' of 'Docs'. Give each backup a folder of its own, so they don't overwrite each other's files."},
      {"a link to an unrelated folder", {Job::create("Docs", {src, at("other")}, dest)}, ""},
      {"paths that do not exist yet", {Job::create("Docs", {at("new/a")}, at("new/b/Backup"))}, ""},
      {"a link that cannot be resolved", {Job::create("Docs", {src}, at("loop/Backup"))}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validation_error(c.jobs), c.message);
  }
}

// A small valid configuration told apart by its writer and round; the writers' texts differ in
// length, so two writes mixed in one file could not pass for either.
Config round_config(char writer, int round) {
  Config config;
  Job j = Job::create(fmt::format("Job {}", writer), {fmt::format("/src-{}", writer)}, fmt::format("/dest-{}", writer));
  j.id = fmt::format("{}-job", writer);
  if (writer == 'a') j.exclude.insert(j.exclude.end(), {"*.bak", "*.old", "cache/**"});
  config.jobs = {j};
  config.update_url = fmt::format("https://{}.example/{}", writer, round);
  return config;
}

// A forked process that saves `make(round)` unconditionally each time the parent writes a byte,
// answering 'k' when the save went through and 'e' when it failed; a 'q' ends it.
class Saver {
 public:
  Saver(const fs::path& path, char writer) {
    int go[2];
    int done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) throw OsError(errno, "pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw OsError(errno, "fork");
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(done[0]);
      char command = 0;
      for (int round = 0; ::read(go[0], &command, 1) == 1 && command != 'q'; ++round) {
        char answer = 'k';
        try {
          save(round_config(writer, round), path);
        } catch (...) {
          answer = 'e';
        }
        if (::write(done[1], &answer, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    go_ = go[1];
    done_ = done[0];
  }
  ~Saver() {
    const char quit = 'q';
    (void)!::write(go_, &quit, 1);
    ::close(go_);
    ::close(done_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  void go() {
    const char command = 'g';
    ASSERT_EQ(::write(go_, &command, 1), 1);
  }
  char answer() {
    char answer = 0;
    return ::read(done_, &answer, 1) == 1 ? answer : '?';
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int done_ = -1;
};

TEST(ConfigProcesses, TwoProcessesSavingAtOnceLeaveOneWholeFile) {
  TempDir dir;
  const auto path = dir / "config.json";
  Saver a(path, 'a');
  Saver b(path, 'b');
  for (int round = 0; round < 200; ++round) {
    a.go();
    b.go();
    ASSERT_EQ(a.answer(), 'k') << "round " << round;
    ASSERT_EQ(b.answer(), 'k') << "round " << round;
    const auto text = read_file(path);
    const Config loaded = load(path);
    const bool is_a = loaded == round_config('a', round) && text == config_text(round_config('a', round));
    const bool is_b = loaded == round_config('b', round) && text == config_text(round_config('b', round));
    ASSERT_TRUE(is_a || is_b) << "round " << round << ": " << text;
  }
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"config.json", "config.json.lock"}));
}

// Read, change, save against the stamp, and on a conflict start again: however the two processes'
// turns fall, no increment is lost, because the check and the replacement happen under one lock.
TEST(ConfigProcesses, ConditionalSavesOfTwoProcessesLoseNoChange) {
  constexpr int INCREMENTS = 150;
  TempDir dir;
  const auto path = dir / "config.json";
  save(Config{}, path);
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char ignored;
      (void)!::read(start[0], &ignored, 1);  // both start together once the parent closes the pipe
      try {
        testing::count_up(path, INCREMENTS);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a saver failed: status " << status;
  }
  EXPECT_EQ(load(path).update_url, count_address(2 * INCREMENTS));
}

// A write that fails part-way (here the file-size limit; a full disk alike) leaves the previous
// file and no temporary of ours.
TEST(ConfigProcesses, AWriteThatFailsRemovesItsTemporary) {
  TempDir dir;
  const auto path = dir / "config.json";
  const Config small;
  save(small, path);
  const auto before = read_file(path);
  Config large = round_config('a', 0);
  for (int i = 0; i < 400; ++i) large.jobs[0].exclude.push_back(fmt::format("pattern-{}", i));
  ASSERT_GT(config_text(large).size(), 4096u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG instead
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    try {
      save(large, path);
    } catch (const OsError& e) {
      ::_exit(e.code() == EFBIG ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(4);  // saved in spite of the limit
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error, 2: not an OsError, 3: no limit, 4: saved";
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"config.json", "config.json.lock"}));
}

}  // namespace
}  // namespace vellowen
