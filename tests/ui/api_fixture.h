// Shared by the bridge's tests: a real configuration file, state database and engine in a temporary
// folder (every application folder of the program points there), with the clock, the pickers, the
// opener, the sign-in entry and the volumes' free space faked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/faulty_fs.h"
#include "support/temp_dir.h"
#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/orchestrator.h"
#include "vellowen/paths.h"
#include "vellowen/ui/api.h"

namespace vellowen::testing {

using ui::Json;

inline constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

// Every path below a chosen folder reads as lying on a volume of its own, with the given space;
// other paths are the real ones. Faults can be injected as in FaultyFileSystem.
class FakeVolumes : public FaultyFileSystem {
 public:
  void add(const fs::path& root, std::uint64_t free_bytes, std::uint64_t total_bytes) {
    std::lock_guard lock(mutex_);
    volumes_.push_back({root, {free_bytes, total_bytes}, 0xFA4E0000ull + volumes_.size()});
  }
  sysio::Space space(const fs::path& path) override {
    if (const auto* v = volume_of(path)) return v->space;
    return FaultyFileSystem::space(path);
  }
  sysio::FileInfo stat(const fs::path& path, bool follow) override {
    auto info = FaultyFileSystem::stat(path, follow);
    if (const auto* v = volume_of(path)) info.device = v->device;
    return info;
  }

 private:
  struct Volume {
    fs::path root;
    sysio::Space space;
    std::uint64_t device;
  };
  const Volume* volume_of(const fs::path& path) {
    std::lock_guard lock(mutex_);
    for (const auto& v : volumes_) {
      if (is_at_or_below(path, v.root)) return &v;
    }
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<Volume> volumes_;
};

// Pickers that answer what the test set, and remember the titles they were shown with.
class FakeDialogs : public ui::Dialogs {
 public:
  std::optional<std::string> folder;
  std::vector<std::string> files;
  std::vector<std::string> titles;
  std::optional<std::string> choose_folder(const std::string& title) override {
    titles.push_back(title);
    return folder;
  }
  std::vector<std::string> choose_files(const std::string& title) override {
    titles.push_back(title);
    return files;
  }
};

// Remembers what would have been opened.
class RecordingOpener : public ui::Opener {
 public:
  std::vector<std::string> folders;
  std::vector<std::string> addresses;
  void open_folder(const std::string& path) override { folders.push_back(path); }
  void open_address(const std::string& address) override { addresses.push_back(address); }
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    fs::create_directories(src);
    fs::create_directories(dest);
  }
  ~ApiTest() override {
    api_.reset();
    if (engine) engine->stop();
  }

  // The bridge over a configuration (saved first unless it is the default one, as the program
  // finds it) with a real engine that has not been started, unless `with_engine` is false.
  ui::Api& make_api(const Config& config = {}, bool with_engine = true) {
    if (config != Config{}) save(config);
    api_.reset();
    if (engine) engine->stop();
    engine = with_engine ? std::make_shared<engine::Engine>(config, db) : nullptr;
    api_ = std::make_unique<ui::Api>(config, db, engine, api_options(sign_ins));
    api_->attach_dialogs(dialogs);
    return *api_;
  }

  // The fakes of this fixture, with sign-in changes recorded in `applied`.
  ui::ApiOptions api_options(std::vector<bool>& applied) {
    ui::ApiOptions options;
    options.fsys = &volumes;
    options.clock = &clock;
    options.opener = &opener;
    options.apply_sign_in = [&applied](bool enabled) { applied.push_back(enabled); };
    return options;
  }

  // A job of src mirrored to dest.
  Job job(const std::string& name = "Documents") const {
    Job j = Job::create(name, {to_utf8(src)}, to_utf8(dest));
    return j;
  }

  Json call(std::string_view operation, Json args = Json::array()) { return api_->call(operation, args); }

  // The configuration as saved.
  Config saved() const { return load(); }

  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir / "roaming").c_str()};
  ScopedEnv localappdata{"LOCALAPPDATA", (dir / "local").c_str()};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", (dir / "xdg").c_str()};
  fs::path src = dir / "src";
  fs::path dest = dir / "dest";
  FakeClock clock;
  FakeVolumes volumes;
  std::shared_ptr<Database> db = std::make_shared<Database>(dir / "state.db", clock);
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  RecordingOpener opener;
  std::vector<bool> sign_ins;

 private:
  std::unique_ptr<ui::Api> api_;
};

}  // namespace vellowen::testing
