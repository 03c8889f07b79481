/*
 * Builds the parts of a running program in the order they depend on each other, and takes them
 * down in the reverse direction: the engine stops before its database closes. The result of the
 * stop is kept, so that the caller can choose between a normal return and end_now.
 */
#include "vellowen/ui/session.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <spdlog/spdlog.h>

#include "vellowen/app_info.h"
#include "vellowen/log.h"
#include "vellowen/paths.h"

namespace vellowen::ui {

Session::Session(const Config& config, ApiOptions options,
                 const std::function<void(engine::EngineServices&)>& adjust) {
  log::setup(log_file());
  db_ = std::make_shared<Database>();
  auto services = engine::EngineServices::standard(db_);
  if (adjust) adjust(*services);
  engine_ = std::make_shared<engine::Engine>(config, services);
  api_ = std::make_unique<Api>(config, db_, engine_, std::move(options));
  log::get("vellowen")->info("{} starting with {} job(s)", APP_NAME, config.jobs.size());
}

Session::~Session() { shutdown(); }

void Session::start() { engine_->start(); }

void Session::shutdown() {
  if (shut_down_) return;
  // Set before the work, so the destructor does nothing after an explicit shutdown.
  shut_down_ = true;
  let_go_ = !engine_->stop();
  // A pass let go after its time-out holds the database too; closing ends its remaining writes.
  db_->close();
}

void end_now(int status) {
  log::get("vellowen")->warn("a backup pass was still finishing; the process ends without waiting for it");
  // _Exit flushes no buffers, so the loggers and both kinds of output stream are flushed by hand
  // first.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vellowen::ui
