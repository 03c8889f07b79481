// Verification of the mirror on real files: bytes changed on the backup drive behind the program's
// back, a source changed with its time put back, both at once, files that can't be read (through
// the file-system seam) and copies gone from the drive.
#include "vellowen/engine/verify.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/scan_fixture.h"
#include "vellowen/engine/copier.h"
#include "vellowen/engine/fingerprint.h"
#include "vellowen/engine/job_status.h"
#include "vellowen/engine/restore.h"
#include "vellowen/engine/runner.h"
#include "vellowen/paths.h"

namespace vellowen::engine {
namespace {

using testing::names_in;
using testing::read_file;
using testing::T0;
using testing::write_at;

// Flips one byte of the file in place and puts its modification time back: what a failing drive
// does, unseen by any program.
void flip_byte(const fs::path& path, std::streamoff at = 3) {
  const auto mtime = real_file_system().stat(path, true).mtime_ns;
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(at);
    char c = 0;
    file.get(c);
    file.seekp(at);
    file.put(static_cast<char>(c ^ 0x20));
  }
  auto& real = real_file_system();
  auto file = real.open_read(path);
  real.set_times(file, mtime, mtime);
}

class Verify : public ::testing::Test, protected testing::ScanFixture {
 protected:
  void TearDown() override { fsys.clear(); }
  RunReport full() {
    clock.advance(1);
    return run_once(fsys, job, db, {}, {}, clock);
  }
  VerifyReport verify(VerifyOptions options = {}) {
    clock.advance(1);
    return verify_copies(fsys, job, db, clock, options);
  }
  // Writes the sources at fixed times and backs them up.
  void back_up(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) write_at(src / name, content, T0);
    ASSERT_FALSE(full().had_trouble());
  }
  std::vector<CopyVerdict> verdicts(const VerifyReport& report) {
    std::vector<CopyVerdict> out;
    for (const auto& f : report.findings) out.push_back(f.verdict);
    return out;
  }
  fs::path versions_of(const std::string& name) { return dst / ".vellowen" / "versions" / name; }
};

TEST_F(Verify, ACopyRecordsTheFingerprintOfWhatItCopied) {
  // A sparse source: the hole counts as the zeros it reads as.
  back_up({{"a.txt", "alpha"}});
  EXPECT_EQ(row("a.txt")->fingerprint, fingerprint_of("alpha", 5));
  {
    std::ofstream sparse(src / "sparse.bin", std::ios::binary);
    sparse.seekp(3 * 1024 * 1024);
    sparse.write("end", 3);
  }
  ASSERT_FALSE(full().had_trouble());
  std::string content(3 * 1024 * 1024, '\0');
  content += "end";
  EXPECT_EQ(row("sparse.bin")->fingerprint, fingerprint_of(content.data(), content.size()));
  EXPECT_EQ(read_file(dst / "sparse.bin"), content);
}

TEST_F(Verify, AByteFlippedOnTheDriveIsFoundAndCopiedAgainFromTheSource) {
  back_up({{"report.docx", "the quarterly report"}, {"b.txt", "bravo"}});
  flip_byte(dst / "report.docx");

  const auto report = verify();
  EXPECT_EQ(report.checked, 2);
  EXPECT_EQ(report.damaged, 1);
  ASSERT_EQ(verdicts(report), std::vector{CopyVerdict::healed});
  EXPECT_EQ(report.findings[0].message,
            "The backup copy of 'report.docx' was damaged on the backup drive and has been copied again.");
  EXPECT_EQ(read_file(dst / "report.docx"), "the quarterly report");
  // The damaged content is not kept as a version.
  EXPECT_FALSE(fs::exists(versions_of("report.docx")));
  EXPECT_EQ(row("report.docx")->status, STATUS_OK);
  EXPECT_EQ(events().back(),
            "warning: The backup copy of 'report.docx' was damaged on the backup drive and has been copied again.");
  const auto last = db.verification(job.id);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->checked, 2);
  EXPECT_EQ(last->damaged, 1);

  // Healed: the next verification finds everything sound, and the job is verified through it.
  const auto again = verify();
  EXPECT_EQ(again.checked, 2);
  EXPECT_TRUE(again.findings.empty());
  EXPECT_EQ(db.verified_through(job.id), clock.now());
}

TEST_F(Verify, ASourceChangedWithItsTimePutBackIsKeptAsAVersionAndCopied) {
  back_up({{"notes.txt", "original words"}});
  write_at(src / "notes.txt", "ORIGINAL words", T0);  // same size, same time

  const auto report = verify();
  ASSERT_EQ(verdicts(report), std::vector{CopyVerdict::source_changed});
  EXPECT_EQ(report.damaged, 0);
  EXPECT_NE(report.findings[0].message.find("'notes.txt' changed at the source without its modification time moving"),
            std::string::npos);
  EXPECT_EQ(read_file(dst / "notes.txt"), "ORIGINAL words");
  const auto kept = names_in(versions_of("notes.txt"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(versions_of("notes.txt") / kept[0]), "original words");
  EXPECT_EQ(row("notes.txt")->fingerprint, fingerprint_of("ORIGINAL words", 14));
  EXPECT_EQ(db.version_fingerprint(job.id, "notes.txt", 14, T0), fingerprint_of("original words", 14));
}

TEST_F(Verify, WhenNeitherMatchesNothingIsOverwrittenAndTheFileIsListed) {
  back_up({{"a.txt", "alpha bravo"}});
  flip_byte(dst / "a.txt");
  write_at(src / "a.txt", "ALPHA bravo", T0);
  const auto damaged_copy = read_file(dst / "a.txt");

  const auto report = verify();
  ASSERT_EQ(verdicts(report), std::vector{CopyVerdict::mismatch});
  EXPECT_EQ(report.damaged, 1);
  EXPECT_EQ(read_file(dst / "a.txt"), damaged_copy);
  EXPECT_EQ(read_file(src / "a.txt"), "ALPHA bravo");
  EXPECT_EQ(row("a.txt")->status, STATUS_ERROR);
  EXPECT_EQ(db.count_unprotected(job.id, {}), 1);
  // The pass that copies the source again overwrites nothing unkept: the copy is in the history.
  full();
  EXPECT_EQ(read_file(dst / "a.txt"), "ALPHA bravo");
  const auto kept = names_in(versions_of("a.txt"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(versions_of("a.txt") / kept[0]), damaged_copy);
}

// A copy or a source that cannot be read is never taken for damage: nothing is copied, nothing
// recorded against the file, and the copy is simply not checked this time.
TEST_F(Verify, ACopyOrSourceThatCannotBeReadIsNotJudged) {
  struct Case {
    const char* what;
    bool damage_copy;
    fs::path under;
  };
  for (const auto& c : {Case{"copy unreadable", false, dst}, Case{"source unreadable, copy damaged", true, src}}) {
    SCOPED_TRACE(c.what);
    back_up({{"a.txt", "alpha bravo"}});
    if (c.damage_copy) flip_byte(dst / "a.txt");
    const auto before = read_file(dst / "a.txt");
    const auto events_before = events().size();
    {
      testing::ScopedFault fault(fsys, testing::Fault(sysio::Call::read, 1, EIO, true, c.under));
      const auto report = verify();
      ASSERT_EQ(verdicts(report), std::vector{CopyVerdict::unreadable});
      EXPECT_EQ(report.damaged, 0);
    }
    EXPECT_EQ(read_file(dst / "a.txt"), before);
    EXPECT_EQ(row("a.txt")->status, STATUS_OK);
    EXPECT_EQ(events().size(), events_before);
    write_at(dst / "a.txt", "alpha bravo", T0);  // as it was, for the next case
  }
}

TEST_F(Verify, ACopyMissingFromTheDriveIsQueuedAgainNotCalledDamaged) {
  back_up({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  fs::remove(dst / "a.txt");

  const auto report = verify();
  ASSERT_EQ(verdicts(report), std::vector{CopyVerdict::missing});
  EXPECT_EQ(report.damaged, 0);
  EXPECT_EQ(row("a.txt")->status, STATUS_PENDING);
  EXPECT_EQ(full().copied, 1);
  EXPECT_EQ(read_file(dst / "a.txt"), "alpha");
}

TEST_F(Verify, TheThirdDamagedCopyOnADriveWithinThirtyDaysSaysTheDriveMayBeFailing) {
  back_up({{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
  flip_byte(dst / "a.txt", 1);
  flip_byte(dst / "b.txt", 1);
  EXPECT_FALSE(verify().drive_failing);
  EXPECT_TRUE(db.problems(job.id).empty());

  flip_byte(dst / "c.txt", 1);
  const auto report = verify();
  EXPECT_TRUE(report.drive_failing);
  const auto problems = db.problems(job.id);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, PROBLEM_DRIVE);
  EXPECT_EQ(problems[0].message, drive_failing_message(3, job.destination));
  // The job asks for attention (the tray tells it), and a full pass does not clear it.
  full();
  EXPECT_EQ(db.problems(job.id).size(), 1u);
  EXPECT_EQ(publish_status(db, job.id).word, STATE_ERROR);

  // Thirty days on, with nothing more found, the verification lets it go.
  clock.advance(31 * 86400.0);
  verify();
  EXPECT_TRUE(db.problems(job.id).empty());
}

TEST_F(Verify, TheRollingCheckReadsTheLongestUnverifiedFirstWithinItsShare) {
  // The share of one pass: every copy read once a cycle at the usual pass interval.
  const struct {
    std::int64_t files;
    long long days;
    std::int64_t share;
  } shares[] = {{0, 30, 0}, {10, 0, 0}, {1, 30, 1}, {1440, 30, 1}, {1441, 30, 2}, {100000, 30, 70}, {5, 1, 1}};
  for (const auto& s : shares) EXPECT_EQ(slice_files(s.files, 1800.0, s.days), s.share) << s.files << " " << s.days;

  back_up({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  // b.txt was copied before fingerprints were kept: it comes first, and takes its fingerprint.
  db.execute("UPDATE files SET fingerprint=NULL WHERE rel_key='b.txt'");
  VerifyOptions two;
  two.max_files = 2;
  const auto first = verify(two);
  EXPECT_EQ(first.checked, 2);
  EXPECT_EQ(row("b.txt")->fingerprint, fingerprint_of("b", 1));
  EXPECT_TRUE(row("b.txt")->verified_at);
  EXPECT_FALSE(db.verified_through(job.id));
  // The next share starts with the one not read yet; a share never records a whole verification.
  VerifyOptions one;
  one.max_files = 1;
  verify(one);
  EXPECT_TRUE(db.verified_through(job.id));
  EXPECT_FALSE(db.verification(job.id));
  // The byte cap: one copy at least, however large.
  VerifyOptions capped;
  capped.max_bytes = 1;
  EXPECT_EQ(verify(capped).checked, 1);
}

TEST_F(Verify, ItStopsAsSoonAsCopiesAreWaiting) {
  back_up({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  flip_byte(dst / "a.txt");
  VerifyOptions options;
  options.keep_going = [] { return false; };
  const auto report = verify(options);
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.checked, 0);
  EXPECT_FALSE(db.verification(job.id));
  EXPECT_NE(read_file(dst / "a.txt"), "alpha");
}

// Restore checks what it restores against the fingerprint the copy recorded.
TEST_F(Verify, ARestoreRefusesADamagedCopyAndOffersTheNewestSoundOne) {
  back_up({{"a.txt", "version one"}});
  write_at(src / "a.txt", "version two", T0 + 1'000'000'000);
  ASSERT_EQ(full().copied, 1);
  write_at(src / "a.txt", "version six", T0 + 2'000'000'000);
  ASSERT_EQ(full().copied, 1);
  const auto stored = names_in(versions_of("a.txt"));
  ASSERT_EQ(stored.size(), 2u);  // oldest first by name
  const KnownFingerprint known = [&](const std::string& version_id, std::int64_t size,
                                     std::int64_t mtime_ns) -> std::optional<std::string> {
    if (!version_id.empty()) return db.version_fingerprint(job.id, "a.txt", size, mtime_ns);
    const auto r = row("a.txt");
    return r->size == size && r->mtime_ns == mtime_ns ? r->fingerprint : std::nullopt;
  };
  const RestoreTarget elsewhere{Placement::elsewhere, to_utf8(dir / "out")};
  fs::create_directories(dir / "out");

  // The newest version damaged: refused, the live copy offered.
  flip_byte(versions_of("a.txt") / stored[1], 1);
  auto result = restore_to(fsys, job, "a.txt", stored[1], elsewhere, clock, known);
  EXPECT_TRUE(result.damaged);
  EXPECT_EQ(result.error, MSG_DAMAGED);
  EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
  EXPECT_EQ(result.offer_version_id, "");

  // The live copy damaged too: the oldest version is the newest sound copy.
  flip_byte(dst / "a.txt", 1);
  result = restore_to(fsys, job, "a.txt", "", elsewhere, clock, known);
  EXPECT_TRUE(result.damaged);
  EXPECT_EQ(result.offer_version_id, stored[0]);
  EXPECT_TRUE(names_in(dir / "out").empty());

  // That one restores, checked.
  result = restore_to(fsys, job, "a.txt", stored[0], elsewhere, clock, known);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(read_file(dir / "out" / "a.txt"), "version one");
}

}  // namespace
}  // namespace vellowen::engine
