// The tray on Linux desktops: a StatusNotifierItem through libayatana-appindicator3, its menu a
// GTK menu, notifications through libnotify. Lives in the GTK main loop.
#pragma once

#include <memory>

#include "vellowen/ui/tray.h"

namespace vellowen::ui::host {

// The tray host. available() is false when no StatusNotifier host watches the session bus (a
// desktop without a tray, or a bare X server).
std::shared_ptr<TrayHost> appindicator_tray_host();

}  // namespace vellowen::ui::host
