// The one door between the window's page and the program: named operations that take the page's
// positional arguments as a JSON array and answer JSON whose wording is final. Hosts (the window's
// script message handler, the development HTTP host) see only this interface, so they can neither
// publish nor reach anything the bridge keeps private.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vellowen::ui {

// The sentence a host shows when a call fails outside an operation's own guard.
inline constexpr const char* SOMETHING_WENT_WRONG =
    "Something went wrong. The activity log has the details.";

// How deeply the page's arguments may nest (a list in a record in the argument list is depth 3).
// Deeper arguments are refused before anything reads them: no operation takes such a value, and
// walking one could exhaust the stack.
inline constexpr int MAX_ARGUMENT_DEPTH = 32;

// Whether value nests no deeper than depth levels of lists and records. Stops at the limit.
inline bool nested_within(const nlohmann::ordered_json& value, int depth = MAX_ARGUMENT_DEPTH) {
  if (!value.is_structured()) return true;
  if (depth <= 0) return false;
  for (const auto& element : value)
    if (!nested_within(element, depth - 1)) return false;
  return true;
}

class Bridge {
 public:
  virtual ~Bridge() = default;

  // True when `operation` is one the page may call. Private members and internal operations
  // answer false.
  virtual bool published(std::string_view operation) const = 0;

  // Calls a published operation with the page's arguments (a JSON array; missing trailing arguments
  // take their defaults). Guarded operations answer their failures as records; an unguarded
  // operation's failure escapes as an exception, which the host answers with SOMETHING_WENT_WRONG.
  // REQUIRES: published(operation), args.is_array() and nested_within(args). Any thread; the
  // bridge serialises what needs it.
  virtual nlohmann::ordered_json call(std::string_view operation,
                                      const nlohmann::ordered_json& args) = 0;
};

}  // namespace vellowen::ui
