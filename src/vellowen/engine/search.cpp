#include "vellowen/engine/search.h"

#include <algorithm>

#include "vellowen/engine/restore.h"
#include "vellowen/engine/scanner.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"

namespace vellowen::engine {
namespace {

// Folds name into out (cleared first). Names are mostly ASCII: those bytes are folded in place,
// and only runs of other bytes are decoded.
void fold_into(std::u32string& out, std::string_view name) {
  out.clear();
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      out.push_back(text::fold(static_cast<char32_t>(byte)));
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < name.size() && static_cast<unsigned char>(name[end]) >= 0x80) ++end;
    for (const char32_t c : text::decode(name.substr(i, end - i))) out.push_back(text::fold(c));
    i = end;
  }
}

// The whole of name against a pattern of "*" (any run) and "?" (one character): the usual walk
// that remembers the last "*" and lets it take one more character on a mismatch, linear in
// practice and never worse than the product of the lengths.
bool wildcard_match(std::u32string_view pattern, std::u32string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::u32string_view::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_n = n;
    } else if (star != std::u32string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

// Where rel's last component begins: after the last separator (either kind on Windows, where a
// name can hold neither).
std::size_t name_start(std::string_view rel) {
  const auto at = IS_WINDOWS ? rel.find_last_of("/\\") : rel.rfind('/');
  return at == std::string_view::npos ? 0 : at + 1;
}

int kind_rank(HitKind kind) { return static_cast<int>(kind); }

// A hit before it is known to be on the page: enough to sort by, and where its record is.
struct Found {
  HitKind kind;
  double time;
  const std::string* rel_path;
  const std::string* version_id;  // null for current
  std::size_t index;              // into the rows (current) or the stored copies (the others)
};

bool comes_first(const Found& a, const Found& b) {
  if (a.kind != b.kind) return kind_rank(a.kind) < kind_rank(b.kind);
  if (a.time != b.time) return a.time > b.time;
  if (*a.rel_path != *b.rel_path) return *a.rel_path < *b.rel_path;
  return (a.version_id ? *a.version_id : std::string()) < (b.version_id ? *b.version_id : std::string());
}

Hit hit_of(HitKind kind, const std::string& rel_path, std::int64_t size, double time, const std::string& version_id) {
  const auto start = name_start(rel_path);
  return Hit{kind,
             rel_path,
             rel_path.substr(start),
             start == 0 ? std::string() : rel_path.substr(0, start - 1),
             size,
             time,
             version_id};
}

}  // namespace

NamePattern name_pattern(std::string_view query) {
  NamePattern pattern;
  fold_into(pattern.folded, text::trim(query));
  pattern.wildcard = pattern.folded.find_first_of(U"*?") != std::u32string::npos;
  return pattern;
}

bool name_matches(const NamePattern& pattern, std::string_view name) {
  if (pattern.folded.empty()) return false;
  thread_local std::u32string folded;
  fold_into(folded, name);
  if (pattern.wildcard) return wildcard_match(pattern.folded, folded);
  return std::u32string_view(folded).find(pattern.folded) != std::u32string_view::npos;
}

FindPage find(FileSystem& fsys, Database& db, const Job& job, std::string_view query, std::int64_t offset,
              std::int64_t limit) {
  const auto pattern = name_pattern(query);
  FindPage page;
  if (pattern.folded.empty()) return page;

  std::vector<Found> found;
  const auto rows = db.mirrored_files(job.id);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& rel = rows[i].rel_path;
    if (!name_matches(pattern, std::string_view(rel).substr(name_start(rel)))) continue;
    if (rel.empty() || !is_mirror_rel(rel)) continue;
    found.push_back({HitKind::current, static_cast<double>(rows[i].mtime_ns) / 1e9, &rel, nullptr, i});
  }

  const auto destination = to_path(job.destination);
  // Versions first, deleted copies after them, in one list so every Found points into it.
  std::vector<Entry> stored = stored_copies(fsys, versions_dir(destination));
  const auto versions_end = stored.size();
  auto deleted = stored_copies(fsys, deleted_dir(destination));
  stored.insert(stored.end(), std::make_move_iterator(deleted.begin()), std::make_move_iterator(deleted.end()));
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& e = stored[i];
    if (!name_matches(pattern, e.name) || !is_mirror_rel(e.rel_path)) continue;
    found.push_back({i < versions_end ? HitKind::version : HitKind::deleted, e.modified, &e.rel_path, &e.version_id, i});
  }

  page.total = static_cast<std::int64_t>(found.size());
  const auto first = std::clamp<std::int64_t>(offset, 0, page.total);
  const auto last = first + std::clamp<std::int64_t>(limit, 0, page.total - first);
  // Only what the page needs is put in order.
  std::partial_sort(found.begin(), found.begin() + last, found.end(), comes_first);
  for (auto i = first; i < last; ++i) {
    const auto& f = found[static_cast<std::size_t>(i)];
    if (f.kind == HitKind::current) {
      const auto& row = rows[f.index];
      page.hits.push_back(hit_of(f.kind, row.rel_path, row.size, f.time, ""));
    } else {
      const auto& e = stored[f.index];
      page.hits.push_back(hit_of(f.kind, e.rel_path, e.size, e.modified, e.version_id));
    }
  }
  return page;
}

}  // namespace vellowen::engine
