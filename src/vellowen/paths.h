// Where everything lives: the program's own folders on this machine, the control folder inside
// every backup destination, and the conversions between our UTF-8 path texts and the OS form.
// None of these functions creates anything; callers create what they need.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vellowen {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

inline constexpr const char* APP_DIR_NAME = "Vellowen";
inline constexpr const char* CONTROL_DIR_NAME = ".vellowen";

// UTF-8 text <-> OS path (UTF-16 on Windows). Records and the database hold UTF-8 only.
fs::path to_path(std::string_view utf8);
std::string to_utf8(const fs::path& path);

// The user's home folder.
fs::path home_dir();

// Application folders, computed afresh from the environment on every call.
// Windows: %APPDATA%\Vellowen and %LOCALAPPDATA%\Vellowen, the home folder when unset or empty.
// Elsewhere: APPDATA / LOCALAPPDATA when set and non-empty, else $XDG_CONFIG_HOME/Vellowen
// (~/.config/Vellowen) and $XDG_STATE_HOME/Vellowen (~/.local/state/Vellowen).
fs::path config_dir();
fs::path data_dir();
fs::path config_file();  // config_dir()/config.json
fs::path state_db();     // data_dir()/state.db
fs::path log_file();     // data_dir()/logs/vellowen.log

// The destination's control folder and its parts.
fs::path control_dir(const fs::path& destination);
fs::path versions_dir(const fs::path& destination);
fs::path deleted_dir(const fs::path& destination);
fs::path tmp_dir(const fs::path& destination);

// Whether path is the destination's control folder or lies below it, after resolving links as far
// as they exist; whole components are compared (letter case ignored on Windows). Either may be in
// extended-length form ("\\?\C:\..."). Never throws.
bool is_control_path(const fs::path& destination, const fs::path& path);

// Path texts as the user wrote them, compared the platform's way.
enum class PathStyle { posix, windows };
inline constexpr PathStyle NATIVE_STYLE = IS_WINDOWS ? PathStyle::windows : PathStyle::posix;

// The absolute form of a path text with "." and ".." and repeated separators resolved as text (no
// links followed); a relative path is taken against the current folder. Windows style also turns
// "/" into "\" and lower-cases every letter.
std::string normal_form(std::string_view path, PathStyle style = NATIVE_STYLE);

// normal_form with symbolic links resolved as far as the path exists (the part below the longest
// existing folder is kept as text). A path that cannot be resolved (a loop, a folder that can't be
// read) gives its normal form; a path that does not exist yet is no failure.
std::string real_form(std::string_view path);

// Whether a path text is a full path, not one taken against the current folder: "/..." on POSIX;
// a drive letter with a separator ("C:\...") or a share ("\\server\...") on Windows.
bool is_full_path(std::string_view path, PathStyle style = NATIVE_STYLE);

// Whether a is b or lies below it; both in normal form. "C:\data2" is not within "C:\data".
bool is_within(std::string_view a, std::string_view b, PathStyle style = NATIVE_STYLE);

// The last component of a path text ("" for a root).
std::string base_name(std::string_view path, PathStyle style = NATIVE_STYLE);

}  // namespace vellowen
