#include "vellowen/ui/session.h"

#include "vellowen/app_info.h"
#include "vellowen/log.h"
#include "vellowen/paths.h"

namespace vellowen::ui {

Session::Session(const Config& config, ApiOptions options) {
  log::setup(log_file());
  db_ = std::make_shared<Database>();
  engine_ = std::make_shared<engine::Engine>(config, db_);
  api_ = std::make_unique<Api>(config, db_, engine_, std::move(options));
  log::get("vellowen")->info("{} starting with {} job(s)", APP_NAME, config.jobs.size());
}

Session::~Session() { shutdown(); }

void Session::start() { engine_->start(); }

void Session::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  engine_->stop();
  // A pass let go after its time-out holds the database too; closing ends its remaining writes.
  db_->close();
}

}  // namespace vellowen::ui
