// The real file system on Windows: native handles, sharing, the read-only attribute standing for the
// permission bits, identities and change times, and names outside the Basic Multilingual Plane.
#include "vellowen/file_system.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wine.h"
#include "vellowen/paths.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A file held open by someone else (another program, as far as the file system can tell), with
// the access and sharing that program chose.
class Holder {
 public:
  // OPEN_EXISTING makes nothing, so the file has to be there first. A refused open leaves
  // INVALID_HANDLE_VALUE in handle_ and throws nothing, which is why the tests assert open()
  // before they rely on the hold.
  Holder(const fs::path& path, DWORD access, DWORD share)
      : handle_(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  // The hold ends with the scope, so a test can put a Holder in an inner block and look at the
  // file afterwards without it.
  ~Holder() {
    if (open()) ::CloseHandle(handle_);
  }
  // Two copies would close the same handle twice, and the second close could hit an unrelated
  // handle that got the same value.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with a null handle.
  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Refuses nothing to other openers, so in the lock test the refusal can come from the byte-range
// lock and not from the open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The system's ERROR_ macros are signed; these constants have the type winerror_of returns, so
// EXPECT_EQ compares values of one signedness.
constexpr unsigned long FILE_NOT_FOUND = ERROR_FILE_NOT_FOUND;
constexpr unsigned long ALREADY_EXISTS = ERROR_ALREADY_EXISTS;
constexpr unsigned long DIR_NOT_EMPTY = ERROR_DIR_NOT_EMPTY;

// gtest builds a new fixture object for each test, so each has a TempDir of its own, while fsys
// refers to the file system that real_file_system() hands out.
class WindowsFs : public ::testing::Test {
 protected:
  // The path below the test's folder in extended form, as the engine hands paths over.
  fs::path at(const std::string& rel) const { return winutil::epath(dir / to_path(rel)); }

  // The system error a call ends in (none: 0).
  template <typename Call>
  static unsigned long winerror_of(Call call) {
    // Only OsError is turned into a number; any other exception goes on to gtest and fails the
    // test.
    try {
      call();
    } catch (const OsError& e) {
      // An OsError without a system code comes out as 0, just like success, so tests that expect a
      // failure compare with a nonzero code.
      return e.winerror().value_or(0);
    }
    return 0;
  }

  // Reads through the file system under test in pieces of up to 4096 bytes until a read returns 0,
  // the end of the file. Unlike read_file, it therefore also checks open_read and read.
  std::string read_all(const fs::path& path) {
    auto file = fsys.open_read(path);
    std::string out;
    char buffer[4096];
    while (const auto n = fsys.read(file, buffer, sizeof buffer)) out.append(buffer, n);
    fsys.close(file);
    return out;
  }

  // The counterpart of read_all: the file is made by the file system under test, so creating it is
  // checked as well. By default, content already there is replaced.
  void write_all(const fs::path& path, const std::string& content, sysio::Create how = sysio::Create::truncate) {
    auto file = fsys.open_write(path, how);
    fsys.write(file, content.data(), content.size());
    fsys.close(file);
  }

  // Asks the system directly, so the read-only bit is seen without passing through the mode
  // mapping under test.
  DWORD attributes_of(const fs::path& path) const { return ::GetFileAttributesW(path.c_str()); }

  FileSystem& fsys = real_file_system();
  TempDir dir;
};

// The holder's share mode of 0 refuses every later open for reading or writing, whatever sharing
// that open offers itself.
TEST_F(WindowsFs, AFileHeldOpenWithoutSharingRefusesReadingWithASharingViolation) {
  write_file(dir / "held.txt", "content");
  Holder other(at("held.txt"), GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_TRUE(other.open());
  try {
    fsys.open_read(at("held.txt"));
    FAIL() << "the file was opened";
  } catch (const OsError& e) {
    // 32 is ERROR_SHARING_VIOLATION. The error carries both the system's number and the errno
    // value it is mapped to, so both are checked.
    EXPECT_EQ(e.winerror(), 32u);
    EXPECT_EQ(e.code(), EACCES);
    EXPECT_EQ(e.path(), to_utf8(at("held.txt")));
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("[WinError 32] ", 0), 0u) << e.what();
  }
  // What it is can still be read: only its content is refused.
  const auto info = fsys.stat(at("held.txt"), true);
  EXPECT_EQ(info.kind, sysio::Kind::regular);
  EXPECT_EQ(info.size, 7);
}

TEST_F(WindowsFs, AFileAnotherProgramWritesWithSharingIsReadAllTheSame) {
  write_file(dir / "shared.txt", "content");
  // Sharing has to fit both ways: the holder already has write access, so open_read succeeds only
  // if it allows other writers too.
  Holder other(at("shared.txt"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(other.open());
  EXPECT_EQ(read_all(at("shared.txt")), "content");
}

TEST_F(WindowsFs, AReadOfALockedRegionGivesALockViolation) {
  if (testing::under_wine()) GTEST_SKIP() << "wine's byte-range locks do not refuse another handle's reads";
  write_file(dir / "locked.db", std::string(4096, 'x'));
  Holder other(at("locked.db"), GENERIC_READ | GENERIC_WRITE, SHARE_ALL);
  ASSERT_TRUE(other.open());
  OVERLAPPED region{};
  // The zeroed OVERLAPPED starts the region at offset 0, and 4096 bytes cover the whole file.
  // LOCKFILE_FAIL_IMMEDIATELY makes a lock that can't be had fail the assertion at once instead of
  // waiting.
  ASSERT_TRUE(::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4096, 0, &region));
  // A byte-range lock doesn't stop the file from being opened; the refusal, 33 for
  // ERROR_LOCK_VIOLATION, comes with the read.
  auto file = fsys.open_read(at("locked.db"));
  char buffer[64];
  EXPECT_EQ(winerror_of([&] { fsys.read(file, buffer, sizeof buffer); }), 33u);
  fsys.close(file);
  ::UnlockFileEx(other.get(), 0, 4096, 0, &region);
}

// The read-only attribute would make a replacing rename and a delete fail; both clear it first, and
// put it back when they fail all the same.
TEST_F(WindowsFs, ReadOnlyFilesAreReplacedAndRemoved) {
  write_file(dir / "new.txt", "new");
  write_file(dir / "mirror.txt", "old");
  ASSERT_TRUE(::SetFileAttributesW(at("mirror.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  fsys.rename(at("new.txt"), at("mirror.txt"));
  EXPECT_EQ(read_file(dir / "mirror.txt"), "new");
  EXPECT_FALSE(fs::exists(dir / "new.txt"));

  // The file under this name is now the former new.txt, which was not read-only, so the attribute
  // is set again for the delete.
  ASSERT_TRUE(::SetFileAttributesW(at("mirror.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  fsys.unlink(at("mirror.txt"));
  EXPECT_FALSE(fs::exists(dir / "mirror.txt"));
}

TEST_F(WindowsFs, AReadOnlyFileThatCannotBeRemovedStaysReadOnly) {
  write_file(dir / "kept.txt", "kept");
  ASSERT_TRUE(::SetFileAttributesW(at("kept.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  {
    // Opened by another program that does not let it be deleted meanwhile.
    Holder other(at("kept.txt"), GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(other.open());
    // Which error comes back is left open; what matters is that the delete fails and the attribute
    // survives it.
    EXPECT_NE(winerror_of([&] { fsys.unlink(at("kept.txt")); }), 0u);
  }
  EXPECT_EQ(read_file(dir / "kept.txt"), "kept");
  EXPECT_NE(attributes_of(at("kept.txt")) & FILE_ATTRIBUTE_READONLY, 0u);
  ::SetFileAttributesW(at("kept.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A stored version is the replaced mirror file under a second name: replacing or removing the
// mirror name must leave the version read-only if the file was.
TEST_F(WindowsFs, AReadOnlyFileKeptUnderASecondNameStaysReadOnly) {
  // Attributes belong to the file, not to one of its names. Clearing read-only through mirror.txt
  // therefore clears it for version.txt too, and it has to be put back through the name that
  // remains.
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    write_file(dir / "mirror.txt", "old");
    ASSERT_TRUE(::SetFileAttributesW(at("mirror.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    fsys.link(at("mirror.txt"), at("version.txt"));
    if (replace) {
      write_file(dir / "new.txt", "new");
      fsys.rename(at("new.txt"), at("mirror.txt"));
      EXPECT_EQ(read_file(dir / "mirror.txt"), "new");
    } else {
      fsys.unlink(at("mirror.txt"));
      EXPECT_FALSE(fs::exists(dir / "mirror.txt"));
    }
    EXPECT_EQ(read_file(dir / "version.txt"), "old");
    EXPECT_NE(attributes_of(at("version.txt")) & FILE_ATTRIBUTE_READONLY, 0u);
    ::SetFileAttributesW(at("version.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(dir / "version.txt");
    // Clears the way for the next round. After the "removed" round the name is already gone, and
    // fs::remove then returns false without an error.
    fs::remove(dir / "mirror.txt");
  }
}

TEST_F(WindowsFs, ModeBitsWithoutWriteStandForTheReadOnlyAttribute) {
  // Only writable or not survives the round trip: 0400 has no write bit and reads back as 0444,
  // while 0600 has one and reads back as 0666.
  const struct {
    std::uint32_t mode;
    bool read_only;
    std::uint32_t read_back;
  } cases[] = {{0444, true, 0444}, {0400, true, 0444}, {0644, false, 0666}, {0600, false, 0666}};
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0444 shows up as 292.
    SCOPED_TRACE(c.mode);
    const auto path = at("mode.txt");
    auto file = fsys.open_write(path);
    fsys.write(file, "x", 1);
    fsys.set_mode(file, c.mode);
    fsys.fsync(file);  // the handle still writes after the attribute changed
    fsys.close(file);
    EXPECT_EQ((attributes_of(path) & FILE_ATTRIBUTE_READONLY) != 0, c.read_only);
    EXPECT_EQ(fsys.stat(path, true).mode, c.read_back);
    // The next case then creates mode.txt afresh instead of opening a file that may be read-only.
    fsys.unlink(path);
  }
}

TEST_F(WindowsFs, ANameAlreadyTakenIsEexistAndKeepsWhatIsThere) {
  const struct {
    const char* name;
    // One signature serves all three calls; the exclusive create has no use for the source path.
    std::function<void(FileSystem&, const fs::path& from, const fs::path& to)> call;
  } cases[] = {
      {"link", [](FileSystem& f, const fs::path& from, const fs::path& to) { f.link(from, to); }},
      {"rename without replacing", [](FileSystem& f, const fs::path& from, const fs::path& to) { f.rename_no_replace(from, to); }},
      {"exclusive create", [](FileSystem& f, const fs::path&, const fs::path& to) { f.open_write(to, sysio::Create::exclusive); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "from.txt", "from");
    write_file(dir / "to.txt", "to");
    try {
      c.call(fsys, at("from.txt"), at("to.txt"));
      // ADD_FAILURE lets the remaining cases run, where FAIL would return from the whole test.
      ADD_FAILURE() << "the taken name was used";
    } catch (const OsError& e) {
      // The errno value is compared because Windows has two numbers for a taken name: 80 from an
      // exclusive create and 183 from making a link.
      EXPECT_EQ(e.code(), EEXIST) << e.what();
    }
    EXPECT_EQ(read_file(dir / "to.txt"), "to");
    // A refused rename must not have used up its source either.
    EXPECT_EQ(read_file(dir / "from.txt"), "from");
  }
}

// The copier compares a source's status before and after reading it; the three ways of reading a
// status must agree on a file that did not change.
TEST_F(WindowsFs, StatusByPathByHandleAndByListingAgree) {
  write_file(dir / "same.txt", "twelve bytes");
  fs::create_directory(dir / "sub");
  const auto by_path = fsys.stat(at("same.txt"), true);
  auto file = fsys.open_read(at("same.txt"));
  const auto by_handle = fsys.fstat(file);
  fsys.close(file);
  const auto listing = fsys.list_dir_status(winutil::epath(dir.path()));
  const auto entry = std::find_if(listing.begin(), listing.end(), [](const auto& e) { return e.name == "same.txt"; });
  ASSERT_NE(entry, listing.end());
  ASSERT_TRUE(entry->info);
  // The status by path is the yardstick; the other two are held against it field by field.
  for (const auto* info : {&by_handle, &*entry->info}) {
    EXPECT_EQ(info->kind, sysio::Kind::regular);
    EXPECT_EQ(info->size, 12);
    EXPECT_EQ(info->mtime_ns, by_path.mtime_ns);
    EXPECT_EQ(info->ctime_ns, by_path.ctime_ns);
    EXPECT_EQ(info->inode, by_path.inode);
    EXPECT_EQ(info->device, by_path.device);
    EXPECT_EQ(info->attributes, by_path.attributes);
  }
  // Three zeros would agree as well, so the identity and the change time must also be really
  // filled in.
  EXPECT_NE(by_path.inode, 0u);
  EXPECT_NE(by_path.ctime_ns, 0);
  const auto sub = std::find_if(listing.begin(), listing.end(), [](const auto& e) { return e.name == "sub"; });
  ASSERT_NE(sub, listing.end());
  EXPECT_EQ(sub->info->kind, sysio::Kind::directory);
  // The system's own enumeration of a folder includes "." and ".."; the listing must not.
  EXPECT_EQ(listing.size(), 2u);
}

TEST_F(WindowsFs, TimesRoundTripToTheSystemsTick) {
  // All are multiples of 100 ns and so must come back exactly: a current time, the epoch itself,
  // the start of 1950 and a time whose last tick is set.
  const std::int64_t cases[] = {1'600'000'000'123'456'700, 0, -631'152'000'000'000'000, 1'700'000'000'000'000'100};
  for (const auto ns : cases) {
    SCOPED_TRACE(ns);
    auto file = fsys.open_write(at("t.txt"));
    fsys.set_times(file, ns, ns);
    fsys.close(file);
    const auto info = fsys.stat(at("t.txt"), true);
    EXPECT_EQ(info.mtime_ns, ns);
    EXPECT_EQ(info.atime_ns, ns);
  }
  // Finer than the tick: rounded down to it, before 1970 too.
  const struct {
    std::int64_t ns;
    std::int64_t kept;
  } finer[] = {{1'600'000'000'123'456'789, 1'600'000'000'123'456'700}, {-631'152'000'000'000'050, -631'152'000'000'000'100}};
  // C++ integer division truncates toward zero, which would turn the negative case's final 050
  // into 000, a later time. Rounding down gives 100 there, just as 789 becomes 700 after 1970.
  for (const auto& c : finer) {
    auto file = fsys.open_write(at("t.txt"));
    fsys.set_times(file, c.ns, c.ns);
    fsys.close(file);
    EXPECT_EQ(fsys.stat(at("t.txt"), true).mtime_ns, c.kept) << c.ns;
  }
}

// Each of these characters takes four bytes in UTF-8 and a surrogate pair in Windows' UTF-16. A
// name that comes back equal has survived the conversion both ways.
TEST_F(WindowsFs, NamesOutsideTheBasicPlaneRoundTrip) {
  const std::string folder = "\xF0\x9F\x93\x81 Fotos";         // a folder sign, then a word
  const std::string name = "\xF0\x9F\x98\x80 \xF0\x90\x90\xB7.txt";  // a face and a Deseret letter
  fsys.mkdir(at(folder));
  // The separator is a backslash because the system does not convert forward slashes in
  // extended-form paths.
  write_all(at(folder + "\\" + name), "smile");
  const auto names = fsys.list_dir(at(folder));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, name);
  EXPECT_EQ(names[0].kind, sysio::Kind::regular);
  const auto listing = fsys.list_dir_status(at(folder));
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, name);
  EXPECT_EQ(read_all(at(folder + "\\" + name)), "smile");
  EXPECT_EQ(fsys.stat(at(folder + "\\" + name), false).size, 5);
}

TEST_F(WindowsFs, PathsBeyondTheClassicLimitWorkInExtendedForm) {
  // Each round adds a level of 41 characters until the total reaches 300, well past the classic
  // 260. From a 60-byte temporary folder that takes six levels, 60 + 246 = 306. Each name stays
  // short, as single names have a limit of their own.
  std::string rel;
  while (to_utf8(dir.path()).size() + rel.size() < 300) rel += std::string(40, 'd') + "\\";
  const auto folder = at(rel);
  fsys.make_dirs(folder);
  write_all(folder / "deep.txt", "deep");
  // The loop counted UTF-8 bytes, but the limit applies to UTF-16 units, so the length is checked
  // on the path really used.
  EXPECT_GT(folder.native().size(), 300u);
  EXPECT_EQ(read_all(folder / "deep.txt"), "deep");
  fsys.rename(folder / "deep.txt", folder / "deeper.txt");
  ASSERT_EQ(fsys.list_dir(folder).size(), 1u);
  EXPECT_EQ(fsys.list_dir(folder)[0].name, "deeper.txt");
  fsys.sync_dir(folder);
  fsys.unlink(folder / "deeper.txt");
  fsys.rmdir(folder);
}

TEST_F(WindowsFs, FoldersAreMadeSyncedAndRemoved) {
  fsys.mkdir(at("made"));
  fsys.mkdir(at("made"));  // already there: no error
  write_file(dir / "file", "f");
  // An existing folder is accepted, but a file under that name is not, or a caller would go on as
  // if it had a folder.
  EXPECT_EQ(winerror_of([&] { fsys.mkdir(at("file")); }), ALREADY_EXISTS);
  fsys.sync_dir(at("made"));
  try {
    fsys.sync_dir(at("missing"));
    ADD_FAILURE() << "a missing folder was synced";
  } catch (const OsError& e) {
    EXPECT_TRUE(sysio::is_missing_error(e)) << e.what();
  }
  write_file(dir / "made" / "x", "x");
  // rmdir does not empty a folder, so x has to be unlinked before the second attempt can succeed.
  EXPECT_EQ(winerror_of([&] { fsys.rmdir(at("made")); }), DIR_NOT_EMPTY);
  fsys.unlink(at("made\\x"));
  fsys.rmdir(at("made"));
  EXPECT_TRUE(fsys.status(at("made"), false).missing());
  // With a parent missing, the system answers "path not found" (3) instead of "file not found"
  // (2); both count as missing.
  EXPECT_TRUE(fsys.status(at("no\\such\\path"), false).missing());
  EXPECT_FALSE(fsys.can_sync_volume(at("")));
}

TEST_F(WindowsFs, SpaceAndAttributesOfTheVolume) {
  const auto space = fsys.space(winutil::epath(dir.path()));
  EXPECT_GT(space.total_bytes, 0u);
  EXPECT_LE(space.free_bytes, space.total_bytes);
  fs::create_directory(dir / "ctl");
  const auto bits = fsys.get_attributes(at("ctl"));
  EXPECT_NE(bits & FILE_ATTRIBUTE_DIRECTORY, 0u);
  fsys.set_attributes(at("ctl"), bits | FILE_ATTRIBUTE_HIDDEN);
  // Comparing the whole value shows that the hidden bit was added and no other bit was lost.
  EXPECT_EQ(fsys.get_attributes(at("ctl")), bits | FILE_ATTRIBUTE_HIDDEN);
  // A missing path must end in an error, not in the system's failure value passed off as attribute
  // bits.
  EXPECT_EQ(winerror_of([&] { fsys.get_attributes(at("missing")); }), FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vellowen
