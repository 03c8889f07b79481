// The GTK main loop as the window and tray hosts share it: work handed to the main thread from
// any other, and GLib's and WebKit's log messages routed into the text log.
#pragma once

#include <functional>

namespace vellowen::ui::host {

// Notes the calling thread as the one that runs the GTK loop. Call once, before anything is posted.
void set_main_thread();
bool on_main_thread();

// Runs work on the main thread: at once when called there, otherwise at the loop's next turn
// (never if the loop has ended). Never waits.
void run_on_main(std::function<void()> work);

// Sends every GLib log message (GTK's, WebKit's) to the text log under log::HOST_LOGGER, so the
// file writer's noise filter keeps all but the critical ones out. Once per process.
void route_glib_log();

}  // namespace vellowen::ui::host
