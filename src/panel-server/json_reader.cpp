/*
 * Turns a JSON body into a typed record or a generic value, or into one error text with line and
 * column. read_json_body puts a Reader over the text, read_struct walks an object or array by the
 * record's Spec table, and each table row calls back into the Reader::read overload for its
 * member's type. These steps share one position, one depth budget and one failure slot: a step
 * that returns false has filled the slot, and its callers stop reading further values. end() has
 * to follow the top-level value, because only it refuses trailing bytes. failure_text finally
 * turns the stored byte index into a line and column.
 */
#include "panel-server/json_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/text.hpp"

// The reader follows the usual recursive-descent shape of a typed JSON deserializer: each typed
// read looks at the next byte, and a value of the wrong kind is reported without being read
// further (except that it is consumed when it is a scalar, so the position lands after it).
// Errors raised by a record itself (missing, duplicate, length, type) carry no position when they
// are raised; the enclosing value reader gives them the position where it stands once it has
// closed its brackets. That is what makes "missing field `name` at line 1 column 2" point after
// the closing brace of "{}".

namespace panel_server {
namespace {

// enter() counts down first and refuses at zero, so 127 nested brackets can be open at once and
// the 128th is an error. This bounds the recursion, and with it the stack.
constexpr int kDepthLimit = 128;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The shortest digits that read back as the same double, never with an exponent:
// 1.5, 18446744073709552000, 0.001, -0.
std::string float_text(double v) {
  // -0 compares equal to 0, so only the sign bit tells them apart. parse_integer delivers the
  // input -0 as a double, which is how it gets here.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision argument to_chars writes the shortest round-trip digits. The scientific
  // form of a finite double fits well within 64 bytes, and infinities are refused while parsing,
  // so the error code can be ignored and an 'e' is present.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  // Drops the point to leave bare digits: "1.5e+00" gives "15", with exponent 0.
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes a minus sign but no plus sign; with the plus left in, nothing would be parsed
  // and exp would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // value = 0.d1d2d3... * 10^(exp+1)
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  // `point` is the number of digits before the decimal point. 0.001 is "1e-03", so point is -2 and
  // the result is "0." + "00" + "1". 1.5 has point 1 and two digits, so it is split.
  // 18446744073709552000 has 17 digits and point 20, so three zeros are appended.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// A parsed number; only the member that `kind` names is meaningful. parse_integer uses i64 for
// negative values only, so a non-negative integer that fits is u64 and callers need not test i64
// for it.
struct Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // How the value is named in type and value errors.
  std::string unexpected() const {
    switch (kind) {
      case Kind::u64:
        return "integer `" + std::to_string(u) + "`";
      case Kind::i64:
        return "integer `" + std::to_string(i) + "`";
      case Kind::f64:
        break;
    }
    return "floating point `" + float_text(f) + "`";
  }
};

// The one error a Reader carries. Syntax errors set `at` when raised, record errors leave it empty
// for fix().
struct Failure {
  std::string message;
  std::optional<std::size_t> at;  // byte index; none until the enclosing value reader fixes it
};

// Declared ahead because the field tables hold functions taking a Reader, while the Reader's own
// templates use those tables.
class Reader;

// One row of a record's table: the JSON key, whether its absence is an error, and the function
// that reads the value into its member. A plain function pointer lets rows for members of
// different types share one constexpr array.
template <class R>
struct Field {
  std::string_view name;
  bool required;
  bool (*read)(Reader&, R&);
};

// Left undefined on purpose of use: a record without an OM_SPEC entry does not compile in
// read_struct, rather than failing at run time.
template <class R>
struct Spec;

// A single forward pass over the text. The typed reads skip leading white space, leave the
// position after the value on success, and on failure return false with failure() set; the output
// may then be partly filled and should be dropped.
class Reader {
 public:
  // The text is viewed, not copied, so the caller's bytes have to outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Failure>& failure() { return err_; }
  std::size_t index() const { return i_; }

  // After the top-level value only white space may follow.
  bool end() {
    // ws() gives -1 only at the end of the text, so a value of 0 or more means a byte is left
    // over, as in "{} x".
    if (ws() >= 0) return fail_peek(kTrailingCharacters);
    return true;
  }

  bool read(std::string& out) {
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok;
    if (c == '"') {
      ++i_;
      ok = parse_str(out);
    } else {
      ok = peek_invalid_type("a string");
    }
    // A type error is pinned here, right after the offending value, before an enclosing reader can
    // move the position on to its closing bracket.
    return fix(ok);
  }

  bool read(bool& out) {
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok;
    if (c == 't') {
      // The first letter is already known from the look-ahead; ident() checks the rest and
      // consumes it.
      ++i_;
      ok = ident("rue");
      out = true;
    } else if (c == 'f') {
      ++i_;
      ok = ident("alse");
      out = false;
    } else {
      ok = peek_invalid_type("a boolean");
    }
    return fix(ok);
  }

  // `level` (usize).
  bool read(std::uint64_t& out) {
    Number n;
    // read_number has already given its failure a position, so no fix() is needed on this path.
    if (!read_number(n, "usize")) return false;
    bool ok = true;
    // Only a plain non-negative integer is taken. -1 gives "invalid value: integer `-1`, expected
    // usize", while 1.0 is a double even though it is whole, and gives "invalid type: floating
    // point `1`, expected usize".
    if (n.kind == Number::Kind::u64) {
      out = n.u;
    } else if (n.kind == Number::Kind::i64) {
      ok = custom("invalid value: " + n.unexpected() + ", expected usize");
    } else {
      ok = custom("invalid type: " + n.unexpected() + ", expected usize");
    }
    return fix(ok);
  }

  // `port` and `tunnel_port`.
  bool read(std::uint16_t& out) {
    Number n;
    if (!read_number(n, "u16")) return false;
    bool ok = true;
    // The range test comes before the narrowing cast, which would otherwise wrap 65536 to 0. 65536
    // and -1 both land in the last branch as invalid values; 80.0 is an invalid type.
    if (n.kind == Number::Kind::u64 && n.u <= 0xFFFF) {
      out = static_cast<std::uint16_t>(n.u);
    } else if (n.kind == Number::Kind::f64) {
      ok = custom("invalid type: " + n.unexpected() + ", expected u16");
    } else {
      ok = custom("invalid value: " + n.unexpected() + ", expected u16");
    }
    return fix(ok);
  }

  bool read(std::vector<std::string>& out) {
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok;
    if (c == '[') {
      // A refused enter() has restored the depth itself, so returning without leave() keeps the
      // count balanced. Past this point each path has to reach leave().
      if (!enter()) return false;
      ++i_;
      SeqState seq;
      ok = true;
      while (ok) {
        bool more = false;
        ok = next_element(seq, more);
        if (!ok || !more) break;
        std::string item;
        ok = read(item);
        // Items are appended and `out` is not cleared first, so the caller passes an empty vector.
        if (ok) out.push_back(std::move(item));
      }
      ok = end_seq(ok);
      leave();
    } else {
      ok = peek_invalid_type("a sequence");
    }
    return fix(ok);
  }

  // A side: "left" / "right", or an object {"left": null} / {"right": null}.
  bool read(PanelSide& out) {
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c == '"') return read_variant(out);
    // Numbers, booleans, null and arrays get the syntax error "expected value" here, not the
    // "invalid type" text of the other typed reads.
    if (c != '{') return fail_peek(kExpectedValue);
    if (!enter()) return false;
    ++i_;
    // The parts are read strictly in order and the chain stops at the first failure. Each part
    // sets its own error position, so the closing brace is not looked for after a failure.
    bool ok = read_variant(out) && object_colon() && read_unit();
    leave();
    if (!ok) return false;
    // Exactly one key is allowed, so only the brace may follow. In {"left":null,"x":1} the comma
    // gives "expected value" at column 12, the count of bytes before it.
    const int d = ws();
    if (d == '}') {
      ++i_;
      return true;
    }
    return fail_here(d < 0 ? kEofObject : kExpectedValue);
  }

  // Defined once the records' field tables exist.
  bool read(ApiConnection& out);

  template <class T>
  bool read(std::optional<T>& out) {
    // Null clears the value. At the end of the text ws() is -1, so control falls through and the
    // inner read reports the EOF.
    if (ws() == 'n') {
      ++i_;
      if (!ident("ull")) return false;
      out.reset();
      return true;
    }
    // Read into a temporary, so a failed value leaves `out` as it was.
    T value{};
    if (!read(value)) return false;
    out = std::move(value);
    return true;
  }

  // A record from an object or an array of its fields.
  template <class R>
  bool read_struct(R& out) {
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok;
    if (c == '[') {
      if (!enter()) return false;
      ++i_;
      // visit_seq runs first and its result is handed to end_seq, which steps over the bracket
      // either way; fix() below then places an unpositioned error after it.
      ok = end_seq(visit_seq(out));
      leave();
    } else if (c == '{') {
      if (!enter()) return false;
      ++i_;
      ok = end_map(visit_map(out));
      leave();
    } else {
      ok = peek_invalid_type(Spec<R>::kExpected);
    }
    return fix(ok);
  }

  // Any value, built as nlohmann::json.
  bool read_any(nlohmann::json& out) {
    // The generic counterpart of the typed reads, recursing for elements and members. The error
    // text of the typed reads ("invalid type") does not occur, since each kind of value is
    // welcome.
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok = true;
    switch (c) {
      case 'n':
        ++i_;
        ok = ident("ull");
        out = nullptr;
        break;
      case 't':
        ++i_;
        ok = ident("rue");
        out = true;
        break;
      case 'f':
        ++i_;
        ok = ident("alse");
        out = false;
        break;
      case '"': {
        ++i_;
        std::string text;
        ok = parse_str(text);
        out = std::move(text);
        break;
      }
      case '[': {
        // Each nested array or object spends one unit of depth, shared with the levels already
        // open around it.
        if (!enter()) return false;
        ++i_;
        out = nlohmann::json::array();
        SeqState seq;
        while (ok) {
          bool more = false;
          ok = next_element(seq, more);
          if (!ok || !more) break;
          nlohmann::json item;
          ok = read_any(item);
          if (ok) out.push_back(std::move(item));
        }
        ok = end_seq(ok);
        leave();
        break;
      }
      case '{': {
        if (!enter()) return false;
        ++i_;
        out = nlohmann::json::object();
        MapState map;
        while (ok) {
          std::string key;
          bool more = false;
          ok = next_key(map, key, more);
          if (!ok || !more) break;
          nlohmann::json value;
          ok = object_colon() && read_any(value);
          // Assignment makes the last of several equal keys win: {"a":1,"a":2} gives 2. The typed
          // path refuses a repeated field instead.
          if (ok) out[key] = std::move(value);
        }
        ok = end_map(ok);
        leave();
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          // The sign is consumed here because parse_integer expects to stand on the first digit;
          // it steps back one byte to include the sign when it needs the whole text.
          if (c == '-') ++i_;
          ok = parse_integer(c != '-', n);
          if (ok) {
            if (n.kind == Number::Kind::u64) {
              out = n.u;
            } else if (n.kind == Number::Kind::i64) {
              out = n.i;
            } else {
              out = n.f;
            }
          }
        } else {
          return fail_peek(kExpectedValue);
        }
    }
    return fix(ok);
  }

 private:
  // Remembers whether an element has been started, which decides if a comma is due before the next
  // one.
  struct SeqState {
    bool first = true;
  };
  struct MapState {
    bool first = true;
  };

  // The next byte after white space, or -1 at the end.
  int ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // The cast matters: as a signed char, byte 0xFF would become -1 and look like the end of the
      // text.
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  // Returns 0 at the end, which is no digit, point or exponent letter, so the number loops stop
  // there without a bounds check of their own.
  int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }

  // Syntax errors point at the byte that was looked at (peek) or at where reading stands (here).
  bool fail_peek(std::string_view message) {
    // The looked-at byte is not consumed yet, so 1 is added to make the column include it; at the
    // end of the text the index is capped at the size.
    err_ = Failure{std::string(message), std::min(s_.size(), i_ + 1)};
    return false;
  }
  bool fail_here(std::string_view message) {
    // Used where the offending byte has already been consumed, or where the text has ended, so the
    // index needs no adjustment.
    err_ = Failure{std::string(message), i_};
    return false;
  }
  bool custom(std::string message) {
    // Raised without a position; an enclosing fix() has to run before the failure is reported, or
    // failure_text uses its fallback index.
    err_ = Failure{std::move(message), std::nullopt};
    return false;
  }
  bool fix(bool ok) {
    // Fills only an empty position, so the innermost reader that calls fix() decides and outer
    // calls change nothing.
    if (!ok && err_ && !err_->at) err_->at = i_;
    return ok;
  }

  // Pairs with leave(): one leave() for each success, none after a refusal, since the count is put
  // back here.
  bool enter() {
    if (--depth_ == 0) {
      ++depth_;
      return fail_peek(kRecursionLimit);
    }
    return true;
  }
  void leave() { ++depth_; }

  bool ident(std::string_view rest) {
    // Each byte is consumed before it is judged, so for "nulx" the error stands after the x. What
    // follows the word is not checked; in "nullx" the enclosing reader meets the x and refuses it.
    for (char want : rest) {
      if (i_ >= s_.size()) return fail_here(kEofValue);
      if (s_[i_++] != want) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // Leaves the position after the colon; the value reader skips the white space that follows.
  bool object_colon() {
    const int c = ws();
    if (c == ':') {
      ++i_;
      return true;
    }
    return fail_peek(c < 0 ? kEofObject : kExpectedColon);
  }

  // What a value of the wrong kind reports: scalars are read first, so the position lands
  // after them; arrays and objects are named without being read.
  bool peek_invalid_type(std::string_view expected) {
    // Callers have already skipped white space and ruled out the end of the text, so looking at
    // the current byte is enough. This function returns false on each path.
    const int c = peek_or_null();
    std::string what;
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        what = "null";
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        what = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        what = "boolean `false`";
        break;
      case '"': {
        ++i_;
        std::string text;
        if (!parse_str(text)) return false;
        what = "string " + common::quoted_literal(text);
        break;
      }
      case '[':
      case '{': {
        // Nesting too deep inside the unwanted value is still reported as such.
        const std::size_t at = i_;
        // The bracketed value is scanned only to find excessive nesting. Other faults inside it,
        // as in [1,,], are dropped in favour of the type error.
        if (!skip_value() && err_->message == kRecursionLimit) return false;
        err_.reset();
        // Back to the opening bracket, so the error points there: {"name":[1]} read for a string
        // field reports column 8. skip_value has rebalanced the depth even when it failed.
        i_ = at;
        what = c == '[' ? "sequence" : "map";
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (c == '-') ++i_;
          if (!parse_integer(c != '-', n)) return false;
          what = n.unexpected();
        } else {
          return fail_peek(kExpectedValue);
        }
    }
    custom("invalid type: " + what + ", expected " + std::string(expected));
    return fix(false);
  }

  // Parses without judging range or sign; the callers do that by the resulting kind. `expected` is
  // used only to word the error for a value that is no number.
  bool read_number(Number& n, std::string_view expected) {
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok;
    if (c == '-') {
      ++i_;
      ok = parse_integer(false, n);
    } else if (c >= '0' && c <= '9') {
      ok = parse_integer(true, n);
    } else {
      ok = peek_invalid_type(expected);
    }
    return fix(ok);
  }

  // Numbers: integers stay integers while they fit 64 bits; fractions, exponents and larger
  // integers are doubles. `start` includes the sign.
  bool parse_integer(bool positive, Number& n) {
    // The caller has consumed the minus sign, so the text of a negative number begins one byte
    // back. It is needed only when the number is handed to strtod.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return fail_here(kEofValue);
    const char first = s_[i_++];
    std::uint64_t value = 0;
    if (first == '0') {
      const int c = peek_or_null();
      // A leading zero stands alone: 0 and 0.5 pass, 01 does not.
      if (c >= '0' && c <= '9') return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      value = static_cast<std::uint64_t>(first - '0');
      bool overflow = false;
      for (;;) {
        const int c = peek_or_null();
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit > UINT64_MAX without computing it. With value
        // 1844674407370955161, digit 5 still fits and gives the maximum; digit 6 makes the right
        // side 1844674407370955160, so it overflows. Digits are consumed even after that, so the
        // whole number reaches strtod.
        if (!overflow && (value > (UINT64_MAX - digit) / 10)) overflow = true;
        if (!overflow) value = value * 10 + digit;
        ++i_;
      }
      // The fraction and the exponent are both optional there, so a bare run of digits is
      // converted to a double as well.
      if (overflow) return parse_fraction_and_exponent(start, n);
    } else {
      return fail_here(kInvalidNumber);
    }
    const int c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') return parse_fraction_and_exponent(start, n);
    if (positive) {
      n.kind = Number::Kind::u64;
      n.u = value;
    } else if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // -0 and integers below the 64-bit range are doubles.
      n.kind = Number::Kind::f64;
      n.f = -static_cast<double>(value);
    } else {
      n.kind = Number::Kind::i64;
      // Negation is done unsigned, where it wraps: 5 becomes 2^64 - 5, which the cast reads as -5.
      // It also works for 2^63, the lowest 64-bit value, whose positive form does not fit in
      // int64_t.
      n.i = static_cast<std::int64_t>(0 - value);
    }
    return true;
  }

  // Continues from the byte after the integer digits, checks the rest of the grammar, then
  // converts everything from `start` at once rather than combining the parts, which would lose
  // precision.
  bool parse_fraction_and_exponent(std::size_t start, Number& n) {
    if (peek_or_null() == '.') {
      ++i_;
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        ++i_;
        digit = true;
      }
      // "1." at the end of the text is an EOF error, "1.x" an invalid number.
      if (!digit) return fail_peek(peek() < 0 ? kEofValue : kInvalidNumber);
    }
    const int e = peek_or_null();
    if (e == 'e' || e == 'E') {
      ++i_;
      const int sign = peek_or_null();
      if (sign == '+' || sign == '-') ++i_;
      if (i_ >= s_.size()) return fail_here(kEofValue);
      const char d = s_[i_++];
      if (d < '0' || d > '9') return fail_here(kInvalidNumber);
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
    }
    // strtod needs a terminated string and the view has no terminator, so the number is copied.
    // Only text that passed the JSON grammar gets here, so strtod's hex, inf and nan forms cannot
    // occur.
    const std::string text(s_.substr(start, i_ - start));
    const double v = std::strtod(text.c_str(), nullptr);
    // 1e400 is refused here, while a number too small for a double quietly becomes 0 or a
    // denormal.
    if (std::isinf(v)) return fail_here(kNumberOutOfRange);
    n.kind = Number::Kind::f64;
    n.f = v;
    return true;
  }

  // Called with the position after the opening quote. `out` is replaced, not extended. Plain bytes
  // are copied in runs, and `start` marks the first byte not yet copied.
  bool parse_str(std::string& out) {
    out.clear();
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return fail_here(kEofString);
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // Checked once over the decoded text when the quote closes, so bad bytes are reported
        // after the closing quote and not where they stand.
        if (!common::is_valid_utf8(out)) return fail_here(kInvalidCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!parse_escape(out)) return false;
        // The escape has written its own result, so the next run begins after it; otherwise the
        // raw escape would be copied too.
        start = i_;
        continue;
      }
      // The control byte is stepped over so that the column includes it.
      ++i_;
      return fail_here(kControlChar);
    }
  }

  // Called after the backslash; appends the decoded character and leaves the position after the
  // escape.
  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) return fail_here(kEofString);
    const char c = s_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail_here(kInvalidEscape);
    }
  }

  bool hex4(std::uint32_t& out) {
    // The position never passes the end, so the subtraction cannot wrap. With fewer than four
    // bytes left the error is moved to the end of the text.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_here(kEofString);
    }
    std::uint32_t v = 0;
    // A bad digit is only noted, so the position moves past the full group of four before the
    // error is raised.
    bool good = true;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_ + static_cast<std::size_t>(k)];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        good = false;
      }
    }
    i_ += 4;
    if (!good) return fail_here(kInvalidEscape);
    out = v;
    return true;
  }

  // Encodes a code point in one to four bytes, six bits in each continuation byte. U+00E9 gives
  // 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. The caller has excluded surrogates, which have no
  // UTF-8 form.
  static void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // \uXXXX, with surrogate pairs joined; a lone surrogate is refused (texts are UTF-8).
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    // A trailing surrogate cannot come first, though the message is the same as for an unpaired
    // leading one.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return true;
    }
    if (i_ >= s_.size()) return fail_here(kEofString);
    if (s_[i_] != '\\') {
      ++i_;
      return fail_here(kUnexpectedEndOfHex);
    }
    ++i_;
    if (i_ >= s_.size()) return fail_here(kEofString);
    if (s_[i_] != 'u') {
      ++i_;
      return fail_here(kUnexpectedEndOfHex);
    }
    ++i_;
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(kLoneSurrogate);
    // Each half carries ten bits. D83D and DE00 leave 0x3D and 0x200; shifted and joined they make
    // 0xF600, and adding 0x10000 gives U+1F600. The largest pair gives U+10FFFF.
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // A string whose content is dropped: escapes are checked, the bytes are not.
  bool skip_str() {
    // More lenient than parse_str: invalid UTF-8 and unpaired surrogates pass in a skipped string,
    // since nothing is decoded. A quote behind a backslash must still not end the string, which is
    // why escapes are followed.
    for (;;) {
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return fail_here(kEofString);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return fail_here(kEofString);
        const char e = s_[i_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            // Inside the switch, continue goes to the outer loop and resumes scanning after the
            // escape.
            continue;
          case 'u': {
            std::uint32_t ignored = 0;
            if (!hex4(ignored)) return false;
            continue;
          }
          default:
            return fail_here(kInvalidEscape);
        }
      }
      ++i_;
      return fail_here(kControlChar);
    }
  }

  bool skip_number() {
    // Checks the grammar only and converts nothing, so 1e999 passes here although parse_integer
    // would refuse it. At the end of the text `first` is 0, which makes a lone minus an invalid
    // number.
    const int first = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0;
    if (i_ < s_.size()) ++i_;
    if (first == '0') {
      const int c = peek_or_null();
      if (c >= '0' && c <= '9') return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
    } else {
      return fail_here(kInvalidNumber);
    }
    if (peek_or_null() == '.') {
      ++i_;
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        ++i_;
        digit = true;
      }
      if (!digit) return fail_peek(kInvalidNumber);
    }
    const int e = peek_or_null();
    if (e == 'e' || e == 'E') {
      ++i_;
      const int sign = peek_or_null();
      if (sign == '+' || sign == '-') ++i_;
      const int d = peek_or_null();
      // Steps over the byte before judging it, so the error column includes a wrong one; at the
      // end there is nothing to step over.
      if (i_ < s_.size()) ++i_;
      if (d < '0' || d > '9') return fail_here(kInvalidNumber);
      while (peek_or_null() >= '0' && peek_or_null() <= '9') ++i_;
    }
    return true;
  }

  // Reads and drops one well-formed value (the value of an unknown key).
  bool skip_value() {
    // Recurses through skip_list and skip_object, and nesting here draws on the same depth budget,
    // so an unknown key cannot hide a deeper value than a known one.
    const int c = ws();
    switch (c) {
      case -1:
        return fail_peek(kEofValue);
      case 'n':
        ++i_;
        return ident("ull");
      case 't':
        ++i_;
        return ident("rue");
      case 'f':
        ++i_;
        return ident("alse");
      case '-':
        ++i_;
        return skip_number();
      case '"':
        ++i_;
        return skip_str();
      case '[': {
        if (!enter()) return false;
        ++i_;
        bool ok = skip_list();
        leave();
        return ok;
      }
      case '{': {
        if (!enter()) return false;
        ++i_;
        bool ok = skip_object();
        leave();
        return ok;
      }
      default:
        if (c >= '0' && c <= '9') return skip_number();
        return fail_peek(kExpectedValue);
    }
  }

  bool skip_list() {
    int c = ws();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c < 0) return fail_peek(kEofList);
    for (;;) {
      // After a comma a value has to follow, so [1,] gives "expected value" here, where
      // next_element would say "trailing comma".
      if (!skip_value()) return false;
      c = ws();
      if (c == ',') {
        ++i_;
      } else if (c == ']') {
        ++i_;
        return true;
      } else {
        return fail_peek(c < 0 ? kEofList : kExpectedListCommaOrEnd);
      }
    }
  }

  bool skip_object() {
    int c = ws();
    if (c == '}') {
      ++i_;
      return true;
    }
    if (c < 0) return fail_peek(kEofObject);
    for (;;) {
      // Runs again after each comma, so {"a":1,} ends in "key must be a string".
      c = ws();
      if (c != '"') return fail_peek(c < 0 ? kEofObject : kKeyMustBeString);
      ++i_;
      if (!skip_str()) return false;
      c = ws();
      if (c != ':') return fail_peek(c < 0 ? kEofObject : kExpectedColon);
      ++i_;
      if (!skip_value()) return false;
      c = ws();
      if (c == ',') {
        ++i_;
      } else if (c == '}') {
        ++i_;
        return true;
      } else {
        return fail_peek(c < 0 ? kEofObject : kExpectedObjectCommaOrEnd);
      }
    }
  }

  // Element access inside an array: `more` is false at its end.
  bool next_element(SeqState& seq, bool& more) {
    // Looks ahead but leaves the closing bracket unread, because end_seq has to consume it. On
    // `more` the position stands on the element's first byte.
    more = false;
    int c = ws();
    if (c == ']') return true;
    if (c == ',' && !seq.first) {
      ++i_;
      c = ws();
    } else if (c >= 0) {
      // A comma before the first element also comes this way; it is then offered as an element,
      // and the element's reader refuses it as "expected value".
      if (!seq.first) return fail_peek(kExpectedListCommaOrEnd);
      seq.first = false;
    } else {
      return fail_peek(kEofList);
    }
    // Reached with a bracket only after a comma, since a bracket without one returned above.
    if (c == ']') return fail_peek(kTrailingComma);
    if (c < 0) return fail_peek(kEofValue);
    more = true;
    return true;
  }

  // Key access inside an object: `more` is false at its end.
  bool next_key(MapState& map, std::string& key, bool& more) {
    // Works like next_element but also reads the key; the colon is left to the caller. The closing
    // brace stays for end_map.
    more = false;
    int c = ws();
    if (c == '}') return true;
    if (c == ',' && !map.first) {
      ++i_;
      c = ws();
    } else if (c >= 0) {
      if (!map.first) return fail_peek(kExpectedObjectCommaOrEnd);
      map.first = false;
    } else {
      return fail_peek(kEofObject);
    }
    if (c == '"') {
      ++i_;
      if (!parse_str(key)) return false;
      more = true;
      return true;
    }
    if (c == '}') return fail_peek(kTrailingComma);
    if (c < 0) return fail_peek(kEofValue);
    return fail_peek(kKeyMustBeString);
  }

  // Closing an array or object runs even after a failure inside it, since it moves the position
  // that an unpositioned failure then takes; the first failure is the one kept.
  bool end_seq(bool ok) {
    // With ok false, only a bracket that comes next is consumed. ["a"] for a record of two fields
    // fails with "invalid length 1", and stepping over the bracket puts that at column 5.
    const int c = ws();
    if (c == ']') {
      ++i_;
      return ok;
    }
    if (!ok) return false;
    // visit_seq stops after the last field, so surplus elements show up here: ["a","b"] for a
    // single field is "trailing characters", ["a",] is "trailing comma".
    if (c == ',') {
      ++i_;
      return fail_peek(ws() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return fail_peek(c < 0 ? kEofList : kTrailingCharacters);
  }

  bool end_map(bool ok) {
    // next_key ends an object only on seeing its brace, so after a successful walk the brace is
    // the next byte.
    const int c = ws();
    if (c == '}') {
      ++i_;
      return ok;
    }
    if (!ok) return false;
    if (c == ',') return fail_peek(kTrailingComma);
    return fail_peek(c < 0 ? kEofObject : kTrailingCharacters);
  }

  // Reads the side's name for both spellings, as a bare string and as an object key. The match is
  // exact, so "Left" is an unknown variant, reported after its closing quote.
  bool read_variant(PanelSide& out) {
    // ws() has been called; the next byte is the variant name's quote or something else.
    std::string name;
    // In the object form white space may still stand between the brace and the name; it is skipped
    // here.
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok;
    if (c == '"') {
      ++i_;
      ok = parse_str(name);
      if (ok) {
        if (name == "left") {
          out = PanelSide::left;
        } else if (name == "right") {
          out = PanelSide::right;
        } else {
          ok = custom("unknown variant `" + name + "`, expected `left` or `right`");
        }
      }
    } else {
      ok = peek_invalid_type("variant identifier");
    }
    return fix(ok);
  }

  // The value inside the object form of a side, where only null is accepted.
  bool read_unit() {
    const int c = ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok;
    if (c == 'n') {
      ++i_;
      ok = ident("ull");
    } else {
      ok = peek_invalid_type("unit");
    }
    return fix(ok);
  }

  // Keys may come in any order. Each is looked up in the table by a linear search, and the
  // matching row reads the value straight into its member.
  template <class R>
  bool visit_map(R& out) {
    constexpr auto& fields = Spec<R>::kFields;
    std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> seen{};
    MapState map;
    for (;;) {
      std::string key;
      bool more = false;
      if (!next_key(map, key, more)) return false;
      if (!more) break;
      std::size_t k = 0;
      while (k < fields.size() && fields[k].name != key) ++k;
      if (k == fields.size()) {
        // Unknown keys are ignored, repeated ones too, but their values still have to be well
        // formed.
        if (!object_colon() || !skip_value()) return false;
        continue;
      }
      // Raised before the colon is read, so {"name":"a","name":"b"} is reported at column 18,
      // after the second key.
      if (seen[k]) return custom("duplicate field `" + key + "`");
      seen[k] = true;
      if (!object_colon() || !fields[k].read(*this, out)) return false;
    }
    // Checked in table order, so with several fields missing the first row's name is reported: {}
    // for RenameBody names old_path. Optional fields that were absent keep their initial values.
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k]) {
        return custom("missing field `" + std::string(fields[k].name) + "`");
      }
    }
    return true;
  }

  // Elements are matched to fields by position, so the order of a record's table is part of what
  // clients may send.
  template <class R>
  bool visit_seq(R& out) {
    constexpr auto& fields = Spec<R>::kFields;
    SeqState seq;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      bool more = false;
      if (!next_element(seq, more)) return false;
      if (!more) {
        // An optional field at the end of the array is passed over. The bracket is still unread,
        // so asking next_element again for the following field gives the same answer.
        if (!fields[k].required) continue;
        // `k` is the count of elements found: ["a"] for RenameBody gives "invalid length 1,
        // expected struct RenameBody with 2 elements".
        return custom("invalid length " + std::to_string(k) + ", expected " +
                      std::string(Spec<R>::kArrayText));
      }
      if (!fields[k].read(*this, out)) return false;
    }
    return true;
  }

  // The whole input, not owned.
  std::string_view s_;
  // Index of the next unread byte, at most s_.size().
  std::size_t i_ = 0;
  // Levels still available; back at kDepthLimit once each open bracket has been left.
  int depth_ = kDepthLimit;
  // The latest failure. A new one replaces it, so cleanup after an error must not raise another;
  // end_seq and end_map return early for that reason.
  std::optional<Failure> err_;
};

// Adapts a member to the table's function type. The member's type selects the Reader::read
// overload when this is compiled, so a field of an unsupported type is a build error.
template <class R, auto Member>
bool read_member(Reader& reader, R& record) {
  return reader.read(record.*Member);
}

// The JSON key is the member's own spelling, so renaming a member changes the accepted input.
#define OM_FIELD(R, name, required) \
  Field<R> { #name, required, &read_member < R, &R::name> }

// Defines a record's table. The array's size follows from its rows, but the element count in
// array_text is written by hand and has to be kept in step with them.
#define OM_SPEC(R, array_text, ...)                             \
  template <>                                                   \
  struct Spec<R> {                                              \
    static constexpr std::string_view kExpected = "struct " #R; \
    static constexpr std::string_view kArrayText = array_text;  \
    static constexpr std::array kFields = {__VA_ARGS__};        \
  };

// The tables stand after the Reader, whose read overloads they use, and before the code that
// instantiates read_struct with them. `false` marks a field that may be absent.
OM_SPEC(EnterBody, "struct EnterBody with 1 element", OM_FIELD(EnterBody, name, true))
OM_SPEC(BreadcrumbBody, "struct BreadcrumbBody with 1 element",
        OM_FIELD(BreadcrumbBody, level, true))
OM_SPEC(DeleteBody, "struct DeleteBody with 1 element", OM_FIELD(DeleteBody, paths, true))
OM_SPEC(MkdirBody, "struct MkdirBody with 1 element", OM_FIELD(MkdirBody, name, true))
OM_SPEC(RenameBody, "struct RenameBody with 2 elements", OM_FIELD(RenameBody, old_path, true),
        OM_FIELD(RenameBody, new_name, true))
OM_SPEC(TransferBody, "struct TransferBody with 2 elements", OM_FIELD(TransferBody, src_side, true),
        OM_FIELD(TransferBody, paths, true))
OM_SPEC(WriteFileBody, "struct WriteFileBody with 2 elements", OM_FIELD(WriteFileBody, path, true),
        OM_FIELD(WriteFileBody, content, true))
OM_SPEC(ToggleFavoriteBody, "struct ToggleFavoriteBody with 1 element",
        OM_FIELD(ToggleFavoriteBody, path, true))
OM_SPEC(FavoritesOnlyBody, "struct FavoritesOnlyBody with 1 element",
        OM_FIELD(FavoritesOnlyBody, value, true))
OM_SPEC(ConnectToBody, "struct ConnectToBody with 2 elements", OM_FIELD(ConnectToBody, side, true),
        OM_FIELD(ConnectToBody, connection, true))
// With no required field, an array never runs short.
OM_SPEC(ExportBody, "struct ExportBody with 1 element", OM_FIELD(ExportBody, password, false))
OM_SPEC(ImportBody, "struct ImportBody with 2 elements", OM_FIELD(ImportBody, data, true),
        OM_FIELD(ImportBody, password, false))
OM_SPEC(DialogBody, "struct DialogBody with 1 element", OM_FIELD(DialogBody, open, true))
OM_SPEC(TerminalExpandBody, "struct TerminalExpandBody with 1 element",
        OM_FIELD(TerminalExpandBody, expanded, true))
OM_SPEC(ViewModeBody, "struct ViewModeBody with 1 element", OM_FIELD(ViewModeBody, mode, true))
OM_SPEC(SortBody, "struct SortBody with 2 elements", OM_FIELD(SortBody, column, true),
        OM_FIELD(SortBody, descending, false))
OM_SPEC(OpenViewerBody, "struct OpenViewerBody with 2 elements",
        OM_FIELD(OpenViewerBody, path, true), OM_FIELD(OpenViewerBody, mode, false))
OM_SPEC(OpenNativeBody, "struct OpenNativeBody with 1 element",
        OM_FIELD(OpenNativeBody, path, true))
OM_SPEC(ActivateBody, "struct ActivateBody with 1 element", OM_FIELD(ActivateBody, key, true))
OM_SPEC(ApiConnection, "struct ApiConnection with 18 elements", OM_FIELD(ApiConnection, name, true),
        OM_FIELD(ApiConnection, protocol, true), OM_FIELD(ApiConnection, host, true),
        OM_FIELD(ApiConnection, port, true), OM_FIELD(ApiConnection, user, true),
        OM_FIELD(ApiConnection, pass, false), OM_FIELD(ApiConnection, auth_type, false),
        OM_FIELD(ApiConnection, key_path, false), OM_FIELD(ApiConnection, passphrase, false),
        OM_FIELD(ApiConnection, remote_path, false), OM_FIELD(ApiConnection, use_tunnel, false),
        OM_FIELD(ApiConnection, tunnel_host, false), OM_FIELD(ApiConnection, tunnel_port, false),
        OM_FIELD(ApiConnection, tunnel_user, false),
        OM_FIELD(ApiConnection, tunnel_auth_type, false),
        OM_FIELD(ApiConnection, tunnel_pass, false),
        OM_FIELD(ApiConnection, tunnel_key_path, false),
        OM_FIELD(ApiConnection, tunnel_passphrase, false))

#undef OM_SPEC
#undef OM_FIELD

bool Reader::read(ApiConnection& out) { return read_struct(out); }

// "{message} at line {line} column {column}", the column counted in bytes within the line.
std::string failure_text(std::string_view text, const Failure& f, std::size_t fallback) {
  // Both possible indexes are at most the text's size, so substr cannot throw.
  const std::size_t at = f.at.value_or(fallback);
  const std::size_t nl = text.substr(0, at).rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k) {
    if (text[k] == '\n') ++line;
  }
  return f.message + " at line " + std::to_string(line) + " column " +
         std::to_string(at - line_start);
}

}  // namespace

// The record starts value-initialized, which is what absent optional fields keep. On failure the
// half-filled record is dropped and only the text is returned.
template <class Record>
ReadResult<Record> read_json_body(std::string_view body) {
  Reader reader(body);
  Record record{};
  // end() runs only after a successful read, so it cannot overwrite an earlier failure.
  if (reader.read_struct(record) && reader.end()) return record;
  // Dereferencing is allowed because a false result from either call means the slot is filled.
  return tl::unexpected(failure_text(body, *reader.failure(), reader.index()));
}

// The template's body is visible only here, so each record needs a line below as well as its
// OM_SPEC entry; without it, callers elsewhere do not link.
#define OM_INSTANTIATE(R) template ReadResult<R> read_json_body<R>(std::string_view);
OM_INSTANTIATE(EnterBody)
OM_INSTANTIATE(BreadcrumbBody)
OM_INSTANTIATE(DeleteBody)
OM_INSTANTIATE(MkdirBody)
OM_INSTANTIATE(RenameBody)
OM_INSTANTIATE(TransferBody)
OM_INSTANTIATE(WriteFileBody)
OM_INSTANTIATE(ToggleFavoriteBody)
OM_INSTANTIATE(FavoritesOnlyBody)
OM_INSTANTIATE(ConnectToBody)
OM_INSTANTIATE(ExportBody)
OM_INSTANTIATE(ImportBody)
OM_INSTANTIATE(DialogBody)
OM_INSTANTIATE(TerminalExpandBody)
OM_INSTANTIATE(ViewModeBody)
OM_INSTANTIATE(SortBody)
OM_INSTANTIATE(OpenViewerBody)
OM_INSTANTIATE(OpenNativeBody)
OM_INSTANTIATE(ActivateBody)
OM_INSTANTIATE(ApiConnection)
#undef OM_INSTANTIATE

ReadResult<nlohmann::json> read_json_value(std::string_view body) {
  // Same flow as read_json_body, but without a table: the top level may be a scalar or an array
  // too.
  Reader reader(body);
  nlohmann::json value;
  if (reader.read_any(value) && reader.end()) return value;
  return tl::unexpected(failure_text(body, *reader.failure(), reader.index()));
}

// Writes the value back to text so that a connection nested in another document passes the same
// field checks. Error columns therefore refer to this compact one-line text, not to the body the
// value came from.
ReadResult<ApiConnection> read_connection_value(const nlohmann::json& value) {
  // Invalid UTF-8 inside a string is replaced by U+FFFD instead of making dump throw.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return read_json_body<ApiConnection>(text);
}

}  // namespace panel_server
