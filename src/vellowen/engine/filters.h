// Which relative paths of a job's mirror take part in the backup: the job's exclude and include
// glob patterns, each compiled once into a matcher over Unicode code points. `*` never crosses a
// "/", `**` does; letters compare by simple Unicode case folding. Touches no disk.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellowen::engine {

// Ends the name of a file a restore is writing beside its target (see restore.h).
inline constexpr const char* RESTORING_SUFFIX = ".restoring";

// Whether name (one file name, no separators) is a restore's temporary: "." then at least one
// byte, ".", 32 hexadecimal digits and RESTORING_SUFFIX. Such a file is the restore's own until it
// is renamed over its target, and one left by a restore that was stopped is never the user's: the
// backup never takes it in, whatever the rules.
bool is_restore_temporary(std::string_view name);

// A pattern whose character set cannot be matched ("[]", "[!]", "[z-a]"). The message names the
// pattern as written and what is wrong with it.
class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One translated glob. Matches a whole target that has been normalised and case-folded the way
// Filters does it (see fold_target); building one throws PatternError for an invalid set.
class GlobMatcher {
 public:
  // pattern: already normalised (backslashes turned into "/", trimmed); source: the text as
  // written, named in the error.
  GlobMatcher(std::u32string_view pattern, std::string_view source);

  // Whether the whole folded target matches.
  bool matches(std::u32string_view folded) const;

 private:
  enum class Op : std::uint8_t { literal, any_one, set, star, star_star, components, component_rest };
  struct State {
    Op op;
    char32_t c = 0;        // literal: the folded character
    std::uint32_t set = 0; // set: index into sets_
  };
  struct Set {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // folded members, sorted and merged
    bool contains(char32_t folded) const;
  };

  bool step_accepts(const State& s, char32_t c) const;
  bool simulate(std::u32string_view middle) const;

  std::vector<State> states_;  // the accepting state is states_.size()
  std::vector<Set> sets_;
  // Literal runs at both ends of the pattern: cheap necessary conditions tried before the
  // automaton, and when only one `*` or `**` lies between them they decide alone.
  std::u32string prefix_;
  std::u32string suffix_;
  std::size_t first_ = 0;      // states_[first_, last_) lie between prefix_ and suffix_
  std::size_t last_ = 0;
  std::size_t min_length_ = 0; // code points any match needs
};

class Filters {
 public:
  // One rule per entry that is not empty or blank, in list order. Throws PatternError for the
  // first invalid pattern; no pattern is dropped for being invalid.
  explicit Filters(const std::vector<std::string>& exclude = {}, const std::vector<std::string>& include = {});

  // True when any exclude rule matches the path. Backslashes count as "/", and leading "/" are
  // ignored; a name pattern (no "/") is tried on the last component, a path pattern on the whole.
  bool excluded(std::string_view rel_path) const;
  // Whether a file at this path is backed up: not a restore's temporary, not excluded, and matched
  // by an include rule when there are any.
  bool allows(std::string_view rel_path) const;
  // Whether the whole folder can be skipped without listing it: an exclude rule matches it, or a
  // rule "X/**" whose X matches it. Include rules are never consulted; the root ("") is never
  // pruned.
  bool prunes_dir(std::string_view rel_dir) const;

 private:
  struct Rule {
    std::string pattern;  // as written
    bool is_path = false; // holds a "/": matched against the whole path, else against the name
    GlobMatcher matcher;
    std::optional<GlobMatcher> folder;  // for "X/**": the matcher of X, which prunes_dir also tries
  };

  static std::vector<Rule> compile(const std::vector<std::string>& patterns, bool for_folders);
  static bool any_matches(const std::vector<Rule>& rules, std::u32string_view path, std::u32string_view name);

  std::vector<Rule> exclude_;
  std::vector<Rule> include_;
};

// The normalised, case-folded form in which Filters asks its matchers: backslashes turned into
// "/", leading "/" removed, every code point folded. Returns the offset of the name (the text
// after the last "/").
std::size_t fold_target(std::string_view rel_path, std::u32string& out);

}  // namespace vellowen::engine
