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

// The mount point value is one for the whole user, and ctest runs these tests in processes side by
// side: each holds a machine-wide named mutex from before it reads the value until it has put it back.
class MachineLock {
 public:
  explicit MachineLock(const wchar_t* name) : mutex_(::CreateMutexW(nullptr, FALSE, name)) {
    if (mutex_) {
      const DWORD got = ::WaitForSingleObject(mutex_, INFINITE);
      held_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
    }
  }
  ~MachineLock() {
    if (held_) ::ReleaseMutex(mutex_);
    if (mutex_) ::CloseHandle(mutex_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

class CloudRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock.held()) << "error " << ::GetLastError();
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

  MachineLock lock{L"Local\\VellowenTestCloudRegistry"};  // first: held before the value is read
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
