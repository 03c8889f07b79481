/*
 * Drives a progress meter through a pass on a hand-moved clock, then checks the estimate formula
 * and the scoped current meter separately. A pass runs from begin() through scanned() and
 * planned() to moved() and finished() for its files, and ends with end(). Snapshots are optional
 * and hold a value only between begin() and end(), so the tests assert one exists before reading
 * it.
 */
#include "vellowen/engine/progress.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace vellowen::engine {
namespace {

using testing::ManualClock;

TEST(ProgressMeter, CountsAPassAndEstimatesOnlyOnceThereIsEnoughToGoOn) {
  ManualClock clock;
  ProgressMeter meter(clock);
  EXPECT_FALSE(meter.snapshot()) << "no pass runs yet";

  meter.begin(true);
  meter.scanned(3);
  auto now = meter.snapshot();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->phase, PHASE_SCANNING);
  EXPECT_EQ(now->files_seen, 3);
  EXPECT_TRUE(now->first);

  meter.planned(4, 4000);
  meter.moved(600);
  meter.moved(-600);  // the copy started over
  meter.moved(1000);
  // The argument is the part of the planned size that moved() has not reported. Here 600 - 600 +
  // 1000 already covers the file, so nothing is added.
  meter.finished(0);
  clock.advance(ESTIMATE_AFTER_SECONDS - 1);
  now = meter.snapshot();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->phase, PHASE_COPYING);
  EXPECT_EQ(now->files_done, 1);
  EXPECT_EQ(now->bytes_done, 1000);
  EXPECT_FALSE(now->seconds_left) << "a rate after a few seconds is a guess";

  // A copy that ends short of its planned size (it failed, or the file shrank) counts whole.
  meter.moved(200);
  meter.finished(800);
  // Elapsed time becomes ESTIMATE_AFTER_SECONDS - 1 + 5, which is the 9 s expected below only
  // while that constant is 5.
  clock.advance(5);
  now = meter.snapshot();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->files_done, 2);
  EXPECT_EQ(now->bytes_done, 2000);
  ASSERT_TRUE(now->seconds_left);
  EXPECT_DOUBLE_EQ(*now->seconds_left, 9.0) << "half the files and half the bytes in 9 s";

  // Past the plan (a file grew while copied) the counts stop at it.
  meter.finished(5000);
  // The 5000 above would bring the bytes to 7000, and these two calls the files to five; the
  // snapshot holds them at 4000 and 4.
  meter.finished(0);
  meter.finished(0);
  now = meter.snapshot();
  EXPECT_EQ(now->files_done, 4);
  EXPECT_EQ(now->bytes_done, 4000);
  EXPECT_EQ(now->seconds_left, 0.0);

  meter.set_phase(PHASE_TIDYING);
  EXPECT_EQ(meter.snapshot()->phase, PHASE_TIDYING);
  meter.end();
  EXPECT_FALSE(meter.snapshot());
  meter.begin(false);
  EXPECT_EQ(meter.snapshot()->files_done, 0) << "a new pass starts from nothing";
}

TEST(ProgressMeter, SecondsLeftWeighsFilesAndBytesAlike) {
  struct Case {
    ProgressSnapshot progress;
    double elapsed;
    std::optional<double> left;
  };
  // The fraction done is the mean of the file and byte fractions: 9/10 and 10/100 give 0.5, so 10
  // s elapsed leaves 10 s. With nothing done or nothing planned there is no rate, hence no value.
  const Case cases[] = {
      {{.files_done = 0, .files_total = 10, .bytes_done = 0, .bytes_total = 100}, 10, std::nullopt},
      // Many small files done, the one big file not started: not nearly done.
      {{.files_done = 9, .files_total = 10, .bytes_done = 10, .bytes_total = 100}, 10, 10.0},
      {{.files_done = 5, .files_total = 10}, 20, 20.0},  // empty files: the count alone
      {{.files_done = 10, .files_total = 10, .bytes_done = 100, .bytes_total = 100}, 7, 0.0},
      {{}, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto left = seconds_left(c.progress, c.elapsed);
    ASSERT_EQ(left.has_value(), c.left.has_value());
    if (left) EXPECT_DOUBLE_EQ(*left, *c.left);
  }
}

TEST(ProgressMeter, EachThreadSeesTheMeterOfItsOwnScope) {
  ManualClock clock;
  ProgressMeter outer(clock);
  ProgressMeter inner(clock);
  EXPECT_EQ(current_meter(), nullptr);
  {
    MeterScope a(&outer);
    EXPECT_EQ(current_meter(), &outer);
    {
      MeterScope b(&inner);
      EXPECT_EQ(current_meter(), &inner);
    }
    // Closing the inner scope puts back the meter that was current before it, not null.
    EXPECT_EQ(current_meter(), &outer);
  }
  EXPECT_EQ(current_meter(), nullptr);
}

}  // namespace
}  // namespace vellowen::engine
