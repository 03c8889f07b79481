// The work queue without all the threads it asked for: it runs on those it got, and with none at
// all the work is done on the caller's thread rather than never.
#include "vellowen/ui/work_queue.h"

#include <atomic>
#include <future>
#include <system_error>

#include <gtest/gtest.h>

namespace vellowen::ui {
namespace {

TEST(WorkQueue, SurvivesThreadsThatCannotBeStarted) {
  struct Case {
    int allowed;  // threads the system lets the queue have
    std::size_t expected;
  } const cases[] = {{3, 3}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    int started = 0;
    const WorkQueue::Starter start = [&](std::function<void()> body) {
      if (started == c.allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::thread(std::move(body));
    };
    WorkQueue queue("test-queue", 3, start);
    EXPECT_EQ(queue.threads(), c.expected) << c.allowed;
    std::atomic<int> done{0};
    std::promise<std::thread::id> ran_on;
    for (int i = 0; i < 10; ++i) queue.post([&] { ++done; });
    queue.post([&] { ran_on.set_value(std::this_thread::get_id()); });
    const auto where = ran_on.get_future().get();
    queue.close(false);
    EXPECT_EQ(done, 10) << c.allowed;
    EXPECT_EQ(where == std::this_thread::get_id(), c.allowed == 0) << "inline only without a thread";
  }
}

}  // namespace
}  // namespace vellowen::ui
