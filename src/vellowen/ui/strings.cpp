/*
 * Turns engine facts into display text through small pure steps: times become either elapsed
 * seconds or local calendar days, and states, tones and error texts are looked up in ordered
 * tables. The relative and absolute time phrases are the base that the verification, summary and
 * deletion lines build on. Functions that take a reference time fall back to the system clock, so
 * passing one makes the wording repeatable apart from the time zone.
 */
#include "vellowen/ui/strings.h"
#include "vellowen/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "vellowen/clock.h"
#include "vellowen/engine/orchestrator.h"
#include "vellowen/engine/runner.h"

namespace vellowen::ui {
namespace {

constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday because tm_wday counts from Sunday as 0; MONTHS is indexed by tm_mon, where
// January is 0.
constexpr std::array<const char*, 7> WEEKDAYS = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

constexpr double MINUTE = 60;
constexpr double HOUR = 3600;
constexpr double DAY = 86400;

struct ToneOf {
  const char* state;
  const char* tone;
};
// States are compared by their text. One that has no row here is shown as needing attention by
// tone_for, so a new healthy state needs its own row.
constexpr std::array<ToneOf, 9> TONE_BY_STATUS = {{
    {engine::STATE_IDLE, PROTECTED},
    {engine::STATE_SCANNING, WORKING},
    {engine::STATE_COPYING, WORKING},
    {engine::STATE_WAITING, WORKING},
    {engine::STATE_UNWATCHED, ATTENTION},
    {engine::STATE_OFFLINE, ATTENTION},
    {engine::STATE_HELD, ATTENTION},
    {engine::STATE_ERROR, ATTENTION},
    {engine::STATE_PAUSED, PAUSED},
}};

constexpr const char* HEADLINE_PROTECTED = "Your files are backed up";
constexpr const char* HEADLINE_NO_JOBS = "Nothing is being backed up yet";

// The overall tone is the first of these found among the jobs, whatever their order.
constexpr std::array<std::pair<const char*, const char*>, 3> OVERALL_PRECEDENCE = {{
    {ATTENTION, "Needs your attention"},
    {WORKING, "Backing up your files\u2026"},
    {PAUSED, "Backups are paused"},
}};

// Windows names itself in its refusals; elsewhere the same refusal comes from the system as a whole.
#ifdef _WIN32
constexpr const char* ACCESS_DENIED = "Windows wouldn't let us read {name}.";
#else
constexpr const char* ACCESS_DENIED = "The system wouldn't let us read {name}.";
#endif

// Error explanations, tried in order; each alternative is looked for anywhere in the lower-cased
// error text. The stored text is the system's presentation of the error ("[WinError 32] ...",
// "[Errno 2] No such file or directory: ..."), so codes and phrases of both kinds appear here.
struct Friendly {
  std::vector<const char*> alternatives;
  const char* sentence;
};
// The first rule with a matching alternative wins, so the order matters when a text fits several.
// Alternatives may be written in any letter case, since explain lower-cases them before the
// search. A sentence may leave out {name}.
const std::array<Friendly, 6>& friendly_rules() {
  static const std::array<Friendly, 6> rules = {{
      {{"winerror 32", "being used by another process", "in use by another"},
       "{name} is open in another program. It'll be backed up once you close it."},
      {{"winerror 112", "disk is full", "no space"}, "The backup drive is full. Free up some space, or choose a bigger drive."},
      {{"winerror 5", "access is denied", "permission denied"}, ACCESS_DENIED},
      {{"winerror 3", "winerror 2", "cannot find the file", "cannot find the path", "no such file"},
       "{name} isn't there any more."},
      {{"winerror 53", "network path was not found", "winerror 1225"}, "The network location isn't reachable right now."},
      {{"cloud", "placeholder", "not on this PC"}, "{name} is stored online only, so there's nothing to copy yet."},
  }};
  return rules;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes A to Z only. The bytes of multi-byte UTF-8 characters lie outside that range and pass
// through, and the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the lower-cased text holds the lower-cased alternative. An alternative ending in a digit
// ("winerror 5") names a whole error code: the digit after it must not be another digit, so code 53
// is not code 5.
bool holds(std::string_view text, std::string_view alternative) {
  const bool code = !alternative.empty() && is_digit(alternative.back());
  // A rejected hit does not end the search. In "winerror 53, winerror 5" the alternative "winerror
  // 5" fails at the first place because a 3 follows, then matches at the second.
  for (auto at = text.find(alternative); at != std::string_view::npos; at = text.find(alternative, at + 1)) {
    const auto end = at + alternative.size();
    if (!code || end == text.size() || !is_digit(text[end])) return true;
  }
  return false;
}

std::string with_name(std::string_view sentence, std::string_view name) {
  std::string out(sentence);
  constexpr std::string_view FIELD = "{name}";
  // Only the first field is replaced, and the inserted name is not searched again, so a file whose
  // name contains {name} or braces appears as it is.
  if (const auto at = out.find(FIELD); at != std::string::npos) out.replace(at, FIELD.size(), name);
  return out;
}

double reference(std::optional<double> now) { return now ? *now : system_clock().now(); }

// Absent, 0 and values that are no time at all read as "no time".
bool no_time(std::optional<double> time) { return !time || *time == 0 || !std::isfinite(*time); }

// The local calendar time of an epoch time. Times are held to years 1 to 9999, the range the
// four-digit year of the date form can show.
std::tm local(double time) {
  constexpr double EARLIEST = -62135596800.0;  // 0001-01-01 UTC
  constexpr double LATEST = 253402300799.0;    // 9999-12-31 23:59:59 UTC
  // clamp would let NaN through, and converting NaN to an integer is undefined. Infinities need no
  // such step, as clamp brings them to a limit.
  if (std::isnan(time)) time = 0;
  // Rounds down rather than towards zero, so -0.5 belongs to second -1, the last one before 1970.
  const auto seconds = static_cast<std::time_t>(std::floor(std::clamp(time, EARLIEST, LATEST)));
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &seconds);  // reads the zone settings itself
#else
  tzset();  // localtime_r need not read the zone settings (TZ) itself; tzset makes sure it has
  localtime_r(&seconds, &tm);
#endif
  return tm;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
long long days_from_civil(long long year, unsigned month, unsigned day) {
  // The year is counted from March, which puts the leap day at its very end; January and February
  // therefore belong to the year before.
  year -= month <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years too.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Day of the March-based year, from 0: the 153/5 term gives the days before each month. For
  // 1970-01-01 the year is 1969, the era 4, yoe 369 and doy 306, so doe is 135080; 4 * 146097 +
  // 135080 - 719468 gives 0.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long day_number(const std::tm& tm) {
  return days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

std::string date_text(const std::tm& tm) {
  return fmt::format("{:02} {} {:04}", tm.tm_mday, MONTHS.at(static_cast<std::size_t>(tm.tm_mon)), tm.tm_year + 1900);
}

std::string clock_text(const std::tm& tm, bool seconds) {
  // Hours 0 and 12 both show as 12, so 00:07 reads 12:07 AM and 13:05 reads 1:05 PM.
  const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  if (seconds) return fmt::format("{}:{:02}:{:02} {}", hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return fmt::format("{}:{:02} {}", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

std::string absolute(std::optional<double> time, std::optional<double> now, bool seconds) {
  if (no_time(time)) return "unknown";
  const std::tm then = local(*time);
  // Compares calendar days, not elapsed hours: 11:50 PM seen at 12:10 AM is already yesterday. Day
  // numbers also keep the 23 and 25 hour days of clock changes from shifting the result.
  const long long difference = day_number(local(reference(now))) - day_number(then);
  const auto clock = clock_text(then, seconds);
  if (difference == 0) return "Today at " + clock;
  if (difference == 1) return "Yesterday at " + clock;
  // A negative difference, from a time on a later day, lands here as well and gets its weekday.
  if (difference < 7) return fmt::format("{} at {}", WEEKDAYS.at(static_cast<std::size_t>(then.tm_wday)), clock);
  return fmt::format("{} at {}", date_text(then), clock);
}

}  // namespace

std::string size(std::optional<double> bytes) { return text::byte_size(bytes.value_or(0)); }

std::string count(long long n, std::string_view singular, std::optional<std::string_view> plural) {
  return text::count(n, singular, plural);
}

std::string ago(std::optional<double> time, std::optional<double> now) {
  if (no_time(time)) return "never";
  const double elapsed = reference(now) - *time;
  if (elapsed < 45) return "just now";  // a time in the future included
  // From 90 s on counting whole minutes would give "1 minutes"; the minute reads as one until 120 s.
  if (elapsed < 2 * MINUTE) return "a minute ago";
  // Whole units are cut off, not rounded: 179 seconds is still 2 minutes ago. The tests before
  // each plural form ensure that its number is at least 2.
  if (elapsed < HOUR) return fmt::format("{} minutes ago", static_cast<long long>(elapsed / MINUTE));
  if (elapsed < 2 * HOUR) return "an hour ago";
  if (elapsed < DAY) return fmt::format("{} hours ago", static_cast<long long>(elapsed / HOUR));
  if (elapsed < 2 * DAY) return "yesterday";
  if (elapsed < 7 * DAY) return fmt::format("{} days ago", static_cast<long long>(elapsed / DAY));
  return date_text(local(*time));
}

std::string verification_line(std::optional<double> verified, long long damaged, int days, bool running,
                              std::optional<double> now) {
  if (running) return "Checking the backup copies\u2026";
  // Built before the time is looked at, because damage found in the period is reported even when
  // no full verification has finished yet.
  std::string found = damaged == 0 ? "nothing was found damaged"
                                   : fmt::format("{} {} found and copied again in the last {} days",
                                                 count(damaged, "damaged copy", "damaged copies"),
                                                 damaged == 1 ? "was" : "were", days);
  if (no_time(verified)) {
    if (damaged == 0) return "Not fully verified yet.";
    return fmt::format("Not fully verified yet; {}.", found);
  }
  // The time is known here, so "never" cannot come back. The wording is told apart by its end: "3
  // days ago" ends in o and stays, while "05 Mar 2026" ends in a digit and becomes "on 05 Mar
  // 2026".
  auto phrase = ago(verified, now);
  // From a week back the phrase is a date.
  if (!phrase.empty() && phrase.back() != 'o' && phrase != "yesterday" && phrase != "just now") phrase = "on " + phrase;
  return fmt::format("Last fully verified {}; {}.", phrase, found);
}

std::string when(std::optional<double> time, std::optional<double> now) { return absolute(time, now, false); }

std::string when_to_second(std::optional<double> time, std::optional<double> now) { return absolute(time, now, true); }

std::string tone_for(std::optional<std::string_view> state) {
  if (state) {
    for (const auto& entry : TONE_BY_STATUS)
      if (*state == entry.state) return entry.tone;
  }
  return ATTENTION;
}

Overall overall(const std::vector<std::string>& tones) {
  if (tones.empty()) return {PROTECTED, HEADLINE_NO_JOBS};
  // The outer loop runs over the precedence, not the jobs, so one job needing attention decides
  // the banner even if it comes last. Tones outside the table count as protected.
  for (const auto& [tone, headline] : OVERALL_PRECEDENCE) {
    if (std::find(tones.begin(), tones.end(), tone) != tones.end()) return {tone, headline};
  }
  return {PROTECTED, HEADLINE_PROTECTED};
}

std::string job_detail(std::optional<std::string_view> state, std::optional<std::string_view> message, const Stats& stats) {
  // A message from the engine overrides the wording derived from the state and the counts; an
  // empty one counts as none.
  if (message && !message->empty()) return std::string(*message);
  if (state && *state == engine::STATE_COPYING) return "Copying your files\u2026";
  if (stats.outstanding != 0) return count(stats.outstanding, "file") + " still to copy";
  return "Everything is backed up";
}

std::string summary(const Stats& stats, std::optional<double> last_copy_at, std::optional<double> now) {
  auto line = fmt::format("{} \u00b7 {}", count(stats.files, "file"), size(static_cast<double>(stats.bytes)));
  if (last_copy_at && *last_copy_at != 0) line += fmt::format(" \u00b7 updated {}", ago(last_copy_at, now));
  return line;
}

// The limits are set where rounding would otherwise give an odd phrase. From 3570 seconds the
// minutes would round to 60, so the hour wording takes over; 90 seconds is 1.5 minutes and rounds
// up to 2, so the plural fits from there on.
std::string time_left(double seconds) {
  const auto rounded = [](double value) { return static_cast<long long>(std::llround(value)); };
  if (seconds < MINUTE) return "less than a minute left";
  if (seconds < 1.5 * MINUTE) return "about a minute left";
  if (seconds < HOUR - 30) return fmt::format("about {} minutes left", rounded(seconds / MINUTE));
  if (seconds < 1.5 * HOUR) return "about an hour left";
  if (seconds < 48 * HOUR) return fmt::format("about {} hours left", rounded(seconds / HOUR));
  return fmt::format("about {} days left", rounded(seconds / (24 * HOUR)));
}

// Tidying and copying are tested by name; any other phase is worded as scanning. The total carries
// the noun, so the number done is only grouped: "Copying 1,204 of 15,000 files".
std::string progress_text(const engine::ProgressSnapshot& progress) {
  if (progress.phase == engine::PHASE_TIDYING) return "Tidying up old versions\u2026";
  if (progress.phase == engine::PHASE_COPYING) {
    auto line = fmt::format("Copying {} of {}", text::group_thousands(std::to_string(progress.files_done)),
                            count(progress.files_total, "file"));
    // With nothing but empty files to copy, the sizes would read "0 bytes of 0 bytes", so they are
    // left out.
    if (progress.bytes_total > 0)
      line += fmt::format(" ({} of {})", size(static_cast<double>(progress.bytes_done)),
                          size(static_cast<double>(progress.bytes_total)));
    if (progress.seconds_left) line += " \u2014 " + time_left(*progress.seconds_left);
    return line;
  }
  if (progress.first)
    return fmt::format("Making the first copy \u2014 {} found so far", count(progress.files_seen, "file"));
  return fmt::format("Checking your files \u2014 {} looked at so far",
                     text::group_thousands(std::to_string(progress.files_seen)));
}

// Follows the same choice of phases as progress_text, so a new phase has to be handled in both.
std::string progress_short(const engine::ProgressSnapshot& progress) {
  if (progress.phase == engine::PHASE_TIDYING) return "Tidying up old versions\u2026";
  if (progress.phase == engine::PHASE_COPYING) {
    auto line = fmt::format("Copying {} of {}", text::group_thousands(std::to_string(progress.files_done)),
                            count(progress.files_total, "file"));
    if (progress.seconds_left) line += " \u2014 " + time_left(*progress.seconds_left);
    return line;
  }
  return progress.first ? MESSAGE_FIRST_COPY : "Checking your files\u2026";
}

std::string explain(std::optional<std::string_view> error, std::string_view name) {
  // An absent error becomes empty text, which matches no rule and falls through to the general
  // sentence.
  const auto text = ascii_lower(error.value_or(""));
  for (const auto& rule : friendly_rules()) {
    for (const char* alternative : rule.alternatives) {
      // "[WinError 53] ..." passes the access rule, because a digit follows "winerror 5", and goes
      // on to the network rule.
      if (holds(text, ascii_lower(alternative))) return with_name(rule.sentence, name);
    }
  }
  return fmt::format("{} couldn't be backed up. See the activity log for details.", name);
}

std::string deleted_when(std::optional<double> time, std::optional<double> now) {
  // Handled before when is called, whose "unknown" would not fit after "Deleted".
  if (no_time(time)) return "Deleted at an unknown time";
  auto phrase = when(time, now);
  // "Today" and "Yesterday" are words inside the sentence; weekdays and months keep their capital.
  if (phrase.starts_with("Today") || phrase.starts_with("Yesterday")) phrase[0] = static_cast<char>(phrase[0] - 'A' + 'a');
  return "Deleted " + phrase;
}

std::string restored_event(std::string_view name) { return fmt::format("Restored '{}'.", name); }

std::string basename(std::string_view rel_path) {
  // Works on a copy, so that the fallback at the end can return the caller's text with its
  // separators untouched.
  std::string path(rel_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  auto last = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "//" the trimming leaves nothing, so the input itself comes back instead of an empty name.
  return last.empty() ? std::string(rel_path) : last;
}

}  // namespace vellowen::ui
