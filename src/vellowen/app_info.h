// The program's name and version number, held once; everything that shows or compares the
// version reads it from here.
#pragma once

namespace vellowen {

inline constexpr const char* APP_NAME = "Vellowen";
inline constexpr const char* APP_VERSION = "1.0.0";

}  // namespace vellowen
