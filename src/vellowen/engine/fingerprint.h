// A file's content fingerprint: the 128-bit XXH3 hash of every byte of the file, in order (a hole
// of a sparse file counts as the zeros it reads as). Written as 32 lower-case hexadecimal digits,
// the form the database keeps on the file's row. Used to tell a backup copy the drive has damaged
// from a sound one, without the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vellowen/file_system.h"

namespace vellowen::engine {

// Hashes a stream of bytes given in pieces. Not thread-safe; one per file being read.
class Fingerprinter {
 public:
  Fingerprinter();
  ~Fingerprinter();
  Fingerprinter(const Fingerprinter&) = delete;
  Fingerprinter& operator=(const Fingerprinter&) = delete;

  void add(const void* data, std::size_t size);
  // Adds `count` zero bytes (a hole skipped by the copy).
  void add_zeros(std::int64_t count);
  // The fingerprint of everything added so far (the state is left as it was).
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The fingerprint of a piece of memory (for tests and small texts).
std::string fingerprint_of(const void* data, std::size_t size);

// What reading a whole file for its fingerprint found.
struct FileFingerprint {
  std::string hex;          // the fingerprint of the bytes read
  std::int64_t size = 0;    // how many bytes were read
};

// Reads the file at path (extended-length form, links followed) from start to end through fsys,
// CHUNK bytes at a time, and returns its fingerprint. Before each step `keep_going` is asked (when
// given); false ends the reading with nothing returned. The calling thread's stop token ends it the
// same way. Throws OsError when the file cannot be opened or read.
std::optional<FileFingerprint> fingerprint_file(FileSystem& fsys, const std::filesystem::path& path,
                                                const std::function<bool()>& keep_going = {});

}  // namespace vellowen::engine
