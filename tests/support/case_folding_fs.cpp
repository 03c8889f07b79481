/*
 * Resolves a path one name at a time: it lists the folder reached so far, takes the first entry
 * whose folded name matches and goes on from there.
 */
#include "support/case_folding_fs.h"

#include "vellowen/paths.h"
#include "vellowen/text.h"

namespace vellowen::testing {

fs::path CaseFoldingFileSystem::resolve(const fs::path& path) {
  const auto below = path.lexically_normal().lexically_relative(root_.lexically_normal());
  if (below.empty() || *below.begin() == "..") return path;
  fs::path current = root_;
  for (const auto& part : below) {
    if (part == ".") continue;
    const auto wanted = text::fold(to_utf8(part));
    // Kept when no entry matches, so a new file gets the spelling asked for.
    fs::path next = current / part;
    try {
      for (const auto& entry : inner_.list_dir(current)) {
        if (text::fold(entry.name) == wanted) {
          next = current / to_path(entry.name);
          break;
        }
      }
    } catch (const OsError&) {
      // Not a folder, or not there: the name stays as given.
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace vellowen::testing
