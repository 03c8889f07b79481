// The notifier tests' fixture on either platform: a temp folder with a source "src" (holding
// "sub/deep"), a Recorder, and a notifier watching the source, started.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/change_recorder.h"
#include "support/temp_dir.h"
#include "vellowen/engine/notifier.h"
#include "vellowen/paths.h"

namespace vellowen::testing {

// Adds text at the end of a file, as an editor saving it would change it.
inline void append(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// A path as the notifier reports it.
inline std::string reported(const std::filesystem::path& path) { return to_utf8(path); }

class WatchedSource {
 public:
  using MakeNotifier = std::function<std::unique_ptr<engine::Notifier>(std::shared_ptr<engine::ChangeHandler>)>;

  // prepare sets the recorder up (hold or throw) before the notifier exists.
  WatchedSource(const MakeNotifier& make, bool recursive, const std::function<void(Recorder&)>& prepare) {
    std::filesystem::create_directories(src / "sub" / "deep");
    if (prepare) prepare(*recorder);
    notifier = make(recorder);
    notifier->add_watch(src, recursive);
    notifier->start();
  }
  ~WatchedSource() {
    recorder->release();  // a thread held in its first report could not end otherwise
    if (notifier) {
      notifier->stop();
      notifier->join(5.0);
    }
  }
  WatchedSource(const WatchedSource&) = delete;
  WatchedSource& operator=(const WatchedSource&) = delete;

  // Reports come in order: once a marker made after something is seen, that something has been
  // reported if it ever will be.
  void settle_with_marker() {
    const auto marker = src / fmt::format("marker-{}", markers_++);
    write_file(marker, "m");
    ASSERT_TRUE(recorder->wait_for(engine::ChangeKind::created, reported(marker))) << recorder->dump();
  }

  TempDir tmp;
  std::filesystem::path src = tmp / "src";
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<engine::Notifier> notifier;

 private:
  int markers_ = 0;
};

}  // namespace vellowen::testing
