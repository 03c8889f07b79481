/*
 * Pages through a job's unprotected rows in the state database and gives each one a kind and a
 * sentence for the user. Problem rows keep their stored message, while file rows go through
 * explain_failure. That function recognises the copier's notes or a bracketed system error number,
 * reduces either to a Cause and lets sentence_for word it. The count and the page query share one
 * list of problem kinds, so page numbers are worked out over the same set of rows that is fetched.
 */
#include "vellowen/engine/unprotected.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "vellowen/engine/job_status.h"
#include "vellowen/paths.h"

namespace vellowen::engine {
namespace {

// The copier's short notes, stored on a row as they are (copier.cpp).
constexpr std::string_view NOTE_LOCKED = "In use by another program";
// This note and the two below are compared as whole strings, closing full stop included. A change
// of wording on one side only would send the failure to the general sentence.
constexpr std::string_view NOTE_FULL = "The backup drive is full.";
constexpr std::string_view NOTE_PLACEHOLDER = "Stored in the cloud, not on this PC.";
constexpr std::string_view NOTE_GONE = "File no longer exists.";

// The open problems that are items of the list (the others are about the whole job).
const std::vector<std::string>& listed_problem_kinds() {
  // Built once, on the first call, and then shared by the count and the page query.
  static const std::vector<std::string> kinds = {PROBLEM_READ, PROBLEM_CONFLICT};
  return kinds;
}

// An OsError's presentation found in a text: its number, whether it is a Windows code, and the
// system's description without the paths.
struct SystemError {
  long code = 0;
  bool windows = false;
  std::string description;
};

// Looks for the Windows mark first, then the errno one, anywhere in the text. "[Errno 13]
// Permission denied: '/a/b'" gives code 13, windows false and "Permission denied".
std::optional<SystemError> system_error_in(std::string_view text) {
  for (const auto& [mark, windows] : {std::pair{std::string_view("[WinError "), true}, {"[Errno ", false}}) {
    const auto at = text.find(mark);
    if (at == std::string_view::npos) continue;
    const char* first = text.data() + at + mark.size();
    const char* last = text.data() + text.size();
    SystemError found;
    found.windows = windows;
    const auto [end, ec] = std::from_chars(first, last, found.code);
    // The digits must run right up to the bracket. A number that is missing, too big for a long or
    // cut off by the end of the text makes this mark count as not found; end is compared with last
    // before it is read.
    if (ec != std::errc() || end == last || *end != ']') continue;
    auto rest = std::string_view(end + 1, static_cast<std::size_t>(last - end - 1));
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    // The quoted path is cut off here, since the sentence already names the file.
    if (const auto quote = rest.find(": '"); quote != std::string_view::npos) rest = rest.substr(0, quote);
    while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) rest.remove_suffix(1);
    found.description = std::string(rest);
    return found;
  }
  return std::nullopt;
}

bool one_of(long code, std::initializer_list<long> codes) { return std::find(codes.begin(), codes.end(), code) != codes.end(); }

// What a system error number means for the file, in the order the sentences are chosen.
enum class Cause { not_found, not_a_folder, permission, in_use, no_space, too_long, drive_gone, other };

// The two numberings overlap, so the windows flag has to be checked before the number: 5 means
// permission here, but as an errno on Linux it is EIO, which gives drive_gone.
Cause cause_of(const SystemError& error) {
  const long c = error.code;
  if (error.windows) {
    if (one_of(c, {2, 3, 15})) return Cause::not_found;
    if (one_of(c, {32, 33})) return Cause::in_use;
    if (c == 5) return Cause::permission;
    if (one_of(c, {39, 112})) return Cause::no_space;
    if (one_of(c, {111, 206})) return Cause::too_long;
    // Not ready, device not connected, and the network paths and names that went away.
    if (one_of(c, {21, 31, 53, 55, 64, 67, 1167})) return Cause::drive_gone;
    return Cause::other;
  }
  if (c == ENOENT) return Cause::not_found;
  if (c == ENOTDIR) return Cause::not_a_folder;
  if (c == EACCES || c == EPERM) return Cause::permission;
  if (c == EBUSY) return Cause::in_use;
#ifdef ETXTBSY
  // Guarded, like the other conditional codes below, because not every platform defines the macro.
  if (c == ETXTBSY) return Cause::in_use;
#endif
  if (c == ENOSPC) return Cause::no_space;
#ifdef EDQUOT
  if (c == EDQUOT) return Cause::no_space;
#endif
  if (c == ENAMETOOLONG) return Cause::too_long;
  if (c == ENODEV || c == ENXIO || c == EIO) return Cause::drive_gone;
#ifdef ENOMEDIUM
  if (c == ENOMEDIUM) return Cause::drive_gone;
#endif
#ifdef ESTALE
  if (c == ESTALE) return Cause::drive_gone;
#endif
  return Cause::other;
}

Failure sentence_for(Cause cause, std::string_view name) {
  switch (cause) {
    case Cause::not_found: return {KIND_OTHER, fmt::format("'{}' isn't there any more.", name)};
    case Cause::not_a_folder:
      return {KIND_OTHER, fmt::format("'{}' couldn't be reached: one of the folders on its way is a file now.", name)};
    case Cause::permission: return {KIND_UNREADABLE, fmt::format("You don't have permission to open '{}'.", name)};
    case Cause::in_use:
      return {KIND_IN_USE, fmt::format("'{}' is open in another program. It'll be backed up once it's closed.", name)};
    case Cause::no_space:
      return {KIND_OTHER, fmt::format("The backup drive is full, so '{}' couldn't be copied. Free up some space, or "
                                      "choose a bigger drive.",
                                      name)};
    case Cause::too_long: return {KIND_TOO_LONG, fmt::format("The name of '{}' is too long for the backup drive.", name)};
    case Cause::drive_gone:
      return {KIND_OTHER, fmt::format("'{}' couldn't be copied: the drive went away or stopped answering.", name)};
    case Cause::other: break;
  }
  // Reached by Cause::other. Its wording is also the opening that explain_failure adds the
  // system's own description to.
  return {KIND_OTHER, fmt::format("'{}' couldn't be backed up.", name)};
}

// Ends the text with exactly one full stop, whatever it had before: "Access is denied. " and
// "Access is denied" both become "Access is denied."
std::string finished(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  return text + ".";
}

}  // namespace

// The order of the tests matters. Whole sentences are taken first and returned unchanged, even if
// they carry an error number further on; then come the fixed notes, then a system error number,
// and last the general sentence.
Failure explain_failure(std::string_view error, std::string_view name) {
  if (error.starts_with("Couldn't ")) {
    // The copier's and the scanner's own sentences name their file already.
    const char* kind = KIND_OTHER;
    if (error.starts_with("Couldn't read ") && error.find("permission") != std::string_view::npos) kind = KIND_UNREADABLE;
    // Tested second, so collision wins if a sentence fits both tests.
    if (error.find("can't keep it apart") != std::string_view::npos) kind = KIND_COLLISION;
    return {kind, std::string(error)};
  }
  // Matched by its beginning only, so a stored text that goes on after these words still counts as
  // in use.
  if (error.starts_with(NOTE_LOCKED)) return sentence_for(Cause::in_use, name);
  if (error == NOTE_FULL) return sentence_for(Cause::no_space, name);
  if (error == NOTE_GONE) return sentence_for(Cause::not_found, name);
  if (error == NOTE_PLACEHOLDER)
    return {KIND_CLOUD, fmt::format("'{}' is stored online only, so there's nothing to copy yet.", name)};
  if (const auto found = system_error_in(error)) {
    const auto cause = cause_of(*found);
    auto failure = sentence_for(cause, name);
    // Only an unrecognised number gets the system's words added; the other causes have a sentence
    // that stands alone. "[Errno 22] Invalid argument: '/x'" for x becomes "'x' couldn't be backed
    // up. The system said: Invalid argument."
    if (cause == Cause::other && !found->description.empty())
      failure.sentence += fmt::format(" {} said: {}", found->windows ? "Windows" : "The system", finished(found->description));
    return failure;
  }
  auto failure = sentence_for(Cause::other, name);
  // With no stored text, the general sentence stands by itself.
  if (!error.empty()) failure.sentence += " The system said: " + finished(std::string(error));
  return failure;
}

// Must use the same kinds as the query in list_unprotected, or the page count would not fit the
// rows.
std::int64_t count_unprotected(Database& db, const std::string& job_id) {
  return db.count_unprotected(job_id, listed_problem_kinds());
}

UnprotectedPage list_unprotected(Database& db, const std::string& job_id, std::int64_t page, std::int64_t page_size) {
  UnprotectedPage out;
  // A size of zero or less becomes 1, which keeps the division below valid.
  page_size = std::max<std::int64_t>(page_size, 1);
  out.total = count_unprotected(db, job_id);
  // Rounds up: 101 items at 50 a page give (101 + 49) / 50 = 3 pages. Asking for page 9 then gives
  // page 3, read from offset 100. An empty list still has page 1, at offset 0.
  out.pages = std::max<std::int64_t>(1, (out.total + page_size - 1) / page_size);
  out.page = std::clamp<std::int64_t>(page, 1, out.pages);
  for (auto& row : db.unprotected(job_id, listed_problem_kinds(), page_size, (out.page - 1) * page_size)) {
    UnprotectedItem item;
    item.job_id = job_id;
    item.since = row.since;
    // Problem rows already hold a sentence, so it is used as it is and only the kind is chosen
    // here. rel_path stays empty for them.
    if (row.problem) {
      item.path = row.src_path;
      item.sentence = row.message;
      if (row.kind == PROBLEM_CONFLICT) {
        item.kind = KIND_COLLISION;
      } else if (row.message.find("isn't available right now") != std::string::npos) {
        // A source or folder that couldn't be reached: nothing below it was looked at.
        item.kind = KIND_UNLISTED;
      } else {
        item.kind = KIND_UNREADABLE;
      }
    } else {
      // The source path is preferred for display; the relative path stands in when the row has
      // none.
      item.path = row.src_path.empty() ? row.rel_path : row.src_path;
      item.rel_path = row.rel_path;
      const auto name = base_name(row.rel_path);
      Failure failure;
      if (row.status == STATUS_DEFERRED) {
        // For deferred and skipped rows the status alone decides: the matching note is passed in
        // to get its full sentence, and row.error is not looked at.
        failure = explain_failure(NOTE_LOCKED, name);
      } else if (row.status == STATUS_SKIPPED) {
        failure = explain_failure(NOTE_PLACEHOLDER, name);
      } else {
        // A row without an error text is treated as an empty one and gets the general sentence.
        failure = explain_failure(row.error.value_or(""), name);
      }
      item.kind = failure.kind;
      item.sentence = std::move(failure.sentence);
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace vellowen::engine
