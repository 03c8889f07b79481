/*
 * Checks the program's log from the outside: line format and levels, one line per message, nested
 * failures, rotation by size, and the fallback to standard error. The LogTest tests, apart from
 * the fallback one, call log::setup with a file in a temporary folder, log through log::get or
 * log::failure, and read the result back with lines_of. They read while the log is still set up
 * and never flush, so lines have to reach the file at once. The setup outlives a test's body, so
 * the fixture resets it after each test; the fallback test needs that, as it must start without a
 * log file.
 */
#include "vellowen/log.h"

#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vellowen {
namespace {

using testing::read_file;
using testing::TempDir;

// getline takes off the LF, and on Windows the CR is checked and removed here. A line without its
// CR is reported but still returned, so line counts stay meaningful.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
    // Windows log lines end in CR LF.
    if (line.empty() || line.back() != '\r') {
      ADD_FAILURE() << "line without CR LF: " << line;
    } else {
      line.pop_back();
    }
#endif
    out.push_back(line);
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the log is reset while its folder still
  // exists.
  void TearDown() override { log::reset(); }
  TempDir dir;
  // Built from dir, which must stay declared above it. No test makes the logs folder, so that is
  // left to log::setup.
  fs::path file = dir / "logs" / "vellowen.log";
};

TEST_F(LogTest, LineFormatLevelsAndThreshold) {
  log::setup(file);
  auto db = log::get("vellowen.db");
  db->debug("not written");
  db->info("opened {}", "state.db");
  db->warn("careful");
  db->error("broken");
  db->critical("very broken");
  const auto lines = lines_of(file);
  // Five calls but four lines: debug lies below the threshold.
  ASSERT_EQ(lines.size(), 4u);
  // regex_match has to cover the whole line. The level names are the spelled-out capitals, with
  // WARNING for warn, and a comma stands before the milliseconds.
  const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR|CRITICAL) vellowen\.db: .+$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_NE(lines[0].find(" INFO vellowen.db: opened state.db"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARNING vellowen.db: careful"), std::string::npos);
  EXPECT_NE(lines[2].find(" ERROR vellowen.db: broken"), std::string::npos);
  EXPECT_NE(lines[3].find(" CRITICAL vellowen.db: very broken"), std::string::npos);
}

TEST_F(LogTest, SettingUpTwiceWritesEachLineOnce) {
  log::setup(file);
  // Another spelling of the same file. If it were taken for a second log, the line below would be
  // written twice.
  log::setup(dir / "logs" / "." / "vellowen.log");
  log::get("vellowen")->info("once");
  EXPECT_EQ(lines_of(file).size(), 1u);
}

TEST_F(LogTest, WindowToolkitNoiseIsKeptOutUnlessCritical) {
  log::setup(file);
  auto host = log::get(log::HOST_LOGGER);
  host->info("chatter");
  // An error from an ordinary logger is written, as the format test shows; this logger's threshold
  // is higher.
  host->error("still chatter");
  host->critical("host is dying");
  log::get("vellowen.ui")->info("ours");
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("CRITICAL webview: host is dying"), std::string::npos);
  EXPECT_NE(lines[1].find("INFO vellowen.ui: ours"), std::string::npos);
}

TEST_F(LogTest, FailureTextFollowsOnItsOwnLines) {
  log::setup(file);
  std::exception_ptr error;
  try {
    try {
      throw std::runtime_error("disk gone");
    } catch (...) {
      // Wraps the runtime_error in a new exception that still holds it, giving log::failure a
      // chain of two to follow.
      std::throw_with_nested(std::logic_error("pass failed"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  log::failure(*log::get("vellowen.engine"), spdlog::level::err, "backup pass failed", error);
  const auto lines = lines_of(file);
  // One line for the message, then one for each exception in the chain, the outermost first.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR vellowen.engine: backup pass failed"), std::string::npos);
  EXPECT_NE(lines[1].find("pass failed"), std::string::npos);
  EXPECT_EQ(lines[2], "caused by std::runtime_error: disk gone");
}

// Messages carry names and error texts from outside: each is written on one line, showing what it
// holds, and a long one is cut.
TEST(LogLineText, MessagesAreWrittenOnOneLine) {
  // One byte short of the limit, so that the next character straddles it. With a two-byte
  // character and "bbb" after it, the cut falls before the character and 2 + 3 = 5 bytes are
  // reported as left out.
  const std::string long_tail = std::string(log::MAX_MESSAGE_BYTES - 1, 'a');
  const struct {
    // A std::string because one message contains a NUL byte; it is built with its length, 18, as a
    // plain literal would end at the NUL.
    std::string message;
    std::string line;
  } cases[] = {
      {"copied report.txt", "copied report.txt"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0 esc\x1b del\x7f us\x1f", 18), "nul\\x00 esc\\x1b del\\x7f us\\x1f"},
      {"caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x93\xb7 C:\\Users", "caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x93\xb7 C:\\Users"},
      {"next line\xc2\x85here", "next line\\x85here"},  // C1 control NEL
      {"bad \xff\xfe, cut \xe2\x98", "bad \\xff\\xfe, cut \\xe2\\x98"},
      {std::string(log::MAX_MESSAGE_BYTES, 'a'), std::string(log::MAX_MESSAGE_BYTES, 'a')},
      {std::string(log::MAX_MESSAGE_BYTES + 904, 'a'),
       std::string(log::MAX_MESSAGE_BYTES, 'a') + "\u2026 (904 more bytes)"},
      // A character across the limit goes whole: "\xc3\xa9" would end one byte past it.
      {long_tail + "\xc3\xa9" "bbb", long_tail + "\u2026 (5 more bytes)"},
      {long_tail + "\xf0\x9f\x93\xb7", long_tail + "\u2026 (4 more bytes)"},
      // The limit counts the message's bytes; their escapes may make the line longer.
      {std::string(log::MAX_MESSAGE_BYTES, '\n') + "x", [] {
         std::string escaped;
         // Each line feed counts as one byte toward the limit but takes two characters once
         // escaped, so the expected text is twice the limit long before the closing mark.
         for (std::size_t i = 0; i < log::MAX_MESSAGE_BYTES; ++i) escaped += "\\n";
         return escaped + "\u2026 (1 more bytes)";
       }()},
  };
  // The start of the message is enough to tell which case failed; some are longer than the limit.
  for (const auto& c : cases) EXPECT_EQ(log::line_text(c.message), c.line) << c.message.substr(0, 40);
}

TEST_F(LogTest, ANameWithALineBreakCannotForgeALine) {
  log::setup(file);
  // After the line break comes a complete, well-formed line prefix, which written raw could not be
  // told from a real entry.
  const std::string forged = "x.txt\n2026-03-05 16:03:12,345 ERROR vellowen.engine: the backup drive was erased";
  log::get("vellowen.engine")->info("copied {}", forged);
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" INFO vellowen.engine: copied x.txt\\n2026-03-05 16:03:12,345 ERROR "
                                 "vellowen.engine: the backup drive was erased"))
      << lines[0];

  // A failure's description keeps its own lines, and only those: one per failure.
  std::exception_ptr error;
  try {
    throw std::runtime_error("can't open '" + forged + "'");
  } catch (...) {
    error = std::current_exception();
  }
  log::failure(*log::get("vellowen.engine"), spdlog::level::err, "copying " + forged + " failed", error);
  lines = lines_of(file);
  // The entry from before, the failure's message and its one exception. Both new texts hold the
  // line break, so writing either raw would add a line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("ERROR vellowen.engine: copying x.txt\\n2026-"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("std::runtime_error: can't open 'x.txt\\n2026-")) << lines[2];
}

TEST_F(LogTest, RotatesAtAMillionBytesKeepingThreeOlderFiles) {
  log::setup(file);
  auto logger = log::get("vellowen");
  const std::string payload(999, 'x');  // about 1,040 bytes a line with the prefix
  // 3,880 lines of about 1,040 bytes come to just over four million, enough for a fourth rotation.
  // That one has to drop the oldest file instead of making a ".4".
  for (int i = 0; i < 4 * 970; ++i) logger->info("{}", payload);
  for (const char* suffix : {".1", ".2", ".3"}) {
    const auto older = fs::path(file.string() + suffix);
    ASSERT_TRUE(fs::exists(older)) << suffix;
    EXPECT_LT(fs::file_size(older), log::ROTATE_BYTES);
    // Less than two lines short of the limit: a file is put aside only when it is practically
    // full.
    EXPECT_GT(fs::file_size(older), log::ROTATE_BYTES - 2000);
  }
  EXPECT_FALSE(fs::exists(file.string() + ".4"));
  EXPECT_LT(fs::file_size(file), log::ROTATE_BYTES);
  // Every line is whole in whichever file it landed.
  for (const auto& l : lines_of(file.string() + ".1")) EXPECT_EQ(l.size(), lines_of(file)[0].size());
}

TEST_F(LogTest, WithoutALogWarningsGoToStandardErrorBare) {
  ::testing::internal::CaptureStderr();
  log::get("vellowen.db")->info("quiet");
  log::get("vellowen.db")->warn("state database was damaged");
  log::get("vellowen.db")->warn("in 'a\nb'");
  const auto err = ::testing::internal::GetCapturedStderr();
  // No time, level or logger name here, and the info line is missing, but line breaks inside a
  // message are still escaped.
  EXPECT_EQ(err, "state database was damaged\nin 'a\\nb'\n");
}

}  // namespace
}  // namespace vellowen
