// Validation on a real disk: folders reached through symbolic links are compared where they really
// are, and paths that do not exist yet, or cannot be resolved, are no problem of their own.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/config.h"

namespace vellowen {
namespace {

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

}  // namespace
}  // namespace vellowen
