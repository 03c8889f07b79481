// Deleted groups: the deleted files of a backup as the restore screen shows them. Files that went
// from the sources together (one pass's deletions under one folder) read as that folder with its
// count; a file deleted on its own reads as the file. group_deleted is a plain function over the
// quarantine's listing; deleted_groups reads that listing itself. No state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vellowen/config.h"
#include "vellowen/engine/restore.h"
#include "vellowen/file_system.h"

namespace vellowen::ui {

// Deletions no further apart than this belong to one burst. A pass stamps its deletions within
// seconds of each other; a couple of minutes leaves room for a long pass without joining passes.
inline constexpr double BURST_GAP_SECONDS = 120;

struct DeletedFile {
  engine::Entry entry;     // as the quarantine lists it
  double deleted_at = 0;   // seconds since 1970: when it was taken out of the backup
};

struct DeletedGroup {
  // The deepest folder holding all the group's files (system separators, below the mirror root);
  // empty for a group of one, which is shown as its file.
  std::string folder;
  std::vector<DeletedFile> files;  // most recently deleted first, those of one moment by path
  double deleted_at = 0;           // the most recent deletion of the group
  std::int64_t bytes = 0;          // the files' sizes added up
};

// The files in groups, most recent deletion first. A burst is a run of deletions, in order of time,
// each no more than BURST_GAP_SECONDS after the one before. Within a burst, the files below one
// top-level folder form one group, named by the deepest folder that holds them all; a file at the
// top level, or alone below its top-level folder in its burst, is a group of one. Groups of one
// burst keep the order of their newest files.
std::vector<DeletedGroup> group_deleted(std::vector<DeletedFile> files);

// The job's quarantine in groups (group_deleted), dated by when each copy was taken out of the
// backup (Entry::deleted_at). A copy whose file is back at its place in the sources with the same
// size and modification time (restored, or made again alike) is left out: nothing is missing.
std::vector<DeletedGroup> deleted_groups(FileSystem& fsys, const Job& job);

}  // namespace vellowen::ui
