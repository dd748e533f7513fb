/*
 * Walks UTF-8 text one character at a time and builds replacement, case mapping, trimming, quoting
 * and percent decoding on that walk. Sequence lengths come from the header's inline
 * utf8_sequence_length; where it answers 0, utf8_invalid_length tells how many bytes to skip, so a
 * walk can go on past bad input. Functions that return std::string own their result, while trim
 * and split_lines return views into the caller's text, which must outlive them. No state is kept
 * between calls.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Strips the marker bits from the lead byte and appends six bits from each continuation byte: C3
// A9 gives (3 << 6) | 0x29 = U+00E9. Nothing is checked here, so len must come from
// utf8_sequence_length for the same i.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

// Calls f(code point, byte offset, byte length) for each character of valid UTF-8.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {  // only reached on text already made valid
      len = utf8_invalid_length(s, i);
      f(U'\uFFFD', i, len);
    } else {
      f(decode_at(s, i, len), i, len);
    }
    // Both lengths are at least 1, so the loop advances on bad bytes too and i lands on the byte
    // after the sequence.
    i += len;
  }
}

// The zero-width space U+200B is absent from the list, so trim keeps it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string to_case(std::string_view text, bool upper) {
  // Case mapping runs on ICU's UTF-16 string because a mapping can change the length or depend on
  // neighbouring letters. The root locale keeps the result independent of the user's locale.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(lossy_utf8(text)));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Requires i < s.size(). Counts the lead byte plus the continuation bytes that still fit: F0 9F 98
// at the end of the text gives 3, while E0 80 gives 1 because E0 needs A0..BF next.
std::size_t utf8_invalid_length(std::string_view s, std::size_t i) {
  std::size_t need;
  unsigned char lo, hi;
  if (!utf8_detail::lead(static_cast<unsigned char>(s[i]), need, lo, hi)) return 1;
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    // The first continuation byte has the narrower range set by lead; later ones take the full
    // 80..BF.
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first guess at the size: U+FFFD takes three bytes, so a single bad byte makes the output
  // longer than the input.
  out.reserve(bytes.size());
  std::size_t i = 0, run = 0;
  while (i < bytes.size()) {
    // Copy ASCII runs wholesale: names are mostly ASCII.
    run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.substr(i, run - i));
    i = run;
    // The ASCII run may have reached the end, and utf8_sequence_length requires an index inside
    // the text.
    if (i >= bytes.size()) break;
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += kReplacement;
      i += utf8_invalid_length(bytes, i);
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string to_upper(std::string_view text) { return to_case(text, true); }
std::string to_lower(std::string_view text) { return to_case(text, false); }

// Remembers the start of the first character that is not white space and the end of the latest
// one, so inner spaces survive: " x y " gives begin 1, end 4 and "x y". Invalid bytes count as
// U+FFFD, which is not white space, and stay.
std::string_view trim(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  bool any = false;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (is_white_space(c)) return;
    if (!any) begin = at;
    any = true;
    end = at + len;
  });
  if (!any) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Stopping at text.size() is what gives no line for empty text and no extra line after a final
  // newline.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The end > start test keeps an empty line from looking at a byte before its own start.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string quoted_literal(std::string_view raw) {
  // The walk below copies by offset from this string, not from raw, because replacing bad bytes
  // shifts the offsets.
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  std::string out = "\"";
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    switch (c) {
      case U'"': out += "\\\""; return;
      case U'\\': out += "\\\\"; return;
      case U'\t': out += "\\t"; return;
      case U'\r': out += "\\r"; return;
      case U'\n': out += "\\n"; return;
      case U'\0': out += "\\0"; return;
      default: break;
    }
    // The short escapes have returned by now, so other control characters take the hex form. Space
    // separators other than the plain space are escaped too, since a no-break space would look
    // like an ordinary one.
    const auto cat = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    const bool non_printable = cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR ||
                               cat == U_SURROGATE || cat == U_PRIVATE_USE_CHAR ||
                               cat == U_UNASSIGNED || cat == U_LINE_SEPARATOR ||
                               cat == U_PARAGRAPH_SEPARATOR ||
                               (cat == U_SPACE_SEPARATOR && c != U' ');
    if (non_printable || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text, at, len);
    }
  });
  out += '"';
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Collects raw bytes first and repairs UTF-8 at the end, because one character may span several
// triplets: %C3%A9 becomes two bytes that form a single letter.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      bytes += ' ';
      continue;
    }
    // Both digits must lie inside the text, so a "%" or "%4" at the end is copied as written.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment passes the "%". Decoded bytes are not
        // looked at again, so %2B yields a "+" that stays one.
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  return lossy_utf8(bytes);
}

// Compares the tail byte by byte, folding A..Z alone, so non-ASCII letters must match exactly. An
// empty suffix matches any text.
bool ends_with_ci_ascii(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = text[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace common
