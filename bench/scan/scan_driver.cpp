// One full scan of a tree as a process of its own, for whole-process comparisons (time, peak
// memory) with find. The job has the tree as its only source, the mirror as its destination and the
// default exclude list; its rows live in the given state database under the id "bench".
//
//   scan_driver SOURCE MIRROR STATE_DB
// prints: files_seen=N changed=N skipped=N unreadable=N completed=0|1 scan_seconds=S
#include <chrono>
#include <cstdio>
#include <exception>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/scanner.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: scan_driver SOURCE MIRROR STATE_DB\n");
    return 2;
  }
  try {
    vellowen::Database db{std::filesystem::path(argv[3])};
    auto job = vellowen::Job::create("Benchmark", {argv[1]}, argv[2]);
    job.id = "bench";
    const auto start = std::chrono::steady_clock::now();
    const auto result = vellowen::engine::scan(vellowen::real_file_system(), job, db);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("files_seen=%lld changed=%lld skipped=%lld unreadable=%lld completed=%d scan_seconds=%.3f\n",
                result.files_seen, result.changed, result.skipped, result.unreadable, result.completed ? 1 : 0,
                took.count());
    db.close();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_driver: %s\n", e.what());
    return 1;
  }
}
