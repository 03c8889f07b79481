// How long the window's status poll (get_state, what the tray asks every 3 s and the page every
// second) waits while the user changes a setting that touches every job. Five jobs, each with a
// source of small files and its own destination, run their first full passes; meanwhile one
// setting of every job changes (each worker is stopped and replaced), again and again. A thread
// polls get_state every 20 ms throughout and records how long each call took.
//
// The figure is the ratio of the poll's worst wait during reloads to its worst wait with nothing
// reloading, beside how long each reload took: a reload that held the engine's lock while it
// stopped workers would make the poll wait about as long as the reload.
//
//   cmake --build --preset release --target reload_bench
//   build/release/bench/reload_bench [files per job, default 5000] [reloads, default 10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/orchestrator.h"
#include "vellowen/paths.h"
#include "vellowen/ui/api.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Polls {
  std::mutex mutex;
  std::vector<double> idle, reloading;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int reloads = argc > 2 ? std::atoi(argv[2]) : 10;
  const auto root = fs::temp_directory_path() / fmt::format("vellowen-reload-bench-{}", ::getpid());
  fs::create_directories(root);
  // Everything of the program's own (state database, pass locks) goes below root too.
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  vellowen::Config config;
  for (int j = 0; j < 5; ++j) {
    const auto src = root / fmt::format("src{}", j);
    for (int i = 0; i < files; ++i) {
      const auto dir = src / fmt::format("d{:03}", i / 100);
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / fmt::format("f{:05}.txt", i)) << std::string(2048, static_cast<char>('a' + i % 26));
    }
    auto job = vellowen::Job::create(fmt::format("Job {}", j), {src.string()}, (root / fmt::format("dest{}", j)).string());
    config.jobs.push_back(job);
  }

  auto db = std::make_shared<vellowen::Database>(root / "state.db");
  auto engine = std::make_shared<vellowen::engine::Engine>(config, db);
  vellowen::ui::Api api(config, db, engine);

  Polls polls;
  std::atomic<bool> reloading{false}, done{false};
  std::thread poller([&] {
    while (!done) {
      const bool during = reloading;
      const auto start = Clock::now();
      api.call("get_state", vellowen::ui::Json::array());
      const double took = ms_since(start);
      {
        std::lock_guard lock(polls.mutex);
        (during || reloading ? polls.reloading : polls.idle).push_back(took);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  engine->start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first passes are under way; idle polls
  std::vector<double> reload_ms;
  for (int r = 0; r < reloads; ++r) {
    for (auto& job : config.jobs) job.settle_seconds = 5.0 + (r + 1) * 0.5;  // every job changes
    reloading = true;
    const auto start = Clock::now();
    engine->reload(config);
    reload_ms.push_back(ms_since(start));
    reloading = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  done = true;
  poller.join();
  engine->stop();
  db->close();

  const double idle_max = percentile(polls.idle, 1.0), during_max = percentile(polls.reloading, 1.0);
  std::printf("reload of 5 jobs x %d files, %d times\n", files, reloads);
  std::printf("  reload itself:           median %8.1f ms   max %8.1f ms\n", percentile(reload_ms, 0.5),
              percentile(reload_ms, 1.0));
  std::printf("  get_state, no reload:    median %8.2f ms   max %8.2f ms   (%zu polls)\n", percentile(polls.idle, 0.5),
              idle_max, polls.idle.size());
  std::printf("  get_state, during:       median %8.2f ms   max %8.2f ms   (%zu polls)\n",
              percentile(polls.reloading, 0.5), during_max, polls.reloading.size());
  std::printf("  worst poll during reloads / worst poll without: %.2f\n", idle_max > 0 ? during_max / idle_max : 0.0);
  std::printf("  worst poll during reloads / longest reload:     %.2f\n",
              percentile(reload_ms, 1.0) > 0 ? during_max / percentile(reload_ms, 1.0) : 0.0);
  fs::remove_all(root);
  return 0;
}
