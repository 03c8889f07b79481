// What the bridge's operation files share. How the bridge reads the page's arguments: positional values of a JSON array, missing trailing
// ones (and null) taking their defaults, and the few conversions the operations share. A value of
// the wrong kind throws ArgumentError, which the guard turns into the general sentence.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/ui/api.h"

namespace vellowen::ui {

inline constexpr const char* LEVEL_INFO = "info";
inline constexpr const char* LEVEL_ERROR = "error";
// The answers of every operation that takes a job's id or opens its destination.
inline constexpr const char* NO_SUCH_JOB = "That backup no longer exists.";
inline constexpr const char* NOT_CONNECTED = "That backup location isn't connected right now.";

inline Json not_found() { return Json{{"ok", false}, {"error", NO_SUCH_JOB}}; }

// An argument of the wrong kind, or a required one that is missing.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Truth values are taken by their truthiness (vellowen::truthy).
using vellowen::truthy;

// A value as text: a text as it is, anything else as its JSON form (5, true, null, [1]).
std::string as_text(const Json& value);

// A count: a number (a fraction cut towards zero) or a text holding a decimal whole number (an
// optional sign, blanks around it), a negative result raised to 0. Absent for anything else (null,
// true, false, records, lists, other texts) and for a value beyond what the settings file holds
// (9e18 and more either way, infinities).
std::optional<long long> count_of(const Json& value);

// count_of for a setting; its failure is the sentence "'{field}' needs to be a number.".
long long as_count(const Json& value, std::string_view field);

// count_of for a job's option; its failure is an ArgumentError (the general sentence).
long long whole_count(const Json& value, std::string_view field);

class Api::Args {
 public:
  Args(std::string_view operation, const Json& array) : operation_(operation), array_(array) {}

  // The argument at index i, or nullptr when it is missing or null.
  const Json* get(std::size_t i) const;
  // A required argument of any kind.
  const Json& value(std::size_t i) const;

  std::string text(std::size_t i) const;
  std::string text_or(std::size_t i, std::string_view fallback) const;
  std::optional<std::string> optional_text(std::size_t i) const;
  // A path the page sends back, in the bridge's escaped form: the bytes it stands for.
  std::string path(std::size_t i) const;
  std::string path_or(std::size_t i, std::string_view fallback) const;
  // A list of paths (escaped texts); empty when missing.
  std::vector<std::string> paths_or_none(std::size_t i) const;
  bool truth_or(std::size_t i, bool fallback) const;
  // A record; an empty one when missing.
  Json record_or_empty(std::size_t i) const;

  // Throws ArgumentError describing what argument i should have been.
  [[noreturn]] void wrong(std::size_t i, std::string_view wanted) const;

 private:
  std::string_view operation_;
  const Json& array_;
};

// The page's choice of where a restore writes: {"placement": "original" | "elsewhere" | "beside",
// "folder": the chosen folder, escaped (elsewhere only)}; anything else means where it was.
engine::RestoreTarget restore_target(const Json& where);

// A restore's failure for the user: the restore's own sentences about where a copy may go as they
// are, anything else (the system's text) explained about the file named.
std::string restore_error(const std::string& error, const std::string& name);

// Each element of a list of texts, unescaped; ArgumentError for anything that is not such a list.
std::vector<std::string> path_list(const Json& value, std::string_view what);

}  // namespace vellowen::ui
