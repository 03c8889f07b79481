// Shared between the platform halves of the file-system table.
#pragma once

#include "vellowen/sysio.h"

namespace vellowen::sysio {

// The error number a test wants this call to fail with, or 0. Counts the call.
int injected_error(Call call);

}  // namespace vellowen::sysio
