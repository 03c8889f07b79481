/*
 * Checks, decodes, encodes and transforms UTF-8 text, and words numbers for display. decode_one is
 * the single judge of what is well formed: it gives the length of a character, or 0.
 * invalid_utf8_at stops at the first 0, while decode, printable, lower, escape_bytes and
 * unescape_bytes deal with that one byte in their own way and go on with the next. Case mapping
 * and white space come from the generated tables, and byte_size and count both finish through
 * group_thousands. Nothing is remembered between calls.
 */
#include "vellowen/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "vellowen/unicode_tables.h"  // generated in the build folder from the Unicode data files

namespace vellowen::text {
namespace {

// The mapping of c in a table sorted by code point, or c itself when it has none.
template <std::size_t N>
char32_t mapped(const tables::CaseMapping (&table)[N], char32_t c) {
  const auto it = std::lower_bound(std::begin(table), std::end(table), c,
                                   [](const tables::CaseMapping& m, char32_t v) { return m.from < v; });
  return (it != std::end(table) && it->from == c) ? it->to : c;
}

bool is_white_space(char32_t c) {
  // The ranges must be sorted and must not overlap: the search finds the first one ending at or
  // after c, and c is inside it only if it also starts at or before c.
  const auto it = std::lower_bound(std::begin(tables::WHITE_SPACE), std::end(tables::WHITE_SPACE), c,
                                   [](const tables::CodeRange& r, char32_t v) { return r.last < v; });
  return it != std::end(tables::WHITE_SPACE) && it->first <= c;
}

// Decodes one code point at i; returns the number of bytes used, or 0 when malformed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes, and F5 upwards
  // would pass U+10FFFF, so none of them is accepted as a first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Stops before reading past the end: a three-byte character (need 2) at offset 0 of a two-byte
  // text gives 2 >= 2, so it is malformed.
  if (i + need >= s.size()) return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the bit patterns let through: E0 80 80 decodes to 0, below its minimum of 0x800
  // (overlong), and F4 90 80 80 decodes to 0x110000. Surrogates are refused too. out is left
  // untouched on failure.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return need + 1;
}

}  // namespace

std::optional<std::size_t> invalid_utf8_at(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto used = decode_one(bytes, i, cp);
    if (used == 0) return i;
    i += used;
  }
  return std::nullopt;
}

std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned value) {
    switch (value) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += HEX[(value >> 4) & 0xF];
        out += HEX[value & 0xF];
    }
  };
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const auto used = decode_one(text, i, cp);
    if (used == 0) {
      escape(static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // C1 controls are escaped by code point, not by stored bytes: U+0085, held as C2 85, gives
    // \x85, just as a lone byte 85 does. The result is therefore for reading, not for turning
    // back.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      escape(static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(i, used));
    }
    i += used;
  }
  return out;
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is enough room.
  out.reserve(utf8.size());
  char32_t cp;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto used = decode_one(utf8, i, cp);
    if (used == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(cp);
      i += used;
    }
  }
  return out;
}

// Does not check its argument: the caller must pass a code point up to U+10FFFF that is no
// surrogate, or the bytes won't be well-formed UTF-8. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return mapped(tables::FOLD_TABLE, c);
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return mapped(tables::LOWER_TABLE, c);
}

// Goes through decode, so a malformed byte comes out as U+FFFD, whereas lower keeps it.
std::string fold(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t c : decode(utf8)) append_utf8(out, fold(c));
  return out;
}

std::string lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  char32_t cp;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto used = decode_one(utf8, i, cp);
    if (used == 0) {  // keep malformed bytes as they are
      out.push_back(utf8[i++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp));
    } else {
      append_utf8(out, lower(cp));
    }
    i += used;
  }
  return out;
}

// Counts the bytes that are not continuation bytes, without decoding. On malformed text this can
// differ from the size of decode's result: a lone byte 80 counts 0 here but decodes to one U+FFFD.
std::size_t length(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char b : utf8)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

std::string trim(std::string_view utf8) {
  const auto cps = decode(utf8);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  // With nothing to trim, the bytes come back exactly as given; otherwise the text is rebuilt from
  // code points, in which malformed bytes are already U+FFFD.
  if (begin == 0 && end == cps.size()) return std::string(utf8);
  return encode(cps.substr(begin, end - begin));
}

std::string replace_invalid(std::string_view bytes) {
  if (!invalid_utf8_at(bytes)) return std::string(bytes);
  return encode(decode(bytes));
}

std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto used = decode_one(bytes, i, cp);
    if (used != 0 && (cp < ESCAPE_FIRST || cp > ESCAPE_LAST)) {
      out.append(bytes.substr(i, used));
      i += used;
      continue;
    }
    // A malformed byte, or each byte of a character that would read as an escape.
    const std::size_t end = i + (used == 0 ? 1 : used);
    // Byte FF becomes U+F7FF. The character U+F780, stored as EF 9E 80, becomes U+F7EF, U+F79E,
    // U+F780. Such bytes are all 80 or higher, so the results stay within the escape range.
    for (; i < end; ++i) append_utf8(out, 0xF700 + static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::string unescape_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const auto used = decode_one(text, i, cp);
    if (used == 0) {
      out.push_back(text[i++]);
    } else if (cp >= ESCAPE_FIRST && cp <= ESCAPE_LAST) {
      // Several escapes in a row may rebuild one character: U+F7EF, U+F79E, U+F780 give the bytes
      // EF 9E 80 again.
      out.push_back(static_cast<char>(cp - 0xF700));
      i += used;
    } else {
      out.append(text.substr(i, used));
      i += used;
    }
  }
  return out;
}

std::string group_thousands(std::string_view number) {
  const std::size_t begin = (!number.empty() && number[0] == '-') ? 1 : 0;
  // Without a point, find returns npos and min turns it into the full length.
  const std::size_t end = std::min(number.find('.'), number.size());
  std::string out(number.substr(0, begin));
  for (std::size_t i = begin; i < end; ++i) {
    // Counts the digits still to come: in "1234567" the commas fall where 6 and 3 remain, before
    // the 2 and the 5. The first test prevents a leading comma, as in "123".
    if (i > begin && (end - i) % 3 == 0) out += ',';
    out += number[i];
  }
  out += number.substr(end);
  return out;
}

std::string byte_size(double n) {
  if (std::isnan(n)) n = 0;
  // Fractions are cut, not rounded, so 1023.9 reads "1023 bytes" and never 1024. Negative values
  // of any size end here too.
  if (n < 1024) return fmt::format("{:.0f} bytes", std::trunc(n) + 0.0);  // + 0.0: no "-0"
  static constexpr std::array<const char*, 4> UNITS = {"KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  n /= 1024;
  // The unit is settled before rounding: 1,048,575 bytes are just under 1024 KB, so they read
  // "1,024 KB", not "1.0 MB". TB is the last unit, and larger values simply grow within it.
  while (n >= 1024 && unit + 1 < UNITS.size()) {
    n /= 1024;
    ++unit;
  }
  // Dividing by 1024 is exact, so n is the byte count's own value in the unit, and fmt rounds the
  // exact binary value to nearest with ties to even (1280 bytes, exactly 1.25 KB, read 1.2 KB).
  const auto digits = n < 100 ? fmt::format("{:.1f}", n) : fmt::format("{:.0f}", n);
  return fmt::format("{} {}", group_thousands(digits), UNITS.at(unit));
}

std::string count(long long n, std::string_view singular, std::optional<std::string_view> plural) {
  // Only exactly 1 takes the singular; 0 and -1 take the plural.
  const std::string noun = n == 1 ? std::string(singular) : plural ? std::string(*plural) : std::string(singular) + "s";
  return fmt::format("{} {}", group_thousands(std::to_string(n)), noun);
}

}  // namespace vellowen::text
