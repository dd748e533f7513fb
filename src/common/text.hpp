#pragma once
// Text helpers with the exact behaviour the wire formats rely on.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

namespace utf8_detail {
// For a byte that starts a sequence of several bytes: how many continuation bytes it needs and
// the range of the first one (later ones are 80..BF). False for any other byte.
inline bool lead(unsigned char c, std::size_t& need, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return false;
  }
  return true;
}
}  // namespace utf8_detail

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when
// none does. Inline: the JSON writer calls it for every non-ASCII character it sends.
// REQUIRES: i < s.size().
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[i];
  std::size_t need;
  unsigned char lo, hi;
  // ASCII is tested last: this order keeps the JSON writer's loop at its speed.
  if (!utf8_detail::lead(c, need, lo, hi)) return c < 0x80 ? 1 : 0;
  if (i + need >= s.size() || p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  }
  return need + 1;
}

// Where utf8_sequence_length is 0: the length of the maximal invalid subpart at s[i] (the
// bytes that begin a sequence but do not complete one), at least 1.
std::size_t utf8_invalid_length(std::string_view s, std::size_t i);

// Each maximal invalid UTF-8 subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Full Unicode case mappings, root locale ("straße" -> "STRASSE", final sigma when lowering).
// Invalid UTF-8 is replaced first.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// Trims Unicode White_Space at both ends (U+3000 included).
std::string_view trim(std::string_view text);

// Splits on "\n", dropping one "\r" before it; a last "c\r" without "\n" keeps its "\r".
// A trailing "\n" does not make an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The quoted literal of message templates: "…" with \" \\ \t \r \n \0 escaped, non-printable
// and combining characters as \u{hex}.
std::string quoted_literal(std::string_view text);

// "%XX" triplets (hex digits of either case) become bytes, and with `plus_is_space` (form
// encoding) "+" becomes " "; anything else is copied. The result is read as UTF-8 with U+FFFD
// for invalid sequences.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

bool ends_with_ci_ascii(std::string_view text, std::string_view suffix);

}  // namespace common
