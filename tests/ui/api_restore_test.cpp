// The bridge's restores beyond one file put back where it was: the place said before the click,
// restores to another folder and beside the current file, and whole folders restored on a thread
// of their own with progress, a stop, a summary and events.
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "ui/api_fixture.h"
#include "vellowen/engine/restore.h"
#include "vellowen/engine/runner.h"
#include "vellowen/text.h"

namespace vellowen {
namespace {

using testing::ApiTest;
using testing::read_file;
using testing::write_file;
using ui::Json;

// Keeps one job in the config and remembers its id for the bridge calls. A test backs up through
// pass() and restores through call(), so it decides exactly which contents are in the backup
// before the source changes.
class ApiRestoreWhere : public ApiTest {
 protected:
  ApiRestoreWhere() {
    config.jobs = {job()};
    id = config.jobs[0].id;
    make_api(config, false);
  }
  // Runs the engine directly on this thread, so the backup is complete when the call returns and a
  // test can change the source on the next line.
  void pass() { engine::run_once(volumes, config.jobs[0], *db); }

  // Waits for a folder restore to end and answers its last report.
  Json finished(const Json& started) {
    // A refused start would have no task to ask about, so its whole answer is printed here first.
    EXPECT_EQ(started["ok"], true) << started;
    Json answer;
    // The restore runs on its own thread, so the task is polled. Each poll overwrites the answer,
    // which leaves the report that first said running is false, and on a timeout the last one seen
    // is printed.
    EXPECT_TRUE(testing::eventually([&] {
      answer = call("restore_task", Json{started["task"]});
      return answer["running"] == false;
    })) << answer;
    return answer;
  }

  Config config;
  std::string id;
};

TEST_F(ApiRestoreWhere, ThePlaceIsSaidBeforeAndTheFileGoesThere) {
  write_file(src / "report.txt", "backed up");
  pass();
  write_file(src / "report.txt", "changed since");
  const auto elsewhere = dir / "chosen";
  fs::create_directories(elsewhere);

  // Where it was: the file there is named and will be kept first.
  auto place = call("restore_place", Json{id, "report.txt", Json::object()});
  // The source now holds other contents than the backup, so the place answers that it replaces a
  // file. Asking for the place restores nothing.
  EXPECT_EQ(place["ok"], true) << place;
  EXPECT_EQ(place["replaces"], true);
  EXPECT_EQ(place["sentence"], "It will go back to '" + to_utf8(src / "report.txt") +
                                   "', replacing the file there. That file will be kept in your file history first.");

  // Another folder: nothing there yet; restored there, the file in the sources untouched.
  const Json to_chosen = {{"placement", "elsewhere"}, {"folder", text::escape_bytes(to_utf8(elsewhere))}};
  // The folder travels escaped, as the bridge takes paths, while the sentence shows the plain
  // path.
  place = call("restore_place", Json{id, "report.txt", to_chosen});
  EXPECT_EQ(place["replaces"], false);
  EXPECT_EQ(place["sentence"], "It will go to '" + to_utf8(elsewhere / "report.txt") + "'.");
  // The empty version id picks the copy in the backup itself, so the file restored holds 'backed
  // up'.
  auto done = call("restore_file", Json{id, "report.txt", "", to_chosen});
  EXPECT_EQ(done["message"], "report.txt has been restored to '" + to_utf8(elsewhere / "report.txt") + "'.") << done;
  EXPECT_EQ(read_file(elsewhere / "report.txt"), "backed up");
  EXPECT_EQ(read_file(src / "report.txt"), "changed since");

  // Keep both: beside the current file, under a dated name.
  const Json beside = {{"placement", "beside"}};
  place = call("restore_place", Json{id, "report.txt", beside});
  // The dated name can't be written down beforehand, so it is read from the place's answer. The
  // restore below must then use the very same name, or what the user was told before the click
  // would be wrong.
  const auto name = to_path(text::unescape_bytes(place["path"].get<std::string>())).filename();
  EXPECT_TRUE(to_utf8(name).starts_with("report (restored ")) << place;
  EXPECT_EQ(place["sentence"], "It will be saved beside the current file as '" + to_utf8(name) + "'.");
  done = call("restore_file", Json{id, "report.txt", "", beside});
  EXPECT_EQ(done["message"], "A copy of report.txt has been saved beside it as '" + to_utf8(name) + "'.") << done;
  EXPECT_EQ(read_file(src / name), "backed up");
  EXPECT_EQ(read_file(src / "report.txt"), "changed since");

  // Refusals in their own words.
  const Json into_backup = {{"placement", "elsewhere"}, {"folder", text::escape_bytes(to_utf8(dest))}};
  EXPECT_EQ(call("restore_place", Json{id, "report.txt", into_backup}),
            (Json{{"ok", false}, {"error", "Choose a folder outside the backup to restore to."}}));
  // The restore makes the same refusal itself, so a caller that skips restore_place still can't
  // write into the destination.
  EXPECT_EQ(call("restore_file", Json{id, "report.txt", "", into_backup})["error"],
            "Choose a folder outside the backup to restore to.");
  const Json nowhere = {{"placement", "elsewhere"}, {"folder", to_utf8(dir / "missing")}};
  EXPECT_EQ(call("restore_place", Json{id, "report.txt", nowhere})["error"],
            "That folder can't be found. Choose another one.");
}

TEST_F(ApiRestoreWhere, AFolderComesBackWithProgressAndASummary) {
  // Twenty equal files give a known total. After the folder is removed only p0 and p1 are written
  // again, so 20 files are restored and 2 of them replace something that must be kept first.
  for (int i = 0; i < 20; ++i) write_file(src / "Trip" / ("p" + std::to_string(i) + ".jpg"), "photo");
  pass();
  fs::remove_all(src / "Trip");
  fs::create_directories(src / "Trip");
  write_file(src / "Trip" / "p0.jpg", "edited");
  write_file(src / "Trip" / "p1.jpg", "edited too");

  const auto place = call("restore_place", Json{id, "Trip", Json::object(), true});
  EXPECT_EQ(place["path"], text::escape_bytes(to_utf8(src / "Trip"))) << place;
  // An empty placement object means back where it was, as in the single file test.
  const auto answer = finished(call("restore_folder", Json{id, "Trip", Json::object()}));
  EXPECT_EQ(answer["files_done"], 20);
  EXPECT_EQ(answer["files_total"], 20);
  EXPECT_EQ(answer["message"],
            "Restored 20 files to 'Trip'. 2 files that were there have been kept in your file history.");
  EXPECT_EQ(read_file(src / "Trip" / "p0.jpg"), "photo");
  // The summary is also the newest event, word for word.
  EXPECT_EQ(db->recent_events(1, id)[0].message, answer["message"]);

  // A stop before the first file: nothing touched, and said so.
  fs::remove_all(src / "Trip");
  // The stop races with the restore's thread. If all 20 files were done before it arrived there is
  // no stopped message to check, and the skip ends the test body there.
  const auto started = call("restore_folder", Json{id, "Trip", Json::object()});
  call("stop_restore", Json{started["task"]});
  const auto stopped = finished(started);
  if (stopped["files_done"] == 20) GTEST_SKIP() << "the restore ended before the stop reached it";
  EXPECT_TRUE(stopped["message"].get<std::string>().starts_with("Stopped after restoring ")) << stopped;
  EXPECT_EQ(call("restore_task", Json{"no-such-task"}),
            (Json{{"ok", false}, {"error", "That restore is no longer running."}}));
}

TEST_F(ApiRestoreWhere, ADeletedFolderComesBackInOneAction) {
  for (int i = 0; i < 3; ++i) write_file(src / "Photos" / ("p" + std::to_string(i) + ".jpg"), "photo");
  pass();
  fs::remove_all(src / "Photos");
  pass();
  Json items = Json::array();
  const auto deleted = call("deleted_files", Json{id});
  // The three files left the same folder in the same pass, so they form one group.
  ASSERT_EQ(deleted["groups"].size(), 1u) << deleted;
  const auto group = deleted["groups"][0];
  // The paths and version ids are copied out now, because files that are live again leave the
  // deleted list and the array form below still needs them.
  for (const auto& file : group["files"]) items.push_back({{"rel_path", file["rel_path"]}, {"version_id", file["version_id"]}});
  ASSERT_EQ(items.size(), 3u);

  // The group by its folder and time: every file of it.
  const Json whole = {{"folder", group["folder_rel"]}, {"deleted_at", group["deleted_at"]}};
  auto answer = finished(call("restore_deleted_folder", Json{id, whole, Json::object(), "Photos"}));
  EXPECT_EQ(answer["message"], "Restored 3 files to 'Photos'.");
  // Removed again so the second restore has work to do; the stored copies are still there to be
  // restored from.
  fs::remove_all(src / "Photos");

  // One bad item among three good ones: it is counted and logged, and the others still come back.
  items.push_back({{"rel_path", "../outside.txt"}, {"version_id", "x"}});
  answer = finished(call("restore_deleted_folder", Json{id, items, Json::object(), "Photos"}));
  EXPECT_EQ(answer["message"], "Restored 3 files to 'Photos'. 1 file couldn't be restored; Activity says why.");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(src / "Photos" / ("p" + std::to_string(i) + ".jpg")), "photo");
  // Events are read newest first, so the refused file's own line is at index 0.
  const auto events = db->recent_events(2, id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Couldn't restore '../outside.txt'. Couldn't work out where that file belongs.");
  EXPECT_EQ(call("restore_deleted_folder", Json{id, Json::array()}),
            (Json{{"ok", false}, {"error", "There is nothing to restore there."}}));
}

}  // namespace
}  // namespace vellowen
