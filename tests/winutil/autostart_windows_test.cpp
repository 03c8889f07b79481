// The sign-in Run value in the user's registry. The value the machine had before is put back
// afterwards.
#include "vellowen/winutil/autostart.h"

#include <windows.h>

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

}  // namespace
}  // namespace vellowen::winutil
