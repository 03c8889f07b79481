// The sign-in Run value in the user's registry. The value the machine had before is put back
// afterwards.
#include "vellowen/winutil/autostart.h"

#include <windows.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vellowen/paths.h"
#include "vellowen/winutil/registry.h"

namespace vellowen::winutil {
namespace {

class SavedRunValue {
 public:
  SavedRunValue() : old_(registry::read_string(RUN_KEY, VALUE_NAME)) {}
  ~SavedRunValue() {
    if (old_) {
      registry::set_string(RUN_KEY, VALUE_NAME, *old_);
    } else {
      registry::delete_value(RUN_KEY, VALUE_NAME);
    }
  }
  SavedRunValue(const SavedRunValue&) = delete;
  SavedRunValue& operator=(const SavedRunValue&) = delete;

 private:
  std::optional<std::string> old_;
};

std::string this_executable() {
  wchar_t buffer[4096];
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer, 4096);
  return to_utf8(fs::canonical(fs::path(std::wstring(buffer, length))));
}

TEST(AutostartWindows, TheRunValueRoundTrips) {
  SavedRunValue saved;
  ASSERT_TRUE(disable());
  EXPECT_FALSE(is_enabled());
  EXPECT_TRUE(disable()) << "nothing to remove is no failure";

  ASSERT_TRUE(enable());
  ASSERT_TRUE(enable());
  EXPECT_TRUE(is_enabled());
  const auto command = launch_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, "\"" + this_executable() + "\" tray");
  EXPECT_EQ(registry::read_string(RUN_KEY, VALUE_NAME), command);

  EXPECT_TRUE(apply(false));
  EXPECT_FALSE(is_enabled());
  EXPECT_FALSE(registry::read_string(RUN_KEY, VALUE_NAME));
  EXPECT_TRUE(apply(true));
  EXPECT_TRUE(is_enabled());

  // A value an earlier installation left in another place still counts as enabled.
  ASSERT_TRUE(registry::set_string(RUN_KEY, VALUE_NAME, "\"D:\\Old\\vellowen.exe\" tray"));
  EXPECT_TRUE(is_enabled());
}

TEST(AutostartWindows, APathWithSpacesIsQuoted) {
  EXPECT_EQ(launch_command_for("C:\\Users\\Ann Lee\\AppData\\Local\\Programs\\Vellowen\\vellowen.exe"),
            "\"C:\\Users\\Ann Lee\\AppData\\Local\\Programs\\Vellowen\\vellowen.exe\" tray");
}

// Started from a console as `vellowen.com tray`, the program must still write an entry that starts
// the windowed program: a console at every sign-in would be the price otherwise.
TEST(AutostartWindows, TheConsoleCompanionWritesTheWindowedProgram) {
  const fs::path folder = fs::temp_directory_path() / "vellowen autostart companion";
  fs::create_directories(folder);
  const fs::path console = folder / "vellowen.com";
  const fs::path windowed = folder / "vellowen.exe";
  std::ofstream(console) << "MZ";
  EXPECT_EQ(launch_command_for(console), "\"" + to_utf8(console) + "\" tray") << "no windowed program beside it";
  std::ofstream(windowed) << "MZ";
  EXPECT_EQ(launch_command_for(console), "\"" + to_utf8(windowed) + "\" tray");
  EXPECT_EQ(launch_command_for(folder / "VELLOWEN.COM"), "\"" + to_utf8(folder / "VELLOWEN.exe") + "\" tray");
  fs::remove_all(folder);
}

// The program comes as two: vellowen.exe opens no console (the Start menu, the sign-in entry),
// vellowen.com prints in the console it was typed in and returns its status there.
TEST(AutostartWindows, TheProgramIsWindowedAndItsCompanionIsForTheConsole) {
  const auto subsystem = [](const fs::path& program) {
    std::ifstream in(program, std::ios::binary);
    char header[0x400] = {};
    in.read(header, sizeof header);
    std::uint32_t pe = 0;
    std::memcpy(&pe, header + 0x3c, 4);
    if (pe + 0x5e > sizeof header || std::memcmp(header + pe, "PE\0\0", 4) != 0) return -1;
    std::uint16_t value = 0;
    std::memcpy(&value, header + pe + 0x18 + 0x44, 2);  // the optional header's Subsystem
    return static_cast<int>(value);
  };
  EXPECT_EQ(subsystem(to_path(VELLOWEN_WINDOWED_BINARY)), IMAGE_SUBSYSTEM_WINDOWS_GUI);
  EXPECT_EQ(subsystem(to_path(VELLOWEN_BINARY)), IMAGE_SUBSYSTEM_WINDOWS_CUI);
}

}  // namespace
}  // namespace vellowen::winutil
