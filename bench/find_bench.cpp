// The restore screen's search box over a large backup: engine::find (what the find_files bridge
// operation runs) over 100,000 backed-up files in the state database, with stored versions and
// deleted copies on disk, side by side with `find DIR -iname '*query*'` over the same mirror tree
// (the listing floor a user would reach for), as a ratio. Each query is timed over several rounds
// after one warm-up; the figures are medians (best–worst).
//
//   cmake --preset release && cmake --build --preset release --target find_bench
//   build/release/bench/find_bench [files, default 100000] [rounds, default 7]
//                                  (files in $VELLOWEN_BENCH_DIR, else the temp folder)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/restore.h"
#include "vellowen/engine/search.h"
#include "vellowen/file_system.h"
#include "vellowen/paths.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* WORDS[] = {"report", "invoice", "photo", "notes", "budget",
                                 "draft",  "letter",  "scan",  "summary", "plan"};
constexpr const char* EXTENSIONS[] = {".txt", ".pdf", ".jpg", ".docx", ".xlsx"};
constexpr std::int64_t NS = 1'000'000'000;
constexpr std::int64_t BASE_TIME_NS = 1'700'000'000 * NS;

fs::path make_root() {
  const char* env = std::getenv("VELLOWEN_BENCH_DIR");
  std::string pattern = ((env && *env) ? fs::path(env) : fs::temp_directory_path()) / "vellowen-find-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the benchmark files");
  return fs::path(pattern);
}

std::string file_name(int i) {
  return fmt::format("{}-{:06}{}", WORDS[i % 10], i, EXTENSIONS[(i / 10) % 5]);
}

std::string rel_of(int i) { return fmt::format("Documents/p{:03}/drafts/{}", i % 500, file_name(i)); }

void touch(const fs::path& path, const std::string& content = "") {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct Figure {
  double median = 0;
  double best = 0;
  double worst = 0;
};

Figure figure(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front(), times.back()};
}

// One `find` process over the tree, its output thrown away; the whole process's wall time.
double time_find(const fs::path& tree, const std::string& pattern) {
  const auto start = Steady::now();
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("find", "find", tree.c_str(), "-iname", pattern.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("find failed");
  return ms_since(start);
}

std::string ms(double value) { return value < 10 ? fmt::format("{:.2f} ms", value) : fmt::format("{:.1f} ms", value); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines as they come, also into a pipe
  const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int versioned = files / 50;  // files with two stored versions each
  const int deleted = files / 100;   // deleted copies in the quarantine

  const auto root = make_root();
  const auto destination = root / "mirror";
  vellowen::Job job;
  job.id = "8c0f6a52-3b1e-4d8e-9a55-0d7c1f2e9b10";
  job.name = "Documents";
  job.sources = {(root / "source" / "Documents").string()};
  job.destination = destination.string();

  fmt::print("Making {} files in a mirror, {} stored versions and {} deleted copies below {}\n", files,
             versioned * 2, deleted, root.string());
  const auto made = Steady::now();
  {
    vellowen::Database db(root / "state.db");
    for (int folder = 0; folder < std::min(files, 500); ++folder)
      fs::create_directories(destination / fmt::format("Documents/p{:03}/drafts", folder));
    for (int i = 0; i < files; ++i) {
      const auto rel = rel_of(i);
      touch(destination / rel);
      db.record_seen(job.id, rel, job.sources[0] + rel.substr(9), 0, BASE_TIME_NS + i * NS, vellowen::STATUS_OK,
                     std::nullopt, false);
    }
    db.commit();
    for (int i = 0; i < versioned; ++i) {
      const auto folder = vellowen::versions_dir(destination) / rel_of(i * 37 % files);
      fs::create_directories(folder);
      touch(folder / "2026-01-02T10-00-00.txt", "older");
      touch(folder / "2026-03-04T11-30-00.txt", "old");
    }
    for (int i = 0; i < deleted; ++i) {
      const auto folder = vellowen::deleted_dir(destination) / fmt::format("Old/{}", file_name(files + i));
      fs::create_directories(folder);
      touch(folder / "2026-05-06T09-15-00.txt", "gone");
    }
  }
  fmt::print("made in {:.1f} s\n\n", ms_since(made) / 1000);

  vellowen::Database db(root / "state.db");
  auto& fsys = vellowen::real_file_system();
  struct Query {
    std::string text;         // what the user types
    std::string find_pattern;  // the same for find -iname
  };
  const std::vector<Query> queries{
      {"report", "*report*"},              // a tenth of every kind
      {"INVOICE-004241", "*invoice-004241*"},  // one file
      {"*7.pdf", "*7.pdf"},                // a whole-name pattern
      {"no such name", "*no such name*"},  // nothing
  };

  fmt::print("{:<18} {:>8} {:>26} {:>26} {:>8}\n", "query", "hits", "engine::find, first page",
             "find -iname", "ratio");
  bool all_under = true;
  for (const auto& query : queries) {
    std::int64_t total = 0;
    std::vector<double> ours;
    std::vector<double> theirs;
    // One warm-up each, so both read a warm cache; then the rounds interleaved.
    vellowen::engine::find(fsys, db, job, query.text, 0, vellowen::engine::FIND_PAGE_SIZE);
    time_find(destination, query.find_pattern);
    for (int round = 0; round < rounds; ++round) {
      const auto start = Steady::now();
      const auto page = vellowen::engine::find(fsys, db, job, query.text, 0, vellowen::engine::FIND_PAGE_SIZE);
      ours.push_back(ms_since(start));
      total = page.total;
      theirs.push_back(time_find(destination, query.find_pattern));
    }
    const auto a = figure(ours);
    const auto b = figure(theirs);
    all_under = all_under && a.worst < 500;
    fmt::print("{:<18} {:>8} {:>26} {:>26} {:>8.2f}\n", query.text, total,
               fmt::format("{} ({}–{})", ms(a.median), ms(a.best), ms(a.worst)),
               fmt::format("{} ({}–{})", ms(b.median), ms(b.best), ms(b.worst)), a.median / b.median);
  }
  // Where the time goes: the database's rows, and the listings of the two stores.
  std::vector<double> reads;
  std::vector<double> listings;
  for (int round = 0; round < rounds; ++round) {
    auto start = Steady::now();
    const auto rows = db.mirrored_files(job.id);
    reads.push_back(ms_since(start));
    start = Steady::now();
    const auto stored = vellowen::engine::stored_copies(fsys, vellowen::versions_dir(destination)).size() +
                        vellowen::engine::stored_copies(fsys, vellowen::deleted_dir(destination)).size();
    listings.push_back(ms_since(start));
    if (rows.size() != static_cast<std::size_t>(files) || stored != static_cast<std::size_t>(versioned * 2 + deleted))
      throw std::runtime_error("the database or the stores do not hold what was made");
  }
  const auto r = figure(reads);
  const auto l = figure(listings);
  fmt::print("\nOf one search: reading the {} rows {} ({}–{}), listing the two stores {} ({}–{})\n", files,
             ms(r.median), ms(r.best), ms(r.worst), ms(l.median), ms(l.best), ms(l.worst));
  fmt::print("\nTarget: every search of {} files under 500 ms: {}\n", files, all_under ? "met" : "missed");
  fs::remove_all(root);
  return 0;
}
