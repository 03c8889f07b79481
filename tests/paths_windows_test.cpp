// Where the program keeps its files on Windows, and paths compared the Windows way.
#include "vellowen/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/db.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(PathsWindows, ApplicationFoldersComeFromTheEnvironment) {
  {
    ScopedEnv roaming("APPDATA", "C:\\Users\\Ann\\AppData\\Roaming");
    ScopedEnv local("LOCALAPPDATA", "C:\\Users\\Ann\\AppData\\Local");
    EXPECT_EQ(to_utf8(config_file()), "C:\\Users\\Ann\\AppData\\Roaming\\Vellowen\\config.json");
    EXPECT_EQ(to_utf8(state_db()), "C:\\Users\\Ann\\AppData\\Local\\Vellowen\\state.db");
    EXPECT_EQ(to_utf8(log_file()), "C:\\Users\\Ann\\AppData\\Local\\Vellowen\\logs\\vellowen.log");
  }
  ScopedEnv roaming("APPDATA", nullptr);
  ScopedEnv local("LOCALAPPDATA", nullptr);
  EXPECT_EQ(config_dir(), home_dir() / "Vellowen");
  EXPECT_EQ(data_dir(), home_dir() / "Vellowen");
}

TEST(PathsWindows, TheControlFolderIsRecognisedInAnyLetterCase) {
  TempDir dir;
  const auto dest = dir / "Backup";
  EXPECT_TRUE(is_control_path(dest, dir / "BACKUP" / ".Vellowen" / "tmp"));
  EXPECT_TRUE(is_control_path(dest, to_path(to_utf8(dest) + "/.VELLOWEN")));
  EXPECT_FALSE(is_control_path(dest, dest / ".vellowen2"));
  EXPECT_FALSE(is_control_path(dest, dest / "docs"));
}

// The engine hands the file system extended-length paths; they name the same places as plain ones.
TEST(PathsWindows, TheControlFolderIsRecognisedInExtendedLengthForm) {
  TempDir dir;
  const auto dest = dir / "Backup";
  fs::create_directories(dest / ".vellowen" / "tmp");
  const auto extended = [](const fs::path& p) { return to_path(winutil::extended(p)); };
  EXPECT_TRUE(is_control_path(dest, extended(dest / ".vellowen" / "tmp" / "a.part")));
  EXPECT_TRUE(is_control_path(extended(dest), dest / ".vellowen"));
  EXPECT_TRUE(is_control_path(extended(dest), extended(dest / ".VELLOWEN" / "versions")));
  EXPECT_FALSE(is_control_path(extended(dest), dest / "docs"));
  EXPECT_FALSE(is_control_path(dest, extended(dest / ".vellowen2")));
  EXPECT_FALSE(is_control_path(dest, extended(dest)));
}

TEST(PathsWindows, FileKeysAndNormalFormsIgnoreCaseAndSlashDirection) {
  EXPECT_EQ(Database::key("Docs\\Report.DOCX"), "docs/report.docx");
  EXPECT_EQ(Database::key("\xC3\x84pfel\\\xC3\x9C.txt"), "\xC3\xA4pfel/\xC3\xBC.txt");  // Äpfel\Ü.txt
  EXPECT_EQ(normal_form("c:/Users/Ann/../Bob/./Docs"), "c:\\users\\bob\\docs");
  EXPECT_TRUE(is_within(normal_form("C:\\Data\\x"), normal_form("c:/data/")));
  EXPECT_FALSE(is_within(normal_form("C:\\Data2\\x"), normal_form("c:/data")));
}

}  // namespace
}  // namespace vellowen
