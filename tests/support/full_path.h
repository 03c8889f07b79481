// Fixture paths written once for every platform. Validation wants full paths, and "/home/ann" is
// one only on POSIX: on Windows it names a folder on whatever drive is current. full_path gives the
// platform's full form of a POSIX-style fixture path: unchanged on POSIX, "C:\home\ann" on Windows.
#pragma once

#include <string>
#include <string_view>

#include "vellowen/paths.h"

namespace vellowen::testing {

inline std::string full_path(std::string_view posix) {
  if constexpr (!IS_WINDOWS) return std::string(posix);
  std::string out = "C:";
  for (const char c : posix) out += c == '/' ? '\\' : c;
  return out;
}

#ifdef _WIN32
// The root of a drive letter no drive uses ("Q:\"): a drive that is not there, or, to a check that
// goes by letters alone, a drive other than the one the test's files are on.
std::string unused_drive_root();
#endif

}  // namespace vellowen::testing
