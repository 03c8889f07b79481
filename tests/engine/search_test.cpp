// Finding files by name: the matching of a query against one name, and find over a real
// destination (mirror rows in a real state database, a version store and a quarantine on disk).
#include "vellowen/engine/search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/restore_fixture.h"
#include "support/faulty_fs.h"
#include "vellowen/db.h"
#include "vellowen/engine/scanner.h"

namespace vellowen::engine {
namespace {

using namespace vellowen::testing;

struct MatchCase {
  const char* query;
  const char* name;
  bool matches;
};

TEST(SearchNameMatch, PlainTextIsContainedWildcardsMatchTheWholeNameLetterCaseIgnored) {
  const MatchCase cases[] = {
      // Plain text: anywhere in the name, letter case ignored, blanks around the query dropped.
      {"port", "Report.txt", true},
      {"REPORT", "report.txt", true},
      {"  notes ", "notes.txt", true},
      {"report", "rep.txt", false},
      {"txt.", "notes.txt", false},
      // "*" any run (none included), "?" exactly one character; the whole name must match.
      {"*.txt", "notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"notes*", "notes", true},
      {"r?port.*", "Report.txt", true},
      {"??", "ab", true},
      {"?", "ab", false},
      {"a*b*c", "aXXbYc", true},
      {"a*b*c", "aXXbY", false},
      {"*", "anything at all", true},
      // Not ASCII: folded by the program's own tables, "?" is one character however many bytes.
      {"ÉTÉ", "été.txt", true},
      {"é", "Été.txt", true},
      {"?t?.txt", "été.txt", true},
      {"??????.txt", "été.txt", false},
      {"ΟΔΟΣ", "οδος.doc", true},  // capital sigma and final sigma fold alike
      {"Straße", "STRASSE.txt", false},  // simple folding: ß is not "ss"
      // Nothing to look for matches nothing.
      {"", "report.txt", false},
      {"   ", "report.txt", false},
      {"zzz", "report.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches(name_pattern(c.query), c.name), c.matches) << "'" << c.query << "' on '" << c.name << "'";
}

TEST(SearchNameMatch, BytesThatAreNotUtf8CountAsOneCharacterEach) {
  EXPECT_TRUE(name_matches(name_pattern("a?b"), "a\xff" "b"));
  EXPECT_TRUE(name_matches(name_pattern("b.TXT"), "a\xff" "b.txt"));
  EXPECT_FALSE(name_matches(name_pattern("a??b"), "a\xff" "b"));
}

std::string rel(std::initializer_list<const char*> parts) {
  std::string out;
  for (const auto* part : parts) out += (out.empty() ? "" : std::string(1, REL_SEP)) + part;
  return out;
}

class SearchFind : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    job.id = "job-1";
    // The mirror as the database records it: backed-up rows, one still to copy, another job's.
    ok_row(rel({"Docs", "Report.txt"}), 120, 3);
    ok_row(rel({"report-2019.pdf"}), 4000, 1);
    ok_row(rel({"reports", "notes.txt"}), 10, 5);  // only its folder matches "report"
    ok_row(rel({"Docs", "budget.xlsx"}), 77, 2);
    db.record_seen(job.id, rel({"Docs", "report-new.txt"}), "", 1, MTIME_NS, STATUS_PENDING);
    db.record_seen("job-2", rel({"report.txt"}), "", 1, MTIME_NS, STATUS_OK);
    // Earlier versions of Docs/Report.txt and of budget.xlsx, and two deleted copies.
    put(versions(rel({"Docs", "Report.txt"})) / "v-old", "old", MTIME_NS - 20 * SECOND_NS);
    put(versions(rel({"Docs", "Report.txt"})) / "v-newer", "newer!", MTIME_NS - 10 * SECOND_NS);
    put(versions(rel({"Docs", "budget.xlsx"})) / "v1", "b", MTIME_NS);
    put(quarantine(rel({"Old", "report draft.txt"})) / "d1", "draft", MTIME_NS - 30 * SECOND_NS);
    put(quarantine(rel({"Old", "report draft.txt"})) / "d2", "draft 2", MTIME_NS - 5 * SECOND_NS);
  }

  void ok_row(const std::string& rel_path, std::int64_t size, int seconds_after) {
    db.record_seen(job.id, rel_path, (src / to_path(rel_path)).string(), size, MTIME_NS + seconds_after * SECOND_NS,
                   STATUS_OK);
  }

  Database db{dir / "state.db", clock};
};

TEST_F(SearchFind, CurrentCopiesThenEarlierVersionsThenDeletedEachNewestFirst) {
  const auto page = find(fsys, db, job, "REPORT", 0, 100);
  const std::vector<Hit> expected{
      {HitKind::current, rel({"Docs", "Report.txt"}), "Report.txt", "Docs", 120, MTIME_S + 3, ""},
      {HitKind::current, "report-2019.pdf", "report-2019.pdf", "", 4000, MTIME_S + 1, ""},
      {HitKind::version, rel({"Docs", "Report.txt"}), "Report.txt", "Docs", 6, MTIME_S - 10, "v-newer"},
      {HitKind::version, rel({"Docs", "Report.txt"}), "Report.txt", "Docs", 3, MTIME_S - 20, "v-old"},
      {HitKind::deleted, rel({"Old", "report draft.txt"}), "report draft.txt", "Old", 7, MTIME_S - 5, "d2"},
      {HitKind::deleted, rel({"Old", "report draft.txt"}), "report draft.txt", "Old", 5, MTIME_S - 30, "d1"},
  };
  EXPECT_EQ(page.total, 6);
  EXPECT_EQ(page.hits, expected);
}

TEST_F(SearchFind, PagesAreSlicesOfTheWholeOrderAndCountEveryHit) {
  const auto whole = find(fsys, db, job, "*.*", 0, 100);
  ASSERT_EQ(whole.total, 9);  // 4 backed-up rows, 3 stored versions, 2 deleted copies
  ASSERT_EQ(whole.hits.size(), 9u);
  std::vector<Hit> joined;
  for (std::int64_t offset = 0; offset < 9; offset += 4) {
    const auto page = find(fsys, db, job, "*.*", offset, 4);
    EXPECT_EQ(page.total, 9);
    joined.insert(joined.end(), page.hits.begin(), page.hits.end());
  }
  EXPECT_EQ(joined, whole.hits);
  EXPECT_TRUE(find(fsys, db, job, "*.*", 9, 4).hits.empty());
  EXPECT_TRUE(find(fsys, db, job, "*.*", 0, 0).hits.empty());
}

TEST_F(SearchFind, NothingMatchesNothingIsFound) {
  for (const char* query : {"no such name", "", "  ", "Docs"}) {  // folder names are not matched
    const auto page = find(fsys, db, job, query, 0, 50);
    EXPECT_EQ(page.total, 0) << query;
    EXPECT_TRUE(page.hits.empty()) << query;
  }
}

TEST_F(SearchFind, ReadsNoFileContentAndSurvivesMissingStores) {
  FaultyFileSystem counting;
  EXPECT_EQ(find(counting, db, job, "budget", 0, 50).total, 2);
  EXPECT_EQ(counting.calls_made(sysio::Call::open_read), 0);
  EXPECT_EQ(counting.calls_made(sysio::Call::read), 0);

  fs::remove_all(control_dir(dest));
  const auto page = find(fsys, db, job, "budget", 0, 50);
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.hits[0].kind, HitKind::current);
}

TEST_F(SearchFind, NeverAnswersAPathTheRestoreWouldRefuse) {
  // Rows of a damaged or tampered database: they lead out of the mirror or into its control folder.
  db.record_seen(job.id, "../outside/report.txt", "", 1, MTIME_NS, STATUS_OK);
  db.record_seen(job.id, rel({CONTROL_DIR_NAME, "versions", "report.txt"}), "", 1, MTIME_NS, STATUS_OK);
  const auto page = find(fsys, db, job, "report", 0, 100);
  EXPECT_EQ(page.total, 6);
  for (const auto& hit : page.hits) EXPECT_TRUE(is_mirror_rel(hit.rel_path)) << hit.rel_path;
}

}  // namespace
}  // namespace vellowen::engine
