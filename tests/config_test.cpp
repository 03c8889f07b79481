/*
 * Checks how settings are read, validated, written and protected from concurrent changes. Cases
 * give their paths in POSIX form; native() and job() turn them into full paths of the platform, so
 * the same tables serve Windows as well. validation_error() turns the outcome of validate() into a
 * text, empty when all is well, which lets a table pair settings with the message they should
 * cause. Tests of refused or failed saves compare the file's bytes before and after, because the
 * old settings must survive. The tests with threads rely on the lock and the stamp that save()
 * works with.
 */
#include "vellowen/config.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/full_path.h"
#include "support/config_counter.h"
#include "support/temp_dir.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"

namespace vellowen {
namespace {

using testing::full_path;
using testing::read_file;
using testing::count_address;
using testing::TempDir;
using testing::write_file;

// A text with every quoted POSIX path ("/d" or '/d') turned into this platform's full path; with
// `doubled`, its backslashes are doubled as JSON and regular expressions write them.
std::string native(std::string_view text, bool doubled) {
  // Elsewhere a POSIX path already is a full path, so the text is used as it stands.
  if constexpr (!IS_WINDOWS) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if ((text[i] != '"' && text[i] != '\'') || i + 1 >= text.size() || text[i + 1] != '/') continue;
    // The closing quote must be of the same kind as the opening one, so a path in single quotes
    // may stand inside a text in double quotes.
    const auto end = text.find(text[i], i + 1);
    if (end == std::string_view::npos) continue;
    for (const char c : full_path(text.substr(i + 1, end - i - 1))) {
      out += c;
      if (doubled && c == '\\') out += c;
    }
    // The loop's own increment then lands on the closing quote, which the next round copies. For
    // "/d" with its quotes, end is 3, i becomes 2, and the next round appends text[3].
    i = end - 1;
  }
  return out;
}

// The job with each of its POSIX full paths turned into this platform's full path.
Job native(Job j) {
  // Only paths with a leading slash change. Relative paths and Windows paths stay as they are, so
  // cases that expect a relative path to be refused still work.
  const auto convert = [](std::string& path) {
    if (path.starts_with('/')) path = full_path(path);
  };
  for (auto& source : j.sources) convert(source);
  for (auto& file : j.files) convert(file);
  convert(j.destination);
  return j;
}

// The job gets a random id from Job::create(), so a test that compares fixed text has to set the
// id itself.
Job job(std::string name, std::vector<std::string> sources, std::string destination) {
  return native(Job::create(std::move(name), std::move(sources), std::move(destination)));
}

Config with_jobs(std::vector<Job> jobs) {
  Config config;
  config.jobs = std::move(jobs);
  return config;
}

// The first problem validation finds, with the jobs' paths made full on this platform first.
std::string validation_error(Config config) {
  // Tests often change a path after job() has built the record, so the paths are converted here
  // once more, on this function's own copy.
  for (auto& j : config.jobs) j = native(j);
  try {
    config.validate();
  } catch (const ConfigError& e) {
    return e.what();
  }
  // An empty text means that validation found no problem. Only ConfigError is caught; any other
  // exception fails the test.
  return "";
}

std::string validation_error(const Job& j) { return validation_error(with_jobs({j})); }

// Examples the full-path messages give, per platform.
const std::string FOLDER_EXAMPLE = IS_WINDOWS ? "C:\\Users\\ann\\Documents" : "/home/ann/Documents";
const std::string FILE_EXAMPLE =
    IS_WINDOWS ? "C:\\Users\\ann\\Documents\\notes.txt" : "/home/ann/Documents/notes.txt";
const std::string LOCATION_EXAMPLE = IS_WINDOWS ? "E:\\Backup" : "/media/ann/Backup";

TEST(ConfigFile, WritesTheGoldenTextAndReadsItBack) {
  // The text form, with paths of both platforms: backslashes doubled, letters beyond ASCII escaped.
  Config config;
  // A value other than the default, so the golden text also shows that this flag is written and
  // read.
  config.check_for_updates = false;
  Job j = Job::create("Fotos de Zo\u00eb", {"C:\\Users\\zoe\\Pictures", "/home/zoe/Documents"}, "E:\\Backup");
  // Job::create() makes a random id, which could never match the golden file, so a fixed one takes
  // its place.
  j.id = "3f1c2a9e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
  config.jobs.push_back(j);
  const auto golden = read_file(fs::path(VELLOWEN_TEST_DATA) / "config_golden.json");
  EXPECT_EQ(config_text(config), golden);
  // Reading starts from the golden file rather than from the text just produced, so a mistake made
  // alike in writing and reading can't cancel itself out.
  EXPECT_EQ(Config::from_dict(Json::parse(golden)), config);

  // save() writes that text (paths full on this platform, as validation asks) and load() reads it back.
  config.jobs[0].sources = {IS_WINDOWS ? "C:\\Users\\zoe\\Pictures" : "/home/zoe/Pictures"};
  config.jobs[0].destination = IS_WINDOWS ? "E:\\Backup" : "/media/zoe/Backup";
  TempDir dir;
  // The folder "sub" doesn't exist yet, so the save also has to create the parent folder.
  const auto target = dir / "sub" / "config.json";
  save(config, target);
  EXPECT_EQ(read_file(target), config_text(config));
  // The lock file stays beside the settings after a save, while the temporary must be gone.
  EXPECT_EQ(testing::names_in(dir / "sub"), (std::vector<std::string>{"config.json", "config.json.lock"}));
  EXPECT_EQ(load(target), config);
}

TEST(ConfigFile, TextFormDetails) {
  Config config;
  // This character lies beyond the 16-bit range, so JSON escapes it as a surrogate pair. U+1F600
  // less 0x10000 is 0xF600; its upper ten bits give d83d and its lower ten de00.
  Job j = job("\U0001F600", {"/data"}, "/backup");
  j.settle_seconds = 0.1;
  j.include = {};
  config.jobs.push_back(j);
  const auto text = config_text(config);
  EXPECT_NE(text.find("\"name\": \"\\ud83d\\ude00\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"settle_seconds\": 0.1,"), std::string::npos);
  EXPECT_NE(text.find("\"include\": [],"), std::string::npos);
  // The text ends with the closing brace, with no line break after it.
  EXPECT_EQ(text.back(), '}');

  j.settle_seconds = 12;
  // A whole number of seconds still gets ".0", so the setting keeps the form of a fractional
  // number in the file.
  EXPECT_NE(config_text(with_jobs({j})).find("\"settle_seconds\": 12.0,"), std::string::npos);
}

// The days before a backup counts as out of date: written only when not the default, read back,
// and never negative.
TEST(ConfigFile, StaleAfterDays) {
  Config config;
  EXPECT_EQ(config.stale_after_days, 3);
  // A default is left out of the text, so a file saved with it follows the built-in value.
  EXPECT_EQ(config_text(config).find("stale_after_days"), std::string::npos);
  // Zero is tested because it must not be taken for "not set": it differs from the default of 3
  // and has to be written and read back.
  for (const long long days : {0LL, 7LL}) {
    config.stale_after_days = days;
    const auto text = config_text(config);
    EXPECT_NE(text.find(fmt::format("\"stale_after_days\": {},", days)), std::string::npos) << text;
    EXPECT_EQ(Config::from_dict(Json::parse(text)).stale_after_days, days);
  }
  config.stale_after_days = -1;
  EXPECT_EQ(validation_error(config), "The days before a backup counts as out of date cannot be negative.");
  // A wrong type is refused while the record is being read, before validate() would look at the
  // range.
  EXPECT_THROW(Config::from_dict(Json{{"stale_after_days", "soon"}}), ConfigError);
}

// Making room from history on a full drive: on unless switched off, written only when off.
TEST(ConfigFile, MakeRoomFromHistory) {
  Config config;
  EXPECT_TRUE(config.make_room_from_history);
  EXPECT_EQ(config_text(config).find("make_room_from_history"), std::string::npos);
  config.make_room_from_history = false;
  const auto text = config_text(config);
  EXPECT_NE(text.find("\"make_room_from_history\": false,"), std::string::npos) << text;
  EXPECT_FALSE(Config::from_dict(Json::parse(text)).make_room_from_history);
  // A file without the key must give the default, or leaving it out on writing would switch the
  // feature off at the next load.
  EXPECT_TRUE(Config::from_dict(Json::object()).make_room_from_history);
}

// The days within which every backup copy is read back once: the same rules (0 turns it off).
TEST(ConfigFile, VerifyCycleDays) {
  Config config;
  EXPECT_EQ(config.verify_cycle_days, 30);
  EXPECT_EQ(config_text(config).find("verify_cycle_days"), std::string::npos);
  // Zero differs from the default of 30, so it has to appear in the text; if it were left out,
  // loading would turn the checks on again.
  for (const long long days : {0LL, 90LL}) {
    config.verify_cycle_days = days;
    const auto text = config_text(config);
    EXPECT_NE(text.find(fmt::format("\"verify_cycle_days\": {},", days)), std::string::npos) << text;
    EXPECT_EQ(Config::from_dict(Json::parse(text)).verify_cycle_days, days);
  }
  config.verify_cycle_days = -1;
  EXPECT_EQ(validation_error(config), "The days within which every backup copy is checked cannot be negative.");
  EXPECT_THROW(Config::from_dict(Json{{"verify_cycle_days", "monthly"}}), ConfigError);
}

TEST(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  // Neither the file nor its folder exists. Loading has to answer with defaults and leave the disk
  // as it was, so the folder is looked for again at the end.
  const Config config = load(dir / "nope" / "config.json");
  EXPECT_TRUE(config.jobs.empty());
  EXPECT_TRUE(config.start_with_windows);
  EXPECT_TRUE(config.check_for_updates);
  EXPECT_EQ(config.update_url, "");
  EXPECT_EQ(config.version, 1);
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(ConfigFile, LenientReadingAsWritten) {
  TempDir dir;
  const auto path = dir / "config.json";
  // Byte-order mark, unknown keys at both levels, missing optional keys, falsy flags, old version.
  write_file(path, native("\xEF\xBB\xBF{\"version\": 0, \"extra\": 1, \"start_with_windows\": 0, "
                          "\"check_for_updates\": \"\", \"update_url\": null, \"jobs\": [{\"id\": \"a\", "
                          "\"name\": \"N\", \"sources\": [\"/s\"], \"destination\": \"/d\", \"colour\": \"red\", "
                          "\"versions\": null}]}",
                          true));
  Config config = load(path);
  // An older version number is kept as read and is written back unchanged, not raised to the
  // current one.
  EXPECT_EQ(config.version, 0);
  // These two top-level flags accept other types and go by whether the value is empty or zero. The
  // "enabled" flag of a job is stricter: the malformed files below include a text there.
  EXPECT_FALSE(config.start_with_windows);
  EXPECT_FALSE(config.check_for_updates);
  ASSERT_EQ(config.jobs.size(), 1u);
  // A missing list of patterns means the default excludes, not an empty list, and null for
  // "versions" gives the default policy.
  EXPECT_EQ(config.jobs[0].exclude, default_excludes());
  EXPECT_EQ(config.jobs[0].versions, VersionPolicy{});
  save(config, path);
  const auto text = read_file(path);
  // Unknown keys are ignored on reading and aren't carried along, so the next save drops them.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_NE(text.find("\"version\": 0,"), std::string::npos);

  write_file(path, "{}");
  // An empty record equals a default-constructed Config in every compared field, so each key is
  // optional at the top level.
  EXPECT_EQ(load(path), Config{});
}

struct BadFile {
  const char* content;
  const char* message;  // a regular expression the ConfigError must match
};

TEST(ConfigFile, EveryMalformedFileIsAConfigErrorAndStaysUntouched) {
  // Patterns with ^ and $ pin the whole message, the others only the part that matters. Some cases
  // also fix an order of checks: 1.5 is reported as a newer version rather than as not whole, and
  // "P" and " p " are reported by name although they share a destination too. The position in the
  // UTF-8 message counts from 1: thirteen bytes stand before the bad one, so it is byte 14.
  const BadFile cases[] = {
      {"{\"version\": 2}", "^This settings file was written by a newer version of Vellowen\\. Please update the app\\.$"},
      {"{\"version\": 1.5}", "newer version"},
      {"{\"version\": \"1\"}", "\"version\" in the settings file must be a whole number\\.$"},
      {"{\"jobs\": [{\"name\": \"x\", \"sources\": []}]}", "^A backup entry is missing: destination, id\\.$"},
      {"{\"jobs\": {}}", "\"jobs\" in the settings file must be a list of backups\\.$"},
      {"{\"jobs\": [5]}", "must be a backup record\\.$"},
      {"[]", "one settings record"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\", "
       "\"settle_seconds\": \"5\"}]}",
       "^The setting \"settle_seconds\" of the backup 'P' in the settings file must be a number\\.$"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": null, \"destination\": \"/d\"}]}",
       "\"sources\" of the backup 'P' .* must be a list of texts\\.$"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\", "
       "\"versions\": {\"keep\": 3, \"colour\": 1}}]}",
       "unknown entry \"colour\""},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\", "
       "\"versions\": {\"keep\": 2.5}}]}",
       "\"keep\" .* must be a whole number\\.$"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\", "
       "\"enabled\": \"yes\"}]}",
       "\"enabled\" .* must be true or false\\.$"},
      {"{\"jobs\": [{\"id\": 7, \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\"}]}", "\"id\""},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\"},"
       " {\"id\": \"b\", \"name\": \" p \", \"sources\": [\"/t\"], \"destination\": \"/d\"}]}",
       "^There are two backups named ' p '\\.$"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/d/x\"], \"destination\": \"/d\"}]}",
       "is inside the backup location"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\"},"
       " {\"id\": \"a\", \"name\": \"Q\", \"sources\": [\"/t\"], \"destination\": \"/e\"}]}",
       "^The backups 'P' and 'Q' have the same id 'a'"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\"},"
       " {\"id\": \"b\", \"name\": \"Q\", \"sources\": [\"/t\"], \"destination\": \"/d/q\"}]}",
       "^The backup location '/d/q' of 'Q' is inside the backup location '/d' of 'P'\\."},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"s\"], \"destination\": \"/d\"}]}",
       "must be a full path"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"P\", \"sources\": [\"/s\"], \"destination\": \"/d\", "
       "\"include\": [\"[!]\"]}]}",
       "^The pattern '\\[!\\]' isn't valid"},
      {"{\"update_url\": \"http://example.test/manifest.json\"}",
       "^The update address 'http://example\\.test/manifest\\.json' must start with https://\\.$"},
      {"{\"jobs\": [", "is damaged and can't be read \\(.*\\)\\.$"},
      {"{\"a\": 1,}", "is damaged and can't be read"},
      {"", "is damaged and can't be read"},
      {"{\"version\": 343422422E8227}", "is damaged and can't be read \\(number overflow parsing '343422422E8227'\\)\\.$"},
      {"{\"name\": \"caf\xE9\"}", "is not UTF-8 text \\(byte 14 is not valid\\)\\.$"},
      {"{\"jobs\": [{\"id\": \"a\", \"name\": \"\xF0\x9F\x98\", \"sources\": [], \"destination\": \"/d\"}]}",
       "not UTF-8"},
  };
  TempDir dir;
  const auto path = dir / "config.json";
  for (const auto& c : cases) {
    // Backslashes are doubled because the content is JSON, where a single one would begin an
    // escape.
    const auto content = native(c.content, true);
    SCOPED_TRACE(content);
    write_file(path, content);
    try {
      load(path);
      // Records the failure and goes on, so one wrongly accepted file doesn't hide the result of
      // the others.
      ADD_FAILURE() << "loaded without a problem";
    } catch (const ConfigError& e) {
      // The expected message is a regular expression, so the backslashes of a converted Windows
      // path must be doubled here as well to match literally.
      EXPECT_TRUE(std::regex_search(e.what(), std::regex(native(c.message, true)))) << e.what();
      // Messages are shown to the user as they are, so each has to end as a full sentence, also
      // when it carries the parser's own words.
      EXPECT_EQ(std::string(e.what()).back(), '.');
    }
    // Loading must never repair or replace a file it refuses.
    EXPECT_EQ(read_file(path), content);
  }
}

TEST(ConfigFile, UnreadableFileIsAConfigError) {
  TempDir dir;
  // A folder under the file's name exists but can't be read as a file. It must be reported, not
  // treated like a missing file that gives defaults.
  fs::create_directories(dir / "config.json");
  EXPECT_THROW(load(dir / "config.json"), ConfigError);
#ifndef _WIN32  // permission bits lock nobody out on Windows
  // Root can read a file whatever its permission bits say, so the check would fail there for no
  // fault of load().
  if (geteuid() != 0) {
    write_file(dir / "locked.json", "{}");
    fs::permissions(dir / "locked.json", fs::perms::none);
    EXPECT_THROW(load(dir / "locked.json"), ConfigError);
  }
#endif
}

TEST(ConfigFile, SaveRefusesAnInvalidConfigAndKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir / "config.json";
  Config good = with_jobs({job("A", {"/src"}, "/dest")});
  save(good, path);
  const auto before = read_file(path);
  // The empty name makes validation fail. The file is compared afterwards because validation has
  // to come before anything is written.
  Config bad = with_jobs({job("", {"/src"}, "/dest")});
  EXPECT_THROW(save(bad, path), ConfigError);
  EXPECT_EQ(read_file(path), before);
}

// The names in a folder that are temporaries of a save: "config.json.<random>.tmp".
std::vector<std::string> temporaries_in(const fs::path& dir) {
  // "config.json.tmp" matches both the beginning and the ending, so it has to be excluded by name:
  // it has no random part and isn't a temporary of the current save.
  std::vector<std::string> found;
  for (const auto& name : testing::names_in(dir))
    if (name.starts_with("config.json.") && name.ends_with(".tmp") && name != "config.json.tmp") found.push_back(name);
  return found;
}

TEST(ConfigFile, AFailedSaveIsAnOsErrorAndLeavesNoTemporaryBehind) {
  const struct {
    const char* what;
    const char* blocked;  // made a folder (with something in it) before the save
    bool file_kept;       // the previous config.json is still there to compare
  } cases[] = {
      {"the file's name is taken by a folder: the rename fails", "config.json", false},
      {"the lock file cannot be made", "config.json.lock", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "config.json";
    Config config = with_jobs({job("A", {"/src"}, "/dest")});
    // This first save also creates the lock file, which is then removed so that a folder can take
    // its name. In the other case there is nothing to remove, and fs::remove() just answers false.
    if (c.file_kept) save(config, path);
    const auto before = c.file_kept ? read_file(path) : std::string();
    fs::remove(dir / c.blocked);
    // The folder inside keeps the blocked name from being cleared away like an empty folder, so
    // the save has to fail.
    fs::create_directories(dir / c.blocked / "blocker");
    // Changes the settings, so that a write which got through in spite of the error would show in
    // the comparison of the bytes.
    config.jobs[0].name = "B";
    EXPECT_THROW(save(config, path), OsError);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});
    if (c.file_kept) EXPECT_EQ(read_file(path), before);
  }
}

TEST(ConfigFile, AStaleTemporaryOfAnOlderVersionIsLeftAlone) {
  TempDir dir;
  const auto path = dir / "config.json";
  // The content is cut off in the middle, so loading would fail if this file were ever taken for
  // the settings. The save must neither use the name nor remove the file.
  write_file(dir / "config.json.tmp", "{\"jobs\": [");
  const Config config = with_jobs({job("A", {"/src"}, "/dest")});
  save(config, path);
  EXPECT_EQ(load(path), config);
  EXPECT_EQ(read_file(dir / "config.json.tmp"), "{\"jobs\": [");
}

// A save against the stamp of what was loaded writes only over exactly that: any change made
// meanwhile, even one that keeps every setting, is refused with the file left byte for byte.
TEST(ConfigFile, ASaveAgainstAnOutdatedStampIsRefusedAndWritesNothing) {
  const Config first = with_jobs({job("A", {"/src"}, "/dest")});
  const Config other = with_jobs({job("B", {"/other"}, "/elsewhere")});
  // Differs from both of the others, so the file's content tells whose save came last.
  Config mine = first;
  mine.check_for_updates = false;
  // file_at_load decides whether the stamp describes a file or its absence, and meanwhile plays
  // the other program between loading and saving. The case with another layout shows that the
  // stamp follows the file's bytes rather than the settings they stand for.
  const struct {
    const char* what;
    bool file_at_load;
    std::function<void(const fs::path&)> meanwhile;
  } cases[] = {
      {"another save", true, [&](const fs::path& path) { save(other, path); }},
      {"the same settings written in another layout", true,
       [](const fs::path& path) { write_file(path, Json::parse(read_file(path)).dump()); }},
      {"the file removed", true, [](const fs::path& path) { fs::remove(path); }},
      {"a file where there was none", false, [&](const fs::path& path) { save(other, path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "config.json";
    if (c.file_at_load) save(first, path);
    // The settings and the stamp come from one call, so they describe the same state of the file.
    const auto loaded = load_with_stamp(path);
    EXPECT_EQ(loaded.stamp.is_absent(), !c.file_at_load);
    EXPECT_EQ(loaded.config, c.file_at_load ? first : Config{});
    c.meanwhile(path);
    // The optional keeps a missing file apart from an empty one. In the case with the removed
    // file, the refused save must not bring it back.
    const auto before = fs::exists(path) ? std::optional(read_file(path)) : std::nullopt;
    try {
      // Only ConfigConflict is caught, so a save that fails for another reason is not mistaken for
      // a refusal.
      save(mine, path, loaded.stamp);
      ADD_FAILURE() << "saved over a changed file";
    } catch (const ConfigConflict& e) {
      EXPECT_STREQ(e.what(), CONFIG_CONFLICT_MESSAGE);
    }
    EXPECT_EQ(fs::exists(path) ? std::optional(read_file(path)) : std::nullopt, before);
    EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{});

    // Against what the file holds now, the save goes through, and answers the stamp of what it
    // wrote: the next conditional save builds on it.
    const auto fresh = load_with_stamp(path);
    // After a refusal the caller has to load again, because only a stamp of the present content is
    // accepted.
    const auto written = save(mine, path, fresh.stamp);
    EXPECT_EQ(read_file(path), config_text(mine));
    EXPECT_EQ(written, load_with_stamp(path).stamp);
    EXPECT_NE(written, fresh.stamp);
    // The stamp returned by the previous save is used without loading again, which works only if
    // it describes exactly the bytes written.
    save(first, path, written);
    EXPECT_EQ(load(path), first);
  }
}

TEST(ConfigFile, ASaveAgainstTheAbsentStampWritesTheFirstFile) {
  TempDir dir;
  // The folder is missing as well, so a save against the absent stamp also has to create it.
  const auto path = dir / "new" / "config.json";
  const Config config = with_jobs({job("A", {"/src"}, "/dest")});
  const auto stamp = save(config, path, ConfigStamp::absent());
  EXPECT_EQ(load_with_stamp(path).stamp, stamp);
  // The settings are the same as those in the file, yet the save is refused: the absent stamp asks
  // for no file to be there, whatever it holds.
  EXPECT_THROW(save(config, path, ConfigStamp::absent()), ConfigConflict);
}

// Two savers in one process, each with its lock handle of its own (two bridges, or on Windows,
// where the tests fork no processes, the stand-in for two programs): read, change, save against
// the stamp, and on a conflict start again. No increment is lost and no save meets a file it
// cannot load. A lock owned by the process rather than by the open file would let both in.
TEST(ConfigFile, ConditionalSavesOfTwoThreadsLoseNoChange) {
  constexpr int INCREMENTS = 100;
  TempDir dir;
  const auto path = dir / "config.json";
  // Both threads start from an existing default file, so neither has to deal with an absent one.
  save(Config{}, path);
  std::atomic<int> failures{0};
  // Exceptions are caught inside the thread, since one that left it would end the whole test
  // program.
  const auto saver = [&] {
    try {
      testing::count_up(path, INCREMENTS);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      ++failures;
    }
  };
  std::thread first(saver);
  std::thread second(saver);
  first.join();
  second.join();
  EXPECT_EQ(failures, 0);
  // Both threads together make 2 * 100 = 200 increments, and the final address matches only if
  // each of them built on the one before.
  EXPECT_EQ(load(path).update_url, count_address(2 * INCREMENTS));
  EXPECT_EQ(testing::names_in(dir.path()), (std::vector<std::string>{"config.json", "config.json.lock"}));
}

TEST(ConfigFile, ConcurrentReaderSeesOnlyWholeFiles) {
  TempDir dir;
  const auto path = dir / "config.json";
  Config small = with_jobs({job("A", {"/src"}, "/dest")});
  Config large = small;
  // The extra patterns make the two texts clearly different in length, so a mixture or a part of
  // one can't equal either.
  for (int i = 0; i < 200; ++i) large.jobs[0].exclude.push_back("pattern-" + std::to_string(i));
  save(small, path);
  // The reader accepts just these two texts. Anything else means it saw a file that was only
  // partly written.
  const std::set<std::string> whole = {config_text(small), config_text(large)};
  std::atomic<bool> done{false};
  // This needs no atomic: the writer thread alone sets it, and it is read after join().
  std::string failure;
  std::thread writer([&] {
    try {
      // Starts with the large text while the small one is on disk, so every save really changes
      // the file.
      for (int i = 0; i < 100; ++i) save(i % 2 ? small : large, path);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Set after a failed save too, or the reading loop would never end.
    done = true;
  });
  int reads = 0;
  while (!done) {
#ifdef _WIN32
    // Read as the program reads it, now and then: Windows refuses to replace a file while anyone has
    // it open, so a reader that never let go would hold every save up for good.
    std::string content;
    try {
      content = config_text(load(path));
    } catch (const ConfigError& e) {
      // The error text isn't one of the two accepted texts, so a failed load fails the comparison
      // below.
      content = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
#else
    // Reads the raw bytes without load(), so nothing between the disk and the comparison could
    // hide a partial file.
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
#endif
    EXPECT_TRUE(whole.count(content)) << "partial file of " << content.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_EQ(failure, "") << "a save failed while the file was being read";
  // If the writer finished before the first read, nothing would have been compared, and the test
  // must not pass on that.
  EXPECT_GT(reads, 0);
}

TEST(Job, NewJobsHaveRandomVersion4Ids) {
  // The "4" that opens the third group is the version, and one of 8, 9, a or b at the start of the
  // fourth is the variant of a random UUID.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    // The arguments are the same every time, so different ids can't come from the name or the
    // paths.
    const auto j = job("n", {"/s"}, "/d");
    EXPECT_TRUE(std::regex_match(j.id, form)) << j.id;
    ids.insert(j.id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(Job, CopiesAreDeepAndEqualityComparesEveryField) {
  Job a = job("n", {"/s"}, "/d");
  Job b = a;
  EXPECT_EQ(a, b);
  // Changes a field of the nested policy, so equality has to reach below the job's own fields.
  b.versions.keep = 4;
  EXPECT_NE(a, b);
  b = a;
  b.sources.push_back("/t");
  EXPECT_NE(a, b);
  // The path was added to the copy alone; if the two shared their list, the size here would be 2.
  EXPECT_EQ(a.sources.size(), 1u);
}

TEST(Job, FromDictNamesMissingKeysAlphabetically) {
  try {
    // The empty list counts as present, so only the two absent keys are named. Their order in the
    // message is alphabetical.
    Job::from_dict(Json{{"name", "x"}, {"sources", Json::array()}});
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "A backup entry is missing: destination, id.");
  }
}

// The message is written with POSIX paths in quotes and is converted when compared, so a case
// reads the same on each platform.
struct ValidationCase {
  const char* what;
  Job job;
  std::string message;
};

// Works on its own copy, so the base job stays valid and each case differs from it only by its own
// change.
Job with(Job j, const std::function<void(Job&)>& change) {
  change(j);
  return j;
}

TEST(Job, ValidationMessagesInOrder) {
  const Job base = job("Docs", {"/home/ann/Docs"}, "/media/usb/Backup");
  // Paths are compared in normalised form but quoted as typed, so "/home/ann/Docs/../Docs/Backup"
  // appears whole in its message. Equal folders count as one inside the other. Containment goes by
  // whole folder names, which is why "/data2" isn't within "/data". When two sources or files
  // collide, the later one in the list is named. Limits of zero are valid; only negative ones are
  // refused.
  const ValidationCase cases[] = {
      {"valid", base, ""},
      {"blank name", with(base, [](Job& j) { j.name = "  "; }), "This backup needs a name."},
      {"nothing", with(base, [](Job& j) { j.sources.clear(); }), "'Docs' has nothing to back up."},
      {"files only", with(base, [](Job& j) { j.sources.clear(); j.files = {"/home/ann/a.txt"}; }), ""},
      {"no destination", with(base, [](Job& j) { j.destination = " "; }), "'Docs' has no backup location."},
      {"retention", with(base, [](Job& j) { j.deleted_retention_days = -1; }),
       "Deleted-file retention cannot be negative."},
      {"settle", with(base, [](Job& j) { j.settle_seconds = -0.5; }), "Settle time cannot be negative."},
      {"keep", with(base, [](Job& j) { j.versions.keep = -1; }),
       "Number of previous versions to keep cannot be negative."},
      {"age", with(base, [](Job& j) { j.versions.max_age_days = -1; }), "Version age limit cannot be negative."},
      {"zero limits", with(base, [](Job& j) { j.versions = {0, 0}; j.deleted_retention_days = 0; }), ""},
      {"source is destination", with(base, [](Job& j) { j.destination = "/home/ann/Docs/"; }),
       "'/home/ann/Docs' is inside the backup location '/home/ann/Docs/'. Choose a backup location outside the "
       "folder you're backing up."},
      {"source below destination", with(base, [](Job& j) { j.destination = "/home"; }),
       "'/home/ann/Docs' is inside the backup location '/home'. Choose a backup location outside the folder "
       "you're backing up."},
      {"destination below source", with(base, [](Job& j) { j.destination = "/home/ann/Docs/../Docs/Backup"; }),
       "The backup location '/home/ann/Docs/../Docs/Backup' is inside '/home/ann/Docs'. Choose a backup location "
       "on a different drive or folder."},
      {"root source", with(base, [](Job& j) { j.sources = {"/"}; }),
       "The backup location '/media/usb/Backup' is inside '/'. Choose a backup location on a different drive or "
       "folder."},
      {"overlap", with(base, [](Job& j) { j.sources = {"/data", "/data/Photos"}; }),
       "'/data/Photos' overlaps another folder in the same backup. Remove one of them."},
      {"overlap reversed", with(base, [](Job& j) { j.sources = {"/data/Photos", "/data"}; }),
       "'/data' overlaps another folder in the same backup. Remove one of them."},
      {"same twice", with(base, [](Job& j) { j.sources = {"/data", "/data//"}; }),
       "'/data//' overlaps another folder in the same backup. Remove one of them."},
      {"prefix is not within", with(base, [](Job& j) { j.sources = {"/data", "/data2"}; }), ""},
      // Windows folder names ignore letter case, so there the location is inside the source.
      {"case matters here", with(base, [](Job& j) { j.sources = {"/Data"}; j.destination = "/data/backup"; }),
       IS_WINDOWS ? "The backup location '/data/backup' is inside '/Data'. Choose a backup location on a different "
                    "drive or folder."
                  : ""},
      {"file in destination", with(base, [](Job& j) { j.files = {"/media/usb/Backup/x.txt"}; }),
       "'/media/usb/Backup/x.txt' is inside the backup location. Choose files from outside it."},
      {"file inside a source is fine", with(base, [](Job& j) { j.files = {"/home/ann/Docs/a.txt"}; }), ""},
      {"same base name", with(base, [](Job& j) { j.files = {"/a/Notes.txt", "/b/notes.TXT"}; }),
       "Two of the chosen files are both called 'notes.TXT'. Back up their folder instead, or add them as "
       "separate backups."},
      {"accented base names fold", with(base, [](Job& j) { j.files = {"/a/\u00C9t\u00E9.txt", "/b/\u00E9t\u00E9.txt"}; }),
       "Two of the chosen files are both called '\u00E9t\u00E9.txt'. Back up their folder instead, or add them "
       "as separate backups."},
      // Paths taken against the current folder would name different folders from run to run.
      {"relative source", with(base, [](Job& j) { j.sources = {"/data", "docs"}; }),
       "The folder 'docs' of the backup 'Docs' must be a full path, like " + FOLDER_EXAMPLE + "."},
      {"home shorthand is not expanded", with(base, [](Job& j) { j.sources = {"~/Docs"}; }),
       "The folder '~/Docs' of the backup 'Docs' must be a full path, like " + FOLDER_EXAMPLE + "."},
      {"relative file", with(base, [](Job& j) { j.files = {"./notes.txt"}; }),
       "The file './notes.txt' of the backup 'Docs' must be a full path, like " + FILE_EXAMPLE + "."},
      {"relative destination", with(base, [](Job& j) { j.destination = "Backup"; }),
       "The backup location 'Backup' of the backup 'Docs' must be a full path, like " + LOCATION_EXAMPLE + "."},
      {"invalid exclude", with(base, [](Job& j) { j.exclude.push_back("[z-a].txt"); }),
       "The pattern '[z-a].txt' isn't valid: the range z-a in its character set runs backwards."},
      {"invalid include", with(base, [](Job& j) { j.include = {"*.doc", "[]"}; }),
       "The pattern '[]' isn't valid: its character set is empty."},
      {"valid patterns", with(base, [](Job& j) { j.include = {"[a-z]*.doc", "**/*.txt"}; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The message is compared as plain text, not as a regular expression, so its backslashes are
    // not doubled.
    EXPECT_EQ(validation_error(c.job), native(c.message, false));
  }
}

// The update check fetches https only: any other address in the settings is refused, when they are
// read and when they are saved.
TEST(Config, TheUpdateAddressIsEmptyOrHttps) {
  // The scheme is matched without regard to letter case, but a leading blank is not trimmed. An
  // address without a scheme is refused too.
  const struct {
    const char* address;
    bool ok;
  } cases[] = {
      {"", true},
      {"https://example.test/manifest.json", true},
      {"HTTPS://example.test/manifest.json", true},
      {"http://example.test/manifest.json", false},
      {"ftp://example.test/manifest.json", false},
      {"file:///etc/passwd", false},
      {"example.test/manifest.json", false},
      {" https://example.test/manifest.json", false},
  };
  for (const auto& c : cases) {
    // Settings without jobs are valid, so a message can only come from the address.
    Config config;
    config.update_url = c.address;
    EXPECT_EQ(validation_error(config),
              c.ok ? "" : fmt::format("The update address '{}' must start with https://.", c.address))
        << c.address;
  }
}

TEST(Config, DuplicateNamesIgnoreCaseAndBlanks) {
  // The paths are kept apart, so only the names can collide. The message quotes the second name as
  // typed, with its blanks.
  Config config = with_jobs({job("Photos", {"/a"}, "/x"), job(" photos ", {"/b"}, "/y")});
  EXPECT_EQ(validation_error(config), "There are two backups named ' photos '.");
  config.jobs[1].name = "Photos 2";
  EXPECT_EQ(validation_error(config), "");
  // The addresses are compared because job() returns a pointer into the config's own list, not a
  // copy. An unknown id gives a null pointer.
  EXPECT_EQ(config.job(config.jobs[1].id), &config.jobs[1]);
  EXPECT_EQ(config.job("missing"), nullptr);
}

TEST(Config, IdsMustDiffer) {
  Config config = with_jobs({job("Photos", {"/a"}, "/x"), job("Music", {"/b"}, "/y"), job("Work", {"/c"}, "/z")});
  EXPECT_EQ(validation_error(config), "");
  // The third job takes the id of the first, so the comparison has to cover all pairs and not only
  // neighbours.
  config.jobs[2].id = config.jobs[0].id;
  EXPECT_EQ(validation_error(config), "The backups 'Photos' and 'Work' have the same id '" + config.jobs[0].id +
                                          "' in the settings file. Give one of them an id of its own.");
}

TEST(Config, DestinationsOfTwoBackupsMustBeApart) {
  struct Case {
    const char* first;
    const char* second;
    std::string message;
  };
  const std::string apart = " Give each backup a folder of its own, so they don't overwrite each other's files.";
  // The location named as inside is the deeper one, whichever job comes first: in the fourth case
  // it is that of A. "Backup2" only shares its beginning with "Backup" and stays apart.
  const Case cases[] = {
      {"/media/usb/Backup", "/media/usb/Backup",
       "The backups 'A' and 'B' use the same backup location '/media/usb/Backup'." + apart},
      {"/media/usb/Backup", "/media/usb/x/../Backup/",
       "The backups 'A' and 'B' use the same backup location '/media/usb/x/../Backup/'." + apart},
      {"/media/usb/Backup", "/media/usb/Backup/B",
       "The backup location '/media/usb/Backup/B' of 'B' is inside the backup location '/media/usb/Backup' of 'A'." +
           apart},
      {"/media/usb/Backup/A", "/media/usb",
       "The backup location '/media/usb/Backup/A' of 'A' is inside the backup location '/media/usb' of 'B'." + apart},
      {"/media/usb/Backup", "/media/usb/Backup2", ""},
      {"/media/usb/A", "/media/usb/B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    // The sources are separate folders away from the destinations, so a message can only be about
    // the two backup locations.
    Config config = with_jobs({job("A", {"/home/ann/a"}, c.first), job("B", {"/home/ann/b"}, c.second)});
    EXPECT_EQ(validation_error(config), native(c.message, false));
    config.jobs[0].enabled = false;  // a disabled job can still be run by name
    EXPECT_EQ(validation_error(config), native(c.message, false));
  }
  // Only the two that collide are named.
  Config three = with_jobs({job("A", {"/home/ann/a"}, "/m/a"), job("B", {"/home/ann/b"}, "/m/b"),
                            job("C", {"/home/ann/c"}, "/m/a/c")});
  // A and C collide although B stands between them, and B must not appear in the message.
  EXPECT_EQ(validation_error(three),
            native("The backup location '/m/a/c' of 'C' is inside the backup location '/m/a' of 'A'." + apart, false));
}

}  // namespace
}  // namespace vellowen
