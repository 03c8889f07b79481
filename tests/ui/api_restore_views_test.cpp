// The restore screens' views through the bridge: deleted files grouped by the pass and folder they
// went in, a copy that is live again left out, versions told to the second where a minute repeats
// with the live copy first, the preview of a copy and its refusals, and the activity line of a
// deleted file put back.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ui/api_fixture.h"
#include "vellowen/engine/preview.h"
#include "vellowen/engine/runner.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/ui/strings.h"

namespace vellowen::ui {
namespace {

using engine::REL_SEP;
using testing::ApiTest;
using testing::read_file;
using testing::set_mtime;
using testing::write_file;

class RestoreViews : public ApiTest {
 protected:
  RestoreViews() {
    config.jobs = {job()};
    id = config.jobs[0].id;
    make_api(config, false);
  }
  // One full pass at the fake clock's time, so its stored copies carry that time's stamp.
  void pass() { engine::run_once(volumes, config.jobs[0], *db, {}, {}, clock); }
  static std::string rel(std::initializer_list<const char*> parts) {
    std::string out;
    for (const char* part : parts) out += (out.empty() ? "" : std::string(1, REL_SEP)) + part;
    return out;
  }
  // Each group as "name (count) when: the files' paths".
  std::vector<std::string> groups() {
    const auto answer = call("deleted_files", Json{id});
    EXPECT_EQ(answer["ok"], true) << answer;
    std::vector<std::string> out;
    for (const auto& g : answer["groups"]) {
      auto line = fmt::format("{} {} ({}) {}:", g["kind"].get<std::string>(), g["name"].get<std::string>(),
                              g["count_text"].get<std::string>(), g["when"].get<std::string>());
      for (const auto& f : g["files"]) line += " " + f["path"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  Config config;
  std::string id;
};

TEST_F(RestoreViews, DeletionsOfOnePassUnderOneFolderAreOneGroupUntilLiveAgain) {
  for (const char* name : {"a.pdf", "b.pdf", "d.pdf", "e.pdf"}) write_file(src / "Taxes" / "2024" / name, "pdf");
  write_file(src / "Taxes" / "2024" / "receipts" / "c.jpg", "jpeg bytes");
  write_file(src / "Music" / "song.mp3", "mp3");
  write_file(src / "Old" / "x.txt", "x");
  write_file(src / "notes.txt", "notes");
  pass();

  clock.advance(60);
  const double t0 = clock.now();
  fs::remove(src / "Old" / "x.txt");
  pass();
  clock.advance(3600);  // a later pass: its own burst
  const double t1 = clock.now();
  for (const char* name : {"a.pdf", "b.pdf"}) fs::remove(src / "Taxes" / "2024" / name);
  fs::remove_all(src / "Taxes" / "2024" / "receipts");
  fs::remove(src / "Music" / "song.mp3");
  fs::remove(src / "notes.txt");
  pass();
  clock.advance(90);  // the next pass, close enough to count as the same burst
  const double t2 = clock.now();
  fs::remove(src / "Taxes" / "2024" / "d.pdf");
  pass();
  clock.advance(300);  // far enough to stand alone
  const double t3 = clock.now();
  fs::remove(src / "Taxes" / "2024" / "e.pdf");
  pass();

  const double now = clock.now();
  const auto receipts = rel({"receipts", "c.jpg"});
  EXPECT_EQ(groups(), (std::vector<std::string>{
                          fmt::format("file e.pdf (1 file) {}: {}", when(t3, now), rel({"Taxes", "2024", "e.pdf"})),
                          // Newest deletion first, the folder named by the deepest one holding all four.
                          fmt::format("folder 2024 (4 files) {}: d.pdf a.pdf b.pdf {}", when(t2, now), receipts),
                          fmt::format("file song.mp3 (1 file) {}: {}", when(t1, now), rel({"Music", "song.mp3"})),
                          fmt::format("file notes.txt (1 file) {}: notes.txt", when(t1, now)),
                          fmt::format("file x.txt (1 file) {}: {}", when(t0, now), rel({"Old", "x.txt"})),
                      }));
  auto answer = call("deleted_files", Json{id});
  const auto& folder = answer["groups"][1];
  EXPECT_EQ(folder["folder"], rel({"Taxes", "2024"}));
  EXPECT_EQ(folder["size_text"], "19 bytes");
  EXPECT_EQ(answer["total"], 8);
  // Each file keeps what restoring it one by one needs, dated by its deletion.
  const auto d = folder["files"][0];
  EXPECT_EQ(d["name"], "d.pdf");
  EXPECT_EQ(d["rel_path"], rel({"Taxes", "2024", "d.pdf"}));
  EXPECT_EQ(d["size_text"], "3 bytes");
  EXPECT_EQ(d["when"], when(t2, now));

  // Put back: it leaves the list, and the activity log says so by name.
  const auto events_before = db->recent_events(100, id).size();
  EXPECT_EQ(call("restore_deleted_file", Json{id, d["rel_path"], d["version_id"]}),
            (Json{{"ok", true}, {"message", "d.pdf has been put back."}}));
  EXPECT_EQ(read_file(src / "Taxes" / "2024" / "d.pdf"), "pdf");
  const auto events = db->recent_events(100, id);
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events[0].message, "Restored 'd.pdf'.");
  EXPECT_EQ(events[0].level, "info");
  // The rest of its pass: one moment, so its groups read in the order of their paths.
  EXPECT_EQ(groups(), (std::vector<std::string>{
                          fmt::format("file e.pdf (1 file) {}: {}", when(t3, now), rel({"Taxes", "2024", "e.pdf"})),
                          fmt::format("file song.mp3 (1 file) {}: {}", when(t1, now), rel({"Music", "song.mp3"})),
                          fmt::format("folder 2024 (3 files) {}: a.pdf b.pdf {}", when(t1, now), receipts),
                          fmt::format("file notes.txt (1 file) {}: notes.txt", when(t1, now)),
                          fmt::format("file x.txt (1 file) {}: {}", when(t0, now), rel({"Old", "x.txt"})),
                      }));

  // A new file at the old place that differs is not the deleted one: the copy stays offered.
  write_file(src / "Music" / "song.mp3", "a different song");
  // The same size but another time is not it either.
  write_file(src / "notes.txt", "NOTES");
  EXPECT_EQ(groups().size(), 5u);
  // The same size and time is: a copy put back by hand leaves the list too.
  const auto quarantined = deleted_dir(dest) / "notes.txt";
  const auto copy = fs::directory_iterator(quarantined)->path();
  write_file(src / "notes.txt", read_file(copy));
  testing::set_mtime(src / "notes.txt", real_file_system().stat(copy, false).mtime_ns);
  EXPECT_EQ(groups().size(), 4u);

  // Refusals answer one sentence about the file and record nothing.
  EXPECT_EQ(call("restore_deleted_file", Json{id, "../outside.txt", d["version_id"]})["ok"], false);
  EXPECT_EQ(db->recent_events(100, id).size(), events_before + 1);
}

TEST_F(RestoreViews, VersionsReadToTheSecondWhereAMinuteRepeatsAndTheLiveCopyComesFirst) {
  // Times in whole seconds: a minute from :05, the same minute's :35, and ten minutes on.
  const std::int64_t x = (1'790'000'000 / 60 * 60 + 5) * 1'000'000'000LL;
  const auto save = [&](const std::string& content, std::int64_t mtime) {
    write_file(src / "a.txt", content);
    set_mtime(src / "a.txt", mtime);
    clock.advance(5);
    pass();
  };
  save("one", x);
  save("two!!", x + 30'000'000'000LL);
  save("three", x + 600'000'000'000LL);
  const double now = clock.now();
  const auto at = [](std::int64_t ns) { return static_cast<double>(ns) / 1e9; };

  auto answer = call("versions_of", Json{id, "a.txt"});
  std::vector<std::pair<std::string, bool>> listed;
  for (const auto& v : answer["versions"]) listed.emplace_back(v["when"], v["is_current"]);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{
                        {when(at(x + 600'000'000'000LL), now), true},
                        {when_to_second(at(x + 30'000'000'000LL), now), false},
                        {when_to_second(at(x), now), false},
                    }));
  ASSERT_NE(listed[1].first, listed[2].first);

  // The oldest put back: the live copy holds it again and comes first, though older than what it
  // replaced; the copies of the same contents (the stored one, the one the restore kept of the
  // file it replaced) are listed once.
  const auto oldest = answer["versions"][2]["version_id"];
  ASSERT_EQ(call("restore_file", Json{id, "a.txt", oldest})["ok"], true);
  clock.advance(5);
  pass();
  answer = call("versions_of", Json{id, "a.txt"});
  listed.clear();
  for (const auto& v : answer["versions"]) listed.emplace_back(v["when"], v["is_current"]);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{
                        {when_to_second(at(x), now), true},
                        {when(at(x + 600'000'000'000LL), now), false},
                        {when_to_second(at(x + 30'000'000'000LL), now), false},
                    }));
  EXPECT_EQ(answer["versions"][0]["version_id"], "");
  EXPECT_EQ(answer["versions"][0]["size_text"], "3 bytes");
}

TEST_F(RestoreViews, APreviewShowsTextAndPicturesAndRefusesWhatLeavesTheBackup) {
  // A text longer than the preview, with a three-byte character across the limit.
  std::string long_text(engine::PREVIEW_TEXT_BYTES - 1, 'a');
  long_text += "\u20ac and more";
  write_file(src / "long.txt", long_text);
  write_file(src / "short.txt", "Dear diary,\n\u00e9t\u00e9\n");
  write_file(src / "empty.txt", "");
  write_file(src / "nul.bin", std::string("text\0with a NUL", 15));
  write_file(src / "latin1.txt", "caf\xe9");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
  write_file(src / "picture.bin", png);  // by its content, not its name
  write_file(src / "fake.png", "not a picture");
  write_file(src / "huge.png", png + std::string(engine::PREVIEW_IMAGE_BYTES, '\0'));
  write_file(dir / "outside.txt", "secret");
  pass();
  write_file(src / "short.txt", "rewritten");
  pass();
  // Where links can't be made (wine), the name is simply missing and refused all the same.
  std::error_code no_links;
  fs::create_symlink(dir / "outside.txt", dest / "link.txt", no_links);

  const auto text = [](const std::string& body, bool cut) {
    return Json{{"ok", true}, {"kind", "text"}, {"text", body}, {"cut", cut}};
  };
  const Json none = {{"ok", true}, {"kind", "none"}};
  EXPECT_EQ(call("preview_version", Json{id, "long.txt"}),
            text(std::string(engine::PREVIEW_TEXT_BYTES - 1, 'a'), true))
      << "cut before the character the limit splits";
  EXPECT_EQ(call("preview_version", Json{id, "short.txt"}), text("rewritten", false));
  const auto versions = call("versions_of", Json{id, "short.txt"})["versions"];
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(call("preview_version", Json{id, "short.txt", versions[1]["version_id"]}),
            text("Dear diary,\n\u00e9t\u00e9\n", false));
  EXPECT_EQ(call("preview_version", Json{id, "empty.txt"}), text("", false));
  EXPECT_EQ(call("preview_version", Json{id, "fake.png"}), text("not a picture", false)) << "by content, not name";
  EXPECT_EQ(call("preview_version", Json{id, "picture.bin"}),
            (Json{{"ok", true}, {"kind", "image"}, {"mime", "image/png"}, {"data", "iVBORw0KGgoAAAANSUhEUg=="}}));

  const std::vector<Json> refused = {
      Json{id, "nul.bin"},             // NUL bytes: not text
      Json{id, "latin1.txt"},          // not UTF-8
      Json{id, "huge.png"},            // a picture too big to carry
      Json{id, "missing.txt"},
      Json{id, "../outside.txt"},      // climbs out of the mirror
      Json{id, "link.txt"},            // a link in the mirror, leading out
      Json{id, ".vellowen/tmp"},       // the control folder
      Json{id, "short.txt", "../../../outside.txt"},
      Json{id, "short.txt", "no-such-version"},
      Json{id, ""},
  };
  for (const auto& args : refused) EXPECT_EQ(call("preview_version", args), none) << args;
  EXPECT_EQ(call("preview_version", Json{"nope", "short.txt"}),
            (Json{{"ok", false}, {"error", "That backup no longer exists."}}));
}

TEST(PreviewText, CutsOnlyACharacterTheLimitSplits) {
  const struct {
    std::string bytes;
    bool cut_short;
    std::optional<std::size_t> length;
  } cases[] = {
      {"plain", false, 5},
      {"", false, 0},
      {"ab\xe2\x82", true, 2},           // the euro sign's first two bytes
      {"ab\xf0\x9f\x98", true, 2},       // a four-byte character's first three
      {"ab\xed", true, 2},               // a lead whose second byte is limited
      {"ab\xe2\x82", false, std::nullopt},  // the whole file: malformed
      {"ab\xff", true, std::nullopt},    // no character begins so
      {"a\xe9z", true, std::nullopt},    // a fault before the end
      {std::string("a\0b", 3), false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::text_length(c.bytes, c.cut_short), c.length) << c.bytes;
}

}  // namespace
}  // namespace vellowen::ui
