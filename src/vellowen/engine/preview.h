// Preview: the beginning of one retrievable copy of a mirrored file, for the restore screen to
// show in the page: text as text, a picture as its bytes, anything else as nothing. Read-only; no
// state, no lock (a copy the worker replaces meanwhile is read whole, old or new, as restore reads).
//
// The path and version id come from the window and are outside input: they are held inside the
// mirror or the version store exactly as restore holds them (stays_below, path_inside,
// is_plain_name), the control folder is never reached through the mirror, and a link anywhere on
// the way, the copy itself included, is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vellowen/config.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

// The most text a preview holds, in bytes.
inline constexpr std::size_t PREVIEW_TEXT_BYTES = 64 * 1024;
// The largest picture a preview carries whole; a bigger one gets no preview.
inline constexpr std::size_t PREVIEW_IMAGE_BYTES = 4 * 1024 * 1024;

struct Preview {
  enum class Kind { none, text, image };
  Kind kind = Kind::none;
  // text: well-formed UTF-8, the file's first PREVIEW_TEXT_BYTES cut back to a character boundary;
  // image: the whole file.
  std::string bytes;
  std::string mime;   // image only: "image/png", "image/jpeg", "image/gif" or "image/webp"
  bool cut = false;   // text only: the file holds more than `bytes`
};

// What can be shown of one copy of rel_path: the live copy in the mirror when version_id is empty,
// else the stored version of that name in the file's version folder.
//  - text: the file begins with no NUL byte and its first PREVIEW_TEXT_BYTES are well-formed UTF-8,
//    apart from a character cut in two by that limit (which is left out). An empty file is text.
//  - image: the file begins as a PNG, JPEG, GIF or WebP file does (by its content, not its name)
//    and is no larger than PREVIEW_IMAGE_BYTES.
//  - none: anything else, a copy that is gone or unreadable, and every refused path or id.
// Never throws for a file-system failure.
Preview preview(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id);

// Whether bytes are text as preview takes it, and where to cut them: the length of the longest
// well-formed prefix when the only fault is a character that `cut_short` bytes cut in two at the
// end; absent when they hold a NUL byte or any other malformed sequence.
std::optional<std::size_t> text_length(std::string_view bytes, bool cut_short);

}  // namespace vellowen::engine
