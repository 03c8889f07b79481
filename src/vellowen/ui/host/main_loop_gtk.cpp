#include "vellowen/ui/host/main_loop_gtk.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <thread>

#include "vellowen/log.h"

namespace vellowen::ui::host {
namespace {

std::thread::id main_thread;

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) return spdlog::level::critical;
  if (flags & G_LOG_LEVEL_CRITICAL) return spdlog::level::err;
  if (flags & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return spdlog::level::info;
  return spdlog::level::debug;
}

GLogWriterOutput write_to_log(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string domain;
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string key = fields[i].key;
    if (fields[i].length >= 0) continue;  // only the text fields are wanted
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  const std::string name = domain.empty() ? log::HOST_LOGGER : std::string(log::HOST_LOGGER) + "." + domain;
  log::get(name)->log(level_of(flags), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void set_main_thread() { main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void route_glib_log() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_to_log, nullptr, nullptr); });
}

}  // namespace vellowen::ui::host
