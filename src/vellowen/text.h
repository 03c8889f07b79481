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

// Simple Unicode case folding of one code point (locale-independent).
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

// The text with surrounding white space removed (ASCII and Unicode white space).
std::string trim(std::string_view utf8);

}  // namespace vellowen::text
