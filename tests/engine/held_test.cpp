// Deletions held back by the mass-deletion guard over real trees, a real destination and a real
// state database: what the review lists, and what each answer does at the next full pass.
#include "vellowen/engine/held.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/engine/runner.h"

namespace vellowen::engine {
namespace {

using testing::names_in;
using testing::write_file;

// 30 files in a, 20 in b, 10 in c and 20 that stay in d; then a, b and c are deleted at the source
// and a full pass holds their 60 removals (60 of 80 is more than half).
class Held : public ::testing::Test, protected testing::ScanFixture {
 protected:
  RunReport full(Database& with) {
    clock.advance(1);
    return run_once(fsys, job, with, {}, {}, clock);
  }
  RunReport full() { return full(db); }

  void SetUp() override {
    for (const auto& [folder, n] : FOLDERS)
      for (int i = 0; i < n; ++i) write_file(src / folder / fmt::format("f{:02}.txt", i), std::string(i + 1, 'x'));
    ASSERT_EQ(full().copied, 80);
    for (const auto& [folder, n] : FOLDERS)
      if (std::string(folder) != "d") fs::remove_all(src / folder);
    const auto report = full();
    ASSERT_EQ(report.held_deletions, 60);
    ASSERT_EQ(report.deleted, 0);
  }

  // The mirror paths the review lists, over every page.
  std::set<std::string> listed(std::int64_t page_size) {
    std::set<std::string> out;
    for (std::int64_t page = 0;; ++page) {
      const auto listing = held_listing(db, job.id, page, page_size);
      for (const auto& row : listing.rows) out.insert(row.rel_path);
      if (page + 1 >= listing.pages) break;
    }
    return out;
  }
  // The mirror files of the deleted folders that are still in the mirror.
  std::size_t mirrored_of_deleted() {
    std::size_t n = 0;
    for (const char* folder : {"a", "b", "c"}) n += fs::exists(dst / folder) ? names_in(dst / folder).size() : 0;
    return n;
  }
  bool open_hold() {
    for (const auto& problem : db.problems(job.id))
      if (problem.kind == PROBLEM_HELD) return true;
    return false;
  }

  static constexpr std::pair<const char*, int> FOLDERS[] = {{"a", 30}, {"b", 20}, {"c", 10}, {"d", 20}};
};

TEST_F(Held, TheReviewListsExactlyTheHeldFilesByFolderAndPage) {
  const auto listing = held_listing(db, job.id, 0, 25);
  EXPECT_EQ(listing.files, 60);
  // Sizes 1..n per folder: 465 + 210 + 55.
  EXPECT_EQ(listing.bytes, 730);
  ASSERT_EQ(listing.folders.size(), 3u);
  const std::pair<const char*, std::int64_t> folders[] = {{"a", 30}, {"b", 20}, {"c", 10}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listing.folders[i].folder, to_utf8(src / folders[i].first));
    EXPECT_EQ(listing.folders[i].files, folders[i].second);
  }
  EXPECT_EQ(listing.pages, 3);
  EXPECT_EQ(listing.rows.size(), 25u);
  const auto last = held_listing(db, job.id, 99, 25);
  EXPECT_EQ(last.page, 2);
  EXPECT_EQ(last.rows.size(), 10u);
  EXPECT_EQ(last.fingerprint, listing.fingerprint);

  std::set<std::string> expected;
  for (const char* folder : {"a", "b", "c"})
    for (const auto& name : names_in(dst / folder)) expected.insert(to_utf8(to_path(folder) / name));
  EXPECT_EQ(expected.size(), 60u);
  EXPECT_EQ(listed(25), expected);
}

TEST(HeldFingerprint, TellsSetsApartWhateverTheOrder) {
  const auto abc = held_fingerprint({"a", "b", "c"});
  EXPECT_EQ(held_fingerprint({"c", "a", "b"}), abc);
  for (const std::vector<std::string>& other : std::vector<std::vector<std::string>>{
           {"a", "b"}, {"a", "b", "c", "d"}, {"a", "bc"}, {"ab", "c"}, {}})
    EXPECT_NE(held_fingerprint(other), abc) << other.size();
}

TEST_F(Held, RemoveTakesTheHeldFilesIntoTheDeletedStore) {
  const auto fingerprint = held_listing(db, job.id, 0).fingerprint;
  EXPECT_EQ(answer_hold(db, job.id, HoldAnswer::remove, "1-0000000000000000"), AnswerOutcome::changed);
  EXPECT_FALSE(stored_answer(db, job.id));
  ASSERT_EQ(answer_hold(db, job.id, HoldAnswer::remove, fingerprint), AnswerOutcome::recorded);
  EXPECT_EQ(events().back(), "info: 60 files deleted from the source will be removed from the backup too, as you chose.");

  const auto report = full();
  EXPECT_EQ(report.held_deletions, 0);
  EXPECT_EQ(report.deleted, 60);
  EXPECT_EQ(mirrored_of_deleted(), 0u);
  EXPECT_EQ(names_in(dst / "d").size(), 20u);
  std::size_t stored = 0;
  for (const char* folder : {"a", "b", "c"}) stored += names_in(deleted_dir(dst) / folder).size();
  EXPECT_EQ(stored, 60u);  // one dated folder per removed file
  EXPECT_EQ(state(), "idle: Everything is backed up.");
  EXPECT_FALSE(open_hold());
  EXPECT_EQ(held_listing(db, job.id, 0).files, 0);
  EXPECT_FALSE(stored_answer(db, job.id));
  EXPECT_EQ(answer_hold(db, job.id, HoldAnswer::remove, fingerprint), AnswerOutcome::nothing_held);
}

// The set grew after the user looked: the answer was for fewer files, so nothing is removed and
// the larger set is held for a new review.
TEST_F(Held, RemoveNeverTakesMoreThanWasShown) {
  const auto fingerprint = held_listing(db, job.id, 0).fingerprint;
  fs::remove(src / "d" / "f00.txt");
  ASSERT_EQ(answer_hold(db, job.id, HoldAnswer::remove, fingerprint), AnswerOutcome::recorded);
  const auto report = full();
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.held_deletions, 61);
  EXPECT_EQ(mirrored_of_deleted(), 60u);
  EXPECT_TRUE(fs::exists(dst / "d" / "f00.txt"));
  EXPECT_TRUE(open_hold());
  const auto again = held_listing(db, job.id, 0);
  EXPECT_EQ(again.files, 61);
  EXPECT_NE(again.fingerprint, fingerprint);
  EXPECT_FALSE(stored_answer(db, job.id));
}

// Keep: nothing removed and nothing asked, also after a restart, until the source changes again.
TEST_F(Held, KeepStaysAnsweredUntilTheHeldSetChanges) {
  const auto fingerprint = held_listing(db, job.id, 0).fingerprint;
  // A change still waits in the worker: answered, the job is not called backed up over it.
  ASSERT_EQ(answer_hold(db, job.id, HoldAnswer::keep, fingerprint, LiveFacts{.waiting = 1}), AnswerOutcome::recorded);
  EXPECT_EQ(events().back(), "info: 60 files deleted from the source will stay in the backup, as you chose.");
  // Answered: the job asks nothing any more, at once.
  EXPECT_FALSE(open_hold());
  EXPECT_EQ(db.get_job_state(job.id)->status, STATE_WAITING);
  EXPECT_EQ(db.get_job_state(job.id)->message, "Backing up 1 change\u2026");

  {
    Database restarted(dir / "state.db", clock);
    const auto before = events().size();
    for (int pass = 0; pass < 2; ++pass) {
      const auto report = full(restarted);
      EXPECT_EQ(report.held_deletions, 0);
      EXPECT_EQ(report.deleted, 0);
      EXPECT_FALSE(report.had_trouble());
    }
    EXPECT_EQ(events().size(), before);  // no new warning
    EXPECT_EQ(mirrored_of_deleted(), 60u);
    EXPECT_FALSE(open_hold());
    EXPECT_EQ(state(), "idle: Everything is backed up.");
    restarted.close();
  }

  fs::remove(src / "d" / "f00.txt");
  const auto report = full();
  EXPECT_EQ(report.held_deletions, 61);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_TRUE(open_hold());
  EXPECT_EQ(db.get_job_state(job.id)->status, STATE_HELD);
  EXPECT_FALSE(stored_answer(db, job.id));
  EXPECT_EQ(held_listing(db, job.id, 0).files, 61);
}

// The source came back: nothing is held any more, and an old answer does not outlive its hold.
TEST_F(Held, ASourceThatComesBackEndsTheHold) {
  ASSERT_EQ(answer_hold(db, job.id, HoldAnswer::remove, held_listing(db, job.id, 0).fingerprint),
            AnswerOutcome::recorded);
  for (const char* folder : {"a", "b", "c"})
    for (const auto& name : names_in(dst / folder)) write_file(src / folder / name, "back");
  const auto report = full();
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.held_deletions, 0);
  EXPECT_EQ(held_listing(db, job.id, 0).files, 0);
  EXPECT_FALSE(stored_answer(db, job.id));
  EXPECT_FALSE(open_hold());
}

}  // namespace
}  // namespace vellowen::engine
