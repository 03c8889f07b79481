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
  void TearDown() override { log::reset(); }
  TempDir dir;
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
  ASSERT_EQ(lines.size(), 4u);
  const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR|CRITICAL) vellowen\.db: .+$)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  EXPECT_NE(lines[0].find(" INFO vellowen.db: opened state.db"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARNING vellowen.db: careful"), std::string::npos);
  EXPECT_NE(lines[2].find(" ERROR vellowen.db: broken"), std::string::npos);
  EXPECT_NE(lines[3].find(" CRITICAL vellowen.db: very broken"), std::string::npos);
}

TEST_F(LogTest, SettingUpTwiceWritesEachLineOnce) {
  log::setup(file);
  log::setup(dir / "logs" / "." / "vellowen.log");
  log::get("vellowen")->info("once");
  EXPECT_EQ(lines_of(file).size(), 1u);
}

TEST_F(LogTest, WindowToolkitNoiseIsKeptOutUnlessCritical) {
  log::setup(file);
  auto host = log::get(log::HOST_LOGGER);
  host->info("chatter");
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
      std::throw_with_nested(std::logic_error("pass failed"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  log::failure(*log::get("vellowen.engine"), spdlog::level::err, "backup pass failed", error);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR vellowen.engine: backup pass failed"), std::string::npos);
  EXPECT_NE(lines[1].find("pass failed"), std::string::npos);
  EXPECT_EQ(lines[2], "caused by std::runtime_error: disk gone");
}

TEST_F(LogTest, RotatesAtAMillionBytesKeepingThreeOlderFiles) {
  log::setup(file);
  auto logger = log::get("vellowen");
  const std::string payload(999, 'x');  // about 1,040 bytes a line with the prefix
  for (int i = 0; i < 4 * 970; ++i) logger->info("{}", payload);
  for (const char* suffix : {".1", ".2", ".3"}) {
    const auto older = fs::path(file.string() + suffix);
    ASSERT_TRUE(fs::exists(older)) << suffix;
    EXPECT_LT(fs::file_size(older), log::ROTATE_BYTES);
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
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "state database was damaged\n");
}

}  // namespace
}  // namespace vellowen
