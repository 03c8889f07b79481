// The bridge's list of what isn't protected: one job's items a page at a time, trying one again at
// once, and showing the folder that holds one. Only paths of the job's own sources are acted on.
#include <fmt/format.h>

#include "vellowen/engine/unprotected.h"
#include "vellowen/paths.h"
#include "vellowen/text.h"
#include "vellowen/ui/api.h"
#include "vellowen/ui/api_args.h"
#include "vellowen/ui/strings.h"
#include "vellowen/winutil/longpath.h"

namespace vellowen::ui {
namespace {

constexpr const char* NOT_RUNNING = "This backup isn't running, so it can't try again now.";
constexpr const char* PAUSED_NOW = "This backup is paused. It'll try again as soon as you resume it.";
constexpr const char* NOT_IN_BACKUP = "That item isn't part of this backup.";
constexpr const char* TRYING = "Trying again now. The list changes once it's done.";
constexpr const char* FOLDER_GONE = "The folder that held it isn't there any more.";

// Whether path is one of the job's sources or picked files, or lies below a source folder.
bool belongs_to(const Job& job, const std::string& path) {
  // An empty or relative path names no fixed place, so it is refused before any comparison.
  if (path.empty() || !is_full_path(path)) return false;
  const auto normal = normal_form(path);
  // A source folder covers everything below it, while a picked file covers only itself: picking
  // /data/a.txt does not admit /data/b.txt. Both sides are put in normal form, so spelling
  // differences that it evens out do not matter.
  for (const auto& source : job.sources)
    if (is_within(normal, normal_form(source))) return true;
  for (const auto& file : job.files)
    if (normal == normal_form(file)) return true;
  return false;
}

}  // namespace

// The page number goes to the listing as given, and the answer reports the page the listing says
// it returned. The screen should follow that number, not the one it asked for.
Json Api::unprotected(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  std::int64_t page = 1;
  if (const auto* v = a.get(1)) {
    // A value that is no count ends the call through a.wrong, which the dereference below depends
    // on.
    const auto wanted = count_of(*v);
    if (!wanted) a.wrong(1, "a page number");
    page = *wanted;
  }
  const double now = clock_.now();
  const auto listed = engine::list_unprotected(*db_, job->id, page);
  Json items = Json::array();
  for (const auto& item : listed.items) {
    items.push_back(Json{
        {"path", text::escape_bytes(item.path)},
        {"rel_path", text::escape_bytes(item.rel_path)},
        {"kind", item.kind},
        {"sentence", item.sentence},
        {"since", when(item.since, now)},
        {"ago", ago(item.since, now)},
    });
  }
  // The verb follows the number: 1 gives "1 item isn't backed up." and 3 gives "3 items aren't
  // backed up."
  const auto summary = listed.total == 0
                           ? std::string("Nothing here needs your attention.")
                           : fmt::format("{} {} backed up.", count(listed.total, "item"), listed.total == 1 ? "isn't" : "aren't");
  return Json{{"ok", true},
              {"summary", summary},
              {"total", listed.total},
              {"page", listed.page},
              {"pages", listed.pages},
              {"items", std::move(items)}};
}

// The path comes from the caller, so it is checked against the job before the engine sees it.
Json Api::retry_item(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto path = a.path(1);
  if (!belongs_to(*job, path)) return Json{{"ok", false}, {"error", NOT_IN_BACKUP}};
  const auto worker = engine_ ? engine_->worker(job->id) : nullptr;
  // The worker is null when there is no engine, so testing it first keeps engine_ from being used
  // while null. A refusal by retry_now gets the same answer as a missing worker.
  if (!worker || !engine_->retry_now(job->id, {path})) return Json{{"ok", false}, {"error", NOT_RUNNING}};
  // Looked at only after the retry has been accepted, so on a paused backup the request has
  // already been made and only the message differs.
  if (worker->paused()) return Json{{"ok", true}, {"message", PAUSED_NOW}};
  return Json{{"ok", true}, {"message", TRYING}};
}

// Opens the folder above the item, not the item itself, so it works even when the item has since
// gone. For /data/photos/a.jpg that is /data/photos; for a source folder it is the folder holding
// it.
Json Api::show_in_folder(Args& a) {
  const auto config = snapshot();
  const auto* job = config->job(a.text(0));
  if (!job) return not_found();
  const auto path = a.path(1);
  if (!belongs_to(*job, path)) return Json{{"ok", false}, {"error", NOT_IN_BACKUP}};
  const auto folder = to_utf8(to_path(path).parent_path());
  const auto found = fsys_.status(winutil::epath(to_path(folder)), true);
  // Something other than a folder now at that path counts as gone too, so the opener is only
  // handed a directory.
  if (!found.exists() || found.info.kind != sysio::Kind::directory) return Json{{"ok", false}, {"error", FOLDER_GONE}};
  opener_.open_folder(folder);
  return Json{{"ok", true}};
}

}  // namespace vellowen::ui
