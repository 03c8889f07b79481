// Kills `vellowen run-once` with SIGKILL at random moments and checks that the mirror only ever
// holds whole files, that the state database survives, and that the next pass finishes the work.
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vellowen {
namespace {

using testing::app_env;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

std::string fmt_path(int i) {
  return "d" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".bin";
}

std::string random_bytes(std::mt19937& rng, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Every mirror file (outside the control folder) must equal one of the versions its source has had.
void expect_only_whole_files(const fs::path& src, const fs::path& dest,
                             const std::map<std::string, std::vector<std::string>>& versions) {
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vellowen") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const auto rel = fs::relative(it->path(), dest).generic_string();
    const auto found = versions.find(rel);
    ASSERT_NE(found, versions.end()) << "mirror holds a file the source never had: " << rel;
    const auto content = read_file(it->path());
    bool whole = false;
    for (const auto& v : found->second) whole = whole || v == content;
    EXPECT_TRUE(whole) << rel << " is not a whole version of its source (" << content.size() << " bytes)";
  }
  (void)src;
}

TEST(CrashSafety, KilledPassesLeaveOnlyWholeFilesAndTheNextPassFinishes) {
  TempDir home;
  const auto src = home / "source";
  const auto dest = home / "mirror";
  std::mt19937 rng(20261216);
  std::map<std::string, std::vector<std::string>> versions;
  for (int i = 0; i < 300; ++i) {
    const auto rel = fmt_path(i);
    const std::size_t size = i % 15 == 0 ? (2u << 20) + rng() % (4u << 20) : 1 + rng() % 20000;
    auto content = random_bytes(rng, size);
    write_file(src / rel, content);
    versions[rel].push_back(std::move(content));
  }
  const auto options = app_env(home.path());
  write_file(home / "roaming" / "Vellowen" / "config.json",
             "{\"jobs\": [{\"id\": \"crash\", \"name\": \"Crash\", \"sources\": [\"" + src.generic_string() +
                 "\"], \"destination\": \"" + dest.generic_string() + "\"}]}");
  const std::vector<std::string> run_once = {testing::vellowen_binary(), "run-once"};

  std::uniform_int_distribution<int> delay_ms(0, 400);
  int interrupted_mid_copy = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 3) {
      // Overwrite some sources so that killed passes also meet versioned overwrites.
      for (int i = 0; i < 300; i += 10) {
        const auto rel = fmt_path(i);
        auto content = random_bytes(rng, 1 + rng() % 300000);
        write_file(src / rel, content);
        versions[rel].push_back(std::move(content));
      }
    }
    // Kill at a random moment once the pass is copying (a temporary copy of this round exists), so
    // a slow start on a busy machine does not let every kill land before the first copy.
    const auto tmp = dest / ".vellowen" / "tmp";
    std::set<std::string> leftovers;
    if (fs::exists(tmp))
      for (const auto& e : fs::directory_iterator(tmp)) leftovers.insert(e.path().filename().string());
    const auto copying = [&] {
      std::error_code ec;
      for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
        if (!leftovers.count(it->path().filename().string())) return true;
      return false;
    };
    const int pid = testing::start_process(run_once, options);
    bool exited = false;
    for (int waited_ms = 0; waited_ms < 30000 && !copying(); ++waited_ms) {
      if (testing::has_exited(pid)) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    if (!exited) testing::stop_process(pid, SIGKILL);
    if (fs::exists(dest)) expect_only_whole_files(src, dest, versions);
    int mirrored = 0;
    if (fs::exists(dest)) {
      for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
        mirrored += it->is_regular_file() && it->path().generic_string().find("/.vellowen/") == std::string::npos;
    }
    interrupted_mid_copy += mirrored > 0 && mirrored < 300;
    std::fprintf(stderr, "round %d: killed with %d of 300 files mirrored\n", round, mirrored);

    const auto status = run_process({testing::vellowen_binary(), "status"}, options);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");  // no warning about a damaged database
    for (const auto& entry : fs::directory_iterator(home / "local" / "Vellowen")) {
      EXPECT_EQ(entry.path().filename().string().find("state.db.corrupt-"), std::string::npos);
    }
  }

  // The test only proves something if some kill landed while files were being copied.
  EXPECT_GT(interrupted_mid_copy, 0);

  const auto last = run_process(run_once, options);
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  for (const auto& [rel, contents] : versions) {
    ASSERT_TRUE(fs::exists(dest / rel)) << rel;
    EXPECT_TRUE(read_file(dest / rel) == contents.back()) << rel;
  }
  // Independently of our own bookkeeping: same content, sizes and modification times.
  // Folder times are not part of the mirror's promise (-O leaves them out).
#ifdef _WIN32
  // No rsync beside the Windows program: the same comparison file by file, both ways.
  std::size_t source_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    ++source_files;
    const auto copy = dest / fs::relative(entry.path(), src);
    ASSERT_TRUE(fs::is_regular_file(copy)) << copy.string();
    EXPECT_EQ(fs::file_size(copy), entry.file_size()) << copy.string();
    EXPECT_EQ(fs::last_write_time(copy), entry.last_write_time()) << copy.string();
    EXPECT_TRUE(read_file(copy) == read_file(entry.path())) << copy.string();
  }
  std::size_t mirror_files = 0;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vellowen") {
      it.disable_recursion_pending();
      continue;
    }
    mirror_files += it->is_regular_file();
  }
  EXPECT_EQ(mirror_files, source_files);
#else
  const auto rsync = run_process({"rsync", "-a", "-O", "--dry-run", "--itemize-changes", "--checksum",
                                  "--exclude=.vellowen", src.generic_string() + "/", dest.string() + "/"});
  EXPECT_EQ(rsync.status, 0) << rsync.err;
  EXPECT_EQ(rsync.out, "");
#endif
}

}  // namespace
}  // namespace vellowen
