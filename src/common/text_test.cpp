/*
 * Table-driven tests that pin the text helpers to exact output bytes. Each test loops over an
 * array of cases, calls one or two helpers on the input and compares the result with the expected
 * value. The expectations are checked with EXPECT macros, so one failing row does not hide the
 * rows after it. The tables share no state, and a new edge case is normally just a new row.
 */
#include "common/text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

// The row shared by the tests that map one text to another. The strings are owned, so a view
// returned by trim stays valid while it is compared, and inputs can hold NUL bytes.
struct Case {
  std::string_view name;
  std::string input, want;
};

// The surrogate row shows how replacements are counted: ED does not accept A0 after it, so ED is
// replaced alone, then A0 and 80 are each replaced as lone continuation bytes, three in all.
TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubsequence) {
  // The NUL row passes an explicit length because building a std::string from a plain literal
  // stops at the first NUL.
  const Case cases[] = {
      {"valid text is unchanged", "a\u00e9\u4e2d\U0001F600", "a\u00e9\u4e2d\U0001F600"},
      {"truncated four-byte sequence, then a stray byte", "\x61\xF0\x90\x80\x62\xFF\x63",
       "a\uFFFDb\uFFFDc"},
      {"lone continuation bytes each count", "\x80\x80", "\uFFFD\uFFFD"},
      {"overlong encoding", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"E0 needs A0..BF next", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "ab\xE2\x82", "ab\uFFFD"},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, which would otherwise point at the same line for
    // every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.input), c.want);
    // Validity is derived from the table: valid text comes back unchanged and a replacement
    // changes it. A row whose invalid input equalled its expected output would break this check.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.want);
  }
}

TEST(Utf8SequenceLength, WellFormedLengthOrTheInvalidSubpart) {
  // A separate row type, because the answer is a pair of lengths: want for a well-formed sequence,
  // want_bad for the invalid part when want is 0.
  struct LengthCase {
    std::string_view name;
    std::string bytes;  // the sequence is read at its first byte
    std::size_t want;
    std::size_t want_bad;  // when there is no sequence
  };
  // The last row splits its literal because the letter "a" is a hex digit and would be read as
  // part of the escape before it.
  const LengthCase cases[] = {
      {"ASCII", "a\xFF", 1, 0},
      {"two bytes", "\xC3\xA9", 2, 0},
      {"three bytes", "\xE4\xB8\xAD", 3, 0},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0},
      {"C0 and C1 never start one", "\xC1\xBF", 0, 1},
      {"lone continuation byte", "\x80", 0, 1},
      {"E0 80 is overlong", "\xE0\x80\x80", 0, 1},
      {"ED A0 is a surrogate", "\xED\xA0\x80", 0, 1},
      {"F4 90 is above U+10FFFF", "\xF4\x90\x80\x80", 0, 1},
      {"cut short by the end", "\xF0\x9F\x98", 0, 3},
      {"cut short by a byte that does not continue it",
       "\xE4\xB8"
       "a",
       0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.want);
    // utf8_invalid_length has a meaning just where no sequence starts, so rows with a length leave
    // want_bad at 0 and skip this check.
    if (c.want == 0) {
      EXPECT_EQ(utf8_invalid_length(c.bytes, 0), c.want_bad);
    }
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  // The zero-width space row guards the boundary of the white space list: U+200B comes right after
  // the range 2000..200A and must stay.
  const Case cases[] = {
      {"ascii", " \t\r\n x y \n", "x y"},
      {"ideographic space", "\u3000name\u3000", "name"},
      {"no-break and en spaces", "\u00a0\u2002a\u00a0", "a"},
      {"zero-width space is not white space", "\u200bx", "\u200bx"},
      {"only white space", " \u3000 ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.input), c.want);
  }
}

TEST(SplitLines, DropsOneCarriageReturnBeforeEachNewline) {
  // The input is a view of a literal, so the views that split_lines returns stay valid for the
  // comparison.
  struct LinesCase {
    std::string_view name, input;
    std::vector<std::string_view> want;
  };
  // "a\r\r\n" loses one CR and keeps the other, and "\n" alone is one empty line, unlike empty
  // text, which has none.
  const LinesCase cases[] = {
      {"mixed endings", "a\nb\r\nc", {"a", "b", "c"}},
      {"last line keeps a lone CR", "a\r\nc\r", {"a", "c\r"}},
      {"trailing newline makes no empty line", "a\n", {"a"}},
      {"empty lines in between", "a\n\n\r\nb", {"a", "", "", "b"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"CR alone does not split", "a\rb", {"a\rb"}},
      {"empty text", "", {}},
      {"one newline", "\n", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_lines(c.input), c.want);
  }
}

TEST(CaseMapping, FullUnicodeMappings) {
  // These rows need more than a per-character ASCII table: the long s maps to a plain S, and the
  // sharp s grows into two letters.
  const Case upper[] = {
      {"long s", "\u017fftp", "SFTP"},
      {"sharp s expands", "stra\u00dfe", "STRASSE"},
      {"ascii", "abc-XYZ_1", "ABC-XYZ_1"},
      {"greek", "\u03b1\u03b2\u03b3", "\u0391\u0392\u0393"},
      {"invalid bytes are replaced first", "a\xFF", "A\uFFFD"},
  };
  for (const auto& c : upper) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_upper(c.input), c.want);
  }
  const Case lower[] = {
      {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"sigma inside a word", "\u03a3\u0391\u03a3\u0391", "\u03c3\u03b1\u03c3\u03b1"},
      {"dotted capital I, root locale", "\u0130", "i\u0307"},
      {"ascii", "ABC-xyz", "abc-xyz"},
  };
  for (const auto& c : lower) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.want);
  }
}

TEST(QuotedLiteral, EscapesAndNonPrintables) {
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"single quote stays", "it's", "\"it's\""},
      {"tab CR LF NUL", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"escape control", "\x1b[0m", "\"\\u{1b}[0m\""},
      {"DEL", "\x7f", "\"\\u{7f}\""},
      {"no-break space", "a\u00a0b", "\"a\\u{a0}b\""},
      {"zero-width space", "\u200b", "\"\\u{200b}\""},
      {"byte order mark", "\ufeffx", "\"\\u{feff}x\""},
      {"combining acute", "e\u0301", "\"e\\u{301}\""},
      {"line separator", "\u2028", "\"\\u{2028}\""},
      {"private use", "\ue000", "\"\\u{e000}\""},
      {"unassigned", "\U000E0080", "\"\\u{e0080}\""},
      {"ordinary space stays", "a b", "\"a b\""},
      {"non-ASCII letters stay", "stra\u00dfe \u4e2d", "\"stra\u00dfe \u4e2d\""},
      {"emoji stays", "\U0001F600", "\"\U0001F600\""},
      {"invalid bytes become U+FFFD", "a\xFF", "\"a\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted_literal(c.input), c.want);
  }
}

TEST(PercentDecode, TripletsPlusAndBrokenEscapes) {
  // Hides the outer Case inside this test, since these rows need the plus_is_space flag and have
  // no name; the text itself serves as the trace.
  struct Case {
    std::string_view text;
    bool plus_is_space;
    std::string_view want;
  };
  // "%41%" decodes the full triplet to "A" and copies the last "%", which has no digits after it.
  // In "a+b%2B" the literal plus becomes a space while the encoded one stays a plus.
  const Case cases[] = {
      {"a%20b%2fc%2F", false, "a b/c/"}, {"a+b", false, "a+b"},       {"a+b%2B", true, "a b+"},
      {"%zz%4", false, "%zz%4"},        {"%", false, "%"},           {"%41%", false, "A%"},
      {"%C3%A9", false, "\u00e9"},       {"%FF", false, "\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.want);
  }
}

TEST(EndsWithCiAscii, Cases) {
  struct EndsCase {
    std::string_view text, suffix;
    bool want;
  };
  // In the row with the accented capital the suffix covers just the last four bytes, so the
  // non-ASCII letter is not compared. "jpg" is shorter than its suffix and fails on length alone.
  const EndsCase cases[] = {
      {"photo.JPG", ".jpg", true},  {"a.tar.GZ", ".tar.gz", true},
      {"jpg", ".jpg", false},       {"x", "", true},
      {"\u00c9.txt", ".TXT", true}, {"a.jpeg", ".jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ends_with_ci_ascii(c.text, c.suffix), c.want);
  }
}

}  // namespace
}  // namespace common
