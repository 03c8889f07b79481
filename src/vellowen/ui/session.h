// What the window application and the development host both run on, started the same way: the text
// log, the one state database, the engine on the configuration and the bridge over the three; and
// shut down in order: the engine stopped (each worker waited for up to its time-out), then the
// database closed with its final checkpoint.
#pragma once

#include <memory>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/engine/orchestrator.h"
#include "vellowen/ui/api.h"

namespace vellowen::ui {

class Session {
 public:
  // Sets up the text log at log_file(), opens the state database at state_db(), builds the engine
  // (not started) and the bridge on the configuration, and logs "{APP_NAME} starting with {n}
  // job(s)". Throws what the log or the database throws when they cannot be opened.
  explicit Session(const Config& config, ApiOptions options = {});
  // Shuts down.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the engine: a worker for every enabled job.
  void start();
  // Stops the engine, then closes the database. Idempotent; after it every database call fails.
  void shutdown();

  Api& api() { return *api_; }
  engine::Engine& engine() { return *engine_; }
  Database& database() { return *db_; }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<Api> api_;
  bool shut_down_ = false;
};

}  // namespace vellowen::ui
