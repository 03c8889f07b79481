/*
 * Picks, on Windows, a drive letter the system reports as unused, trying Y first and going down to
 * D.
 */
#include "support/full_path.h"

#ifdef _WIN32
#include <stdexcept>

#include <windows.h>

namespace vellowen::testing {

std::string unused_drive_root() {
  const DWORD used = ::GetLogicalDrives();
  for (char letter = 'Y'; letter > 'C'; --letter) {
    if (!(used & (1u << (letter - 'A')))) return std::string(1, letter) + ":\\";
  }
  throw std::runtime_error("every drive letter is in use");
}

}  // namespace vellowen::testing
#endif
