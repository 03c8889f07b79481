#include "vellowen/engine/debouncer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellowen::engine {
namespace {

using Paths = std::vector<std::string>;

// One call on the debouncer and what it must answer.
struct Step {
  enum class Op { touch, due, drain, deadline, size, contains } op;
  std::string path;
  double now = 0.0;
  Paths paths;                    // due, drain
  std::optional<double> seconds;  // deadline
  std::size_t count = 0;          // size
  bool present = false;           // contains
};

Step touch(std::string path, double now) { return {Step::Op::touch, std::move(path), now, {}, {}, 0, false}; }
Step due(double now, Paths expect) { return {Step::Op::due, {}, now, std::move(expect), {}, 0, false}; }
Step drain(Paths expect) { return {Step::Op::drain, {}, 0.0, std::move(expect), {}, 0, false}; }
Step deadline(double now, std::optional<double> expect) { return {Step::Op::deadline, {}, now, {}, expect, 0, false}; }
Step size(std::size_t expect) { return {Step::Op::size, {}, 0.0, {}, {}, expect, false}; }
Step contains(std::string path, bool expect) { return {Step::Op::contains, std::move(path), 0.0, {}, {}, 0, expect}; }

struct DebounceCase {
  std::string name;
  double settle;
  double max_hold;
  std::vector<Step> steps;
};

std::vector<Step> touched_every_second(const std::string& path, int from, int to) {
  std::vector<Step> steps;
  for (int t = from; t <= to; ++t) steps.push_back(touch(path, t));
  return steps;
}

std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(Debouncer, TableOfCases) {
  const std::vector<DebounceCase> cases = {
      {"ready once quiet for settle, inclusive, and only once", 5.0, 60.0,
       {touch("a", 0.0), due(4.9, {}), contains("a", true), due(5.0, {"a"}), due(5.0, {}), contains("a", false),
        size(0)}},
      {"a path that never goes quiet is released at max_hold and starts afresh", 5.0, 60.0,
       concat({touched_every_second("a", 0, 59),
               {due(59.5, {}), touch("a", 60.0), due(60.0, {"a"}), size(0)},
               // The touch at 61 is a new entry: held from 61, so released at 121 and not before.
               touched_every_second("a", 61, 120),
               {due(120.5, {}), deadline(120.5, 0.5), due(121.0, {"a"})}})},
      {"the hold limit can come before the quiet time", 5.0, 60.0,
       {touch("a", 0.0), touch("a", 58.0), deadline(59.0, 1.0)}},
      {"the quiet time can come before the hold limit", 5.0, 60.0,
       {touch("a", 0.0), touch("a", 10.0), deadline(12.0, 3.0)}},
      {"a deadline already passed is 0, never negative", 5.0, 60.0,
       {touch("a", 0.0), deadline(100.0, 0.0), touch("b", 99.0), deadline(100.0, 0.0)}},
      {"the earliest of several paths decides the deadline", 5.0, 60.0,
       {touch("a", 0.0), touch("b", 2.0), touch("a", 4.0), deadline(4.0, 3.0)}},
      {"settle 0: ready at the next due not earlier than the last touch", 0.0, 60.0,
       {touch("a", 10.0), due(10.0, {"a"}), touch("b", 10.0), due(9.5, {}), due(10.0, {"b"})}},
      {"a later touch keeps the first-touch order", 5.0, 60.0,
       {touch("b", 0.0), touch("a", 1.0), touch("b", 2.0), touch("c", 3.0), due(100.0, {"b", "a", "c"})}},
      {"paths not ready stay with their times unchanged", 5.0, 60.0,
       {touch("a", 0.0), touch("b", 3.0), due(5.0, {"a"}), contains("b", true), deadline(5.0, 3.0),
        due(7.9, {}), due(8.0, {"b"})}},
      {"a touch with an earlier time moves the last time back", 5.0, 60.0,
       {touch("a", 10.0), touch("a", 8.0), due(12.9, {}), due(13.0, {"a"})}},
      {"drain takes everything in first-touch order, ready or not", 5.0, 60.0,
       {touch("c", 0.0), touch("a", 1.0), touch("b", 2.0), touch("c", 3.0), drain({"c", "a", "b"}), size(0),
        contains("c", false), deadline(3.0, std::nullopt)}},
      {"empty", 5.0, 60.0,
       {due(0.0, {}), drain({}), deadline(0.0, std::nullopt), size(0), contains("", false), contains("a", false)}},
      {"paths are keys exactly as given", 5.0, 60.0,
       {touch("/src/File.txt", 0.0), touch("/src/file.txt", 0.0), touch("/src//file.txt", 0.0), size(3),
        contains("/src/File.txt", true), contains("/src/FILE.TXT", false),
        due(5.0, {"/src/File.txt", "/src/file.txt", "/src//file.txt"})}},
      {"a path released by due and touched again is a new entry at the end", 5.0, 60.0,
       {touch("a", 0.0), touch("b", 3.0), due(5.0, {"a"}), touch("a", 6.0), size(2), due(11.0, {"b", "a"})}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Debouncer d(c.settle, c.max_hold);
    EXPECT_EQ(d.settle(), c.settle);
    EXPECT_EQ(d.max_hold(), c.max_hold);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& s = c.steps[i];
      switch (s.op) {
        case Step::Op::touch:
          d.touch(s.path, s.now);
          EXPECT_TRUE(d.contains(s.path));
          break;
        case Step::Op::due:
          EXPECT_EQ(d.due(s.now), s.paths);
          break;
        case Step::Op::drain:
          EXPECT_EQ(d.drain(), s.paths);
          break;
        case Step::Op::deadline: {
          const auto got = d.next_deadline(s.now);
          ASSERT_EQ(got.has_value(), s.seconds.has_value());
          if (got) {
            EXPECT_DOUBLE_EQ(*got, *s.seconds);
          }
          break;
        }
        case Step::Op::size:
          EXPECT_EQ(d.size(), s.count);
          EXPECT_EQ(d.empty(), s.count == 0);
          break;
        case Step::Op::contains:
          EXPECT_EQ(d.contains(s.path), s.present);
          break;
      }
    }
  }
}

TEST(Debouncer, DefaultsAreFiveSecondsQuietAndSixtyHeld) {
  Debouncer d;
  d.touch("a", 100.0);
  EXPECT_DOUBLE_EQ(*d.next_deadline(100.0), 5.0);
  for (int t = 101; t <= 159; ++t) d.touch("a", t);
  EXPECT_TRUE(d.due(159.9).empty());
  EXPECT_EQ(d.due(160.0), Paths{"a"});
}

}  // namespace
}  // namespace vellowen::engine
