#include "vellowen/engine/preview.h"

#include <algorithm>
#include <optional>

#include "vellowen/engine/restore.h"
#include "vellowen/os_error.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::engine {
namespace {

using winutil::epath;

// A path from the window that may name a file of the mirror: it stays below and does not lead into
// the control folder, split as stays_below splits.
bool is_mirror_file(std::string_view rel) {
  if (rel.empty() || !stays_below(rel)) return false;
  const auto head = rel.substr(0, rel.find_first_of("/\\"));
  if constexpr (IS_WINDOWS) return text::lower(head) != text::lower(CONTROL_DIR_NAME);
  return head != CONTROL_DIR_NAME;
}

// The picture kinds a page shows by itself, told by how their files begin.
const char* image_mime(std::string_view head) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return nullptr;
}

// Reads up to `most` bytes from the file's start.
std::string read_up_to(FileSystem& fsys, sysio::File& file, std::size_t most) {
  std::string bytes(most, '\0');
  std::size_t got = 0;
  while (got < most) {
    const auto n = fsys.read(file, bytes.data() + got, most - got);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::optional<std::size_t> text_length(std::string_view bytes, bool cut_short) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  const auto bad = text::invalid_utf8_at(bytes);
  if (!bad) return bytes.size();
  const auto tail = bytes.substr(*bad);
  if (!cut_short || tail.size() > 3) return std::nullopt;
  // A character cut by the limit: the tail is the start of a well-formed sequence when some
  // continuation makes it whole. Second bytes are limited for some leads (E0, ED, F0, F4), so both
  // ends of the continuation range are tried.
  for (const char pad : {'\x80', '\xbf'}) {
    for (std::size_t extra = 1; tail.size() + extra <= 4; ++extra) {
      const std::string whole = std::string(tail) + std::string(extra, pad);
      if (!text::invalid_utf8_at(whole)) return *bad;
    }
  }
  return std::nullopt;
}

Preview preview(FileSystem& fsys, const Job& job, const std::string& rel_path, const std::string& version_id) {
  if (!is_mirror_file(rel_path)) return {};
  if (!version_id.empty() && !is_plain_name(version_id)) return {};
  const auto mirror = to_path(job.destination);
  auto path = path_inside(fsys, version_id.empty() ? mirror : versions_dir(mirror), rel_path);
  if (!path) return {};
  if (!version_id.empty()) *path /= to_path(version_id);
  const auto found = fsys.status(epath(*path), false);
  if (!found.exists() || found.info.kind != sysio::Kind::regular) return {};

  Preview result;
  try {
    auto file = fsys.open_read(epath(*path));
    // What was opened is the file that was looked at: one put in its place since (a link to
    // somewhere else) is not read.
    const auto opened = fsys.fstat(file);
    if (opened.kind != sysio::Kind::regular || opened.device != found.info.device || opened.inode != found.info.inode)
      return {};
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(opened.size, 0));
    auto head = read_up_to(fsys, file, std::min(size, PREVIEW_TEXT_BYTES));
    if (const char* mime = image_mime(head)) {
      if (size > PREVIEW_IMAGE_BYTES) return {};
      head += read_up_to(fsys, file, size - head.size());
      if (head.size() != size) return {};  // changed while read: no half picture
      result.kind = Preview::Kind::image;
      result.mime = mime;
      result.bytes = std::move(head);
      return result;
    }
    // Whether more follows the limit: the size says so, or one more byte does (a file that grew).
    char more = 0;
    const bool cut = head.size() == PREVIEW_TEXT_BYTES && (size > head.size() || fsys.read(file, &more, 1) == 1);
    const auto length = text_length(head, cut);
    if (!length) return {};
    head.resize(*length);
    result.kind = Preview::Kind::text;
    result.bytes = std::move(head);
    result.cut = cut;
    fsys.close(file);
  } catch (const OsError&) {
    return {};
  }
  return result;
}

}  // namespace vellowen::engine
