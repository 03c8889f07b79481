/*
 * Turns bytes into a 128-bit XXH3 digest written as text. Memory, file chunks and runs of zeros
 * all go through the same streaming state, so how the input is cut into pieces does not change the
 * result. fingerprint_file feeds that state one read at a time and asks before each read whether
 * to go on.
 */
#include "vellowen/engine/fingerprint.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

#include "vellowen/clock.h"
#include "vellowen/engine/copier.h"

namespace vellowen::engine {

struct Fingerprinter::State {
  XXH3_state_t xxh{};
};

Fingerprinter::Fingerprinter() : state_(std::make_unique<State>()) {
  if (XXH3_128bits_reset(&state_->xxh) != XXH_OK) throw std::runtime_error("the content hash could not be started");
}

Fingerprinter::~Fingerprinter() = default;

void Fingerprinter::add(const void* data, std::size_t size) {
  if (size != 0) XXH3_128bits_update(&state_->xxh, data, size);
}

// Feeds zeros from one shared 64 KiB block, so a long hole needs no buffer of its own size:
// 150,000 zeros go in as 65,536 + 65,536 + 18,928. A count of zero or less adds nothing.
void Fingerprinter::add_zeros(std::int64_t count) {
  static const std::array<char, 65536> zeros{};
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(zeros.size())));
    add(zeros.data(), n);
    count -= static_cast<std::int64_t>(n);
  }
}

std::string Fingerprinter::hex() const {
  const auto digest = XXH3_128bits_digest(&state_->xxh);
  // Each half is padded to 16 digits, high half first; without the padding a half with leading
  // zeros would shorten the text.
  return fmt::format("{:016x}{:016x}", digest.high64, digest.low64);
}

std::string fingerprint_of(const void* data, std::size_t size) {
  Fingerprinter f;
  f.add(data, size);
  return f.hex();
}

std::optional<FileFingerprint> fingerprint_file(FileSystem& fsys, const std::filesystem::path& path,
                                                const std::function<bool()>& keep_going) {
  auto file = fsys.open_read(path);
  // Only read: the handle closes itself when it leaves scope.
  const auto stop = current_stop_token();
  // Not zeroed: every byte hashed is one read into it.
  const std::unique_ptr<char[]> buffer(new char[CHUNK]);
  Fingerprinter f;
  FileFingerprint out;
  for (;;) {
    // Stopping gives nullopt, never the hash of a part; an empty file still gives a result, with
    // size 0.
    if (stop.stop_requested() || (keep_going && !keep_going())) return std::nullopt;
    const auto n = fsys.read(file, buffer.get(), CHUNK);
    if (n == 0) break;
    f.add(buffer.get(), n);
    out.size += static_cast<std::int64_t>(n);
  }
  out.hex = f.hex();
  return out;
}

}  // namespace vellowen::engine
