#include "vellowen/cli.h"

#ifdef VELLOWEN_WINDOWED
#include <windows.h>

#include <iostream>
#include <sstream>

#include "vellowen/app_info.h"
#include "vellowen/paths.h"

// The windowed program has no console unless it was given handles: what it would have printed on
// standard error (a configuration problem, a window that can't be shown) is shown in a message box
// instead, so that a start from the Start menu or at sign-in never fails without a word.
int main(int argc, char** argv) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) return vellowen::cli::main(argc, argv);
  std::ostringstream captured;
  auto* previous = std::cerr.rdbuf(captured.rdbuf());
  const int status = vellowen::cli::main(argc, argv);
  std::cerr.rdbuf(previous);
  if (status != 0 && !captured.str().empty()) {
    ::MessageBoxW(nullptr, vellowen::to_path(captured.str()).wstring().c_str(),
                  vellowen::to_path(vellowen::APP_NAME).wstring().c_str(), MB_OK | MB_ICONERROR);
  }
  return status;
}
#else
int main(int argc, char** argv) { return vellowen::cli::main(argc, argv); }
#endif
