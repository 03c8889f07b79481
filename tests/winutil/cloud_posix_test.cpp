// Cloud-sync roots from the records each client keeps: environment variables and settings files in
// a temporary home folder. Every variable the lookup reads is set (or removed) by the fixture.
#include "vellowen/winutil/cloud.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vellowen::winutil {

void PrintTo(const SyncRoot& r, std::ostream* out) { *out << r.provider << " at " << r.root; }

namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class CloudRoots : public ::testing::Test {
 protected:
  fs::path make_dir(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
  void dropbox_file(const fs::path& file, const std::string& json) { write_file(file, json); }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").c_str()};
  ScopedEnv onedrive_{"OneDrive", nullptr};
  ScopedEnv consumer_{"OneDriveConsumer", nullptr};
  ScopedEnv commercial_{"OneDriveCommercial", nullptr};
  ScopedEnv local_{"LOCALAPPDATA", nullptr};
  ScopedEnv roaming_{"APPDATA", nullptr};
};

TEST_F(CloudRoots, OneDriveFromTheEnvironment) {
  make_dir("home/OneDrive/Backup");
  // The root comes back exactly as recorded, trailing separator included.
  const auto recorded = p("home/OneDrive") + "/";
  ScopedEnv onedrive("OneDrive", recorded.c_str());
  const SyncRoot want{"OneDrive", recorded};
  EXPECT_EQ(sync_root(p("home/OneDrive/Backup")), want);
  EXPECT_EQ(sync_root(p("home/OneDrive")), want);
  EXPECT_EQ(sync_root(p("home/OneDrive/Backup/../new/file.txt")), want);
  EXPECT_EQ(sync_root(p("home//OneDrive/./Backup")), want);
  EXPECT_EQ(provider_for(p("home/OneDrive/Backup")), "OneDrive");
  // Whole components only, and ".." that leaves the root leaves it.
  EXPECT_EQ(sync_root(p("home/OneDrive2/x")), std::nullopt);
  EXPECT_EQ(sync_root(p("home/OneDrive/../elsewhere")), std::nullopt);
  EXPECT_EQ(sync_root(p("home")), std::nullopt);
}

TEST_F(CloudRoots, EachOneDriveVariableCountsOnlyForAnExistingFolder) {
  make_dir("personal");
  make_dir("work");
  ScopedEnv onedrive("OneDrive", p("gone").c_str());  // recorded, but no such folder
  ScopedEnv consumer("OneDriveConsumer", "");
  ScopedEnv commercial("OneDriveCommercial", p("work").c_str());
  EXPECT_EQ(sync_root(p("gone/x")), std::nullopt);
  EXPECT_EQ(sync_root(p("work/x")), (SyncRoot{"OneDrive", p("work")}));
  EXPECT_EQ(sync_root(p("personal/x")), std::nullopt);
  ScopedEnv consumer2("OneDriveConsumer", p("personal").c_str());
  EXPECT_EQ(sync_root(p("personal/x")), (SyncRoot{"OneDrive", p("personal")}));
}

TEST_F(CloudRoots, AFolderCalledDropboxIsNotARoot) {
  make_dir("home/Dropbox/Backup");
  EXPECT_EQ(sync_root(p("home/Dropbox/Backup")), std::nullopt);
  EXPECT_EQ(provider_for(p("home/Dropbox")), std::nullopt);
}

TEST_F(CloudRoots, DropboxAccountsInTheFilesOrder) {
  make_dir("Box/Team");
  make_dir("Business");
  ScopedEnv local("LOCALAPPDATA", p("local").c_str());
  // "personal" before "business" in the file: a reader that sorted the members would try the
  // business root (inside the personal one) first.
  dropbox_file(dir_ / "local/Dropbox/info.json",
               R"({"personal": {"path": ")" + p("Box") + R"(", "host": 1},
                   "business": {"path": ")" + p("Box/Team") + R"("},
                   "other": {"path": ")" + p("Business") + R"("}})");
  EXPECT_EQ(sync_root(p("Box/Team/plan.txt")), (SyncRoot{"Dropbox", p("Box")}));
  EXPECT_EQ(sync_root(p("Business/x")), (SyncRoot{"Dropbox", p("Business")}));
}

TEST_F(CloudRoots, DamagedDropboxFilesAndAccountsAreSkipped) {
  for (const char* name : {"a", "b", "c", "d"}) make_dir(name);
  ScopedEnv local("LOCALAPPDATA", p("local").c_str());
  ScopedEnv roaming("APPDATA", p("roaming").c_str());
  dropbox_file(dir_ / "local/Dropbox/info.json", R"({"personal": {"path": ")" + p("a") + R"("})");  // cut off
  dropbox_file(dir_ / "roaming/Dropbox/info.json",
               R"({"one": [1], "two": "x", "three": {"path": 5}, "four": {"path": ""},
                   "five": {"path": ")" + p("missing") + R"("}, "six": {"nopath": 1},
                   "seven": {"path": ")" + p("b") + R"("}})");
  EXPECT_EQ(sync_root(p("a/x")), std::nullopt);
  EXPECT_EQ(sync_root(p("b/x")), (SyncRoot{"Dropbox", p("b")})) << "the other base folder is still tried";

  // A file whose top level is not an object, or that is not UTF-8, gives nothing.
  dropbox_file(dir_ / "roaming/Dropbox/info.json", R"([{"path": ")" + p("c") + R"("}])");
  EXPECT_EQ(sync_root(p("c/x")), std::nullopt);
  dropbox_file(dir_ / "roaming/Dropbox/info.json", "{\"x\": {\"path\": \"" + p("d") + "\xff\"}}");
  EXPECT_EQ(sync_root(p("d/x")), std::nullopt);
}

TEST_F(CloudRoots, DropboxOwnFileInTheHomeFolder) {
  make_dir("Dropbox (Personal)");
  dropbox_file(dir_ / "home/.dropbox/info.json", R"({"personal": {"path": ")" + p("Dropbox (Personal)") + R"("}})");
  EXPECT_EQ(sync_root(p("Dropbox (Personal)/Photos")), (SyncRoot{"Dropbox", p("Dropbox (Personal)")}));
}

TEST_F(CloudRoots, GoogleDriveFoldersInTheHomeFolder) {
  for (const char* name : {"Google Drive", "My Drive", "GoogleDrive"}) {
    SCOPED_TRACE(name);
    const auto folder = make_dir(std::string("home/") + name);
    EXPECT_EQ(sync_root((folder / "x").string()), (SyncRoot{"Google Drive", folder.string()}));
    fs::remove(folder);
    EXPECT_EQ(sync_root((folder / "x").string()), std::nullopt);
  }
}

TEST_F(CloudRoots, ProvidersInOrderAndATopFolderHoldsEverything) {
  make_dir("shared/deep");
  ScopedEnv local("LOCALAPPDATA", p("local").c_str());
  dropbox_file(dir_ / "local/Dropbox/info.json", R"({"personal": {"path": ")" + p("shared") + R"("}})");
  EXPECT_EQ(provider_for(p("shared/deep")), "Dropbox");
  ScopedEnv onedrive("OneDrive", "/");
  EXPECT_EQ(sync_root(p("shared/deep")), (SyncRoot{"OneDrive", "/"}));
  EXPECT_EQ(provider_for("/usr"), "OneDrive");
}

TEST_F(CloudRoots, SameAccount) {
  make_dir("od/a");
  make_dir("od/b");
  make_dir("work");
  make_dir("box");
  make_dir("plain");
  ScopedEnv onedrive("OneDrive", p("od").c_str());
  ScopedEnv commercial("OneDriveCommercial", p("work").c_str());
  ScopedEnv local("LOCALAPPDATA", p("local").c_str());
  dropbox_file(dir_ / "local/Dropbox/info.json", R"({"personal": {"path": ")" + p("box") + R"("}})");
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {p("od/a"), p("od/b"), true},
      {p("od"), p("od/b/../a"), true},
      {p("od/a"), p("work"), false},  // two OneDrive accounts
      {p("od/a"), p("box"), false},
      {p("od/a"), p("plain"), false},
      {p("plain"), p("plain"), false},
      {"", p("od/a"), false},
      {p("od/a"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(same_account(c.a, c.b), c.same);
  }
}

TEST_F(CloudRoots, EmptyPath) {
  ScopedEnv onedrive("OneDrive", "/");
  EXPECT_EQ(sync_root(""), std::nullopt);
  EXPECT_EQ(provider_for(""), std::nullopt);
}

}  // namespace
}  // namespace vellowen::winutil
