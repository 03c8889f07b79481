// Search: finding files by name, or part of one, across a job's mirror (as the state database lists
// the files it holds), its version store and its quarantine, for the restore screen's search box.
// Everything is answered from the database's rows and the stores' listings: no file's content is
// read, and the mirror itself is not walked.
//
// Like restore, the functions keep no state and take no lock of their own (the database serialises
// its calls); they run on the window's call threads while the job's worker may be copying.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/db.h"
#include "vellowen/file_system.h"

namespace vellowen::engine {

// Hits per page of the search box's answer.
inline constexpr std::int64_t FIND_PAGE_SIZE = 50;

// A query made ready for matching names.
struct NamePattern {
  std::u32string folded;  // the query's code points, case-folded; empty: matches nothing
  bool wildcard = false;  // holds "*" or "?": matched against the whole name
};

// The query as a pattern: blanks around it dropped, every code point folded by the program's
// Unicode case folding (text::fold), so letter case is ignored alike on every platform.
NamePattern name_pattern(std::string_view query);

// Whether a file name (the last component only) matches. A pattern without "*" and "?" matches a
// name that contains it anywhere; with them it must match the whole name, "*" standing for any run
// of characters (none included) and "?" for exactly one character (one code point, whatever its
// length in bytes). Bytes of the name that are not UTF-8 each count as one character U+FFFD.
// An empty pattern matches nothing.
bool name_matches(const NamePattern& pattern, std::string_view name);

// What a hit is a copy of.
enum class HitKind {
  current,  // the file as the mirror holds it now
  version,  // an earlier version in the version store
  deleted,  // a copy in the quarantine of a file deleted at the source
};

// One file found.
struct Hit {
  HitKind kind = HitKind::current;
  std::string rel_path;    // below the mirror root, system separators; for a deleted copy its old place
  std::string name;        // rel_path's last component
  std::string folder;      // rel_path without its last component; "" for the mirror's top
  std::int64_t size = 0;   // bytes
  double time = 0.0;       // the copy's modification time, seconds since 1970
  std::string version_id;  // stored copies: the copy's file name in its folder; "" for current

  bool operator==(const Hit&) const = default;
};

// One page of the hits and how many there are in all.
struct FindPage {
  std::int64_t total = 0;
  std::vector<Hit> hits;
};

// The files of the job whose name matches the query (name_pattern, name_matches):
// - current: every row the state database holds for the job as backed up ("ok"), read in one
//   query, dated by the row's modification time and sized by its size;
// - version: every stored copy below versions_dir of the destination (stored_copies), each dated
//   by its own modification time;
// - deleted: every copy below deleted_dir, likewise.
// Sorted current first, then earlier versions, then deleted copies; within each, newest first,
// then by relative path and version id. total counts every hit; hits holds at most limit of them
// after skipping offset (none past the end). A hit whose relative path the restore operations
// would refuse (is_mirror_rel false, or empty) is never answered. Missing or unreadable stores
// give no hits of their kind; a database failure throws DbError.
FindPage find(FileSystem& fsys, Database& db, const Job& job, std::string_view query, std::int64_t offset,
              std::int64_t limit);

}  // namespace vellowen::engine
