// Settings that keep less history remove stored copies at the next pass: fewer earlier versions, or
// deleted files held for fewer days. Before such a change is applied the bridge counts what it
// would remove and asks; this module makes that count and the question's finished wording.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellowen/config.h"
#include "vellowen/file_system.h"

namespace vellowen::ui {

// One job as it is stored and as the change would leave it.
struct HistoryChange {
  Job before;
  Job after;
};

// Whether the change keeps less of something than before: fewer versions, a shorter (or a first)
// age limit on versions, deleted files held for fewer days, or no longer held at all (0 days never
// purges what is stored, but every file deleted from then on leaves the backup at once).
bool keeps_less(const Job& before, const Job& after);
// Whether the change stops holding deleted files (some days before, 0 after).
bool stops_holding_deleted(const Job& before, const Job& after);

// Where to the question speaks: every backup (the settings screen) or the one being edited.
enum class HistoryScope { every_backup, this_backup };

// The question to ask before applying the changes, or absent when none of them removes anything
// from a destination that can be reached, none keeps less on one that cannot (those cannot be
// counted, so they are asked about too) and none stops keeping versions or deleted files (which
// removes history from then on, even with nothing stored today). The record: "title", "question" (whole sentences, ending
// in the question itself), "button" (the confirming button's label), and the figures "versions",
// "version_bytes", "deleted", "deleted_bytes" and "not_connected" (the names of the backups whose
// destination could not be reached). Counts at `now` through fsys; removes nothing.
std::optional<nlohmann::ordered_json> removal_question(FileSystem& fsys, const std::vector<HistoryChange>& changes,
                                                       double now, HistoryScope scope);

}  // namespace vellowen::ui
