// Two bridges on one settings file, as the window application and `watch --web` are: an edit made
// over the other's saved change is refused, the file's configuration is taken instead (by the
// bridge and its engine), and the edit made again is saved.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "ui/api_fixture.h"

namespace vellowen::testing {
namespace {

const Json CONFLICT = {{"ok", false}, {"error", CONFIG_CONFLICT_MESSAGE}, {"reloaded", true}};

TEST_F(ApiTest, AnEditOverAChangeMadeElsewhereIsRefusedAndTheFileTaken) {
  Config config;
  config.jobs = {job("Documents")};
  const auto id = config.jobs[0].id;
  make_api(config, false);  // no worker to write the job's records meanwhile
  std::vector<bool> other_sign_ins;
  const auto other_engine = std::make_shared<engine::Engine>(config, db);
  ui::Api other(config, db, other_engine, api_options(other_sign_ins));
  db->set_job_state(id, "ok", "kept");

  // Each kind of edit, by a bridge that read the file before this one renamed the job. Nothing is
  // written, the refusing bridge then holds the rename, and no step that follows a save (the
  // sign-in entry, forgetting a moved or removed job's records) is taken.
  const Json refused[][2] = {
      {"update_settings", Json{Json{{"start_with_windows", false}, {"keep_versions", 9}}}},
      {"update_job", Json{id, Json{{"destination", to_utf8(dir / "elsewhere")}}}},
      {"remove_job", Json{id}},
      {"add_job", Json{"Music", Json{to_utf8(dir / "music")}, to_utf8(dir / "music-backup")}}};
  int round = 0;
  for (const auto& [operation, args] : refused) {
    SCOPED_TRACE(operation.get<std::string>());
    ui::Api stale(saved(), db, nullptr, api_options(other_sign_ins));
    const auto name = fmt::format("Letters {}", ++round);
    ASSERT_EQ(call("update_job", Json{id, Json{{"name", name}}})["ok"], true);
    const auto renamed = read_file(config_file());
    EXPECT_EQ(stale.call(operation.get<std::string>(), args), CONFLICT);
    EXPECT_EQ(read_file(config_file()), renamed);
    const auto state = stale.call("get_state", Json::array());
    ASSERT_EQ(state["jobs"].size(), 1u);
    EXPECT_EQ(state["jobs"][0]["name"], name);
  }
  EXPECT_TRUE(other_sign_ins.empty());
  EXPECT_TRUE(db->get_job_state(id)) << "a refused move or removal forgot the job's records";

  // The long-lived bridge: refused once, it holds the file's configuration and so does its engine;
  // the same edit made again is saved over the rename, not instead of it.
  const Json settings = Json{Json{{"keep_versions", 9}}};
  EXPECT_EQ(other.call("update_settings", settings), CONFLICT);
  EXPECT_EQ(other.call("get_state", Json::array())["jobs"][0]["name"], "Letters 4");
  EXPECT_EQ(other_engine->config(), saved());
  EXPECT_EQ(other.call("update_settings", settings), (Json{{"ok", true}}));
  EXPECT_EQ(saved().jobs[0].name, "Letters 4");
  EXPECT_EQ(saved().jobs[0].versions.keep, 9);
  EXPECT_EQ(other_engine->config(), saved());

  // Now the first bridge is the one behind.
  EXPECT_EQ(call("update_job", Json{id, Json{{"name", "Papers"}}}), CONFLICT);
  EXPECT_EQ(call("get_state")["settings"]["keep_versions"], 9);
  EXPECT_EQ(call("update_job", Json{id, Json{{"name", "Papers"}}})["ok"], true);
  EXPECT_EQ(saved().jobs[0].name, "Papers");
  EXPECT_EQ(saved().jobs[0].versions.keep, 9);
  other_engine->stop();
}

// A bridge handed a configuration the file no longer holds (saved over between the program's load
// and the bridge's start, or a file that cannot be read) saves nothing over it.
TEST_F(ApiTest, ABridgeStartedOnAnOutdatedConfigurationTakesTheFileFirst) {
  Config config;
  config.jobs = {job("Documents")};
  make_api(config, false);
  Config newer = config;
  newer.check_for_updates = false;
  save(newer);
  const auto file = read_file(config_file());
  std::vector<bool> applied;
  ui::Api late(config, db, nullptr, api_options(applied));
  EXPECT_EQ(late.call("update_settings", Json{Json{{"keep_versions", 2}}}), CONFLICT);
  EXPECT_EQ(read_file(config_file()), file);
  EXPECT_EQ(late.call("get_state", Json::array())["settings"]["check_for_updates"], false);
  EXPECT_EQ(late.call("update_settings", Json{Json{{"keep_versions", 2}}}), (Json{{"ok", true}}));
  EXPECT_FALSE(saved().check_for_updates);
  EXPECT_EQ(saved().jobs[0].versions.keep, 2);

  // A damaged file is not overwritten: the refusal says what is wrong with it.
  write_file(config_file(), "{\"jobs\": [");
  ui::Api on_damaged(config, db, nullptr, api_options(applied));
  const auto answer = on_damaged.call("update_settings", Json{Json{{"keep_versions", 3}}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["error"].get<std::string>().find("is damaged and can't be read"), std::string::npos) << answer;
  EXPECT_EQ(read_file(config_file()), "{\"jobs\": [");
}

}  // namespace
}  // namespace vellowen::testing
