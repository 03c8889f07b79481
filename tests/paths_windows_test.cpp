// Where the program keeps its files on Windows, and paths compared the Windows way.
#include "vellowen/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/db.h"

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

TEST(PathsWindows, FileKeysAndNormalFormsIgnoreCaseAndSlashDirection) {
  EXPECT_EQ(Database::key("Docs\\Report.DOCX"), "docs/report.docx");
  EXPECT_EQ(Database::key("\xC3\x84pfel\\\xC3\x9C.txt"), "\xC3\xA4pfel/\xC3\xBC.txt");  // Äpfel\Ü.txt
  EXPECT_EQ(normal_form("c:/Users/Ann/../Bob/./Docs"), "c:\\users\\bob\\docs");
  EXPECT_TRUE(is_within(normal_form("C:\\Data\\x"), normal_form("c:/data/")));
  EXPECT_FALSE(is_within(normal_form("C:\\Data2\\x"), normal_form("c:/data")));
}

}  // namespace
}  // namespace vellowen
