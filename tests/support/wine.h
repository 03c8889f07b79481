// Whether the tests run under wine rather than on Windows itself: wine's ntdll exports its own
// version function, which Windows' does not. A test that needs a Windows behaviour wine lacks skips
// itself there, saying which.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace vellowen::testing {

inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vellowen::testing
#endif
