// Micro-benchmark of the filters: Filters::allows with the default exclude list, the question the
// scanner asks about every file of every source tree (target: at least 2 million calls a second).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vellowen/config.h"
#include "vellowen/engine/filters.h"

namespace {

using vellowen::engine::Filters;

// Relative paths as a scan meets them: mostly ordinary documents a few folders deep, some that the
// default list excludes, some with letters beyond ASCII.
std::vector<std::string> sample_paths() {
  static const char* const names[] = {
      "Quarterly report 2024.docx", "IMG_20240611_101500.jpg", "notes.txt", "~$budget.xlsx",
      "download.crdownload",        "Thumbs.db",               "cache.tmp", "Été à Montréal.png",
      "invoice-00123.pdf",          "presentation.pptx",       "desktop.ini", "Ünterlagen/übersicht.odt"};
  std::vector<std::string> paths;
  for (int i = 0; i < 1024; ++i)
    paths.push_back(fmt::format("Documents/d{:03}/s{:02}/{}", i % 40, i % 50, names[i % std::size(names)]));
  return paths;
}

void BM_AllowsDefaultExcludes(benchmark::State& state) {
  const Filters filters(vellowen::default_excludes());
  const auto paths = sample_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filters.allows(paths[i]));
    i = (i + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowsDefaultExcludes);

void BM_PrunesDirDefaultExcludes(benchmark::State& state) {
  const Filters filters(vellowen::default_excludes());
  std::vector<std::string> folders;
  for (int i = 0; i < 1024; ++i) folders.push_back(fmt::format("Documents/d{:03}/s{:02}", i % 40, i % 50));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filters.prunes_dir(folders[i]));
    i = (i + 1) % folders.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrunesDirDefaultExcludes);

}  // namespace

BENCHMARK_MAIN();
