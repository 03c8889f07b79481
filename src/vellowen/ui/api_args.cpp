/*
 * Turns the loosely typed JSON values the page sends into the counts, texts, paths and records the
 * bridge's operations work with. Args reads the positional array through get, which treats a
 * missing argument and null alike, so defaults and "required" checks rest on that one test. A
 * present value of the wrong kind goes to wrong, which throws and never returns. Counts go through
 * count_of, whose two wrappers differ only in the exception they raise.
 */
#include "vellowen/ui/api_args.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "vellowen/config.h"
#include "vellowen/text.h"

namespace vellowen::ui {
namespace {

// Beyond this a count is not a value the settings file holds (it reads whole numbers below 9e18).
constexpr double COUNT_LIMIT = 9.0e18;

// The size check comes before the sign is applied, so "-5" gives 0 but "-9000000000000000000" is
// refused rather than raised to 0. Blanks are dropped only around the whole text: " +12 " gives
// 12, "+ 12" nothing.
std::optional<long long> count_from_text(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (error != std::errc() || end != s.data() + s.size() || static_cast<double>(magnitude) >= COUNT_LIMIT)
    return std::nullopt;
  if (negative) return 0;
  return static_cast<long long>(magnitude);
}

}  // namespace

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<long long> count_of(const Json& value) {
  // is_number_integer is also true for unsigned values, so they are excluded here; read as long
  // long, one above the signed range would come out wrong.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto n = value.get<long long>();
    // The magnitude is taken as a double because negating the smallest long long would overflow.
    if (std::fabs(static_cast<double>(n)) >= COUNT_LIMIT) return std::nullopt;
    return std::max<long long>(n, 0);
  }
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    if (static_cast<double>(n) >= COUNT_LIMIT) return std::nullopt;
    return static_cast<long long>(n);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // This must precede the cast below: converting a NaN, an infinity or an out-of-range double to
    // long long is undefined. 2.9 becomes 2, and -2.7 becomes -2, then 0.
    if (!std::isfinite(d) || std::fabs(d) >= COUNT_LIMIT) return std::nullopt;
    return std::max<long long>(static_cast<long long>(d), 0);
  }
  if (value.is_string()) return count_from_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

long long as_count(const Json& value, std::string_view field) {
  if (const auto n = count_of(value)) return *n;
  throw ConfigError(fmt::format("'{}' needs to be a number.", field));
}

long long whole_count(const Json& value, std::string_view field) {
  if (const auto n = count_of(value)) return *n;
  throw ArgumentError(fmt::format("{} must be a whole number, not {}", field, value.dump()));
}

std::vector<std::string> path_list(const Json& value, std::string_view what) {
  if (!value.is_array()) throw ArgumentError(fmt::format("{} must be a list", what));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(text::unescape_bytes(as_text(element)));
  return out;
}

// The pointer leads into the caller's array, which Args only refers to, so it must not outlive
// that array.
const Json* Api::Args::get(std::size_t i) const {
  if (i >= array_.size() || array_[i].is_null()) return nullptr;
  return &array_[i];
}

void Api::Args::wrong(std::size_t i, std::string_view wanted) const {
  const auto* v = get(i);
  // The argument's kind, not its value: that may be large, and it ends up in the activity log.
  throw ArgumentError(fmt::format("argument {} of {} must be {}, not {}", i + 1, operation_, wanted,
                                  v ? v->type_name() : "missing"));
}

const Json& Api::Args::value(std::size_t i) const {
  const auto* v = get(i);
  if (!v) wrong(i, "given");
  return *v;
}

std::string Api::Args::text(std::size_t i) const {
  const auto* v = get(i);
  if (!v || !v->is_string()) wrong(i, "a text");
  return v->get<std::string>();
}

std::string Api::Args::text_or(std::size_t i, std::string_view fallback) const {
  // Only a missing or null argument takes the fallback; an empty text is kept, and a number still
  // throws in text.
  if (!get(i)) return std::string(fallback);
  return text(i);
}

std::optional<std::string> Api::Args::optional_text(std::size_t i) const {
  if (!get(i)) return std::nullopt;
  return text(i);
}

std::string Api::Args::path(std::size_t i) const { return text::unescape_bytes(text(i)); }

std::string Api::Args::path_or(std::size_t i, std::string_view fallback) const {
  // The fallback is returned without unescaping, so callers give it as plain bytes, not in the
  // page's escaped form.
  if (!get(i)) return std::string(fallback);
  return path(i);
}

std::vector<std::string> Api::Args::paths_or_none(std::size_t i) const {
  const auto* v = get(i);
  if (!v) return {};
  if (!v->is_array()) wrong(i, "a list");
  return path_list(*v, fmt::format("argument {} of {}", i + 1, operation_));
}

bool Api::Args::truth_or(std::size_t i, bool fallback) const {
  const auto* v = get(i);
  return v ? truthy(*v) : fallback;
}

Json Api::Args::record_or_empty(std::size_t i) const {
  const auto* v = get(i);
  if (!v) return Json::object();
  if (!v->is_object()) wrong(i, "a record");
  return *v;
}

}  // namespace vellowen::ui
