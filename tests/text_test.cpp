#include "vellowen/text.h"

#include <gtest/gtest.h>

namespace vellowen::text {
namespace {

// Names are compared by these two mappings on every platform, so they must agree with the Unicode
// tables exactly, including where folding and lower case part ways.
TEST(TextCase, CodePointsFoldAndLowerByTheUnicodeTables) {
  struct Case {
    char32_t c;
    char32_t folded;
    char32_t lowered;
  };
  const Case cases[] = {
      {U'A', U'a', U'a'},
      {U'z', U'z', U'z'},
      {U'I', U'i', U'i'},              // no Turkic dotless i
      {0x00C9, 0x00E9, 0x00E9},        // É
      {0x00DF, 0x00DF, 0x00DF},        // ß: only a full folding ("ss"), which would change the length
      {0x1E9E, 0x00DF, 0x00DF},        // capital sharp s: a simple (S) folding
      {0x0130, 0x0130, U'i'},          // İ: no simple folding, but a simple lower case
      {0x03A3, 0x03C3, 0x03C3},        // Σ
      {0x03C2, 0x03C3, 0x03C2},        // final ς folds to σ, is its own lower case
      {0x212A, U'k', U'k'},            // Kelvin sign
      {0x13F0, 0x13F0, 0x13F8},        // Cherokee folds to the capital letters
      {0x13F8, 0x13F0, 0x13F8},
      {0x10400, 0x10428, 0x10428},     // Deseret, outside the Basic Multilingual Plane
      {0x4E2D, 0x4E2D, 0x4E2D},        // no case
      {0x10FFFF, 0x10FFFF, 0x10FFFF},  // past the last table entry
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(fold(c.c)), static_cast<std::uint32_t>(c.folded)) << std::hex << +c.c;
    EXPECT_EQ(static_cast<std::uint32_t>(lower(c.c)), static_cast<std::uint32_t>(c.lowered)) << std::hex << +c.c;
  }
}

TEST(TextCase, TextsFoldAndLowerEveryCodePoint) {
  EXPECT_EQ(fold("\u03A3\u0391\u03C2 Report.TXT"), "\u03C3\u03B1\u03C3 report.txt");
  EXPECT_EQ(lower("\u03A3\u0391\u03C2 Report.TXT"), "\u03C3\u03B1\u03C2 report.txt");
  EXPECT_EQ(fold("\U00010400x"), "\U00010428x");
  // Malformed bytes: lower keeps them (it makes keys from any name), fold reads them as U+FFFD.
  EXPECT_EQ(lower("A\xff" "B"), "a\xff" "b");
  EXPECT_EQ(fold("A\xff" "B"), "a\uFFFD" "b");
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  name\t\n", "name"},
      {"\u3000\u00A0name\u2029", "name"},       // ideographic space, no-break space, paragraph separator
      {"a \u2003 b", "a \u2003 b"},             // inner space stays
      {"\u200Bname\u200B", "\u200Bname\u200B"},  // a zero-width space is not white space
      {" \u0085 ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

}  // namespace
}  // namespace vellowen::text
