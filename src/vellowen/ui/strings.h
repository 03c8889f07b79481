// Status wording: turns engine facts (byte counts, epoch times, job-state words, per-file error
// texts) into the short English phrases and sentences the window and the tray show, and the tone
// words that colour them. Stateless; any thread. Reads only the clock and the local time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/db.h"
#include "vellowen/engine/progress.h"

namespace vellowen::ui {

// The four tones in which a job, the window's banner and the tray icon are shown.
inline constexpr const char* PROTECTED = "protected";
inline constexpr const char* WORKING = "working";
inline constexpr const char* ATTENTION = "attention";
inline constexpr const char* PAUSED = "paused";

// A byte count for people: "0 bytes", "1023 bytes", "1.0 KB", "99.9 KB", "100 KB", "1,024 KB",
// "2,048 TB". Below 1024 the whole bytes; above, in the largest unit (KB to TB, steps of 1024) whose
// value is below 1024, with one decimal when that value is below 100 and none otherwise, rounded to
// nearest with ties to even on the exact binary value. Absent counts as 0.
std::string size(std::optional<double> bytes);

// "1 file", "0 files", "1,204 files": the number with grouped thousands and the singular noun for
// exactly 1, else the plural (the singular with "s" when none is given).
std::string count(long long n, std::string_view singular, std::optional<std::string_view> plural = std::nullopt);

// A relative phrase for an epoch time: "never" (absent or 0), "just now" (under 45 s, or in the
// future), "a minute ago" (under 2 minutes), "12 minutes ago", "an hour ago", "5 hours ago",
// "yesterday" (24 to 48 hours), "3 days ago", and from 7 days the local date ("05 Mar 2026").
// now: the reference time; the system clock's time when absent.
std::string ago(std::optional<double> time, std::optional<double> now = std::nullopt);

// A job card's line about the verification of its backup copies. verified: when every copy had last
// been read back and found sound (absent: not yet); damaged: how many copies on its drive were found
// damaged (and copied again) in the last `days` days; running: a verification is under way.
// "Checking the backup copies…", "Not fully verified yet.",
// "Last fully verified 3 days ago; nothing was found damaged.",
// "Last fully verified yesterday; 2 damaged copies were found and copied again in the last 30 days."
std::string verification_line(std::optional<double> verified, long long damaged, int days, bool running,
                              std::optional<double> now = std::nullopt);

// An absolute phrase for an epoch time in the local time zone: "unknown" (absent or 0),
// "Today at 4:03 PM", "Yesterday at 12:07 AM", "Saturday at 8:00 AM" (fewer than 7 calendar days
// back, or any time on a later calendar day), "05 Mar 2026 at 10:30 AM" (7 or more calendar days
// back). Names are English whatever the user's regional settings.
std::string when(std::optional<double> time, std::optional<double> now = std::nullopt);
// The same to the second ("Today at 4:03:27 PM"), for lists where two times share a minute.
std::string when_to_second(std::optional<double> time, std::optional<double> now = std::nullopt);

// The tone of a job in the given state: "idle" protected; "scanning" and "copying" working;
// "paused" paused; every other word, empty or absent, attention.
std::string tone_for(std::optional<std::string_view> state);

struct Overall {
  std::string tone;
  std::string headline;
  bool operator==(const Overall&) const = default;
};

// The window's banner from the jobs' tones: attention wins over working, working over paused, and
// otherwise all is protected ("Your files are backed up"); no jobs at all reads "Nothing is being
// backed up yet" in the protected tone.
Overall overall(const std::vector<std::string>& tones);

// The line under a job's name: the state's message when there is one; "Copying your files…" while
// copying; "N files still to copy" while work is outstanding; else "Everything is backed up".
std::string job_detail(std::optional<std::string_view> state, std::optional<std::string_view> message, const Stats& stats);

// "12 files · 4.5 MB · updated yesterday"; the last part only when a copy time is given and non-zero.
std::string summary(const Stats& stats, std::optional<double> last_copy_at, std::optional<double> now = std::nullopt);

// How long the rest of a pass should take: "less than a minute left", "about a minute left",
// "about 12 minutes left", "about an hour left", "about 5 hours left", "about 3 days left"
// (rounded to the nearest unit).
std::string time_left(double seconds);
// The line that says how far a running pass has got:
//   scanning  "Checking your files — 3,200 looked at so far"
//             (the first pass: "Making the first copy — 3,200 files found so far")
//   copying   "Copying 1,204 of 15,000 files (310 MB of 2.1 GB) — about 2 minutes left"; the sizes
//             only when the copies hold bytes, the time left only once there is an estimate
//   tidying   "Tidying up old versions…"
std::string progress_text(const engine::ProgressSnapshot& progress);
// The same in a few words, for the tray's tooltip: "Copying 1,204 of 15,000 files — about 2 minutes
// left", "Checking your files…", "Making the first copy…", "Tidying up old versions…".
std::string progress_short(const engine::ProgressSnapshot& progress);
// Shown for a job whose first copy is being made, before its pass says how far it has got.
inline constexpr const char* MESSAGE_FIRST_COPY = "Making the first copy\u2026";

// One sentence for the user about why a file could not be backed up, recognised from the stored
// error text (letter case ignored; "winerror N" matches error code N only, never N followed by more
// digits). The raw text is never part of the sentence; an unknown or empty text gets the general
// "{name} couldn't be backed up. See the activity log for details."
std::string explain(std::optional<std::string_view> error, std::string_view name = "This file");

// When a file was deleted, for a list of deleted files: "Deleted today at 4:03 PM",
// "Deleted yesterday at 12:07 AM", "Deleted Saturday at 8:00 AM", "Deleted 05 Mar 2026 at 10:30 AM".
std::string deleted_when(std::optional<double> time, std::optional<double> now = std::nullopt);

// The activity line of a file put back from the backup: "Restored 'notes.txt'."
std::string restored_event(std::string_view name);

// The last component of a relative path, either separator: "Photos\2024\" gives "2024". A path with
// no component (empty, or only separators) is returned unchanged.
std::string basename(std::string_view rel_path);

}  // namespace vellowen::ui
