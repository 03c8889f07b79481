// The bridge's job management: the destination verdict, adding, editing and removing jobs, run
// now, pause and resume, the pickers and opening a backup folder.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/full_path.h"
#include "ui/api_fixture.h"
#include "vellowen/ui/bridge.h"

namespace vellowen::ui {
namespace {

using testing::ApiTest;
using testing::eventually;
using testing::GIB;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// A sparse file: its size counts in every estimate, and it takes no room.
void sparse(const fs::path& path, std::uint64_t bytes) {
  write_file(path, "");
  fs::resize_file(path, bytes);
}

Json verdict(const char* tone, const char* headline, const std::string& detail, const std::string& space = {}) {
  const bool ok = std::string_view(tone) == "warn" || std::string_view(tone) == "good";
  return Json{{"ok", ok},
              {"tone", tone},
              {"headline", headline},
              {"detail", detail},
              {"error", ok ? "" : detail},
              {"space_text", space},
              {"warnings", std::string_view(tone) == "warn" ? Json{detail} : Json::array()}};
}

TEST_F(ApiTest, CheckDestinationJudgesTheChoiceInOneSentence) {
  sparse(src / "big.iso", 10 * GIB);
  // The destinations exist already: a folder not made yet adds its own note (tested on its own).
  const auto volume = [this](const fs::path& root, std::uint64_t free_gib) {
    if (root.root_name() == dir.path().root_name()) fs::create_directories(root / "Backup");
    volumes.add(root, free_gib * GIB, 100 * GIB);
    return to_utf8(root / "Backup");
  };
  // Windows tells drives apart by their letters: there a letter no drive uses stands for another drive.
#ifdef _WIN32
  const fs::path elsewhere = testing::unused_drive_root();
#else
  const fs::path elsewhere = dir.path();
#endif
  write_file(dir / "a" / "x.txt", "1");
  write_file(dir / "b" / "x.txt", "2");
  sparse(dir / "a" / "film.mkv", 9 * GIB);
  sparse(dir / "a" / "show.mkv", 2 * GIB);
  fs::create_directories(dir / "OneDrive" / "Docs");
  fs::create_directories(dir / "OneDrive" / "Backup");
  const ScopedEnv onedrive("OneDrive", (dir / "OneDrive").c_str());
  const auto short_onedrive = volume(dir / "od", 12);
  const ScopedEnv commercial("OneDriveCommercial", (dir / "od").c_str());
  const auto s = to_utf8(src);
  make_api();

  const std::string same_drive =
      "This is the same drive your files are on. It protects against accidental changes and deletions, but not "
      "against the drive itself failing.";
  const std::string synced =
      "This folder syncs to OneDrive, so a copy is kept online too \u2014 that protects you even if this drive "
      "fails. Just check your OneDrive account has room for it.";
  const struct {
    const char* what;
    Json args;
    Json expected;  // null: check tone, headline and detail only (a real volume's space)
    const char* tone = nullptr;
    const char* headline = nullptr;
    std::string detail;
  } cases[] = {
      {"no destination", Json{s, ""}, verdict("none", "", "Choose where to save the backup.")},
      {"no destination, missing arguments", Json::array(), verdict("none", "", "Choose where to save the backup.")},
      {"inside the source", Json{s, to_utf8(src / "Backup")},
       verdict("bad", "That won't work",
               fmt::format("The backup location '{}' is inside '{}'. Choose a backup location on a different drive "
                           "or folder.",
                           to_utf8(src / "Backup"), s))},
      {"nothing chosen", Json{"", volume(elsewhere / "v0", 50)}, verdict("bad", "That won't work", "'check' has nothing to back up.")},
      {"two files of one name", Json{"", volume(elsewhere / "v1", 50), Json{to_utf8(dir / "a" / "x.txt"), to_utf8(dir / "b" / "x.txt")}},
       verdict("bad", "That won't work",
               "Two of the chosen files are both called 'x.txt'. Back up their folder instead, or add them as separate "
               "backups.")},
      {"not enough space", Json{s, volume(elsewhere / "v2", 8)},
       verdict("bad", "Not enough space", "That folder is 10.0 GB, but there's only 8.0 GB free on that drive.",
               "8.0 GB free of 100 GB")},
      {"picked files that don't fit",
       Json{"", volume(elsewhere / "v3", 10), Json{to_utf8(dir / "a" / "film.mkv"), to_utf8(dir / "a" / "show.mkv")}},
       verdict("bad", "Not enough space", "Those files are 11.0 GB, but there's only 10.0 GB free on that drive.",
               "10.0 GB free of 100 GB")},
      {"one picked file that doesn't fit", Json{"", volume(elsewhere / "v4", 1), Json{to_utf8(dir / "a" / "film.mkv")}},
       verdict("bad", "Not enough space", "That file is 9.0 GB, but there's only 1.0 GB free on that drive.",
               "1.0 GB free of 100 GB")},
      {"running low: 10 x 1.5 > 12", Json{s, volume(elsewhere / "v5", 12)},
       verdict("warn", "Running low on space", "There isn't much spare room there, so future changes may not fit.",
               "12.0 GB free of 100 GB")},
      {"room to spare", Json{s, volume(elsewhere / "v6", 16)},
       verdict("good", "Good choice!", "This is a different drive, which helps keep your backup safe.",
               "16.0 GB free of 100 GB")},
      {"same drive", Json{s, to_utf8(dir / "same" / "Backup")}, nullptr, "warn", "Same drive", same_drive},
      {"synced, on the same drive", Json{s, to_utf8(dir / "OneDrive" / "Backup")}, nullptr, "good",
       "Synced to OneDrive", synced},
      {"synced, space short but not shorter than the estimate", Json{s, short_onedrive},
       verdict("good", "Synced to OneDrive", synced)},
      {"the same synced folder", Json{to_utf8(dir / "OneDrive" / "Docs"), to_utf8(dir / "OneDrive" / "Backup")},
       verdict("warn", "Same OneDrive folder",
               "Both are inside OneDrive, so this is a second copy in the same account rather than an independent "
               "backup. It still protects against edits and deletions.")},
  };
  for (const auto& c : cases) {
    const auto answer = call("check_destination", c.args);
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer, c.expected) << c.what;
      continue;
    }
    EXPECT_EQ(answer["tone"], c.tone) << c.what;
    EXPECT_EQ(answer["headline"], c.headline) << c.what;
    EXPECT_EQ(answer["detail"], c.detail) << c.what;
    EXPECT_EQ(answer["ok"], true) << c.what;
    EXPECT_EQ(answer["warnings"], std::string_view(c.tone) == "warn" ? Json{c.detail} : Json::array()) << c.what;
  }
  // Same drive carries the real volume's space.
  EXPECT_NE(call("check_destination", Json{s, to_utf8(dir / "same" / "Backup")})["space_text"], "");
}

// A folder another backup already uses is judged at once, not only when the backup is started; a
// backup being edited is no clash with itself; a folder not made yet is said to be made by the
// first pass.
TEST_F(ApiTest, CheckDestinationJudgesAFolderAnotherBackupUsesAndOneNotMadeYet) {
  const auto docs = dir / "outer" / "docs";
  Config config;
  config.jobs = {Job::create("Documents", {to_utf8(dir / "documents")}, to_utf8(docs))};
  fs::create_directories(docs);
  make_api(config, false);
  const auto s = to_utf8(src);
  const std::string apart = "Give each backup a folder of its own, so they don't overwrite each other's files.";
  const struct {
    const char* what;
    fs::path destination;
    std::string detail;
  } clashes[] = {
      {"the same folder", docs, "The backup 'Documents' already keeps its copy in that folder. " + apart},
      {"the same folder, written otherwise", dir / "outer" / "x" / ".." / "docs" / "",
       "The backup 'Documents' already keeps its copy in that folder. " + apart},
      {"inside it", docs / "Photos", "That folder is inside the backup location of 'Documents'. " + apart},
      {"around it", dir / "outer", "The backup location of 'Documents' is inside that folder. " + apart},
  };
  for (const auto& c : clashes) {
    EXPECT_EQ(call("check_destination", Json{s, to_utf8(c.destination)}), verdict("bad", "That won't work", c.detail))
        << c.what;
  }
  const auto own = call("check_destination", Json{to_utf8(dir / "documents"), to_utf8(docs), Json::array(),
                                                  config.jobs[0].id});
  EXPECT_EQ(own["ok"], true) << own;
  EXPECT_FALSE(own.contains("note")) << "an existing folder";
  EXPECT_EQ(call("check_destination", Json{s, to_utf8(docs), Json::array(), "another-id"})["ok"], false);

  const auto fresh = call("check_destination", Json{s, to_utf8(dir / "new" / "Backup")});
  EXPECT_EQ(fresh["ok"], true) << fresh;
  EXPECT_EQ(fresh["note"], "The folder 'Backup' will be created when the first backup runs.");
  const auto refused = call("check_destination", Json{s, to_utf8(src / "Backup")});
  EXPECT_FALSE(refused.contains("note")) << "a refusal says only why";
}

TEST_F(ApiTest, AddJobNamesItAfterTheFolderAndKeepsNamesUnique) {
  Config config;
  config.jobs = {Job::create("documents", {to_utf8(dir / "x")}, to_utf8(dir / "d0"))};
  make_api(config);
  const auto documents = to_utf8(dir / "ann" / "Documents");
  const struct {
    Json args;
    const char* name;
  } cases[] = {
      {Json{"", Json{documents}, to_utf8(dir / "d1")}, "Documents (2)"},
      {Json{"", Json{documents}, to_utf8(dir / "d2")}, "Documents (3)"},
      {Json{"", Json::array(), to_utf8(dir / "d3"), Json{to_utf8(dir / "notes.txt")}}, "notes.txt"},
      {Json{"  Photos  ", Json{to_utf8(dir / "p")}, to_utf8(dir / "d4"), nullptr,
            Json{{"keep_versions", -4}, {"deleted_retention_days", 2.9}, {"other", "ignored"}}},
       "Photos"},
      {Json{"", Json{"/"}, "/"}, nullptr},  // refused: the job is not added
  };
  for (const auto& c : cases) {
    const auto answer = call("add_job", c.args);
    if (!c.name) {
      EXPECT_EQ(answer["ok"], false);
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << answer;
    const auto id = answer["job_id"].get<std::string>();
    const auto stored = saved();
    const auto* added = stored.job(id);
    ASSERT_TRUE(added) << c.name;
    EXPECT_EQ(added->name, c.name);
    // The new job's worker may record events of its own meanwhile.
    const auto events = db->recent_events(100, id);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const EventRow& e) {
      return e.message == fmt::format("Now backing up {}.", c.name) && e.level == "info";
    })) << c.name;
    EXPECT_TRUE(engine->worker(id)) << "the engine runs the new job";
  }
  const auto photos = saved().jobs.back();
  EXPECT_EQ(photos.versions.keep, 0);
  EXPECT_EQ(photos.deleted_retention_days, 2);
  EXPECT_EQ(photos.sources, std::vector<std::string>{to_utf8(dir / "p")});
  EXPECT_EQ(saved().jobs.size(), 5u);

  // Names compared without letter case: a fresh name once more.
  const auto again = call("add_job", Json{"PHOTOS", Json{to_utf8(dir / "q")}, to_utf8(dir / "d5")});
  EXPECT_EQ(saved().job(again["job_id"].get<std::string>())->name, "PHOTOS (2)");

  // A destination another job uses is a configuration-wide problem: refused, and nothing changes,
  // neither on disk nor in what the page is shown.
  const auto before = read_file(config_file());
  const auto clash = call("add_job", Json{"Again", Json{to_utf8(dir / "r")}, to_utf8(dir / "d1")});
  EXPECT_EQ(clash["ok"], false);
  EXPECT_NE(clash["error"].get<std::string>().find("use the same backup location"), std::string::npos) << clash;
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(call("get_state")["jobs"].size(), 6u);

  // A folder whose name is not UTF-8 (picked, so it comes escaped) cannot go into the settings file.
  const auto odd = call("add_job", Json{"", Json{to_utf8(dir.path()) + "/caf\uF7E9"}, to_utf8(dir / "d9")});
  EXPECT_EQ(odd, (Json{{"ok", false},
                       {"error", fmt::format("The name of '{}/caf\uFFFD' can't be saved in the settings. Rename "
                                             "it, then choose it again.",
                                             to_utf8(dir.path()))}}));
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(call("update_settings", Json{Json{{"keep_versions", 3}}})["ok"], true) << "later saves still work";
}

TEST_F(ApiTest, UpdateJobEditsACopyAndSaysWhenTheBackupMoved) {
  Config config;
  config.jobs = {job("Documents"), Job::create("Photos", {to_utf8(dir / "pics")}, to_utf8(dir / "photos"))};
  const auto id = config.jobs[0].id;
  make_api(config, false);  // no worker to add or drop records of its own meanwhile
  db->record_seen(id, "a.txt", to_utf8(src / "a.txt"), 1, 1, STATUS_PENDING);
  const auto d = to_utf8(dest);

  const struct {
    const char* what;
    Json changes;
    Json answer;
  } cases[] = {
      {"its own name in other letters", Json{{"name", " DOCUMENTS "}},
       Json{{"ok", true}, {"message", "Changes saved."}, {"moved", false}}},
      {"another job's name", Json{{"name", "photos"}},
       Json{{"ok", false}, {"error", "There's already a backup called 'photos'."}}},
      {"the same folder with a trailing separator", Json{{"destination", d + "//"}},
       Json{{"ok", true}, {"message", "Changes saved."}, {"moved", false}}},
      {"an empty destination leaves it", Json{{"destination", ""}, {"keep_versions", "7"}, {"unknown", 1}},
       Json{{"ok", true}, {"message", "Changes saved."}, {"moved", false}}},
      {"an invalid change", Json{{"sources", Json::array()}},
       Json{{"ok", false}, {"error", "'DOCUMENTS' has nothing to back up."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("update_job", Json{id, c.changes}), c.answer) << c.what;
  auto stored = *saved().job(id);
  EXPECT_EQ(stored.name, "DOCUMENTS");
  EXPECT_EQ(stored.destination, d);
  EXPECT_EQ(stored.versions.keep, 7);
  EXPECT_EQ(stored.sources, std::vector<std::string>{to_utf8(src)});
  EXPECT_EQ(db->stats(id).files, 1) << "not moved: the records stay";

  const auto moved = call("update_job", Json{id,
                                             Json{{"destination", to_utf8(dir / "elsewhere") + "/"},
                                                      {"enabled", 0},
                                                      {"deleted_retention_days", -3}},
                                              true});  // holding no deleted files is asked first
  EXPECT_EQ(moved, (Json{{"ok", true},
                         {"message", fmt::format("Changes saved. Everything will be copied to the new location; your "
                                                 "previous backup is still at {}.",
                                                 d)},
                         {"moved", true}}));
  stored = *saved().job(id);
  EXPECT_EQ(stored.destination, to_utf8(dir / "elsewhere"));
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.deleted_retention_days, 0);
  EXPECT_EQ(db->stats(id).files, 0) << "moved: the job's records are forgotten";
  EXPECT_EQ(call("update_job", Json{"no-such-id", Json::object()}),
            (Json{{"ok", false}, {"error", "That backup no longer exists."}}));
}

// Keeping less history of one backup asks first, in words about that backup; confirmed, it is saved.
TEST_F(ApiTest, UpdateJobAsksBeforeKeepingLessHistory) {
  Config config;
  config.jobs = {job("Documents"), Job::create("Photos", {to_utf8(dir / "pics")}, to_utf8(dir / "photos"))};
  config.jobs[0].versions = {5, 0};
  const auto id = config.jobs[0].id;
  make_api(config, false);
  for (const char* stamp : {"2023-11-01T10-00-00.txt", "2023-11-02T10-00-00.txt"})
    write_file(versions_dir(dest) / "a.txt" / stamp, std::string(1024, 'x'));

  const Json question = {{"ok", false},
                         {"confirm",
                          {{"title", "Keep less history?"},
                           {"question",
                            "This removes 2 earlier versions (2.0 KB) from this backup. No earlier versions will be "
                            "kept from now on. Remove them?"},
                           {"button", "Remove them"},
                           {"versions", 2},
                           {"version_bytes", 2048},
                           {"deleted", 0},
                           {"deleted_bytes", 0},
                           {"not_connected", Json::array()}}}};
  const Json changes = {{"name", "Papers"}, {"keep_versions", 0}};
  EXPECT_EQ(call("update_job", Json{id, changes}), question);
  EXPECT_EQ(saved().jobs[0].name, "Documents") << "nothing changes until confirmed";
  EXPECT_EQ(call("update_job", Json{id, changes, true}),
            (Json{{"ok", true}, {"message", "Changes saved."}, {"moved", false}}));
  EXPECT_EQ(saved().jobs[0].name, "Papers");
  EXPECT_EQ(saved().jobs[0].versions.keep, 0);
  // Nothing stored there to remove, but nothing kept from now on: asked all the same.
  EXPECT_EQ(call("update_job", Json{config.jobs[1].id, Json{{"keep_versions", 0}}})["confirm"]["question"],
            "No earlier versions will be kept from now on. Keep less history from now on?");
  EXPECT_EQ(saved().jobs[1].versions.keep, 5);
  // Fewer versions with nothing stored to remove: saved at once.
  EXPECT_EQ(call("update_job", Json{config.jobs[1].id, Json{{"keep_versions", 2}}})["ok"], true);
  EXPECT_EQ(saved().jobs[1].versions.keep, 2);
}

TEST_F(ApiTest, RemoveJobKeepsTheBackupAndForgetsTheRecords) {
  for (const bool with_engine : {true, false}) {
    Config config;
    config.jobs = {job()};
    const auto id = config.jobs[0].id;
    make_api(config, with_engine);
    write_file(dest / "a.txt", "mirror");
    write_file(dest / ".vellowen" / "versions" / "a.txt" / "old", "version");
    db->record_seen(id, "a.txt", to_utf8(src / "a.txt"), 1, 1, STATUS_PENDING);
    db->log_event("info", "Copied a.txt", id);

    EXPECT_EQ(call("remove_job", Json{id, true}), (Json{{"ok", true}, {"kept_at", to_utf8(dest)}}));
    EXPECT_EQ(read_file(dest / "a.txt"), "mirror");
    EXPECT_EQ(read_file(dest / ".vellowen" / "versions" / "a.txt" / "old"), "version");
    EXPECT_TRUE(saved().jobs.empty());
    EXPECT_EQ(db->stats(id).files, 0) << with_engine;
    EXPECT_EQ(db->recent_events(1)[0].message, "Copied a.txt") << "the job's events stay";
    EXPECT_EQ(call("remove_job", Json{id}), (Json{{"ok", false}, {"error", "That backup no longer exists."}}));
  }
}

TEST_F(ApiTest, RunNowPauseAndResumeReachTheWorkers) {
  Config config;
  config.jobs = {job("One"), Job::create("Two", {to_utf8(dir / "s2")}, to_utf8(dir / "d2"))};
  const auto one = config.jobs[0].id;
  const auto two = config.jobs[1].id;
  make_api(config);
  engine->start();
  const auto paused = [this](const std::string& id) { return engine->worker(id)->paused(); };

  EXPECT_EQ(call("pause", Json{one}), (Json{{"ok", true}}));
  EXPECT_TRUE(paused(one));
  EXPECT_FALSE(paused(two));
  EXPECT_EQ(call("run_now", Json{one}), (Json{{"ok", true}}));
  EXPECT_FALSE(paused(one)) << "run now resumes a paused job";
  EXPECT_EQ(call("pause", Json{"no-such-id"}), (Json{{"ok", true}}));
  EXPECT_TRUE(paused(one) && paused(two)) << "an id without a worker means every job";
  EXPECT_EQ(call("resume"), (Json{{"ok", true}}));
  EXPECT_FALSE(paused(one) || paused(two));
  EXPECT_EQ(call("pause", Json{nullptr}), (Json{{"ok", true}}));
  EXPECT_TRUE(paused(one) && paused(two));
}

TEST_F(ApiTest, OpenBackupFolderOpensOnlyAConnectedConfiguredDestination) {
  Config config;
  config.jobs = {job(), Job::create("Later", {to_utf8(dir / "s2")}, to_utf8(dir / "not-yet"))};
  make_api(config, false);
  EXPECT_EQ(call("open_backup_folder", Json{config.jobs[0].id}), (Json{{"ok", true}}));
  EXPECT_EQ(call("open_backup_folder", Json{config.jobs[1].id}), (Json{{"ok", true}}));
  EXPECT_EQ(opener.folders, std::vector<std::string>{to_utf8(dest)}) << "a folder not made yet opens nothing";
  EXPECT_EQ(call("open_backup_folder", Json{to_utf8(dest)}),
            (Json{{"ok", false}, {"error", "That backup no longer exists."}}));

  volumes.inject({sysio::Call::stat, 1, EIO, true});  // the drive is gone
  EXPECT_EQ(call("open_backup_folder", Json{config.jobs[0].id}),
            (Json{{"ok", false}, {"error", "That backup location isn't connected right now."}}));
  EXPECT_EQ(opener.folders.size(), 1u);
}

TEST_F(ApiTest, PickersAnswerThroughTheWindowsDialogs) {
  make_api();
  dialogs->folder = "/home/ann/Caf\xe9";
  dialogs->files = {"/home/ann/a.txt", "/home/ann/b\xff.txt"};
  EXPECT_EQ(call("browse_folder"), (Json{{"ok", true}, {"path", "/home/ann/Caf\uF7E9"}}));
  EXPECT_EQ(call("browse_files", Json{"Pick some"}),
            (Json{{"ok", true}, {"paths", {"/home/ann/a.txt", "/home/ann/b\uF7FF.txt"}}}));
  EXPECT_EQ(call("browse_files"), (Json{{"ok", true}, {"paths", {"/home/ann/a.txt", "/home/ann/b\uF7FF.txt"}}}));
  EXPECT_EQ(dialogs->titles, (std::vector<std::string>{"Choose a folder", "Pick some", "Choose files to back up"}));

  dialogs->folder.reset();
  dialogs->files.clear();
  EXPECT_EQ(call("browse_folder"), (Json{{"ok", true}, {"path", nullptr}}));
  EXPECT_EQ(call("browse_files"), (Json{{"ok", true}, {"paths", Json::array()}}));
}

TEST_F(ApiTest, EstimateAndJobDetail) {
  write_file(src / "a.txt", std::string(1000, 'a'));
  write_file(src / "sub" / "b.txt", std::string(24, 'b'));
  write_file(src / "sub" / "c.txt", std::string(24, 'c'));
  Config config;
  config.jobs = {job()};
  config.jobs[0].files = {to_utf8(dir / "notes.txt")};
  config.jobs[0].versions.keep = 9;
  make_api(config, false);
  EXPECT_EQ(call("estimate", Json{to_utf8(src)}),
            (Json{{"ok", true}, {"files", 3}, {"bytes", 1048}, {"text", "about 3 files, 1.0 KB"}}));
  EXPECT_EQ(call("estimate", Json{to_utf8(dir / "missing")})["text"], "about 0 files, 0 bytes");

  EXPECT_EQ(call("job_detail", Json{config.jobs[0].id}),
            (Json{{"ok", true},
                  {"id", config.jobs[0].id},
                  {"name", "Documents"},
                  {"destination", to_utf8(dest)},
                  {"enabled", true},
                  {"keep_versions", 9},
                  {"deleted_retention_days", 30},
                  {"items", {{{"path", to_utf8(src)}, {"kind", "folder"}},
                             {{"path", to_utf8(dir / "notes.txt")}, {"kind", "file"}}}}}));
  EXPECT_EQ(call("job_detail", Json{"nope"}), (Json{{"ok", false}, {"error", "That backup no longer exists."}}));
}

}  // namespace
}  // namespace vellowen::ui
