// UTF-8 text helpers shared by the configuration, the database key and the filters:
// validation, decoding to code points, and the one case-mapping function of the platform seam.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellowen::text {

// The offset of the first byte that is not part of well-formed UTF-8, or nothing when all is well.
std::optional<std::size_t> invalid_utf8_at(std::string_view bytes);

// Code points of well-formed UTF-8; malformed bytes each become U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

// Simple Unicode case folding of one code point (locale-independent), by the table generated from
// the Unicode data files at build time, so every platform folds alike.
char32_t fold(char32_t c);
// Simple Unicode lower case of one code point (locale-independent).
char32_t lower(char32_t c);
// Simple lower case of every code point of a UTF-8 text.
std::string lower(std::string_view utf8);
// Simple case folding of every code point of a UTF-8 text: equal results for names a file system
// that ignores letter case takes for one.
std::string fold(std::string_view utf8);

// Number of code points in a UTF-8 text.
std::size_t length(std::string_view utf8);

// Commas between groups of three digits in the integer part of a formatted number: "1234567" ->
// "1,234,567", "-1234.5" -> "-1,234.5".
std::string group_thousands(std::string_view number);

// The wording of numbers shared by the window, the tray and the activity log, so that a count
// reads alike wherever it is shown:
// A byte count for people: "0 bytes", "1023 bytes", "1.0 KB", "99.9 KB", "100 KB", "1,024 KB",
// "2,048 TB". Below 1024 the whole bytes; above, in the largest unit (KB to TB, steps of 1024) whose
// value is below 1024, with one decimal when that value is below 100 and none otherwise, rounded to
// nearest with ties to even on the exact binary value. Not a number counts as 0.
std::string byte_size(double bytes);
// "1 file", "0 files", "1,204 files": the number with grouped thousands and the singular noun for
// exactly 1, else the plural (the singular with "s" when none is given).
std::string count(long long n, std::string_view singular, std::optional<std::string_view> plural = std::nullopt);

// The text with surrounding white space removed (ASCII and Unicode white space).
std::string trim(std::string_view utf8);

// Text as one line that shows exactly what it holds: each control character (C0, DEL, C1) and
// each byte that is not part of well-formed UTF-8 becomes an escape, "\n", "\r" and "\t" for those
// three and "\xNN" (lower-case hex) otherwise, so that a name can neither move a terminal's cursor
// nor break a line of a log. Every other character, backslash and non-ASCII letters included, is
// kept as it is.
std::string printable(std::string_view text);

// ---- Names that are not UTF-8
//
// A Linux file name is any bytes, while a JSON text (and so the window's page) holds only
// well-formed UTF-8. Two forms carry such names to the page:
// - for showing: replace_invalid, each byte that is not part of well-formed UTF-8 shown as U+FFFD;
// - for paths the page sends back: escape_bytes, an exact and reversible form. Each such byte b
//   (always 0x80 to 0xFF) becomes the private-use code point U+F700 + b (U+F780 to U+F7FF). A name
//   that itself holds a code point of that range has each byte of that character escaped the same
//   way, so unescape_bytes, which turns every code point of the range back into its byte, gives
//   the exact bytes again. Every other well-formed character is kept, so a UTF-8 name is its own
//   escaped form unless it uses that private range.

// The first and last code points of the escape range.
inline constexpr char32_t ESCAPE_FIRST = 0xF780;
inline constexpr char32_t ESCAPE_LAST = 0xF7FF;

// Every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string replace_invalid(std::string_view bytes);
// Any bytes as well-formed UTF-8, reversibly (see above).
std::string escape_bytes(std::string_view bytes);
// The bytes escape_bytes was given. Text that holds no escape code point comes back unchanged
// (malformed input bytes are kept as they are).
std::string unescape_bytes(std::string_view text);

}  // namespace vellowen::text
