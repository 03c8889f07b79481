// The native folder and file pickers on Windows (the system's common item dialog), for a window
// whose page is shown by another program (a browser): each dialog is owned by a hidden window of
// our own that stays on top, placed over the page's window when one is given, so that it opens in
// front of the page rather than behind it.
#pragma once

#include <functional>
#include <memory>

#include "vellowen/ui/api.h"

namespace vellowen::ui::host {

// page_window answers the page's current top-level window (an HWND), or null when none is open;
// it is asked at each pick, on the picking thread. The dialogs run on the calling thread (a bridge
// call's), which they initialise for COM for the call's length; they block it until the user
// chooses. A dialog that can't be shown answers as cancelled (logged).
std::shared_ptr<Dialogs> windows_dialogs(std::function<void*()> page_window);

}  // namespace vellowen::ui::host
