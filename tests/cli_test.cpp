// The built program, run as a user would, with its folders pointed at a temp folder.
#include <gtest/gtest.h>

#include "support/full_path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "vellowen/cli.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::full_path;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::vellowen_binary;
using testing::write_file;

// gtest builds a new fixture for each test, so every test starts with a temp folder of its own and
// no settings file unless it writes one.
class CliTest : public ::testing::Test {
 protected:
  // Takes the arguments by value and puts the program's path in front, so the tests list only what
  // a user would type after the program name.
  testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), vellowen_binary());
    return run_process(args, app_env(home.path()));
  }
  fs::path config_path() const { return home / "roaming" / "Vellowen" / "config.json"; }
  TempDir home;
};

TEST_F(CliTest, VersionAndHelp) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Vellowen 1.0.0\n");
  // Only the first list spells out its type. The element type is deduced from it, and the other
  // braces are converted to match.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"run-once", "--help"}, {"status", "-h"}, {"tray", "--help"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
  EXPECT_NE(run({"run-once", "--help"}).out.find("job name or id; default is every enabled job"), std::string::npos);
  EXPECT_NE(run({"verify", "--help"}).out.find("job name or id; default is every enabled job"), std::string::npos);
  const auto top = run({"--help"}).out;
  for (const char* text : {"run in the system tray (default)", "perform one backup pass and exit",
                           "check every backup copy against its fingerprint now",
                           "print current state of each backup"}) {
    EXPECT_NE(top.find(text), std::string::npos) << text;
  }
}

TEST_F(CliTest, VersionDoesNotLoadTheConfiguration) {
  // The other commands stop with status 2 on a file like this, so a status of 0 shows that the
  // version is answered before the settings are read.
  write_file(config_path(), "{ damaged");
  const auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Vellowen 1.0.0\n");
}

TEST_F(CliTest, UsageErrorsEndWithStatus2) {
  // In order: an unknown command, an unknown option, an option without its value, an option that
  // only another command takes, and two commands at once.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"backup"}, {"--verbose"}, {"run-once", "--job"},
                                               {"status", "--job", "x"}, {"status", "tray"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vellowen: error: "), std::string::npos) << r.err;
    // Errors belong on the error stream alone, so a script that reads the output never mistakes a
    // usage text for a result.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, ConfigurationProblemsStopEveryCommand) {
  // Dumping the path as a JSON string adds the quotes and doubles the backslashes of a Windows
  // path, so it can be spliced into the raw text below.
  const auto path = [](const char* posix) { return Json(full_path(posix)).dump(); };
  const std::string duplicate =
      R"({"jobs": [{"id": "a", "name": "Photos", "sources": [)" + path("/a") + R"(], "destination": )" + path("/x") +
      R"(}, {"id": "b", "name": "photos", "sources": [)" + path("/b") + R"(], "destination": )" + path("/y") + "}]}";
  // An empty message marks damaged content, where the wording depends on the parser. For those
  // files only the "Configuration problem: " opening is compared.
  const std::pair<std::string, std::string> files[] = {
      {duplicate, "Configuration problem: There are two backups named 'photos'.\n"},
      {R"({"version": 2})",
       "Configuration problem: This settings file was written by a newer version of Vellowen. Please update the "
       "app.\n"},
      {"{\"jobs\": 3", ""},
      {"{\"update_url\": \"\xFF\"}", ""},
  };
  for (const auto& [content, message] : files) {
    write_file(config_path(), content);
    // The empty list stands for starting the program without arguments. The last entry names a job
    // that doesn't exist, yet the settings problem has to be reported first.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"tray"}, {"run-once"}, {"status"}, {"run-once", "--job", "x"}}) {
      const auto r = run(args);
      EXPECT_EQ(r.status, 2) << content;
      if (!message.empty()) {
        EXPECT_EQ(r.err, message);
      } else {
        EXPECT_EQ(r.err.rfind("Configuration problem: ", 0), 0u) << r.err;
      }
      // A file that was refused must keep its exact bytes, so that the user can still repair it by
      // hand.
      EXPECT_EQ(read_file(config_path()), content);
    }
  }
}

TEST_F(CliTest, TrayWithoutADisplaySaysSoWithStatus3) {
  // A Windows session always has a display, and under wine the display is the wine server's, not
  // this process's environment: the Windows program's window is tried by its own tests instead.
  if (IS_WINDOWS) GTEST_SKIP() << "a Windows session always has a display";
  auto options = app_env(home.path());
  // X11 and Wayland are found through separate variables, so both are overridden; one left in
  // place could still lead to a window.
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"tray"}}) {
    auto argv = args;
    argv.insert(argv.begin(), vellowen_binary());
    const auto r = run_process(argv, options);
    EXPECT_EQ(r.status, 3);
    ASSERT_GE(r.err.size(), 1u);
    EXPECT_EQ(r.err.rfind("The window component isn't installed.\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nOr use 'run-once' to back up without a window.\n"), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
    // How to get back what is missing: the packages.
    EXPECT_NE(r.err.find("scripts/deps"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(config_path()));  // a missing configuration is no problem and is not created
  EXPECT_FALSE(fs::exists(home / "local" / "Vellowen" / "state.db"));  // nothing else has started
}

TEST(CliSelect, PicksEnabledJobsOrTheOneNamed) {
  Config config;
  config.jobs = {Job::create("A", {"/a"}, "/x"), Job::create("B", {"/b"}, "/y"), Job::create("C", {"/c"}, "/z")};
  // With B disabled, "AC" can only come from filtering on enabled, while asking for B by name must
  // still find it.
  config.jobs[1].enabled = false;
  auto names = [](const std::vector<Job>& jobs) {
    std::string out;
    for (const auto& j : jobs) out += j.name;
    return out;
  };
  EXPECT_EQ(names(cli::_select(config, std::nullopt)), "AC");
  // An empty name counts as no name given and selects every enabled job, just like nullopt.
  EXPECT_EQ(names(cli::_select(config, std::string())), "AC");
  EXPECT_EQ(names(cli::_select(config, std::string("B"))), "B");
  EXPECT_EQ(names(cli::_select(config, config.jobs[2].id)), "C");
  ::testing::internal::CaptureStderr();
  // Names are matched with their letter case, so "a" doesn't find job "A"; the result is empty and
  // the reason goes to the error stream.
  EXPECT_EQ(names(cli::_select(config, std::string("a"))), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No backup named 'a'.\n");
}

TEST(CliProgress, LineIsCutTo110CharactersAndPaddedTo112) {
  const std::string long_path(200, 'p');
  // The prefix "  [3/10] " takes 9 characters, so 101 of the 200 letters fit within 110. Two
  // spaces of padding then bring the line to 112.
  const auto line = cli::progress_line(3, 10, long_path);
  EXPECT_EQ(line.size(), 112u);
  EXPECT_EQ(line.substr(0, 11), "  [3/10] pp");
  // The last four characters are two letters of the cut path followed by the two spaces of
  // padding.
  EXPECT_EQ(line.substr(108), "pp  ");
  // Characters, not bytes: "  [1/1] " and 102 two-byte letters make 110 characters.
  std::string umlauts;
  for (int i = 0; i < 120; ++i) umlauts += "\u00FC";
  const auto wide = cli::progress_line(1, 1, umlauts);
  // In bytes: 8 for the prefix, 102 letters of two bytes each, and 2 spaces, which makes 214. A
  // cut that counted bytes would give a shorter line.
  EXPECT_EQ(wide.size(), 8 + 102 * 2 + 2u);
  // The prefix and the name take 8 + 5 = 13 characters, so 99 spaces fill the line up to 112.
  EXPECT_EQ(cli::progress_line(1, 2, "a.txt"), "  [1/2] a.txt" + std::string(99, ' '));
}

TEST(CliPrintable, ControlCharactersAreEscapedAndOtherTextKept) {
  // The text with an embedded NUL needs its length of 9 spelled out, because a conversion from the
  // bare literal would stop at the NUL. "\x9b" stands in a literal of its own, or the hex escape
  // would swallow the "2" after it. Backslashes are kept as they are, so Windows paths stay
  // readable.
  const std::pair<std::string, std::string> cases[] = {
      {"evil\x1b[2Jname\n", "evil\\x1b[2Jname\\n"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"\x1f \x20", "\\x1f  "},
      {"c1 \u0085 \u009b2J \u009f", "c1 \\x85 \\x9b2J \\x9f"},  // C1 controls, as UTF-8
      {"raw \x9b" "2J \xff\xfe", "raw \\x9b2J \\xff\\xfe"},      // bytes that are not UTF-8
      {"cut \xE6\x97", "cut \\xe6\\x97"},                         // a character cut short
      {"\u00A0caf\u00E9 \u65E5\u672C \U0001F600", "\u00A0caf\u00E9 \u65E5\u672C \U0001F600"},
      {"C:\\Users\\ann", "C:\\Users\\ann"},
      {"", ""},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(cli::printable(raw), shown) << shown;
  // The progress line counts the escaped text, so a name cannot end the line early.
  EXPECT_EQ(cli::progress_line(1, 1, "a\nb"), "  [1/1] a\\nb" + std::string(100, ' '));
}

}  // namespace
}  // namespace vellowen
