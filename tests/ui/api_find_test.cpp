// The bridge's search box: hits of every kind with their finished texts, paths the restore
// operations take back (names that are not UTF-8 included), pages, and the refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/api_fixture.h"
#include "vellowen/engine/runner.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/engine/search.h"
#include "vellowen/text.h"

namespace vellowen::ui {
namespace {

using namespace vellowen::testing;

// Names that are not UTF-8 exist only on POSIX: Windows names are Unicode text.
constexpr bool NAMES_OF_ANY_BYTES = !IS_WINDOWS;

class ApiFind : public ApiTest {
 protected:
  ApiFind() {
    config.jobs = {job()};
    id = config.jobs[0].id;
    make_api(config, false);
  }
  void pass() { engine::run_once(volumes, config.jobs[0], *db); }

  Config config;
  std::string id;
};

TEST_F(ApiFind, EveryKindWithItsTextsAndPathsTheRestoreTakesBack) {
  write_file(src / "Plans" / "garden.txt", "roses");
  write_file(src / "garden-old.txt", "to be deleted");
  if (NAMES_OF_ANY_BYTES) write_file(src / "Plans" / "garden\xff.txt", "odd");
  pass();
  write_file(src / "Plans" / "garden.txt", "roses and tulips");
  fs::remove(src / "garden-old.txt");
  pass();

  const auto answer = call("find_files", Json{id, "  GARDEN ", 1});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["query"], "GARDEN");
  const auto current = NAMES_OF_ANY_BYTES ? 2 : 1;
  EXPECT_EQ(answer["total"], current + 2);
  EXPECT_EQ(answer["summary"], fmt::format("{} results for 'GARDEN'.", current + 2));
  EXPECT_EQ(answer["page"], 1);
  EXPECT_EQ(answer["pages"], 1);
  const auto& hits = answer["hits"];
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(current + 2));
  std::vector<std::string> kinds;
  for (const auto& hit : hits) kinds.push_back(hit["kind"]);
  EXPECT_EQ(kinds.back(), "deleted");
  EXPECT_EQ(kinds[kinds.size() - 2], "version");

  const auto& version = hits[hits.size() - 2];
  const auto garden = std::string("Plans") + engine::REL_SEP + "garden.txt";
  EXPECT_EQ(version["name"], "garden.txt");
  EXPECT_EQ(version["folder"], "Plans");
  EXPECT_EQ(version["rel_path"], garden);
  EXPECT_EQ(version["kind_text"], "Earlier version");
  EXPECT_EQ(version["size_text"], "5 bytes");
  const auto& deleted = hits.back();
  EXPECT_EQ(deleted["folder"], "");
  EXPECT_EQ(deleted["kind_text"], "Deleted");

  // What the page sends back is what the restore operations take.
  EXPECT_EQ(call("restore_file", Json{id, version["rel_path"], version["version_id"]})["ok"], true);
  EXPECT_EQ(read_file(src / "Plans" / "garden.txt"), "roses");
  EXPECT_EQ(call("restore_deleted_file", Json{id, deleted["rel_path"], deleted["version_id"]})["ok"], true);
  EXPECT_EQ(read_file(src / "garden-old.txt"), "to be deleted");
  if (NAMES_OF_ANY_BYTES) {
    const auto odd = call("find_files", Json{id, "garden?.txt"});
    ASSERT_EQ(odd["total"], 1) << odd;
    EXPECT_EQ(odd["hits"][0]["name"], "garden\uFFFD.txt");
    EXPECT_EQ(odd["hits"][0]["kind_text"], "Current copy");
    const auto versions = call("versions_of", Json{id, odd["hits"][0]["rel_path"]});
    ASSERT_EQ(versions["versions"].size(), 1u) << versions;
    EXPECT_EQ(versions["versions"][0]["is_current"], true);
  }
}

TEST_F(ApiFind, PagesNothingFoundAndRefusals) {
  for (int i = 0; i < engine::FIND_PAGE_SIZE + 3; ++i) write_file(src / fmt::format("note-{:02}.txt", i), "n");
  pass();
  const auto second = call("find_files", Json{id, "note", 2});
  EXPECT_EQ(second["total"], engine::FIND_PAGE_SIZE + 3);
  EXPECT_EQ(second["pages"], 2);
  EXPECT_EQ(second["hits"].size(), 3u);
  EXPECT_EQ(call("find_files", Json{id, "note", 3})["hits"], Json::array());

  const auto none = call("find_files", Json{id, "zzz"});
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["pages"], 1);
  EXPECT_EQ(none["summary"], "No files match 'zzz'.");

  const Json blank = {{"ok", false}, {"error", "Type a file's name, or part of it, to look for."}};
  EXPECT_EQ(call("find_files", Json{id, ""}), blank);
  EXPECT_EQ(call("find_files", Json{id, " \t "}), blank);
  EXPECT_EQ(call("find_files", Json{"nope", "note"}), (Json{{"ok", false}, {"error", "That backup no longer exists."}}));
  volumes.inject({sysio::Call::stat, 1, EIO, true});
  EXPECT_EQ(call("find_files", Json{id, "note"}),
            (Json{{"ok", false}, {"error", "That backup location isn't connected right now."}}));
}

}  // namespace
}  // namespace vellowen::ui
