// Long paths: every path the engine hands to the file system goes through extended() first, so a
// mirror path longer than the classic 260-character limit still works on Windows. Elsewhere the
// functions leave paths as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vellowen::winutil {

namespace fs = std::filesystem;

// The extended-length prefix and its network form ("\\?\" and "\\?\UNC\").
inline constexpr std::string_view EXTENDED_PREFIX = "\\\\?\\";
inline constexpr std::string_view EXTENDED_UNC_PREFIX = "\\\\?\\UNC\\";

// The path's text (UTF-8) in extended-length form. On Windows: made absolute and normalised the
// way the system's full-path function does ("/" to "\", "." and ".." resolved, repeated
// separators collapsed), then prefixed with "\\?\", or "\\?\UNC\" in place of the leading "\\" of
// a network path; a path already carrying "\\?\" is returned unchanged, so applying it again is
// harmless. Elsewhere the text unchanged, relative paths included. Never throws for a path.
std::string extended(const fs::path& path);

// The text with an extended-length prefix taken off ("\\?\UNC\x" gives "\\x", "\\?\C:\a" gives
// "C:\a"); any other text unchanged. The same on every system.
std::string plain(std::string_view path);

// extended() as a path value, ready for the file system.
fs::path epath(const fs::path& path);

}  // namespace vellowen::winutil
