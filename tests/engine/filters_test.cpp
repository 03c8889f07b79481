#include "vellowen/engine/filters.h"

#include <cctype>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vellowen/config.h"

namespace vellowen::engine {
namespace {

struct FilterCase {
  std::vector<std::string> exclude;
  std::vector<std::string> include;
  std::string path;
  bool excluded;
  bool allows;
  bool prunes;
};

TEST(Filters, TableOfCases) {
  const auto defaults = default_excludes();
  const std::vector<FilterCase> cases = {
      // The default list: name patterns anywhere, case-insensitive; folders pruned at the top.
      {defaults, {}, "~$report.docx", true, false, true},
      {defaults, {}, "a/b/x.TMP", true, false, true},
      {defaults, {}, "deep/down/THUMBS.DB", true, false, true},
      {defaults, {}, "report.docx", false, true, false},
      {defaults, {}, "$RECYCLE.BIN", false, true, true},
      {defaults, {}, "$recycle.bin/S-1-5/x", true, false, true},
      {defaults, {}, "docs/$RECYCLE.BIN", false, true, false},
      {defaults, {}, ".vellowen", false, true, true},
      {defaults, {}, "System Volume Information", false, true, true},
      // A name pattern prunes folders of that name at any depth.
      {{"*.tmp"}, {}, "a/b/build.tmp", true, false, true},
      // "X/**": everything below X, and X itself as a folder; anchored at the top.
      {{"cache/**"}, {}, "cache/x", true, false, true},
      {{"cache/**"}, {}, "cache/a/b/x", true, false, true},
      {{"cache/**"}, {}, "cache", false, true, true},
      {{"cache/**"}, {}, "docs/cache", false, true, false},
      {{"cache/**"}, {}, "docs/cache/x", false, true, false},
      {{"**/cache/**"}, {}, "cache", false, true, true},
      {{"**/cache/**"}, {}, "a/b/cache", false, true, true},
      {{"**/cache/**"}, {}, "a/b/cache/x", true, false, true},
      // "*" stays in one component, "**" crosses them.
      {{"docs/*.pdf"}, {}, "docs/a.pdf", true, false, true},
      {{"docs/*.pdf"}, {}, "docs/sub/a.pdf", false, true, false},
      {{"docs/**.pdf"}, {}, "docs/sub/a.pdf", true, false, true},
      {{"**/x"}, {}, "x", true, false, true},
      {{"**/x"}, {}, "a/b/x", true, false, true},
      {{"**/x"}, {}, "ax", false, true, false},
      {{"a/**/b"}, {}, "a/b", true, false, true},
      {{"a/**/b"}, {}, "a/c/d/b", true, false, true},
      {{"a/**/b"}, {}, "a/cb", false, true, false},
      {{"d/a***"}, {}, "d/a/b/c", true, false, true},
      {{"a?c"}, {}, "a/c", false, true, false},
      {{"a?c"}, {}, "aéc", true, false, true},
      // Backslashes and leading slashes in paths and patterns.
      {{"docs/*.pdf"}, {}, "docs\\a.pdf", true, false, true},
      {{"docs/*.pdf"}, {}, "/docs/a.pdf", true, false, true},
      {{"docs\\*.pdf"}, {}, "docs/a.pdf", true, false, true},
      {{"docs\\*.pdf"}, {}, "x/docs/a.pdf", false, true, false},
      {{"  *.iso\t"}, {}, "a.iso", true, false, true},
      // Includes: exclusion wins; with includes in force nothing else is allowed; no pruning.
      {{"*.iso"}, {"downloads/**"}, "downloads/a.txt", false, true, false},
      {{"*.iso"}, {"downloads/**"}, "downloads/b.iso", true, false, true},
      {{"*.iso"}, {"downloads/**"}, "notes.txt", false, false, false},
      {{}, {"downloads/**"}, "elsewhere", false, false, false},
      {{"", "   "}, {}, "anything.tmp", false, true, false},
      // Several sources: a path pattern names the source's own folder first.
      {{"cache/**"}, {}, "Documents/cache/x", false, true, false},
      {{"Documents/cache/**"}, {}, "Documents/cache/x", true, false, true},
      // Sets: negation, ranges, folding inside them, and the slash.
      {{"[!a]b"}, {}, "cb", true, false, true},
      {{"[!a]b"}, {}, "Ab", false, true, false},
      {{"[^a]b"}, {}, "ab", false, true, false},
      {{"[a-c]x"}, {}, "Bx", true, false, true},
      {{"[A-C]x"}, {}, "bX", true, false, true},
      {{"[a-c]x"}, {}, "dx", false, true, false},
      {{"a[/]b"}, {}, "a/b", true, false, true},
      {{"d/a[!x]b"}, {}, "d/a/b", true, false, true},
      {{"[a-]"}, {}, "-", true, false, true},
      {{"a[b"}, {}, "A[B", true, false, true},
      // Simple case folding, not lower-casing: final sigma, the Kelvin sign, capital sharp s.
      {{"ς.txt"}, {}, "Σ.TXT", true, false, true},
      {{"[j-l]"}, {}, "\u212A", true, false, true},
      {{"stra\u1E9Ee"}, {}, "straße", true, false, true},
      {{"stra\u1E9Ee"}, {}, "strasse", false, true, false},
      {{"[À-Þ]x"}, {}, "éx", true, false, true},
      {{"ÉTÉ*"}, {}, "été 2024.jpg", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("exclude {} include {} path '{}'", fmt::join(c.exclude, "|"),
                             fmt::join(c.include, "|"), c.path));
    const Filters filters(c.exclude, c.include);
    EXPECT_EQ(filters.excluded(c.path), c.excluded);
    EXPECT_EQ(filters.allows(c.path), c.allows);
    EXPECT_EQ(filters.prunes_dir(c.path), c.prunes);
  }
}

// A restore's hidden temporary is never backed up, whatever the rules; names merely like it are.
TEST(Filters, ARestoresTemporaryIsNeverTakenIn) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  const struct {
    std::string rel;
    bool temporary;
  } cases[] = {
      {".report.docx." + hex + ".restoring", true},
      {"docs/.a." + hex + ".restoring", true},
      {"docs\\.a." + hex + ".restoring", true},
      {"a." + hex + ".restoring", false},                      // not hidden
      {".a." + hex.substr(1) + ".restoring", false},           // 31 digits
      {".a." + hex.substr(0, 31) + "g.restoring", false},      // not hex
      {".." + hex + ".restoring", false},                      // no name before the tag
      {".a." + hex + ".restoring.txt", false},
      {"report.docx.restoring", false},
      {"." + hex + ".restoring/inside.txt", false},            // a folder so named holds files of the user's
  };
  const Filters none;
  const Filters include_all({}, {"*"});
  for (const auto& c : cases) {
    const auto name = c.rel.substr(c.rel.find_last_of("/\\") + 1);
    EXPECT_EQ(is_restore_temporary(name), c.temporary) << c.rel;
    EXPECT_EQ(none.allows(c.rel), !c.temporary) << c.rel;
    EXPECT_EQ(include_all.allows(c.rel), !c.temporary) << c.rel;
  }
}

TEST(Filters, TheRootIsNeverPruned) {
  const Filters filters({"**", "*", "/**"});
  EXPECT_FALSE(filters.prunes_dir(""));
  EXPECT_FALSE(filters.prunes_dir("///"));
  EXPECT_TRUE(filters.prunes_dir("a"));
}

TEST(Filters, InvalidSetsNameThePatternAndItsFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a[]b", "The pattern 'a[]b' isn't valid: its character set is empty."},
      {"x[!]", "The pattern 'x[!]' isn't valid: its character set holds only the negation mark."},
      {"[^]", "The pattern '[^]' isn't valid: its character set holds only the negation mark."},
      {"docs/[z-a]*", "The pattern 'docs/[z-a]*' isn't valid: the range z-a in its character set runs backwards."},
  };
  for (const auto& [pattern, message] : cases) {
    SCOPED_TRACE(pattern);
    for (const bool as_include : {false, true}) {
      try {
        if (as_include)
          Filters({"*.tmp"}, {"ok/**", pattern});
        else
          Filters({"*.tmp", pattern});
        ADD_FAILURE() << "no error";
      } catch (const PatternError& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  }
}

// Long patterns need more automaton states than one machine word holds.
TEST(Filters, LongPatternsMatchExactly) {
  std::string pattern = "a";
  for (int i = 0; i < 40; ++i) pattern += "*?";
  pattern += "b";
  const Filters filters({pattern});
  EXPECT_TRUE(filters.excluded("a" + std::string(40, 'x') + "b"));
  EXPECT_TRUE(filters.excluded("a" + std::string(75, 'x') + "b"));
  EXPECT_FALSE(filters.excluded("a" + std::string(39, 'x') + "b"));
  EXPECT_FALSE(filters.excluded("a" + std::string(20, 'x') + "/" + std::string(20, 'x') + "b"));
}

// The regular-expression form of a pattern, token by token; the reference for the matcher.
std::string reference_regex(const std::string& p) {
  std::string out;
  for (std::size_t i = 0; i < p.size();) {
    if (p.compare(i, 3, "**/") == 0) {
      out += "(?:[^/]+/)*";
      i += 3;
    } else if (p.compare(i, 2, "**") == 0) {
      out += ".*";
      i += 2;
    } else if (p[i] == '*') {
      out += "[^/]*";
      i += 1;
    } else if (p[i] == '?') {
      out += "[^/]";
      i += 1;
    } else if (p[i] == '[' && p.find(']', i + 1) != std::string::npos) {
      const auto close = p.find(']', i + 1);
      std::string set = p.substr(i + 1, close - i - 1);
      if (!set.empty() && set[0] == '!') set[0] = '^';
      out += "[" + set + "]";
      i = close + 1;
    } else {
      if (!std::isalnum(static_cast<unsigned char>(p[i]))) out += "\\";
      out += p[i];
      i += 1;
    }
  }
  return out;
}

TEST(Filters, AgreesWithTheRegularExpressionFormOnRandomPatterns) {
  std::mt19937 random(20240611);
  const std::string pattern_letters = "ab/*?[]!-^";
  const std::string path_letters = "ab/-![]^";
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < length; ++k) pattern += pattern_letters[random() % pattern_letters.size()];
    std::string path;
    const int path_length = static_cast<int>(random() % 9);
    for (int k = 0; k < path_length; ++k) path += path_letters[random() % path_letters.size()];

    std::optional<Filters> filters;
    try {
      filters.emplace(std::vector<std::string>{"x/" + pattern});  // "x/" makes it a path pattern
    } catch (const PatternError&) {
      continue;
    }
    const std::regex reference(reference_regex("x/" + pattern), std::regex::ECMAScript);
    SCOPED_TRACE("pattern x/" + pattern + " path x/" + path);
    EXPECT_EQ(filters->excluded("x/" + path), std::regex_match("x/" + path, reference));
    ++compared;
  }
  EXPECT_GT(compared, 1500);
}

}  // namespace
}  // namespace vellowen::engine
