// The bridge's held-deletions review and its stale-backup warning, over a real state database,
// real files and the test clock.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/full_path.h"
#include "ui/api_fixture.h"
#include "vellowen/engine/held.h"
#include "vellowen/engine/mounts.h"
#include "vellowen/engine/runner.h"

namespace vellowen::testing {
namespace {

constexpr double DAY = 86400.0;

class ApiHold : public ApiTest {
 protected:
  // The job's view after its last finished pass was `age` seconds ago.
  Json view_after(const Job& j, double age, long long stale_after_days = 3) {
    Config config;
    config.stale_after_days = stale_after_days;
    config.jobs = {j};
    db->set_job_state(j.id, "idle", "Everything is backed up.", clock.now() - age);
    make_api(config, false);
    return call("get_state")["jobs"][0];
  }
};

TEST_F(ApiHold, AJobNotBackedUpForDaysAsksForAttention) {
  struct Case {
    long long setting;
    double age;
    const char* wanted;  // the start of the detail; empty: not stale
  };
  const Case cases[] = {
      {3, 2.9 * DAY, ""},
      {3, 3 * DAY, ""},
      {3, 3.5 * DAY, "Not backed up for 3 days \u2014 "},
      {3, 10.2 * DAY, "Not backed up for 10 days \u2014 "},
      {1, 1.5 * DAY, "Not backed up for 1 day \u2014 "},
      {0, 30 * DAY, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("setting {}, {} days", c.setting, c.age / DAY));
    const auto view = view_after(job(), c.age, c.setting);
    if (*c.wanted == '\0') {
      EXPECT_EQ(view["stale"], false);
      EXPECT_EQ(view["stale_day"], "");
      EXPECT_EQ(view["tone"], "protected");
      EXPECT_EQ(view["detail"], "Everything is backed up.");
      continue;
    }
    EXPECT_EQ(view["stale"], true);
    EXPECT_EQ(view["tone"], "attention");
    EXPECT_EQ(view["status_text"], "Needs attention");
    EXPECT_EQ(view["detail"].get<std::string>().rfind(c.wanted, 0), 0u) << view["detail"];
    EXPECT_TRUE(std::regex_match(view["stale_day"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d)")));
    EXPECT_EQ(call("get_state")["banner"]["detail"], view["detail"]);
  }
}

TEST_F(ApiHold, TheStaleSentenceSaysWhatBringsTheBackupBack) {
  struct Case {
    std::string destination;
    std::string mount;  // the mount point the last pass recorded; empty: none
    std::string wanted;
  };
  std::vector<Case> cases = {
      {to_utf8(dest), "", fmt::format("make sure the folder '{}' is there.", to_utf8(dest))},
  };
  if constexpr (IS_WINDOWS) {
    cases.push_back({"\\\\server\\share\\Backups", "", "make sure '\\\\server\\share' is reachable."});
  } else {
    cases.push_back({"//server/share/Backups", "", "make sure '//server/share' is reachable."});
    cases.push_back({"/media/ann/USB-Backup/Backups", "/media/ann/USB-Backup",
                     "connect the backup drive 'USB-Backup'."});
    // A folder on another fixed disk is a folder, not a drive to plug in.
    cases.push_back({"/home/ann/Backups", "/home", "make sure the folder '/home/ann/Backups' is there."});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    Job j = job();
    j.destination = c.destination;
    if (!c.mount.empty()) db->set_meta(engine::destination_mount_key(j), c.mount);
    const auto view = view_after(j, 4 * DAY);
    EXPECT_EQ(view["detail"], "Not backed up for 4 days \u2014 " + c.wanted);
  }
}

TEST_F(ApiHold, ARecentCopyOrANewJobIsNotStale) {
  Job j = job();
  // The last full pass was long ago, but a change was copied an hour ago.
  db->record_seen(j.id, "a.txt", to_utf8(src / "a.txt"), 1, 1, STATUS_PENDING);
  clock.advance(-3600);
  db->mark_copied(j.id, "a.txt", 1, 1);
  clock.advance(3600);
  EXPECT_EQ(view_after(j, 9 * DAY)["stale"], false);

  // A job whose first pass never finished has nothing to be out of date.
  Config config;
  config.jobs = {job("Fresh")};
  make_api(config, false);
  EXPECT_EQ(call("get_state")["jobs"][0]["stale"], false);
}

TEST_F(ApiHold, TheSettingIsSavedAndShown) {
  Config config;
  config.jobs = {job()};
  make_api(config, false);
  EXPECT_EQ(call("update_settings", Json::array({Json{{"stale_after_days", 0}}}))["ok"], true);
  EXPECT_EQ(saved().stale_after_days, 0);
  EXPECT_EQ(call("get_state")["settings"]["stale_after_days"], 0);
  const auto refused = call("update_settings", Json::array({Json{{"stale_after_days", "soon"}}}));
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "'stale_after_days' needs to be a number."}}));
  EXPECT_EQ(saved().stale_after_days, 0);
}

// A hold made by a real pass: 60 files backed up, 55 of them deleted at the source.
TEST_F(ApiHold, TheReviewListsTheHoldAndTakesAnAnswerForWhatWasShown) {
  const Job j = job();
  for (int i = 0; i < 60; ++i) write_file(src / fmt::format("f{:02}.txt", i), std::string(1024, 'x'));
  clock.advance(1);
  ASSERT_EQ(engine::run_once(volumes, j, *db, {}, {}, clock).copied, 60);
  for (int i = 0; i < 55; ++i) fs::remove(src / fmt::format("f{:02}.txt", i));
  clock.advance(1);
  ASSERT_EQ(engine::run_once(volumes, j, *db, {}, {}, clock).held_deletions, 55);
  Config config;
  config.jobs = {j};
  make_api(config, false);
  EXPECT_EQ(call("get_state")["jobs"][0]["held"], true);

  const auto review = call("held_deletions", Json::array({j.id, 0}));
  EXPECT_EQ(review["held"], true);
  EXPECT_EQ(review["files_count"], 55);
  EXPECT_EQ(review["headline"], "55 files (55.0 KB) are gone from the folders you back up.");
  EXPECT_EQ(review["folders"], (Json::array({Json{{"folder", to_utf8(src)}, {"text", "55 files (55.0 KB)"}}})));
  ASSERT_EQ(review["files"].size(), 55u);
  EXPECT_EQ(review["files"][0], (Json{{"path", to_utf8(src / "f00.txt")}, {"size_text", "1.0 KB"}}));
  EXPECT_EQ(review["page_text"], "Files 1 to 55 of 55");
  EXPECT_EQ(review["pages"], 1);

  const auto fingerprint = review["fingerprint"].get<std::string>();
  const auto stale = call("answer_hold", Json::array({j.id, "keep", fingerprint + "0"}));
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(stale["changed"], true);
  EXPECT_EQ(call("answer_hold", Json::array({j.id, "later", fingerprint}))["ok"], false);
  EXPECT_FALSE(engine::stored_answer(*db, j.id));

  const auto kept = call("answer_hold", Json::array({j.id, "keep", fingerprint}));
  EXPECT_EQ(kept["ok"], true);
  EXPECT_EQ(kept["message"], "They'll stay in your backup. You'll be asked again if more files disappear.");
  const auto after = call("get_state")["jobs"][0];
  EXPECT_EQ(after["held"], false);
  EXPECT_EQ(after["tone"], "protected");
  EXPECT_EQ(call("get_events", Json::array({1}))[0]["message"],
            "55 files deleted from the source will stay in the backup, as you chose.");

  EXPECT_EQ(call("held_deletions", Json::array({"no-such-job", 0}))["ok"], false);
}

}  // namespace
}  // namespace vellowen::testing
