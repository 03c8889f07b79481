// The bridge's list of what isn't protected: the page of items (escaped paths, finished sentences
// and times), trying one again through the job's worker, and showing its folder; only paths of the
// job's own sources are acted on.
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "ui/api_fixture.h"
#include "vellowen/os_error.h"
#include "vellowen/text.h"

namespace vellowen::ui {
namespace {

using testing::ApiTest;
using testing::eventually;
using testing::write_file;

constexpr const char* NOT_IN_BACKUP = "That item isn't part of this backup.";

TEST_F(ApiTest, TheListIsAPageOfFinishedSentencesWithEscapedPaths) {
  Config config;
  config.jobs = {job()};
  const auto id = config.jobs[0].id;
  make_api(config, false);
  EXPECT_EQ(call("unprotected", Json{id}),
            (Json{{"ok", true}, {"summary", "Nothing here needs your attention."}, {"total", 0}, {"page", 1},
                  {"pages", 1}, {"items", Json::array()}}));

  // A name that is not UTF-8 travels escaped and comes back as its bytes.
  const std::string name = IS_WINDOWS ? "b.txt" : "b\xff.txt";
  const auto source = to_utf8(src / "sub") + (IS_WINDOWS ? "\\" : "/") + name;
  const auto rel = std::string("sub") + (IS_WINDOWS ? "\\" : "/") + name;
  db->record_seen(id, rel, source, 1, 5, STATUS_PENDING);
  clock.set_now(clock.now() - 3 * 3600);
  db->mark_failed(id, rel, STATUS_ERROR, os_error_text(EACCES, source));
  clock.set_now(clock.now() + 3 * 3600);
  const auto answer = call("unprotected", Json{id, 1});
  EXPECT_EQ(answer["summary"], "1 item isn't backed up.");
  EXPECT_EQ(answer["total"], 1);
  ASSERT_EQ(answer["items"].size(), 1u);
  const auto item = answer["items"][0];
  EXPECT_EQ(item["path"], text::escape_bytes(source));
  EXPECT_EQ(item["rel_path"], text::escape_bytes(rel));
  EXPECT_EQ(item["kind"], "unreadable");
  EXPECT_EQ(item["sentence"], fmt::format("You don't have permission to open '{}'.", text::replace_invalid(name)));
  EXPECT_EQ(item["ago"], "3 hours ago");
  EXPECT_NE(item["since"].get<std::string>().find(" at "), std::string::npos);
  // The card knows there is a list to link to, and its detail names the file and the cause.
  const auto view = call("get_state")["jobs"][0];
  EXPECT_EQ(view["unprotected"], 1);

  fs::create_directories(src / "sub");
  EXPECT_EQ(call("show_in_folder", Json{id, item["path"]}), (Json{{"ok", true}}));
  EXPECT_EQ(opener.folders, std::vector<std::string>{to_utf8(src / "sub")});
  // Paths outside the job's sources, or of another job, are refused; a missing folder is said so.
  for (const auto& outside : {to_utf8(dir / "elsewhere.txt"), to_utf8(src) + "2/x.txt", std::string("relative.txt")}) {
    EXPECT_EQ(call("show_in_folder", Json{id, outside}), (Json{{"ok", false}, {"error", NOT_IN_BACKUP}})) << outside;
    EXPECT_EQ(call("retry_item", Json{id, outside}), (Json{{"ok", false}, {"error", NOT_IN_BACKUP}})) << outside;
  }
  EXPECT_EQ(call("show_in_folder", Json{id, to_utf8(src / "gone" / "x.txt")}),
            (Json{{"ok", false}, {"error", "The folder that held it isn't there any more."}}));
  EXPECT_EQ(opener.folders.size(), 1u);
  // No worker: nothing can try again now, and the page is told so.
  EXPECT_EQ(call("retry_item", Json{id, item["path"]}),
            (Json{{"ok", false}, {"error", "This backup isn't running, so it can't try again now."}}));
  EXPECT_EQ(call("unprotected", Json{"no-such-job"}), (Json{{"ok", false}, {"error", "That backup no longer exists."}}));
}

// A file the engine could not read: listed, then after the cause is fixed "Try again" runs a
// targeted pass for it at once and the list is empty.
TEST_F(ApiTest, TryAgainRunsATargetedPassForThePathAndEmptiesTheList) {
  write_file(src / "notes.txt", "fine");
  write_file(src / "private" / "secret.txt", "locked away");
  Config config;
  config.jobs = {job()};
  const auto id = config.jobs[0].id;
  save(config);

  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  faulty->inject(testing::Fault(sysio::Call::open_read, 1, EACCES, true, src / "private" / "secret.txt"));
  auto services = engine::EngineServices::standard(db);
  services->fsys = faulty;
  std::mutex notes_mutex;
  std::vector<bool> passes;  // full or not, in order
  services->on_pass = [&](const engine::PassNote& note) {
    std::lock_guard lock(notes_mutex);
    passes.push_back(note.full);
  };
  engine = std::make_shared<engine::Engine>(config, services);
  // Stopped before what its pass callback uses goes, however the test ends.
  struct StopAtEnd {
    std::shared_ptr<engine::Engine> engine;
    ~StopAtEnd() { engine->stop(); }
  } stop_at_end{engine};
  Api api(config, db, engine, api_options(sign_ins));
  const auto ask = [&api](std::string_view operation, Json args) { return api.call(operation, args); };
  engine->start();

  const auto passes_seen = [&] {
    std::lock_guard lock(notes_mutex);
    return passes.size();
  };
  ASSERT_TRUE(eventually([&] { return passes_seen() >= 1 && ask("unprotected", Json{id})["total"] == 1; }));
  const auto item = ask("unprotected", Json{id})["items"][0];
  const auto secret = to_utf8(src / "private" / "secret.txt");
  EXPECT_EQ(item["path"], secret);
  // POSIX refuses for good; Windows takes a refusal for a file another program holds.
  EXPECT_EQ(item["kind"], IS_WINDOWS ? "in_use" : "unreadable");
  EXPECT_EQ(ask("get_state", Json::array())["jobs"][0]["unprotected"], 1);

  const auto before = passes_seen();
  faulty->clear();
  EXPECT_EQ(ask("retry_item", Json{id, secret}),
            (Json{{"ok", true}, {"message", "Trying again now. The list changes once it's done."}}));
  // Taken up again, the file leaves the list; it is copied by the pass that took it.
  ASSERT_TRUE(eventually([&] { return ask("unprotected", Json{id})["total"] == 0; }));
  ASSERT_TRUE(eventually([&] { return passes_seen() > before; }));
  {
    std::lock_guard lock(notes_mutex);
    EXPECT_FALSE(passes[before]) << "the path went to a targeted pass of its own";
  }
  EXPECT_EQ(db->get_file(id, (fs::path("private") / "secret.txt").string())->status, STATUS_OK);
  EXPECT_EQ(testing::read_file(dest / "private" / "secret.txt"), "locked away");
}

}  // namespace
}  // namespace vellowen::ui
