// The per-job pass lock: names no id can steer out of the lock folder, one holder at a time in this
// process and in another, and a lock that goes with its holder.
#include "vellowen/pass_lock.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/paths.h"

namespace vellowen {
namespace {

using testing::TempDir;

TEST(PassLock, NamesStayInsideTheFolderAndApart) {
  struct Case {
    std::string id, name;
  } const cases[] = {
      {"3f2b8c1e-0d4a-4c55-9b7e-2a1c9d8e7f60", "3f2b8c1e-0d4a-4c55-9b7e-2a1c9d8e7f60.lock"},
      {"docs", "docs.lock"},
      {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.lock"},
      {"a\\b:c", "a%5Cb%3Ac.lock"},
      {"..", "%2E%2E.lock"},
      {"", "%.lock"},
      {"Fotos Müll", "Fotos%20M%C3%BCll.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(pass_lock_name(c.id), c.name) << c.id;

  // Long ids are shortened with a digest: two that share a long prefix still get two files.
  const std::string prefix(300, 'x');
  const auto a = pass_lock_name(prefix + "a"), b = pass_lock_name(prefix + "b");
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 130u);
  // An id already in escaped form is not confused with the id it escapes.
  EXPECT_NE(pass_lock_name("%2E"), pass_lock_name("."));
}

TEST(PassLock, OneHolderAtATimeAndTheLockGoesWithIt) {
  TempDir dir;
  const auto folder = dir / "locks";  // made on first use
  auto first = PassLock::try_take(folder, "docs");
  ASSERT_TRUE(first);
  EXPECT_FALSE(PassLock::try_take(folder, "docs")) << "a second holder in the same process";
  auto other = PassLock::try_take(folder, "photos");
  EXPECT_TRUE(other) << "another job's lock is its own";
  first.reset();
  auto again = PassLock::try_take(folder, "docs");
  EXPECT_TRUE(again) << "let go when its holder is destroyed";
  EXPECT_TRUE(fs::exists(folder / "docs.lock")) << "the file stays for whoever waits on it";
}

#ifndef _WIN32
// Another process holding the lock keeps this one out until it ends, however it ends.
TEST(PassLock, AnotherProcessHoldsItUntilItEnds) {
  TempDir dir;
  const auto folder = dir / "locks";
  fs::create_directories(folder);
  const auto file = (folder / pass_lock_name("docs")).string();
  // The shell takes the lock on a descriptor and becomes sleep, which keeps it: one process holds it.
  const int holder = testing::start_process({"sh", "-c", "exec 9>\"$0\" && flock -x 9 && exec sleep 600", file});
  bool seen_taken = false;
  for (int i = 0; i < 600 && !seen_taken; ++i) {
    if (auto probe = PassLock::try_take(folder, "docs")) {
      probe.reset();
      ::usleep(10'000);  // flock(1) may not have taken it yet
    } else {
      seen_taken = true;
    }
  }
  ASSERT_TRUE(seen_taken) << "the other process never held the lock";
  testing::stop_process(holder, SIGKILL);
  EXPECT_TRUE(PassLock::try_take(folder, "docs")) << "a killed holder's lock is free";
}
#endif

}  // namespace
}  // namespace vellowen
