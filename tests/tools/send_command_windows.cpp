// send_command CLASS ID: sends WM_COMMAND ID to the top-level window of window class CLASS, as the
// shell does when a menu item of that window is chosen (and as the uninstaller ends a running
// copy). 0 once sent; 1 when no such window exists; 2 on wrong arguments.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const HWND window = ::FindWindowW(argv[1], nullptr);
  if (!window) return 1;
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(window, WM_COMMAND, static_cast<WPARAM>(std::wcstoul(argv[2], nullptr, 10)), 0,
                        SMTO_ABORTIFHUNG, 30000, &result);
  return 0;
}
