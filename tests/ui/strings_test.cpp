#include "vellowen/ui/strings.h"

#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vellowen/clock.h"

namespace vellowen::ui {
namespace {

using testing::ScopedEnv;

// New York's rules written out, so the zone needs no time-zone database: EST, and EDT from the
// second Sunday of March to the first Sunday of November.
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

// Puts the process in a time zone for the life of the object.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~LocalZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// Epoch times of New York wall-clock times.
constexpr double FRI_20_MAR_1500 = 1774033200;  // Friday 20 Mar 2026 15:00 EDT
constexpr double FRI_20_MAR_0007 = 1773979620;
constexpr double FRI_20_MAR_1200 = 1774022400;
constexpr double FRI_20_MAR_1603 = 1774036980;
constexpr double THU_19_MAR_2330 = 1773977400;  // already Friday in UTC
constexpr double SAT_14_MAR_1030 = 1773498600;
constexpr double FRI_13_MAR_2300 = 1773457200;  // 6 days 16 hours before FRI_20_MAR_1500
constexpr double SAT_21_MAR_0800 = 1774094400;
constexpr double SUN_19_APR_1200 = 1776614400;
constexpr double THU_05_MAR_2230 = 1772767800;  // EST; already 06 Mar in UTC
constexpr double SUN_01_NOV_0030 = 1793507400;  // EDT; the clocks go back at 02:00
constexpr double SUN_01_NOV_2330 = 1793593800;  // EST, exactly 24 hours later on the same date

TEST(StatusWording, SizeRoundsTheExactValueToNearestWithTiesToEven) {
  const struct {
    std::optional<double> bytes;
    const char* text;
  } cases[] = {
      {std::nullopt, "0 bytes"},
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1023.9, "1023 bytes"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},       // exactly 1.25: the tie goes to the even digit, down
      {1792, "1.8 KB"},       // exactly 1.75: the tie goes to the even digit, up
      {1177.6, "1.1 KB"},     // 1.1499999999999999: no tie, though "1.15" rounds up when written short
      {1075.2, "1.1 KB"},     // 1.0500000000000000444: no tie, though "1.05" rounds down to even
      {1536, "1.5 KB"},
      {102297, "99.9 KB"},
      {102350, "100.0 KB"},   // 99.95 before rounding: one decimal, though it rounds to 100
      {102400, "100 KB"},
      {102912, "100 KB"},     // exactly 100.5, no decimals: down to even
      {103936, "102 KB"},     // exactly 101.5: up to even
      {1048064, "1,024 KB"},  // 1023.5 is still below 1024, so the unit stays
      {1048576, "1.0 MB"},
      {157286400, "150 MB"},
      {3435973836.8, "3.2 GB"},
      {1099511627776.0, "1.0 TB"},
      {2048 * 1099511627776.0, "2,048 TB"},
      {1048576 * 1099511627776.0, "1,048,576 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size(c.bytes), c.text) << (c.bytes ? *c.bytes : -1);
}

TEST(StatusWording, CountGroupsThousandsAndPicksTheNoun) {
  const struct {
    long long n;
    const char* singular;
    std::optional<std::string_view> plural;
    const char* text;
  } cases[] = {
      {0, "file", std::nullopt, "0 files"},
      {1, "file", std::nullopt, "1 file"},
      {2, "file", std::nullopt, "2 files"},
      {1204, "file", std::nullopt, "1,204 files"},
      {1234567, "file", std::nullopt, "1,234,567 files"},
      {1, "copy", "copies", "1 copy"},
      {0, "copy", "copies", "0 copies"},
      {12, "copy", "copies", "12 copies"},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.n, c.singular, c.plural), c.text) << c.n;
}

// A time, the reference time "now", and how the time reads then.
struct TimeCase {
  std::optional<double> time;
  double now;
  const char* text;
};

TEST(StatusWording, AgoByElapsedTime) {
  LocalZone zone(NEW_YORK);
  const double now = FRI_20_MAR_1500;
  const TimeCase cases[] = {
      {std::nullopt, now, "never"},
      {0, now, "never"},
      {now + 3600, now, "just now"},  // in the future
      {now, now, "just now"},
      {now - 44.9, now, "just now"},
      {now - 45, now, "a minute ago"},
      {now - 89.9, now, "a minute ago"},
      {now - 90, now, "a minute ago"},
      {now - 119.9, now, "a minute ago"},
      {now - 120, now, "2 minutes ago"},
      {now - 179.9, now, "2 minutes ago"},
      {now - 3599, now, "59 minutes ago"},
      {now - 3600, now, "an hour ago"},
      {now - 7199, now, "an hour ago"},
      {now - 7200, now, "2 hours ago"},
      {now - 86399, now, "23 hours ago"},
      {now - 86400, now, "yesterday"},
      {now - 172799, now, "yesterday"},
      {now - 172800, now, "2 days ago"},
      {now - 7 * 86400 + 1, now, "6 days ago"},
      // From 7 days on, the given time's own local date (in UTC it is already the 6th).
      {THU_05_MAR_2230, THU_05_MAR_2230 + 7 * 86400, "05 Mar 2026"},
      {THU_05_MAR_2230, THU_05_MAR_2230 + 400 * 86400, "05 Mar 2026"},
      // Exactly 24 hours that end on the same calendar date (the clocks went back).
      {SUN_01_NOV_0030, SUN_01_NOV_2330, "yesterday"},
  };
  for (const auto& c : cases) EXPECT_EQ(ago(c.time, c.now), c.text) << (c.time ? *c.time : -1) << " at " << c.now;
}

TEST(StatusWording, TheVerificationLineSaysWhenAndWhatWasFound) {
  LocalZone zone(NEW_YORK);
  const double now = FRI_20_MAR_1500;
  const struct {
    std::optional<double> verified;
    long long damaged;
    bool running;
    const char* text;
  } cases[] = {
      {std::nullopt, 0, false, "Not fully verified yet."},
      {std::nullopt, 2, false, "Not fully verified yet; 2 damaged copies were found and copied again in the last 30 days."},
      {now - 3 * 86400, 0, false, "Last fully verified 3 days ago; nothing was found damaged."},
      {now - 86400, 1, false, "Last fully verified yesterday; 1 damaged copy was found and copied again in the last 30 days."},
      {now - 10, 0, false, "Last fully verified just now; nothing was found damaged."},
      {THU_05_MAR_2230, 0, false, "Last fully verified on 05 Mar 2026; nothing was found damaged."},
      {now - 10, 0, true, "Checking the backup copies\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(verification_line(c.verified, c.damaged, 30, c.running, now), c.text);
}

TEST(StatusWording, AgoWithoutAReferenceTimeUsesTheClock) {
  EXPECT_EQ(ago(system_clock().now() - 10), "just now");
  EXPECT_EQ(ago(system_clock().now() - 3 * 86400 - 600), "3 days ago");
}

TEST(StatusWording, WhenByLocalCalendarDays) {
  LocalZone zone(NEW_YORK);
  const double now = FRI_20_MAR_1500;
  const TimeCase cases[] = {
      {std::nullopt, now, "unknown"},
      {0, now, "unknown"},
      {FRI_20_MAR_0007, now, "Today at 12:07 AM"},
      {FRI_20_MAR_1200, now, "Today at 12:00 PM"},
      {FRI_20_MAR_1603, now, "Today at 4:03 PM"},  // later today
      {THU_19_MAR_2330, now, "Yesterday at 11:30 PM"},
      {SAT_14_MAR_1030, now, "Saturday at 10:30 AM"},
      // Seven calendar days back, though fewer than 7 × 24 hours have passed.
      {FRI_13_MAR_2300, now, "13 Mar 2026 at 11:00 PM"},
      {THU_05_MAR_2230, now, "05 Mar 2026 at 10:30 PM"},
      // Later days read as their weekday, however far ahead.
      {SAT_21_MAR_0800, now, "Saturday at 8:00 AM"},
      {SUN_19_APR_1200, now, "Sunday at 12:00 PM"},
      // Same calendar date, 24 hours apart.
      {SUN_01_NOV_0030, SUN_01_NOV_2330, "Today at 12:30 AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(when(c.time, c.now), c.text) << (c.time ? *c.time : -1) << " at " << c.now;
}

TEST(StatusWording, WhenToTheSecondKeepsTheDayWording) {
  LocalZone zone(NEW_YORK);
  const double now = FRI_20_MAR_1500;
  EXPECT_EQ(when_to_second(std::nullopt, now), "unknown");
  EXPECT_EQ(when_to_second(FRI_20_MAR_0007 + 9, now), "Today at 12:07:09 AM");
  EXPECT_EQ(when_to_second(FRI_20_MAR_1603 + 59.9, now), "Today at 4:03:59 PM");  // never rounded up into the next minute
  EXPECT_EQ(when_to_second(THU_19_MAR_2330, now), "Yesterday at 11:30:00 PM");
  EXPECT_EQ(when_to_second(THU_05_MAR_2230 + 1, now), "05 Mar 2026 at 10:30:01 PM");
  EXPECT_EQ(deleted_when(FRI_20_MAR_1603, now), "Deleted today at 4:03 PM");
  EXPECT_EQ(deleted_when(THU_19_MAR_2330, now), "Deleted yesterday at 11:30 PM");
  EXPECT_EQ(deleted_when(SAT_14_MAR_1030, now), "Deleted Saturday at 10:30 AM");
  EXPECT_EQ(deleted_when(0, now), "Deleted at an unknown time");
  EXPECT_EQ(restored_event("notes.txt"), "Restored 'notes.txt'.");
}

TEST(StatusWording, ToneOfEveryJobState) {
  const struct {
    std::optional<std::string_view> state;
    const char* tone;
  } cases[] = {
      {"idle", PROTECTED},     {"scanning", WORKING},   {"copying", WORKING}, {"offline", ATTENTION},
      {"held", ATTENTION},     {"error", ATTENTION},    {"paused", PAUSED},   {"", ATTENTION},
      {std::nullopt, ATTENTION}, {"Idle", ATTENTION}, {"sleeping", ATTENTION},
  };
  for (const auto& c : cases) EXPECT_EQ(tone_for(c.state), c.tone) << (c.state ? *c.state : "(absent)");
}

TEST(StatusWording, OverallToneByPrecedenceNotOrder) {
  const struct {
    std::vector<std::string> tones;
    Overall result;
  } cases[] = {
      {{}, {"protected", "Nothing is being backed up yet"}},
      {{"protected", "protected"}, {"protected", "Your files are backed up"}},
      {{"protected", "paused", "working"}, {"working", "Backing up your files\u2026"}},
      {{"paused", "attention"}, {"attention", "Needs your attention"}},
      {{"working", "attention", "paused"}, {"attention", "Needs your attention"}},
      {{"protected", "paused"}, {"paused", "Backups are paused"}},
  };
  for (const auto& c : cases) EXPECT_EQ(overall(c.tones), c.result) << c.tones.size();
}

TEST(StatusWording, JobDetailPrefersTheStoredMessage) {
  const Stats outstanding{.files = 5000, .bytes = 1, .ok = 3796, .outstanding = 1204};
  const Stats one{.files = 3, .outstanding = 1};
  const struct {
    std::optional<std::string_view> state;
    std::optional<std::string_view> message;
    Stats stats;
    const char* text;
  } cases[] = {
      {"copying", "Waiting for the backup drive.", outstanding, "Waiting for the backup drive."},
      {"paused", "Paused.", outstanding, "Paused."},
      {"copying", "", outstanding, "Copying your files\u2026"},
      {"copying", std::nullopt, {}, "Copying your files\u2026"},
      {"idle", std::nullopt, outstanding, "1,204 files still to copy"},
      {std::nullopt, "", one, "1 file still to copy"},
      {"idle", "", {}, "Everything is backed up"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_detail(c.state, c.message, c.stats), c.text) << c.text;
}

TEST(StatusWording, SummaryJoinsCountsSizeAndLastCopy) {
  const double now = FRI_20_MAR_1500;
  const Stats stats{.files = 12, .bytes = 4718592};
  EXPECT_EQ(summary(stats, now - 30 * 3600, now), "12 files \u00b7 4.5 MB \u00b7 updated yesterday");
  EXPECT_EQ(summary(stats, 0, now), "12 files \u00b7 4.5 MB");
  EXPECT_EQ(summary(stats, std::nullopt, now), "12 files \u00b7 4.5 MB");
  EXPECT_EQ(summary(Stats{.files = 1, .bytes = 1}, now - 10, now), "1 file \u00b7 1 bytes \u00b7 updated just now");
}

TEST(StatusWording, TimeLeftRoundsToTheNearestUnit) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "less than a minute left"},          {59, "less than a minute left"},
      {60, "about a minute left"},             {89, "about a minute left"},
      {90, "about 2 minutes left"},            {150, "about 3 minutes left"},
      {3569, "about 59 minutes left"},         {3570, "about an hour left"},
      {5399, "about an hour left"},            {5400, "about 2 hours left"},
      {47 * 3600, "about 47 hours left"},      {48 * 3600, "about 2 days left"},
  };
  for (const auto& [seconds, phrase] : cases) EXPECT_EQ(time_left(seconds), phrase) << seconds;
}

TEST(StatusWording, ProgressSaysWhatThePassIsDoingAndHowFarItHasGot) {
  using engine::ProgressSnapshot;
  ProgressSnapshot copying{.phase = "copying", .files_done = 1204, .files_total = 15000,
                           .bytes_done = 310LL << 20, .bytes_total = 2150LL << 20};
  ProgressSnapshot estimated = copying;
  estimated.seconds_left = 125;
  ProgressSnapshot empty_files{.phase = "copying", .files_done = 0, .files_total = 1};
  ProgressSnapshot scanning{.phase = "scanning", .files_seen = 3200};
  ProgressSnapshot first_scan = scanning;
  first_scan.first = true;
  ProgressSnapshot tidying{.phase = "tidying"};
  const std::vector<std::tuple<ProgressSnapshot, std::string, std::string>> cases = {
      {copying, "Copying 1,204 of 15,000 files (310 MB of 2.1 GB)", "Copying 1,204 of 15,000 files"},
      {estimated, "Copying 1,204 of 15,000 files (310 MB of 2.1 GB) \u2014 about 2 minutes left",
       "Copying 1,204 of 15,000 files \u2014 about 2 minutes left"},
      {empty_files, "Copying 0 of 1 file", "Copying 0 of 1 file"},
      {scanning, "Checking your files \u2014 3,200 looked at so far", "Checking your files\u2026"},
      {first_scan, "Making the first copy \u2014 3,200 files found so far", "Making the first copy\u2026"},
      {tidying, "Tidying up old versions\u2026", "Tidying up old versions\u2026"},
  };
  for (const auto& [progress, line, short_line] : cases) {
    EXPECT_EQ(progress_text(progress), line);
    EXPECT_EQ(progress_short(progress), short_line);
  }
}

TEST(StatusWording, ExplainRecognisesWholeErrorCodesAndPhrases) {
#ifdef _WIN32
  const std::string denied = "Budget.xlsx: Windows wouldn't let us read Budget.xlsx.";
#else
  const std::string denied = "Budget.xlsx: The system wouldn't let us read Budget.xlsx.";
#endif
  const std::string in_use = "Budget.xlsx: Budget.xlsx is open in another program. It'll be backed up once you close it.";
  const std::string full = "Budget.xlsx: The backup drive is full. Free up some space, or choose a bigger drive.";
  const std::string gone = "Budget.xlsx: Budget.xlsx isn't there any more.";
  const std::string network = "Budget.xlsx: The network location isn't reachable right now.";
  const std::string online = "Budget.xlsx: Budget.xlsx is stored online only, so there's nothing to copy yet.";
  const std::string fallback = "Budget.xlsx: Budget.xlsx couldn't be backed up. See the activity log for details.";
  const struct {
    std::optional<std::string_view> error;
    const std::string& text;
  } cases[] = {
      {R"([WinError 32] The process cannot access the file because it is being used by another process: '\\?\C:\Budget.xlsx')", in_use},
      {"[WinError 33] The process cannot access the file because another process has locked a portion", fallback},
      {"[WinError 112] There is not enough space on the disk: 'E:\\x'", full},
      {"[Errno 28] No space left on device: '/media/stick/x'", full},
      {"[WinError 5] Access is denied: 'C:\\x'", denied},
      {"[Errno 13] Permission denied: '/home/ann/x'", denied},
      {"[errno 13] PERMISSION DENIED", denied},
      {"[WinError 50] The request is not supported", fallback},  // not code 5
      {"[WinError 2] The system cannot find the file specified: 'C:\\x'", gone},
      {"[WinError 3] The system cannot find the path specified", gone},
      {"[Errno 2] No such file or directory: '/home/ann/x'", gone},
      {"[WinError 21] The device is not ready", fallback},  // neither code 2 nor code 3
      {"[WinError 53] The network path was not found: '\\\\nas\\x'", network},  // not code 5
      {"[WinError 1225] The remote computer refused the network connection", network},
      {"[WinError 362] The cloud file provider is not running", online},  // not code 3
      {"[WinError 1392] The file or directory is corrupted and unreadable", fallback},
      {"[WinError 321] x -> [WinError 32] y", in_use},  // the whole code anywhere in the text
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& c : cases) EXPECT_EQ("Budget.xlsx: " + explain(c.error, "Budget.xlsx"), c.text) << (c.error ? *c.error : "(absent)");
  EXPECT_EQ(explain("[WinError 32] being used by another process"),
            "This file is open in another program. It'll be backed up once you close it.");
  EXPECT_EQ(explain(std::nullopt), "This file couldn't be backed up. See the activity log for details.");
}

TEST(StatusWording, BasenameOfEitherSeparator) {
  const struct {
    const char* rel_path;
    const char* name;
  } cases[] = {
      {"report.pdf", "report.pdf"},   {"Docs\\2024\\report.pdf", "report.pdf"}, {"Docs/2024/report.pdf", "report.pdf"},
      {"Docs\\a/b.txt", "b.txt"},     {"Photos\\2024\\", "2024"},               {"Photos/2024//", "2024"},
      {"///", "///"},                 {"\\\\", "\\\\"},                         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(basename(c.rel_path), c.name) << c.rel_path;
}

}  // namespace
}  // namespace vellowen::ui
