// What the window application and the development host both run on, started the same way: the text
// log, the one state database, the engine on the configuration and the bridge over the three; and
// shut down in order: the engine stopped (each worker waited for up to its time-out), then the
// database closed with its final checkpoint.
#pragma once

#include <functional>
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
  // adjust: changes the engine's services before the engine is built (the development host's test
  // settings).
  explicit Session(const Config& config, ApiOptions options = {},
                   const std::function<void(engine::EngineServices&)>& adjust = {});
  // Shuts down.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the engine: a worker for every enabled job.
  void start();
  // Stops the engine, then closes the database. Idempotent; after it every database call fails.
  void shutdown();
  // After shutdown: whether a worker's pass was let go after its time-out and still runs. Such a
  // thread may use anything the process tears down on its way out (static objects, the log), so
  // the caller then ends the process with end_now() instead of returning from main.
  bool let_go() const { return let_go_; }

  Api& api() { return *api_; }
  engine::Engine& engine() { return *engine_; }
  Database& database() { return *db_; }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<Api> api_;
  bool shut_down_ = false;
  bool let_go_ = false;
};

// Flushes standard output and the text log and ends the process with status, without running
// static destructors or atexit handlers (a pass let go may still be using them). The database
// must be closed first, which ends the let-go pass's remaining writes.
[[noreturn]] void end_now(int status);

}  // namespace vellowen::ui
