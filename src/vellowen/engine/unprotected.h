// What isn't protected: the list, per job, of everything the last passes could not back up — files
// that couldn't be read or copied, files in use, cloud files not on this computer, names the
// destination can't keep apart and folders or entries that couldn't be read — each with a plain
// sentence, read from the state database as the passes left it. Also the one place where a stored
// failure text (an OsError's "[Errno N] …"/"[WinError N] …" or the copier's own sentences) becomes
// a sentence for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/db.h"

namespace vellowen::engine {

// The kinds of item, the words the list carries.
inline constexpr const char* KIND_UNREADABLE = "unreadable";  // permission refused, or an entry that couldn't be read
inline constexpr const char* KIND_COLLISION = "collision";    // a name the destination can't keep apart from another
inline constexpr const char* KIND_IN_USE = "in_use";          // held open by another program
inline constexpr const char* KIND_TOO_LONG = "too_long";      // a name or path too long for the destination
inline constexpr const char* KIND_CLOUD = "cloud";            // stored online only, not on this computer
inline constexpr const char* KIND_UNLISTED = "unlisted";      // a folder that couldn't be looked into
inline constexpr const char* KIND_OTHER = "other";

// Items per page of the list.
inline constexpr std::int64_t UNPROTECTED_PAGE_SIZE = 50;

// A failure as the user reads it.
struct Failure {
  const char* kind = KIND_OTHER;
  std::string sentence;  // one or two finished sentences, never an error number
};

// The sentence for a stored failure text about the file called name. An OsError text (found
// anywhere in the text) is judged by its number: not found, permission, in use, no space, name too
// long, the drive went away; any other gets "'{name}' couldn't be backed up. The system said:
// {description}." ("Windows said:" for a Windows code). The copier's own sentences ("Couldn't …")
// already name their file and are kept as they are; its short notes (in use, drive full, online
// only, gone) get their full sentence.
Failure explain_failure(std::string_view error, std::string_view name);

// One item of the list.
struct UnprotectedItem {
  std::string job_id;
  std::string path;      // the source path when known, else the relative path
  std::string rel_path;  // the path below the job's mirror; empty for a folder or entry the scan met
  std::string kind;      // a KIND_* word
  std::string sentence;
  double since = 0;      // when it first became so
};

// One page of the list.
struct UnprotectedPage {
  std::int64_t total = 0;  // items in the whole list
  std::int64_t page = 1;   // this page, from 1
  std::int64_t pages = 1;  // at least 1, also for an empty list
  std::vector<UnprotectedItem> items;
};

// How many items the job's list holds; counted by the database, cheap for any number of rows.
std::int64_t count_unprotected(Database& db, const std::string& job_id);

// The page'th page (from 1; a page past the end gives the last one) of the job's list, newest first.
UnprotectedPage list_unprotected(Database& db, const std::string& job_id, std::int64_t page = 1,
                                 std::int64_t page_size = UNPROTECTED_PAGE_SIZE);

}  // namespace vellowen::engine
