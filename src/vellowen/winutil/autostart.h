// Start at sign-in, and opening a folder in the desktop's file manager. On Windows the program
// starts through its value under the per-user Run key; on Linux through an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/vellowen.desktop) that desktop sessions read at sign-in. Neither
// needs administrator rights. The sign-in functions never throw: failures read as false.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vellowen/app_info.h"
#include "vellowen/file_system.h"

namespace vellowen::winutil {

namespace fs = std::filesystem;

// Windows: the Run key below HKEY_CURRENT_USER and the program's value in it (REG_SZ).
inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* VALUE_NAME = APP_NAME;
// Linux: the autostart entry's file name.
inline constexpr const char* AUTOSTART_FILE_NAME = "vellowen.desktop";

// The command that starts the given executable with `tray`. Windows: the path in double quotes, a
// space and "tray". Linux: the same as a desktop entry's Exec value, the path quoted and escaped so
// that spaces, quotes, "$", "`", "\" and "%" reach the program unchanged. Absent when the path
// cannot be written there (on Linux: not UTF-8, or holding a control character).
std::optional<std::string> launch_command_for(const fs::path& executable);

// The program's own executable: absolute, links resolved (on Linux a program replaced on disk while
// it runs names the new file at the old path). Absent when the system won't say.
std::optional<fs::path> own_executable();

// launch_command_for this program's own executable (absolute, links resolved); absent when that
// cannot be found.
std::optional<std::string> launch_command();

// Linux: the whole autostart entry for the given executable, as enable() writes it.
std::optional<std::string> desktop_entry(const fs::path& executable);

// Linux: where the autostart entry lives: $XDG_CONFIG_HOME/autostart/vellowen.desktop, with
// ~/.config when XDG_CONFIG_HOME is unset, empty or not an absolute path.
fs::path autostart_file();

// Whether the program starts at sign-in: the Run value exists (whatever its data), or the autostart
// entry exists and has not been switched off in it (Hidden=true, X-GNOME-Autostart-enabled=false).
// Failures read as false.
bool is_enabled(FileSystem& fsys = real_file_system());

// Makes the program start at sign-in with its current executable, replacing any earlier value or
// entry. The entry is replaced atomically (written beside it, forced to disk, renamed over it), so
// a crash leaves the old entry or the new one, never part of one. True on success.
bool enable(FileSystem& fsys = real_file_system());

// Stops the program starting at sign-in. True on success, and when there was nothing to remove.
bool disable(FileSystem& fsys = real_file_system());

// enable() when enabled, otherwise disable(); that operation's answer.
bool apply(bool enabled, FileSystem& fsys = real_file_system());

// Opens the path in the file manager (Windows: the shell's default action; elsewhere "xdg-open" with
// the path, made absolute, as its only argument, found on PATH, run without a shell and not waited
// for; nothing of it is left to reap). Does nothing when nothing exists at the path. Throws OsError
// when the opener cannot be started.
void open_in_explorer(std::string_view path);

// Opens a web address in the user's default browser (Windows: the shell's default action; elsewhere
// "xdg-open" with the address as its only argument, run without a shell and not waited for).
// REQUIRES: the address begins with "http://" or "https://", so no opener can read it as an option
// or a file. Throws OsError when the opener cannot be started.
void open_in_browser(std::string_view address);

}  // namespace vellowen::winutil
