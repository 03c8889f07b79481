// The bridge's settings, update and restore operations: counts and refusals, the update check
// against a manifest server on the loopback interface, the download page, and restores that put
// the exact bytes back, names that are not UTF-8 included.
#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_clock.h"
#include "support/full_path.h"
#include "support/plain_http.h"
#include "ui/api_fixture.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/runner.h"
#include "vellowen/text.h"
#include "vellowen/updates.h"

namespace vellowen::ui {
namespace {

using testing::ApiTest;
using testing::names_in;
using testing::read_file;
using testing::set_mtime;
using testing::write_file;

// The refusal names the setting by its key, and the same sentence answers each unusable
// keep_versions value below.
constexpr const char* NUMBER = "'keep_versions' needs to be a number.";

// Manifests on 127.0.0.1, counting the requests that reach them.
class ManifestServer {
 public:
  // Binding comes first so that the port is known before anything listens, then the blocking
  // listen call runs on its own thread. The constructor returns once the server reports that it is
  // running, so a test's first request can't arrive too early.
  ManifestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    const auto json = [this](const std::string& path, std::string body) {
      // The body is captured by value because the handler outlives the constructor's local helper.
      // Handlers run on the server's threads, which is why the counter is atomic.
      server_.Get(path, [this, body](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(body, "application/json");
      });
    };
    // Higher than the 1.0.0 the tests expect as the current version, so this one counts as an
    // update.
    json("/newer", R"({"version": "9.1.0", "url": "https://example.test/get", "notes": "Faster."})");
    json("/same", R"({"version": "1.0.0", "url": "https://example.test/get"})");
    // A failed request is counted too, so a test can tell a check that failed from one that was
    // never made.
    server_.Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 404;
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listen call return and join() waits for it. Without the join, destroying a
  // thread that is still joinable would end the whole test program.
  ~ManifestServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Each check goes through a newly built bridge against a real HTTP server on this machine. What
// must last between checks, such as the last check's time and a skipped version, therefore has to
// come from the database and not from the bridge's memory.
class ApiUpdates : public ApiTest {
 protected:
  // An empty force sends no argument at all, which is a different call from sending false; the
  // tests use both to show that they behave alike.
  Json check(const char* manifest, bool enabled, std::optional<bool> force) {
    Config config;
    config.update_url = server.url(manifest);
    config.check_for_updates = enabled;
    make_api(config, false);
    // Braces round the bool make a JSON array of one element, which is the argument list the
    // operation receives.
    return call("check_for_updates", force ? Json{*force} : Json::array());
  }
  // The server speaks plain http; a test may take that back.
  std::optional<testing::PlainHttpScope> plain_http{std::in_place};
  // A new server for each test, so its request count starts at zero.
  ManifestServer server;
};

// The full answer for the /newer manifest. Version, url and notes come from the manifest, and the
// detail repeats its notes.
const Json NEWER = {{"ok", true},
                    {"available", true},
                    {"checked", true},
                    {"version", "9.1.0"},
                    {"url", "https://example.test/get"},
                    {"notes", "Faster."},
                    {"current", "1.0.0"},
                    {"headline", "Version 9.1.0 is available"},
                    {"detail", "Faster."}};
// The answer when no manifest was obtained: not due, switched off, refused or failed. It carries
// no version fields and is not an error.
const Json NOT_CHECKED = {{"ok", true}, {"available", false}, {"checked", false}};

TEST_F(ApiUpdates, SwitchedOffChecksOnlyWhenAsked) {
  // With checks switched off and no force, the server must not be contacted, which the zero count
  // below confirms.
  EXPECT_EQ(check("/newer", false, std::nullopt), NOT_CHECKED);
  EXPECT_EQ(server.requests, 0);
  EXPECT_EQ(check("/newer", false, true), NEWER);
  EXPECT_EQ(server.requests, 1);
  // A forced check also records its time, as seconds with six decimals taken from the fake clock.
  EXPECT_EQ(db->get_meta(updates::META_KEY_LAST_CHECK), fmt::format("{:.6f}", clock.now()));
}

TEST_F(ApiUpdates, OnceAWeekUnlessForced) {
  EXPECT_EQ(check("/newer", true, false), NEWER);
  // No time has passed since the first check, so this one isn't due. The bridge was rebuilt in
  // between, so the time was read back from the database.
  EXPECT_EQ(check("/newer", true, false), NOT_CHECKED);
  EXPECT_EQ(server.requests, 1) << "the second call did not touch the network";
  // Moves the clock by exactly the interval, so a check is due once the full interval has passed
  // and not a moment later.
  clock.advance(updates::CHECK_INTERVAL);
  EXPECT_EQ(check("/newer", true, std::nullopt), NEWER);
  // Forced straight after a check that has just been made, so it can't be due and runs because of
  // the force alone.
  EXPECT_EQ(check("/newer", true, true), NEWER);
  // One request each from the first, third and fourth checks; the second made none.
  EXPECT_EQ(server.requests, 3);
}

TEST_F(ApiUpdates, ASkippedVersionIsNotOfferedUnlessForced) {
  // A bridge is needed to record the skip. check() then replaces it, so the skipped version has to
  // be kept outside the bridge.
  make_api();
  EXPECT_EQ(call("skip_update", Json{"9.1.0"}), (Json{{"ok", true}}));
  // Checked is true because the manifest was fetched; the skipped version is held back and none of
  // its details are given.
  EXPECT_EQ(check("/newer", true, false), (Json{{"ok", true}, {"available", false}, {"checked", true}}));
  EXPECT_EQ(check("/newer", true, true), NEWER);
}

TEST_F(ApiUpdates, TheRunningVersionIsNoUpdate) {
  // The manifest names the running version. Its fields and a headline are still filled in, so a
  // caller must go by available and not by whether a version is present.
  EXPECT_EQ(check("/same", true, true), (Json{{"ok", true},
                                              {"available", false},
                                              {"checked", true},
                                              {"version", "1.0.0"},
                                              {"url", "https://example.test/get"},
                                              {"notes", ""},
                                              {"current", "1.0.0"},
                                              {"headline", "Version 1.0.0 is available"},
                                              {"detail", "You're using 1.0.0."}}));
}

TEST_F(ApiUpdates, AFailedCheckIsSilentAndWaitsItsWeek) {
  // The server answers 404, and the user sees the same answer as when no check was due.
  EXPECT_EQ(check("/broken", true, false), NOT_CHECKED);
  // The time is recorded although the check failed, which keeps a broken address from being asked
  // again before the interval is over.
  EXPECT_TRUE(db->get_meta(updates::META_KEY_LAST_CHECK));
  EXPECT_EQ(check("/newer", true, false), NOT_CHECKED);
  EXPECT_EQ(server.requests, 1);

  // A stored time that isn't a number makes the unforced check answer the general error, because
  // that check has to read it to know whether it is due.
  db->set_meta(updates::META_KEY_LAST_CHECK, "soon");
  EXPECT_EQ(check("/newer", true, false), (Json{{"ok", false}, {"error", SOMETHING_WENT_WRONG}}));
  EXPECT_EQ(check("/newer", true, true), NEWER) << "a forced check does not read it";

  // With no address in the config the bridge falls back on the build's default. The case runs only
  // where that default is empty, so the test doesn't contact a real server.
  if (updates::default_manifest_url().empty()) {
    Config config;
    make_api(config, false);
    EXPECT_EQ(call("check_for_updates", Json{true}),
              (Json{{"ok", true},
                    {"available", false},
                    {"checked", false},
                    {"message", "This build doesn't have an update location set."}}));
  }
}

// Only https is fetched: a plain http address in the settings is never asked, and no check is made.
TEST_F(ApiUpdates, APlainHttpAddressIsNeverAsked) {
  // Such a configuration is refused when loaded; the bridge refuses it too, should one reach it.
  Config config;
  config.update_url = server.url("/newer");
  make_api(config, false);
  // Ends the permission for plain http that the fixture holds, so the address is now refused
  // although the server is up and would answer.
  plain_http.reset();
  EXPECT_EQ(call("check_for_updates", Json{true}), NOT_CHECKED);
  // The address is the one in the manifest, but the manifest can't be fetched, so there is nothing
  // to match it against and the page stays closed.
  EXPECT_EQ(call("open_download_page", Json{"https://example.test/get"}),
            (Json{{"ok", false}, {"error", "That download link didn't match the published one."}}));
  EXPECT_EQ(server.requests, 0);
  EXPECT_TRUE(opener.addresses.empty());
}

// An address passes two checks: its form, which rejects other schemes, leading spaces and values
// that aren't text, and then an exact match with the url in the manifest.
TEST_F(ApiUpdates, OnlyThePublishedDownloadPageOpens) {
  Config config;
  config.update_url = server.url("/newer");
  make_api(config, false);
  const Json invalid = {{"ok", false}, {"error", "That download link isn't valid."}};
  const Json mismatch = {{"ok", false}, {"error", "That download link didn't match the published one."}};
  // A different case in the scheme or host, or an added slash, passes the first check and fails
  // the second, since the comparison does not normalise addresses. Of the ten cases the last alone
  // opens.
  const struct {
    Json address;
    Json answer;
  } cases[] = {
      {"", invalid},
      {"ftp://example.test/get", invalid},
      {"file:///etc/passwd", invalid},
      {"javascript:alert(1)", invalid},
      {" https://example.test/get", invalid},
      {5, invalid},
      {"https://EXAMPLE.test/get", mismatch},
      {"HTTPS://example.test/get", mismatch},
      {"https://example.test/get/", mismatch},
      {"https://example.test/get", Json{{"ok", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("open_download_page", Json{c.address}), c.answer) << c.address;
  // No argument at all is answered like an address of the wrong form.
  EXPECT_EQ(call("open_download_page"), invalid);
  EXPECT_EQ(opener.addresses, std::vector<std::string>{"https://example.test/get"});

  // The right address is refused once the manifest can't be read, and the count of opened pages
  // stays at one.
  config.update_url = server.url("/broken");
  make_api(config, false);
  EXPECT_EQ(call("open_download_page", Json{"https://example.test/get"}), mismatch);
  EXPECT_EQ(opener.addresses.size(), 1u);
}

TEST_F(ApiTest, UpdateSettingsAppliesCountsToEveryJobOrChangesNothing) {
  Config config;
  // Two jobs, since a setting given once must reach each job's own limits.
  config.jobs = {job("One"), Job::create("Two", {to_utf8(dir / "s2")}, to_utf8(dir / "d2"))};
  make_api(config, false);
  // Fractions are cut towards zero and negatives are raised to 0, so 2.9 is stored as 2 and both
  // -3 and -0.5 as 0. Text may have a sign and spaces round it.
  const struct {
    Json value;
    long long stored;
  } counts[] = {{"7", 7}, {2.9, 2}, {-3, 0}, {" 12 ", 12}, {"+4", 4}, {"-2", 0}, {0, 0}, {-0.5, 0}};
  for (const auto& c : counts) {
    // Confirmed: a count that reads 0 keeps no versions from now on, which is asked first.
    EXPECT_EQ(call("update_settings", Json{Json{{"keep_versions", c.value}}, true}), (Json{{"ok", true}})) << c.value;
    // Read back from the saved file, while get_state below shows what the bridge itself holds.
    for (const auto& j : saved().jobs) EXPECT_EQ(j.versions.keep, c.stored) << c.value;
    EXPECT_EQ(call("get_state")["settings"]["keep_versions"], c.stored);
  }
  EXPECT_TRUE(sign_ins.empty()) << "without start_with_windows the sign-in entry is left alone";

  const auto before = read_file(config_file());
  // A fraction is accepted as a number but not as text, so 2.9 passes above and "1.5" fails here.
  // 1e308 and the twenty-digit text are numbers too large to store as a count.
  for (const Json& bad : {Json(true), Json(false), Json(nullptr), Json("abc"), Json("1.5"), Json("1e3"),
                          Json::array(), Json::object(), Json(1e308), Json("99999999999999999999")}) {
    // The valid start_with_windows travels with the bad count on purpose: it must not be applied,
    // so the values have to be checked before anything is changed.
    const auto answer = call("update_settings", Json{Json{{"start_with_windows", false}, {"keep_versions", bad}}});
    EXPECT_EQ(answer, (Json{{"ok", false}, {"error", NUMBER}})) << bad;
  }
  EXPECT_EQ(call("update_settings", Json{Json{{"deleted_retention_days", "x"}}}),
            (Json{{"ok", false}, {"error", "'deleted_retention_days' needs to be a number."}}));
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_TRUE(sign_ins.empty());

  // Switches take values that aren't booleans: 0 and empty text read as off, and the text 'yes'
  // further down as on.
  EXPECT_EQ(call("update_settings",
                 Json{Json{{"start_with_windows", 0}, {"check_for_updates", ""}, {"deleted_retention_days", 9}}}),
            (Json{{"ok", true}}));
  // One entry, for the one accepted call that carried the setting; the refused calls added none.
  EXPECT_EQ(sign_ins, std::vector<bool>{false});
  const auto stored = saved();
  EXPECT_FALSE(stored.start_with_windows);
  EXPECT_FALSE(stored.check_for_updates);
  for (const auto& j : stored.jobs) EXPECT_EQ(j.deleted_retention_days, 9);
  EXPECT_EQ(call("update_settings", Json{Json{{"start_with_windows", "yes"}}}), (Json{{"ok", true}}));
  EXPECT_EQ(sign_ins, (std::vector<bool>{false, true}));

  // A save that fails leaves the sign-in entry, and the settings the bridge shows, as they were.
  fs::remove_all(config_file().parent_path());
  // A plain file now stands where the config's folder was, so the save can't create its file
  // there.
  write_file(config_file().parent_path(), "not a folder");
  EXPECT_EQ(call("update_settings", Json{Json{{"start_with_windows", false}}}),
            (Json{{"ok", false}, {"error", SOMETHING_WENT_WRONG}}));
  // Still two entries, so the sign-in entry is not touched when the save fails. Otherwise Windows
  // and the saved settings would disagree.
  EXPECT_EQ(sign_ins.size(), 2u);
  EXPECT_EQ(call("get_state")["settings"]["start_with_windows"], true);
}

// A stored copy in a destination's store, as a pass would have put it there `days` before the
// fixture's now.
void store_copy(FileSystem& fsys, const fs::path& store, const std::string& rel, double now, double days,
                std::size_t size) {
  // The age of a copy is read from the stamp in its path, so the path is built with a clock set
  // back by that many days of 86,400 seconds. For 20 days that is 1,728,000 seconds before now.
  testing::FakeClock then(now - days * 86'400);
  write_file(engine::stamped_path(fsys, store, rel, then), std::string(size, 'x'));
}

// A destination no drive holds: a drive letter nobody uses, or a removable-media folder with
// nothing mounted on it.
std::string unplugged_destination() {
#ifdef _WIN32
  // A drive letter that is in use would make the destination look connected, so an unused one is
  // looked up when the test runs.
  return testing::unused_drive_root() + "Backup";
#else
  return "/media/vellowen-test-unplugged/Backup";
#endif
}

// Keeping less history removes stored copies at the next pass: the bridge answers with the count
// and the question, changes nothing until the call is confirmed, and applies at once what removes
// nothing.
TEST_F(ApiTest, KeepingLessHistoryAsksFirst) {
  Config config;
  config.jobs = {job("One"), Job::create("Two", {to_utf8(dir / "s2")}, to_utf8(dir / "d2"))};
  // Each job starts at five versions, more than any file has stored, so nothing is over the limit
  // before a test lowers it.
  for (auto& j : config.jobs) j.versions = {5, 0};
  make_api(config, false);
  const double now = clock.now();
  // Job One gets three versions and job Two gets two, 512 bytes each. The different numbers show
  // in the totals whether a count covered both jobs.
  for (int i = 1; i <= 3; ++i) store_copy(volumes, versions_dir(dest), "a.txt", now, i, 512);
  for (int i = 1; i <= 2; ++i) store_copy(volumes, versions_dir(dir / "d2"), "b.txt", now, i, 512);
  // Two deleted files of different age and size, so the bytes in an answer tell which one was
  // counted: 40 for the file 20 days old and 60 for the one 25 days old.
  store_copy(volumes, deleted_dir(dest), "gone.txt", now, 20, 40);
  store_copy(volumes, deleted_dir(dest), "older.txt", now, 25, 60);

  // Builds the whole expected answer, so the sentence and the separate numbers are compared
  // together and can't drift apart.
  const auto question = [](const std::string& text, long long versions, long long version_bytes, long long deleted,
                           long long deleted_bytes, const char* button = "Remove them",
                           Json not_connected = Json::array()) {
    return Json{{"ok", false},
                {"confirm",
                 {{"title", "Keep less history?"},
                  {"question", text},
                  {"button", button},
                  {"versions", versions},
                  {"version_bytes", version_bytes},
                  {"deleted", deleted},
                  {"deleted_bytes", deleted_bytes},
                  {"not_connected", std::move(not_connected)}}}};
  };
  // Keeping 1 removes 2 of One's three versions and 1 of Two's two: 3 copies, 1,536 bytes. Keeping
  // 2 removes just one from One. A limit of 22 days reaches the file aged 25 days but not the one
  // aged 20, and 7 days reaches both, 100 bytes.
  const struct {
    const char* what;
    Json settings;
    Json answer;
  } asked[] = {
      {"fewer versions", Json{{"keep_versions", 1}},
       question("This removes 3 earlier versions (1.5 KB) from your backups. Remove them?", 3, 1536, 0, 0)},
      {"no versions at all", Json{{"keep_versions", "0"}, {"check_for_updates", false}},
       question("This removes 5 earlier versions (2.5 KB) from your backups. No earlier versions will be kept from now "
                "on. Remove them?",
                5, 2560, 0, 0)},
      {"deleted files for fewer days", Json{{"deleted_retention_days", 22}},
       question("This removes 1 deleted file (60 bytes) kept for more than 22 days. Remove it?", 0, 0, 1, 60,
                "Remove it")},
      {"both", Json{{"keep_versions", 2}, {"deleted_retention_days", 7}},
       question("This removes 1 earlier version (512 bytes) from your backups. It also removes 2 deleted files (100 "
                "bytes) kept for more than 7 days. Remove them?",
                1, 512, 2, 100)},
  };
  const auto before = read_file(config_file());
  for (const auto& c : asked) {
    EXPECT_EQ(call("update_settings", Json{c.settings}), c.answer) << c.what;
    // An explicit false is answered like a call without the second argument.
    EXPECT_EQ(call("update_settings", Json{c.settings, false}), c.answer) << c.what << ": not confirmed";
  }
  EXPECT_EQ(read_file(config_file()), before) << "nothing changes until confirmed";
  EXPECT_EQ(names_in(versions_dir(dest) / "a.txt").size(), 3u) << "counting removes nothing";

  // Raised, or lowered to where nothing stored goes: applied at once.
  for (const Json& settings : {Json{{"keep_versions", 9}, {"deleted_retention_days", 60}},
                               Json{{"keep_versions", 3}, {"deleted_retention_days", 26}}})
    EXPECT_EQ(call("update_settings", Json{settings}), (Json{{"ok", true}})) << settings;
  // The second of the two calls above was applied unasked: no file has more than three versions,
  // and the oldest deleted copy is 25 days old, within 26.
  EXPECT_EQ(saved().jobs[0].versions.keep, 3);

  // Confirmed: applied as asked.
  EXPECT_EQ(call("update_settings", Json{Json{{"keep_versions", 0}}, true}), (Json{{"ok", true}}));
  for (const auto& j : saved().jobs) EXPECT_EQ(j.versions.keep, 0);

  // Keeping nothing from now on is asked about even when nothing stored goes today.
  EXPECT_EQ(call("update_settings", Json{Json{{"keep_versions", 0}}}), (Json{{"ok", true}})) << "already none";
  // The counts are 0 although both deleted copies are still stored, because the question here
  // speaks of files deleted from now on.
  EXPECT_EQ(call("update_settings", Json{Json{{"deleted_retention_days", 0}}}),
            question("Files you delete from now on will be removed from the backup at once instead of being kept. "
                     "Keep less history from now on?",
                     0, 0, 0, 0, "Keep less history"));
  // Still the 26 set without a question above, since the last call was not confirmed.
  EXPECT_EQ(saved().jobs[0].deleted_retention_days, 26);

  // A backup whose drive is away cannot be counted: asked about all the same, by name.
  config = saved();
  // Moves job Two to a place that isn't there, while One stays connected and can be counted.
  config.jobs[1].destination = unplugged_destination();
  make_api(config, false);
  // At 21 days One loses its copy aged 25 days and keeps the one aged 20. Two is named in the
  // sentence and in not_connected, so the count isn't taken for the whole.
  EXPECT_EQ(call("update_settings", Json{Json{{"deleted_retention_days", 21}}}),
            question("This removes 1 deleted file (60 bytes) kept for more than 21 days. The backup location of Two "
                     "isn't connected right now, so what this would remove there couldn't be counted. Remove it?",
                     0, 0, 1, 60, "Remove it", Json{"Two"}));
  // With One's deleted copies gone there is nothing left to count, yet Two is still unknown. The
  // question is asked all the same, with a button that speaks of saving and not of removing.
  fs::remove_all(deleted_dir(dest));
  EXPECT_EQ(call("update_settings", Json{Json{{"deleted_retention_days", 21}}}),
            question("The backup location of Two isn't connected right now, so what this would remove there couldn't "
                     "be counted. Save the new limits anyway?",
                     0, 0, 0, 0, "Save anyway", Json{"Two"}));
  EXPECT_EQ(saved().jobs[0].deleted_retention_days, 26);
}

// One job and its id, with pass() running the engine directly so that a test decides when the
// backup is brought up to date. Browsing and restoring then go through the bridge, as the screens
// do.
class ApiRestore : public ApiTest {
 protected:
  ApiRestore() {
    config.jobs = {job()};
    id = config.jobs[0].id;
    make_api(config, false);
  }
  void pass() { engine::run_once(volumes, config.jobs[0], *db); }

  Config config;
  std::string id;
};

// Names that are not UTF-8 exist only on POSIX: Windows names are Unicode text.
constexpr bool NAMES_OF_ANY_BYTES = !IS_WINDOWS;

TEST_F(ApiRestore, BrowseVersionsAndRestoreTheExactBytes) {
  write_file(src / "report.txt", "v1");
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
  // the b of the name would become part of it.
  if (NAMES_OF_ANY_BYTES) write_file(src / "a\xff" "b.txt", "first");
  write_file(src / "sub" / "x.txt", "x");
  pass();
  write_file(src / "report.txt", "v2 longer");
  // A fixed time for the second version, so it doesn't depend on how quickly the two writes follow
  // each other.
  set_mtime(src / "report.txt", 1'800'000'000'000'000'000);
  pass();

  const auto listing = call("browse_backup", Json{id});
  ASSERT_EQ(listing["ok"], true) << listing;
  // The folder comes first and the files follow by name. On Windows the entry with the odd name is
  // not there, so the list has two entries.
  ASSERT_EQ(listing["entries"].size(), NAMES_OF_ANY_BYTES ? 3u : 2u);
  EXPECT_EQ(listing["entries"][0]["name"], "sub");
  EXPECT_EQ(listing["entries"][0]["is_folder"], true);
  EXPECT_EQ(listing["entries"][0]["size_text"], "");
  if (NAMES_OF_ANY_BYTES) {
    // Two forms of one name: the shown one replaces the byte FF with U+FFFD and can't be turned
    // back, while rel_path carries it as U+F7FF, from which the exact byte can be recovered.
    EXPECT_EQ(listing["entries"][1]["name"], "a\uFFFDb.txt");
    EXPECT_EQ(listing["entries"][1]["rel_path"], "a\uF7FFb.txt");
    EXPECT_EQ(listing["entries"][1]["size_text"], "5 bytes");
  }
  EXPECT_EQ(listing["rel_dir"], "");
  const auto sub = call("browse_backup", Json{id, "sub"});
  EXPECT_EQ(sub["entries"][0]["rel_path"], IS_WINDOWS ? "sub\\x.txt" : "sub/x.txt");  // the system's separator
  EXPECT_EQ(sub["rel_dir"], "sub");
  // A path that climbs out of the backup lists nothing and is not reported as an error.
  EXPECT_EQ(call("browse_backup", Json{id, "../.."})["entries"], Json::array());

  const auto versions = call("versions_of", Json{id, "report.txt"});
  ASSERT_EQ(versions["versions"].size(), 2u) << versions;
  EXPECT_EQ(versions["versions"][0]["is_current"], true);
  // The current copy has an empty version id; the stored one has an id of its own, which is what
  // restore_file needs to bring v1 back.
  EXPECT_EQ(versions["versions"][0]["version_id"], "");
  EXPECT_EQ(versions["versions"][0]["size_text"], "9 bytes");
  EXPECT_EQ(versions["name"], "report.txt");
  const auto old = versions["versions"][1]["version_id"].get<std::string>();

  const auto restored = call("restore_file", Json{id, "report.txt", old});
  // The path is given besides the message, so a caller can find the file without reading the
  // sentence.
  EXPECT_EQ(restored, (Json{{"ok", true},
                            {"message",
                             "report.txt has been put back. The version that was there has been kept in your file "
                             "history."},
                            {"path", to_utf8(src / "report.txt")}}));
  EXPECT_EQ(read_file(src / "report.txt"), "v1");
  EXPECT_EQ(db->recent_events(1, id)[0].message, "Restored report.txt.");

  // A name that is not UTF-8: shown with U+FFFD, sent back escaped, restored to the exact bytes.
  if (NAMES_OF_ANY_BYTES) {
    // No pass follows this write, so the backup still holds 'first', and that is what the restore
    // without a version id brings back.
    write_file(src / "a\xff" "b.txt", "changed since");
    const auto odd = call("versions_of", Json{id, "a\uF7FFb.txt"});
    EXPECT_EQ(odd["name"], "a\uFFFDb.txt");
    EXPECT_EQ(odd["rel_path"], "a\uF7FFb.txt");
    ASSERT_EQ(odd["versions"].size(), 1u);
    const auto back = call("restore_file", Json{id, "a\uF7FFb.txt"});
    EXPECT_EQ(back["ok"], true) << back;
    EXPECT_EQ(back["path"], text::escape_bytes(to_utf8(src / "a\xff" "b.txt")));
    EXPECT_EQ(back["message"], "a\uFFFDb.txt has been put back. The version that was there has been kept in your "
                               "file history.");
    EXPECT_EQ(read_file(src / "a\xff" "b.txt"), "first");
    // The event stores the name's raw bytes, unlike the message above, which shows U+FFFD in place
    // of the bad byte.
    EXPECT_EQ(db->recent_events(1, id)[0].message, "Restored a\xff" "b.txt.");
  }

  // Refused places answer one sentence about the file, never the raw error.
  EXPECT_EQ(call("restore_file", Json{id, "../outside.txt"}),
            (Json{{"ok", false}, {"error", "outside.txt couldn't be backed up. See the activity log for details."}}));
}

TEST_F(ApiRestore, DeletedFilesComeBackByTheirExactNamesWithAnEvent) {
  write_file(src / "gone.txt", "deleted content");
  if (NAMES_OF_ANY_BYTES) write_file(src / "odd.\xfe", "odd content");
  pass();
  fs::remove(src / "gone.txt");
  if (NAMES_OF_ANY_BYTES) fs::remove(src / "odd.\xfe");
  pass();
  // Counted before the restores, so that exactly one event for each file can be checked at the
  // end.
  const auto events_before = db->recent_events(100, id).size();

  const auto deleted = call("deleted_files", Json{id});
  ASSERT_EQ(deleted["groups"].size(), NAMES_OF_ANY_BYTES ? 2u : 1u) << deleted;
  for (const auto& g : deleted["groups"]) {
    ASSERT_EQ(g["kind"], "file") << g;  // top-level files stand alone
    const auto& e = g["files"][0];
    const auto rel = e["rel_path"].get<std::string>();
    // The byte FE arrives as U+F7FE, by the same escape as FF above.
    const bool odd = rel == "odd.\uF7FE";
    EXPECT_TRUE(odd || rel == "gone.txt") << rel;
    EXPECT_EQ(e["name"], odd ? "odd.\uFFFD" : "gone.txt");
    EXPECT_EQ(g["name"], e["name"]);
    // The path and version id go back just as the list gave them, which is the round trip a name
    // that isn't UTF-8 has to survive.
    const auto answer = call("restore_deleted_file", Json{id, rel, e["version_id"]});
    EXPECT_EQ(answer, (Json{{"ok", true}, {"message", odd ? "odd.\uFFFD has been put back." : "gone.txt has been put back."}}));
    EXPECT_EQ(db->recent_events(1, id)[0].message, odd ? "Restored 'odd.\xfe'." : "Restored 'gone.txt'.");
  }
  EXPECT_EQ(read_file(src / "gone.txt"), "deleted content");
  if (NAMES_OF_ANY_BYTES) EXPECT_EQ(read_file(src / "odd.\xfe"), "odd content");
  // One new event for each restored file: reading the list in between adds none.
  EXPECT_EQ(db->recent_events(100, id).size(), events_before + (NAMES_OF_ANY_BYTES ? 2u : 1u));
  EXPECT_EQ(call("deleted_files", Json{id})["groups"], Json::array()) << "both are live again";
  // An unknown version id gets a sentence about the file, and the id itself is not repeated in it.
  EXPECT_EQ(call("restore_deleted_file", Json{id, "gone.txt", "no-such-copy.txt"}),
            (Json{{"ok", false}, {"error", "gone.txt couldn't be backed up. See the activity log for details."}}));
}

TEST_F(ApiRestore, AnUnpluggedDestinationAndAMissingJob) {
  write_file(src / "a.txt", "a");
  pass();
  // The failure lasts through both calls below, until clear(), so the destination can't be
  // examined at all.
  volumes.inject({sysio::Call::stat, 1, EIO, true});
  EXPECT_EQ(call("browse_backup", Json{id}),
            (Json{{"ok", false}, {"error", "That backup location isn't connected right now."}}));
  // Asking for versions still succeeds, with an empty list, while browsing the same destination
  // answers an error.
  EXPECT_EQ(call("versions_of", Json{id, "a.txt"}),
            (Json{{"ok", true}, {"versions", Json::array()}, {"name", "a.txt"}, {"rel_path", "a.txt"}}));
  volumes.clear();

  // Each operation below gives this one answer for an unknown job id, whatever its other arguments
  // are.
  const Json gone = {{"ok", false}, {"error", "That backup no longer exists."}};
  for (const auto& [operation, args] : std::vector<std::pair<const char*, Json>>{
           {"browse_backup", Json{"nope"}},
           {"versions_of", Json{"nope", "a.txt"}},
           {"deleted_files", Json{"nope"}},
           {"restore_file", Json{"nope", "a.txt"}},
           {"restore_deleted_file", Json{"nope", "a.txt", "v"}},
       }) {
    EXPECT_EQ(call(operation, args), gone) << operation;
  }
}

// Making room from history on a full drive: on by default, switched off and on from Settings,
// saved like the other settings and followed by the engine's next pass.
TEST_F(ApiTest, MakingRoomFromHistoryIsASavedSetting) {
  Config config;
  config.jobs = {job()};
  make_api(config);
  EXPECT_EQ(call("get_state")["settings"]["make_room_from_history"], true);
  // Off comes first because the setting starts on, so both calls really change it.
  for (const bool on : {false, true}) {
    EXPECT_EQ(call("update_settings", Json{Json{{"make_room_from_history", on}}}), (Json{{"ok", true}})) << on;
    EXPECT_EQ(saved().make_room_from_history, on);
    EXPECT_EQ(call("get_state")["settings"]["make_room_from_history"], on);
    // The running engine's own config must change too; a saved file alone would not alter what its
    // next pass does.
    EXPECT_EQ(engine->config().make_room_from_history, on);
  }
}

// The room a backup takes: its backed-up files from the state database, its history walked on
// the destination, the drive's free space; a destination that isn't connected says so instead of
// a zero.
TEST_F(ApiRestore, SpaceUsedByTheMirrorAndTheHistory) {
  // The two files make 4,000 bytes, and 4,000 / 1,024 is 3.9, the size expected for the mirror.
  write_file(src / "a.txt", std::string(3000, 'a'));
  write_file(src / "b.txt", std::string(1000, 'b'));
  pass();
  const auto versions = versions_dir(dest);
  // The history is written by hand after the pass: 2,048 + 1,024 + 512 is 3,584 bytes, or 3.5 KB.
  // The first two lie under versions and the third under deleted files, which gives the two counts
  // in the detail.
  write_file(versions / "a.txt" / "2024-03-05T14-07-09.txt", std::string(2048, 'x'));
  write_file(versions / "a.txt" / "2024-03-06T14-07-09.txt", std::string(1024, 'x'));
  write_file(deleted_dir(dest) / "c.txt" / "2024-03-05T14-07-09.txt", std::string(512, 'x'));
  // 5 GB free of 10, so the free space in the answer doesn't depend on the machine's own drive.
  // The ull suffix is needed because both values are too large for 32 bits.
  volumes.add(dest, 5ull << 30, 10ull << 30);
  const auto answer = call("space_used", Json{id});
  EXPECT_EQ(answer, (Json{{"ok", true},
                          {"connected", true},
                          {"mirror_text", "3.9 KB"},
                          {"history_text", "3.5 KB"},
                          {"history_detail", "2 earlier versions and 1 deleted file"},
                          {"free_text", "5.0 GB"},
                          {"sentence", "Backed-up files 3.9 KB \u00b7 history 3.5 KB (2 earlier versions and 1 deleted "
                                       "file) \u00b7 5.0 GB free on the drive"}}));

  // With the destination failing, the answer is still ok but has no sizes at all, so a caller has
  // to look at connected before it reads any of them.
  volumes.inject({sysio::Call::stat, 1, EIO, true});
  EXPECT_EQ(call("space_used", Json{id}),
            (Json{{"ok", true}, {"connected", false}, {"sentence", "That backup location isn't connected right now."}}));
  volumes.clear();
  EXPECT_EQ(call("space_used", Json{"nope"}), (Json{{"ok", false}, {"error", "That backup no longer exists."}}));
}

}  // namespace
}  // namespace vellowen::ui
