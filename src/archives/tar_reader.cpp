#include "archives/tar_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace client_archives {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxExtension = 1 << 20;  // one long name or PAX record set

AppError truncated() { return common::io("unexpected end of tar archive"); }

// An octal field (leading spaces, then digits, ended by NUL or space) or a GNU base-256
// number (first byte with its high bit set).
std::optional<std::uint64_t> parse_number(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // Only 0x80 is accepted as the marker byte, so the value lies entirely in the bytes after it:
    // 0x80, zeros, 0x01, 0x00 gives 256.
    if (static_cast<unsigned char>(f[0]) != 0x80) return std::nullopt;  // negative or odd
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < f.size(); ++i) {
      // A set bit in the top byte would be lost by the shift below, so such a number is refused,
      // not wrapped.
      if (v >> 56) return std::nullopt;
      v = v << 8 | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '7') {
    // Multiplying by 8 shifts left by three, so any of the top three bits being set means
    // overflow.
    if (v >> 61) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
    ++i;
  }
  // A field with no digits at all is invalid, not zero; callers rely on this to tell a missing
  // number from a real 0.
  if (i == start) return std::nullopt;
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return v;
}

// A field filled to its last byte has no terminator, so the length must be bounded by n.
std::string field_text(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// The checksum field is counted as eight spaces, since the sum is made before it is filled in.
// Both signed and unsigned byte sums are accepted because some tar writers added plain signed
// chars: a byte 0xE9 adds 233 to one sum and -23 to the other.
bool checksum_ok(const char* h) {
  auto want = parse_number(std::string_view(h + 148, 8));
  if (!want) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(h[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  return *want == unsigned_sum || static_cast<std::int64_t>(*want) == signed_sum;
}

// Values gathered from pax records; an unset one makes next() fall back to the long-name data or
// the header's own field.
struct Pax {
  std::optional<std::string> path, link_name;
  std::optional<std::uint64_t> size, uid, gid;
  std::optional<std::int64_t> mtime;
};

// Pax numbers are decimal; a time may carry a fraction after a ".", which is dropped.
std::optional<std::uint64_t> parse_decimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + d against the 64-bit limit without computing it, so the check itself cannot
    // wrap.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::int64_t> parse_pax_time(std::string_view v) {
  bool negative = false;
  if (!v.empty() && v[0] == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  const std::size_t dot = v.find('.');
  if (dot != std::string_view::npos) {
    // The fraction is dropped but must still be digits, so "5.x" and "5." are both rejected;
    // "-1.5" yields -1.
    if (!parse_decimal(v.substr(dot + 1))) return std::nullopt;
    v = v.substr(0, dot);
  }
  auto n = parse_decimal(v);
  // The bound keeps both the cast and the negation below within range.
  if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto t = static_cast<std::int64_t>(*n);
  return negative ? -t : t;
}

// "len key=value\n" records.
Result<void> parse_pax(std::string_view data, Pax& pax) {
  // The length counts the whole record, including its own digits, the space and the newline. In
  // "12 path=a/b\n" the space is at 2, so the record text is the 9 bytes from offset 3. When a key
  // repeats, the later record wins.
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    std::size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return tl::unexpected(common::io("malformed pax extension record"));
      len = len * 10 + static_cast<std::size_t>(c - '0');
      // Stopping here keeps a long run of digits from overflowing len; the check after the loop
      // then rejects it.
      if (len > data.size()) break;
    }
    // A length that does not reach past the space would make the subtraction below wrap.
    if (len <= sp + 1 || len > data.size()) {
      return tl::unexpected(common::io("malformed pax extension record"));
    }
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    std::size_t eq = rec.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path") pax.path = std::string(value);
      if (key == "linkpath") pax.link_name = std::string(value);
      if (key == "size") {
        auto n = parse_decimal(value);
        if (!n) return tl::unexpected(common::io("malformed pax size record"));
        pax.size = n;
      }
      // A malformed time or owner leaves the header's own field in force.
      if (key == "mtime") pax.mtime = parse_pax_time(value);
      if (key == "uid") pax.uid = parse_decimal(value);
      if (key == "gid") pax.gid = parse_decimal(value);
    }
    data.remove_prefix(len);
  }
  return {};
}

// GNU long-name data usually carries a terminating NUL that its size includes, which must not end
// up in the path.
std::string strip_nuls(std::string s) {
  s.resize(strnlen(s.data(), s.size()));
  return s;
}

}  // namespace

// Reads go through here so that pos_ stays equal to the bytes consumed, which next() reports as a
// member's data offset. It may return fewer bytes than asked for, so callers loop or pass the
// short count on.
Result<std::size_t> TarReader::pull(char* buf, std::size_t n) {
  auto got = src_.read(buf, n);
  if (got) pos_ += *got;
  return got;
}

// Returns false when the stream ends exactly on a block boundary; an end partway through a block
// is an error.
Result<bool> TarReader::read_block(char* block) {
  std::size_t have = 0;
  while (have < kBlock) {
    auto got = pull(block + have, kBlock - have);
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) {
      if (have == 0) return false;
      return tl::unexpected(truncated());
    }
    have += *got;
  }
  return true;
}

Result<void> TarReader::skip(std::uint64_t n) {
  // Member data is passed over by the source: a plain file region moves past it, a decoder
  // decodes it in large pieces.
  if (n == 0) return {};
  auto got = src_.skip(n);
  if (!got) return tl::unexpected(got.error());
  pos_ += *got;
  if (*got < n) return tl::unexpected(truncated());
  return {};
}

Result<std::string> TarReader::read_extension(std::uint64_t size) {
  // Checked before the allocation, because the size comes straight from the archive.
  if (size > kMaxExtension) return tl::unexpected(common::io("tar extension header too large"));
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    auto got = pull(data.data() + have, data.size() - have);
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return tl::unexpected(truncated());
    have += *got;
  }
  // Consumes the padding too, so the next header read starts on a block boundary. For size 700 the
  // remainder is 188 and 324 bytes are skipped; for 1024 the outer modulo turns 512 into 0.
  if (auto r = skip((kBlock - size % kBlock) % kBlock); !r) return tl::unexpected(r.error());
  return data;
}

Result<std::optional<TarMember>> TarReader::next() {
  if (ended_) return std::optional<TarMember>{};
  if (auto r = skip(data_left_ + pad_left_); !r) return tl::unexpected(r.error());
  data_left_ = pad_left_ = 0;

  // These live outside the loop because extension headers come before the member they describe,
  // and inside the call so they do not carry over to the following member.
  std::optional<std::string> long_name, long_link;
  Pax pax;
  char h[kBlock];
  for (;;) {
    auto got = read_block(h);
    if (!got) return tl::unexpected(got.error());
    // Must come before the checksum test: an all-zero block has no digits in its checksum field
    // and would be reported as a mismatch. One such block, or the end of the stream, finishes the
    // archive for good.
    if (!*got || std::all_of(h, h + kBlock, [](char c) { return c == 0; })) {
      ended_ = true;
      return std::optional<TarMember>{};
    }
    if (!checksum_ok(h)) {
      return tl::unexpected(common::io("failed to read tar header: checksum mismatch"));
    }
    auto size = parse_number(std::string_view(h + 124, 12));
    if (!size) return tl::unexpected(common::io("failed to read tar header: invalid size field"));
    const char type = h[156];
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto data = read_extension(*size);
      if (!data) return tl::unexpected(data.error());
      if (type == 'L') long_name = strip_nuls(std::move(*data));
      if (type == 'K') long_link = strip_nuls(std::move(*data));
      if (type == 'x') {
        if (auto r = parse_pax(*data, pax); !r) return tl::unexpected(r.error());
      }
      continue;  // 'g' (global PAX) records are not applied
    }

    TarMember m;
    m.type = type == '\0' ? '0' : type;
    // The NUL after "ustar" matters: GNU headers have a space there and use the prefix area for
    // other things.
    const bool posix_ustar = std::memcmp(h + 257, "ustar\0", 6) == 0;
    std::string name = field_text(h, 100);
    if (posix_ustar) {
      std::string prefix = field_text(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // A pax path outranks a GNU long name, which outranks the header's name of at most 100 bytes
    // plus prefix.
    m.path = pax.path ? *pax.path : long_name ? *long_name : name;
    m.link_name = pax.link_name ? *pax.link_name
                  : long_link   ? *long_link
                                : field_text(h + 157, 100);
    // An unreadable or oversized mode is not an error; the member keeps its default, and the time
    // below works alike.
    if (auto mode = parse_number(std::string_view(h + 100, 8)); mode && *mode <= 0xFFFFFFFF) {
      m.mode = static_cast<std::uint32_t>(*mode);
    }
    if (auto t = parse_number(std::string_view(h + 136, 12)); t && *t <= INT64_MAX) {
      m.mtime = static_cast<std::int64_t>(*t);
    }
    if (pax.mtime) m.mtime = *pax.mtime;
    m.uid = pax.uid ? pax.uid : parse_number(std::string_view(h + 108, 8));
    m.gid = pax.gid ? pax.gid : parse_number(std::string_view(h + 116, 8));
    // The pax size must also drive the counters below, or the next header would be looked for in
    // the wrong place.
    m.size = pax.size ? *pax.size : *size;
    m.data_offset = pos_;
    data_left_ = m.size;
    pad_left_ = (kBlock - m.size % kBlock) % kBlock;
    return std::optional<TarMember>(std::move(m));
  }
}

Result<std::size_t> TarReader::read_data(char* buf, std::size_t n) {
  // Clamping to the member's remaining bytes keeps reads out of the padding and next header, and
  // makes 0 the end-of-member result.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, data_left_));
  if (n == 0) return std::size_t{0};
  auto got = pull(buf, n);
  if (!got) return tl::unexpected(got.error());
  // Data is still owed at this point, so a zero read means the archive was cut short.
  if (*got == 0) return tl::unexpected(truncated());
  data_left_ -= *got;
  return *got;
}

}  // namespace client_archives
