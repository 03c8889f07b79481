// One copy per user: the lock, the socket beside it, and a later copy's request to show the window.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "support/temp_dir.h"
#include "vellowen/paths.h"
#include "vellowen/ui/instance.h"

namespace vellowen::ui {
namespace {

using testing::TempDir;

TEST(SingleInstance, SecondClaimFailsUntilTheFirstEnds) {
  TempDir dir;
  auto first = SingleInstance::claim(dir.path());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SingleInstance::claim(dir.path()), nullptr);
  EXPECT_EQ(SingleInstance::claim(dir.path()), nullptr);
  first.reset();
  EXPECT_NE(SingleInstance::claim(dir.path()), nullptr);
}

TEST(SingleInstance, LaterCopyAsksTheFirstToShow) {
  TempDir dir;
  auto first = SingleInstance::claim(dir.path());
  ASSERT_NE(first, nullptr);
  // Before the window exists a request is only acknowledged.
  EXPECT_TRUE(SingleInstance::ask_to_show(dir.path()));
  std::atomic<int> shown{0};
  first->on_show([&] { ++shown; });
  EXPECT_TRUE(SingleInstance::ask_to_show(dir.path()));
  EXPECT_TRUE(SingleInstance::ask_to_show(dir.path()));
  EXPECT_EQ(shown, 2);  // acknowledged only once shown
}

TEST(SingleInstance, SocketLeftByAnEndedCopyIsReplaced) {
  TempDir dir;
  std::ofstream(dir.path() / "vellowen.sock") << "left over";
  auto first = SingleInstance::claim(dir.path() / ".");
  ASSERT_NE(first, nullptr);
  std::atomic<int> shown{0};
  first->on_show([&] { ++shown; });
  EXPECT_TRUE(SingleInstance::ask_to_show(dir.path()));
  EXPECT_EQ(shown, 1);
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vellowen.sock"));
}

TEST(SingleInstance, NobodyToAskAnswersFalse) {
  TempDir dir;
  EXPECT_FALSE(SingleInstance::ask_to_show(dir.path()));
}

TEST(SingleInstance, MissingFolderIsCreatedAndKeptPrivate) {
  TempDir dir;
  const auto nested = dir.path() / "run" / "user";
  auto first = SingleInstance::claim(nested);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(std::filesystem::exists(nested / "vellowen.lock"));
  const auto perms = std::filesystem::status(nested / "vellowen.sock").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(SingleInstance, DirectoryIsXdgRuntimeDirOrTheDataFolder) {
  const struct {
    const char* value;
    bool used;
  } cases[] = {{"/run/user/4242", true}, {"relative/run", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv env("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(instance_dir(), c.used ? std::filesystem::path(c.value) : data_dir());
  }
}

}  // namespace
}  // namespace vellowen::ui
