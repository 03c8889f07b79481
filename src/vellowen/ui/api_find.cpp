// The bridge's search box of the restore screen: files of a job found by name across its mirror,
// its earlier versions and its deleted files, a page at a time.
#include <algorithm>

#include <fmt/format.h>

#include "vellowen/engine/search.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api.h"
#include "vellowen/ui/api_args.h"
#include "vellowen/ui/strings.h"
#include "vellowen/winutil/drives.h"

namespace vellowen::ui {
namespace {

constexpr const char* NO_QUERY = "Type a file's name, or part of it, to look for.";

// The word names the kind for the code that reads the answer, while kind_text gives the wording to
// show beside it; a new HitKind needs a case in both. The return after the switch covers a value
// outside the enumerators, which then passes as a current copy.
const char* kind_word(engine::HitKind kind) {
  switch (kind) {
    case engine::HitKind::current: return "current";
    case engine::HitKind::version: return "version";
    case engine::HitKind::deleted: return "deleted";
  }
  return "current";
}

const char* kind_text(engine::HitKind kind) {
  switch (kind) {
    case engine::HitKind::current: return "Current copy";
    case engine::HitKind::version: return "Earlier version";
    case engine::HitKind::deleted: return "Deleted";
  }
  return "Current copy";
}

}  // namespace

// An unknown job, a blank query and a destination that is away each end the call with an answer
// before the index is searched. The query is trimmed first, so a box holding only spaces counts as
// blank.
Json Api::find_files(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto query = text::trim(a.text_or(1, ""));
  if (query.empty()) return Json{{"ok", false}, {"error", NO_QUERY}};
  std::int64_t page = 1;
  if (const auto* v = a.get(2)) {
    const auto wanted = count_of(*v);
    if (!wanted) a.wrong(2, "a page number");
    // Page 0 is read as page 1, which keeps the offset computed below from going negative. The
    // dereference relies on a.wrong not returning.
    page = std::max<std::int64_t>(*wanted, 1);
  }
  // The hits lead to the same actions as browsing, which need the destination.
  if (!winutil::is_available(fsys_, to_path(job->destination))) return Json{{"ok", false}, {"error", NOT_CONNECTED}};

  const auto size_of_page = engine::FIND_PAGE_SIZE;
  // Pages count from 1 but the search takes a number of hits to skip: page 1 skips none, page 3
  // skips two full pages.
  const auto found = engine::find(fsys_, *db_, *job, query, (page - 1) * size_of_page, size_of_page);
  const double now = clock_.now();
  Json hits = Json::array();
  for (const auto& hit : found.hits) {
    hits.push_back(Json{
        {"name", hit.name},
        {"folder", hit.folder},
        {"rel_path", text::escape_bytes(hit.rel_path)},
        {"version_id", text::escape_bytes(hit.version_id)},
        {"kind", kind_word(hit.kind)},
        {"kind_text", kind_text(hit.kind)},
        {"size_text", size(static_cast<double>(hit.size))},
        {"when", when(hit.time, now)},
    });
  }
  // Rounds up, so one hit more than a full page makes 2 pages. No hits at all still gives 1, so
  // the answer never reads as page 1 of 0.
  const auto pages = std::max<std::int64_t>(1, (found.total + size_of_page - 1) / size_of_page);
  const auto summary = found.total == 0 ? fmt::format("No files match '{}'.", query)
                                        : fmt::format("{} for '{}'.", count(found.total, "result"), query);
  return Json{{"ok", true},     {"query", query}, {"summary", summary}, {"total", found.total},
              {"page", page},   {"pages", pages}, {"hits", std::move(hits)}};
}

}  // namespace vellowen::ui
