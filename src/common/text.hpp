#pragma once
// Text helpers with the exact behaviour the wire formats rely on.

#include <string>
#include <string_view>
#include <vector>

namespace common {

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
