// The sync roots the two cloud clients record in the user's registry. The test adds an account key
// of its own and puts back the mount point value the machine had.
#include "vellowen/winutil/cloud.h"

#include <windows.h>

#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/registry.h"

namespace vellowen::winutil {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* ACCOUNTS_KEY = "Software\\Microsoft\\OneDrive\\Accounts";
constexpr const char* DRIVEFS_KEY = "Software\\Google\\DriveFS";

class CloudRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(onedrive);
    fs::create_directories(google);
  }
  void TearDown() override {
    ::RegDeleteKeyW(HKEY_CURRENT_USER, to_path(account_key).wstring().c_str());
    if (old_mount) {
      registry::set_string(DRIVEFS_KEY, "DefaultMountPoint", *old_mount);
    } else {
      registry::delete_value(DRIVEFS_KEY, "DefaultMountPoint");
    }
  }

  TempDir dir;
  fs::path onedrive = dir / "OneDrive - Work";
  fs::path google = dir / "G";
  std::string account_key = fmt::format("{}\\VellowenTest{}", ACCOUNTS_KEY, ::GetCurrentProcessId());
  std::optional<std::string> old_mount = registry::read_string(DRIVEFS_KEY, "DefaultMountPoint");
  // Only the registry speaks here.
  ScopedEnv one{"OneDrive", nullptr}, consumer{"OneDriveConsumer", nullptr}, commercial{"OneDriveCommercial", nullptr};
};

TEST_F(CloudRegistry, RootsRecordedByBothClientsAreFound) {
  ASSERT_TRUE(registry::set_string(account_key, "UserFolder", to_utf8(onedrive)));
  ASSERT_TRUE(registry::set_string(DRIVEFS_KEY, "DefaultMountPoint", to_utf8(google)));

  // Compared without regard to case or slash direction; the root is answered as recorded.
  auto in_onedrive = to_utf8(onedrive) + "/Backups/x.txt";
  for (auto& c : in_onedrive) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sync_root(in_onedrive), (SyncRoot{PROVIDER_ONEDRIVE, to_utf8(onedrive)}));
  EXPECT_EQ(sync_root(to_utf8(google / "My Drive" / "a.txt")), (SyncRoot{PROVIDER_GOOGLE_DRIVE, to_utf8(google)}));
  EXPECT_FALSE(sync_root(to_utf8(dir / "OneDrive - Work2" / "x")));
  EXPECT_TRUE(same_account(to_utf8(onedrive / "a"), to_utf8(onedrive / "b")));
  EXPECT_FALSE(same_account(to_utf8(onedrive / "a"), to_utf8(google / "b")));
}

TEST_F(CloudRegistry, ARecordedFolderThatIsGoneCountsForNothing) {
  ASSERT_TRUE(registry::set_string(account_key, "UserFolder", to_utf8(dir / "moved away")));
  ASSERT_TRUE(registry::set_string(DRIVEFS_KEY, "DefaultMountPoint", to_utf8(dir / "unmounted")));
  EXPECT_FALSE(sync_root(to_utf8(dir / "moved away" / "x")));
  EXPECT_FALSE(sync_root(to_utf8(dir / "unmounted" / "x")));
}

}  // namespace
}  // namespace vellowen::winutil
