/*
 * Reads zip archives through positional reads, so no shared file cursor ties one member to
 * another. Opening an archive finds the end record, settles where the central directory lies, and
 * turns its records into entries. Opening a member checks its local header, then stacks sources: a
 * slice of the archive, a decoder if the method needs one, and a check on size and CRC-32 at the
 * top. Each layer owns the one beneath and pulls from it, so decoding happens as the caller reads.
 * A result of 0 for a nonzero request means the end, and the final size and CRC-32 verdict comes
 * with that read.
 */
#include "archives/zip_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <zlib.h>
#include <zstd.h>

#include "common/calendar.hpp"
#include "common/text.hpp"

namespace client_archives {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kChunk = 32768;

AppError invalid(std::string_view what) {
  return common::other("invalid Zip archive: " + std::string(what));
}

// Goes through unsigned char because plain char may be signed, and a byte of 0x80 or more would
// then spread ones over the upper bits. The bytes 50 4B give 0x4B50.
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}
// The widening cast comes before the shift, since a 16-bit value promotes to int and could be
// shifted into its sign bit.
std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

class MemoryAccess final : public RandomAccess {
 public:
  explicit MemoryAccess(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void> read_at(std::uint64_t offset, char* buf, std::size_t n) const override {
    // The first test keeps the subtraction in the second from wrapping, and offset + n is never
    // formed, so it can't overflow. With 100 bytes, offset 90 takes n = 10 but not 11, and offset
    // 100 takes n = 0.
    if (offset > bytes_.size() || n > bytes_.size() - offset) {
      return tl::unexpected(common::io("read past the end of the archive"));
    }
    std::memcpy(buf, bytes_.data() + offset, n);
    return {};
  }

 private:
  std::string_view bytes_;
};

class FdAccess final : public RandomAccess {
 public:
  // Borrows the descriptor and never closes it. The size is the caller's figure; read_at doesn't
  // consult it and learns of the end of the file from pread.
  FdAccess(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<void> read_at(std::uint64_t offset, char* buf, std::size_t n) const override {
    // pread may deliver less than was asked, so the loop goes on until the whole range is filled.
    // Success therefore means exactly n bytes, and a failure can leave buf partly written.
    while (n > 0) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      // A signal that interrupts the call before any data arrives is no failure; the same range is
      // asked for again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tl::unexpected(common::from_errno(errno));
      if (got == 0) return tl::unexpected(common::io("read past the end of the archive"));
      buf += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// The compressed bytes of one member.
class RegionSource final : public ByteSource {
 public:
  RegionSource(const RandomAccess& bytes, std::uint64_t offset, std::uint64_t length)
      : bytes_(bytes), offset_(offset), left_(length) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The minimum is taken in 64 bits, and since it can't exceed n the narrowing loses nothing.
    // With 5 bytes left, a request for 4096 returns 5 and the next one returns 0.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    if (n == 0) return std::size_t{0};
    auto r = bytes_.read_at(offset_, buf, n);
    if (!r) return tl::unexpected(r.error());
    // The position moves only after a successful read, so a failed one leaves offset_ and left_ as
    // they were.
    offset_ += n;
    left_ -= n;
    return n;
  }
  // Nothing is read: a plain tar is scanned from header to header.
  Result<std::uint64_t> skip(std::uint64_t n) override {
    // Capped like a read, so the returned count may be less than asked and offset_ never passes
    // the end of the region.
    n = std::min(n, left_);
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  const RandomAccess& bytes_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

class InflateSource final : public ByteSource {
 public:
  // With a declared destructor and a unique_ptr member the class can be neither copied nor moved.
  // z_ depends on that, because zlib's internal state points back to the z_stream it was set up
  // with.
  explicit InflateSource(std::unique_ptr<ByteSource> in) : in_(std::move(in)), buf_(kChunk) {
    // Null allocator fields make zlib use its default allocator, and avail_in = 0 makes the first
    // read fetch input.
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits select raw deflate, the form zip members use, with no zlib header or
    // trailer. So there is no checksum at this layer; CheckedSource supplies it.
    ok_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~InflateSource() override {
    if (ok_) inflateEnd(&z_);
  }
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (!ok_) return tl::unexpected(common::io("deflate decoder could not start"));
    // Once the final block has been decoded, later reads keep answering 0 without touching the
    // input again.
    if (done_ || n == 0) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out);
    // avail_out is a uInt, narrower than size_t on 64-bit platforms, so one call is capped at 1
    // GiB. A short count is a normal result.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    // Runs until at least one byte is out or the stream ends. Input such as a block's code tables
    // can be consumed without producing output, and returning 0 then would look like the end.
    while (!done_ && z_.next_out == reinterpret_cast<Bytef*>(out)) {
      // Refills only when zlib has used up the buffer; next_in points into buf_ between calls, so
      // overwriting it earlier would lose input.
      if (z_.avail_in == 0) {
        auto got = in_->read(buf_.data(), buf_.size());
        if (!got) return tl::unexpected(got.error());
        if (*got == 0) return tl::unexpected(common::io("corrupt deflate stream: unexpected end"));
        z_.next_in = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_in = static_cast<uInt>(*got);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      // This call may have produced bytes as well as reaching the end: they are returned now, and
      // the next read returns 0. Z_BUF_ERROR just means no progress was possible, so the loop
      // carries on.
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return tl::unexpected(common::io(std::string("corrupt deflate stream: ") +
                                         (z_.msg ? z_.msg : "inflate failed")));
      }
    }
    return static_cast<std::size_t>(reinterpret_cast<char*>(z_.next_out) - out);
  }

 private:
  std::unique_ptr<ByteSource> in_;
  std::vector<char> buf_;
  z_stream z_;
  bool ok_ = false;
  bool done_ = false;
};

class ZstdSource final : public ByteSource {
 public:
  // A constructor can't return a Result, so a failed allocation stays as a null ctx_ and is
  // reported by the first read. The destructor may still pass it on, as ZSTD_freeDStream accepts
  // null.
  explicit ZstdSource(std::unique_ptr<ByteSource> in)
      : in_(std::move(in)), buf_(ZSTD_DStreamInSize()), ctx_(ZSTD_createDStream()) {}
  ~ZstdSource() override { ZSTD_freeDStream(ctx_); }
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (ctx_ == nullptr) return tl::unexpected(common::io("zstd decoder could not start"));
    ZSTD_outBuffer o{out, n, 0};
    while (o.pos == 0 && n != 0) {
      if (in_pos_ == in_len_) {
        auto got = in_->read(buf_.data(), buf_.size());
        if (!got) return tl::unexpected(got.error());
        // Input may end only between frames. Frames can follow one another in a member, so a
        // finished frame alone doesn't end the data; running out of input does.
        if (*got == 0) {
          if (frame_open_) return tl::unexpected(common::io("corrupt zstd stream: unexpected end"));
          break;
        }
        in_pos_ = 0;
        in_len_ = *got;
      }
      ZSTD_inBuffer i{buf_.data(), in_len_, in_pos_};
      std::size_t rc = ZSTD_decompressStream(ctx_, &o, &i);
      // Input that zstd left unread stays in buf_ and is offered again from in_pos_, in this loop
      // or in the next call.
      in_pos_ = i.pos;
      if (ZSTD_isError(rc)) {
        return tl::unexpected(
            common::io(std::string("corrupt zstd stream: ") + ZSTD_getErrorName(rc)));
      }
      // ZSTD_decompressStream returns 0 when a frame is fully decoded and flushed; other non-error
      // values are a hint about the next input size.
      frame_open_ = rc != 0;
    }
    return o.pos;
  }

 private:
  std::unique_ptr<ByteSource> in_;
  std::vector<char> buf_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool frame_open_ = false;
  ZSTD_DStream* ctx_;
};

// Holds a member's data to what the central directory promises.
class CheckedSource final : public ByteSource {
 public:
  CheckedSource(std::unique_ptr<ByteSource> in, std::uint64_t size, std::uint32_t crc)
      : in_(std::move(in)), size_(size), want_crc_(crc) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    // Must come before the rest: a zero count from in_ is taken as the end of the data and would
    // set off the final checks too early.
    if (n == 0) return std::size_t{0};
    // One byte more than is left is enough to see a member overrun its size.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - seen_ + 1));
    // With size_ 10 and seen_ 8, at most 3 bytes are asked for: 2 are fine, 3 prove an overrun. At
    // seen_ 10 the request is a 1-byte probe that should find the end.
    auto got = in_->read(out, n);
    if (!got) return tl::unexpected(got.error());
    if (*got > size_ - seen_) {
      return tl::unexpected(common::io("zip member data is larger than its declared size"));
    }
    // Reached only if the bytes fit, which keeps seen_ at or below size_ and the subtractions
    // above from wrapping.
    seen_ += *got;
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(*got));
    // Only here are the total and the CRC-32 judged. A caller that stops after size_ bytes,
    // without the read that returns 0, never gets the checksum verdict.
    if (*got == 0) {
      if (seen_ != size_) {
        return tl::unexpected(common::io("zip member data is shorter than its declared size"));
      }
      if (crc_ != want_crc_) return tl::unexpected(common::io("Invalid checksum"));
    }
    return *got;
  }

 private:
  std::unique_ptr<ByteSource> in_;
  std::uint64_t size_;
  std::uint64_t seen_ = 0;
  std::uint32_t want_crc_;
  uLong crc_ = crc32(0, nullptr, 0);
};

// Three bytes are the most it writes, enough for values up to 0xFFFF such as the char16_t table
// holds. 0x00E9 becomes C3 A9, and 0x2591 becomes E2 96 91.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Indexed by byte value minus 0x80, so the 128 entries cover each high byte and the order must not
// change. Byte 0x82 picks index 2, 0x00E9.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Each member takes at least its local header's fixed part and its compressed data; a member
// that reaches into the next one (or into the central directory) shares bytes with it. Such
// archives exist only to expand a few bytes into many members' worth of data.
Result<void> check_no_overlap(const std::vector<ZipEntry>& entries, std::uint64_t cd_offset) {
  // The end is a lower bound, as the local name and extra field aren't counted. A member at 0 with
  // 100 compressed bytes ends at 130 or later: a neighbour at 130 passes, one at 129 fails.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // offset, least end
  spans.reserve(entries.size());
  for (const ZipEntry& e : entries) {
    const std::uint64_t end = e.compressed_size > UINT64_MAX - 30 - e.local_header_offset
                                  ? UINT64_MAX
                                  : e.local_header_offset + 30 + e.compressed_size;
    spans.emplace_back(e.local_header_offset, end);
  }
  // The directory need not list members in file order. Once sorted, comparing neighbours is
  // enough, since each span must end before the next begins. Two entries naming the same local
  // header fail here too.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // The last member is held against the central directory, so cd_offset and the entries' offsets
    // must count from the same origin; open adds the shift to both first.
    const std::uint64_t next = i + 1 < spans.size() ? spans[i + 1].first : cd_offset;
    if (spans[i].second > next) return tl::unexpected(overlapped());
  }
  return {};
}

}  // namespace

AppError overlapped() {
  return common::other("invalid Zip archive: overlapped components, possible zip bomb");
}

std::unique_ptr<ByteSource> region_source(const RandomAccess& bytes, std::uint64_t offset,
                                          std::uint64_t length) {
  return std::make_unique<RegionSource>(bytes, offset, length);
}

std::unique_ptr<RandomAccess> memory_access(std::string_view bytes) {
  return std::make_unique<MemoryAccess>(bytes);
}
std::unique_ptr<RandomAccess> fd_access(int fd, std::uint64_t size) {
  return std::make_unique<FdAccess>(fd, size);
}

// The empty test comes first because back() on an empty string is undefined.
bool ZipEntry::is_dir() const {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  // Only a lower bound for the result: high bytes grow to two or three bytes each.
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}

Result<ZipReader> ZipReader::open(const RandomAccess& bytes) {
  const std::uint64_t total = bytes.size();
  if (total < 22) return tl::unexpected(invalid("Could not find central directory end"));
  // The end record has 22 fixed bytes and a comment whose length is a 16-bit field, so it must
  // start within the last 65557 bytes.
  const std::uint64_t tail_len = std::min<std::uint64_t>(total, 22 + 65535);
  std::string tail(tail_len, '\0');
  if (auto r = bytes.read_at(total - tail_len, tail.data(), tail.size()); !r) {
    return tl::unexpected(r.error());
  }
  std::optional<std::size_t> end_at;
  // Goes backwards and takes the match nearest the end. The first candidate leaves exactly 22
  // bytes, so the field reads below stay inside tail. A 22-byte file has the single candidate 0.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le32(tail.data() + i) == kEndSig) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return tl::unexpected(invalid("Could not find central directory end"));
  const char* e = tail.data() + *end_at;
  const std::uint64_t end_pos = total - tail_len + *end_at;
  std::uint64_t count = le16(e + 10);
  std::uint64_t cd_size = le32(e + 12);
  std::uint64_t cd_offset = le32(e + 16);
  // Where the central directory really ends: right before the (zip64) end record.
  std::uint64_t cd_end = end_pos;

  // A zip64 locator right before the end record points at the 64-bit end record. Data in
  // front of the archive (a self-extractor's stub) moves that record by the stub's length,
  // so it is also looked for where it must lie: right before the locator.
  if (end_pos >= 20) {
    char loc[20];
    // If these 20 bytes can't be read or aren't a locator, the archive is taken as having no zip64
    // records, and the narrower values stand.
    if (bytes.read_at(end_pos - 20, loc, sizeof loc) && le32(loc) == kZip64LocatorSig) {
      char z[56];
      // Fills z as a side effect: after a true result z holds the record whose fields are read
      // below.
      auto z64_at_ok = [&](std::uint64_t at) {
        return at <= total && total - at >= sizeof z && bytes.read_at(at, z, sizeof z) &&
               le32(z) == kZip64EndSig;
      };
      std::uint64_t z64_at = le64(loc + 8);
      if (!z64_at_ok(z64_at)) {
        // With end_pos 1000 the locator starts at 980 and the record is tried at 924. If there is
        // no room, total serves as a position that must fail, since no bytes follow it.
        z64_at = end_pos - 20 >= sizeof z ? end_pos - 20 - sizeof z : total;
        if (!z64_at_ok(z64_at)) {
          return tl::unexpected(invalid("Invalid zip64 end of central directory"));
        }
      }
      count = le64(z + 32);
      cd_size = le64(z + 40);
      cd_offset = le64(z + 48);
      cd_end = z64_at;
    }
  }
  // Offsets count from the archive's own start; with a stub in front they are short by its
  // length, which is the distance between where the directory is said to be and where it is.
  std::uint64_t shift = 0;
  // Example: a directory of 100 bytes ending at 1100 starts at 1000; if the archive states 900,
  // shifted is 100. The two conditions also keep the subtraction from going below zero.
  if (cd_size <= cd_end && cd_end - cd_size > cd_offset) {
    const std::uint64_t shifted = cd_end - cd_size - cd_offset;
    char sig[4];
    // A central header found at the stated offset wins over the computed distance, so a mere gap
    // between the directory and the end record doesn't move anything. With no entries there is no
    // signature to look for, and the stated offset stands.
    const bool at_stated = count == 0 || (cd_offset <= total - 4 &&
                                          bytes.read_at(cd_offset, sig, 4) &&
                                          le32(sig) == kCentralSig);
    if (!at_stated) shift = shifted;
  }
  cd_offset += shift;
  // Has to precede the allocation of cd: it limits the claimed size to bytes the archive really
  // has.
  if (cd_offset > total || cd_size > total - cd_offset) {
    return tl::unexpected(invalid("Invalid central directory size or offset"));
  }
  // Each record has 46 fixed bytes, so 460 bytes can't hold more than 10. This also bounds the
  // reserve below.
  if (count > cd_size / 46) return tl::unexpected(invalid("Invalid central directory size"));

  std::string cd(static_cast<std::size_t>(cd_size), '\0');
  if (auto r = bytes.read_at(cd_offset, cd.data(), cd.size()); !r) {
    return tl::unexpected(r.error());
  }
  ZipReader reader(bytes);
  reader.entries_.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // pos never passes cd.size(), because the length check further down covers the whole record
    // before pos advances; the subtraction can't wrap.
    if (cd.size() - pos < 46 || le32(cd.data() + pos) != kCentralSig) {
      return tl::unexpected(invalid("Invalid Central Directory header"));
    }
    const char* h = cd.data() + pos;
    ZipEntry ent;
    ent.made_by = le16(h + 4);
    ent.flags = le16(h + 8);
    ent.method = le16(h + 10);
    ent.dos_time = le16(h + 12);
    ent.dos_date = le16(h + 14);
    ent.crc32 = le32(h + 16);
    ent.compressed_size = le32(h + 20);
    ent.size = le32(h + 24);
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    ent.external_attributes = le32(h + 38);
    ent.local_header_offset = le32(h + 42);
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len) {
      return tl::unexpected(invalid("Invalid Central Directory header"));
    }
    std::string_view raw(h + 46, name_len);
    // raw points into cd, which is gone when open returns, so the entry keeps its own decoded
    // string.
    ent.name = (ent.flags & 0x0800) ? common::lossy_utf8(raw) : cp437_to_utf8(raw);

    // The zip64 field holds, in this order, exactly those values that overflowed.
    std::string_view extra(h + 46 + name_len, extra_len);
    while (extra.size() >= 4) {
      const std::uint16_t id = le16(extra.data());
      // A field that claims more than is left is cut to the remainder, so the removal at the
      // bottom of the loop can't overrun extra.
      const std::size_t len = std::min<std::size_t>(le16(extra.data() + 2), extra.size() - 4);
      std::string_view field = extra.substr(4, len);
      if (id == 0x0001) {
        // Takes 8 bytes only for a value at its 32-bit maximum. If size and the header offset are
        // 0xFFFFFFFF and compressed_size is 500, the first 8 bytes go to size and the next 8 to
        // the offset.
        auto take = [&field](std::uint64_t& v) {
          if (v != 0xFFFFFFFF) return true;
          if (field.size() < 8) return false;
          v = le64(field.data());
          field.remove_prefix(8);
          return true;
        };
        // The left-to-right evaluation of || keeps the field order; swapping these calls would
        // assign values to the wrong members.
        if (!take(ent.size) || !take(ent.compressed_size) || !take(ent.local_header_offset)) {
          return tl::unexpected(invalid("Invalid zip64 extra field"));
        }
      }
      extra.remove_prefix(4 + len);
    }
    if (ent.local_header_offset > UINT64_MAX - shift) {
      return tl::unexpected(invalid("Invalid local file header offset"));
    }
    // From here on the offset counts from the start of bytes, stub included, and data_offset uses
    // it as it is.
    ent.local_header_offset += shift;
    reader.entries_.push_back(std::move(ent));
    pos += 46 + name_len + extra_len + comment_len;
  }
  if (auto r = check_no_overlap(reader.entries_, cd_offset); !r) {
    return tl::unexpected(r.error());
  }
  return reader;
}

Result<std::uint64_t> ZipReader::data_offset(std::size_t index) const {
  // at() throws std::out_of_range for a bad index. open_member relies on this call having come
  // first when it indexes without a check.
  const ZipEntry& ent = entries_.at(index);
  if (ent.flags & 0x0001) return tl::unexpected(common::other("Password required to decrypt file"));
  // Keep this list in step with the switch in open_member: a method allowed here without a case
  // there would be passed through as stored data.
  if (ent.method != 0 && ent.method != 8 && ent.method != 12 && ent.method != 93) {
    return tl::unexpected(common::other("Compression method not supported"));
  }
  char h[30];
  const std::uint64_t total = bytes_->size();
  if (ent.local_header_offset > total || total - ent.local_header_offset < sizeof h ||
      !bytes_->read_at(ent.local_header_offset, h, sizeof h) || le32(h) != kLocalSig) {
    return tl::unexpected(invalid("Invalid local file header"));
  }
  // Uses the name and extra lengths of the local header, which may differ from those in the
  // central directory. A header at 100 with an 8-byte name and 4 extra bytes puts the data at 142.
  const std::uint64_t data_at =
      ent.local_header_offset + sizeof h + le16(h + 26) + std::uint64_t{le16(h + 28)};
  if (data_at > total || ent.compressed_size > total - data_at) {
    return tl::unexpected(invalid("member data lies outside the archive"));
  }
  return data_at;
}

Result<std::unique_ptr<ByteSource>> ZipReader::open_member(std::size_t index) const {
  auto at = data_offset(index);
  if (!at) return tl::unexpected(at.error());
  const ZipEntry& ent = entries_[index];
  const std::uint64_t data_at = *at;
  // The length comes from the central directory, since a local header may leave its sizes zero
  // when they follow the data.
  std::unique_ptr<ByteSource> src =
      std::make_unique<RegionSource>(*bytes_, data_at, ent.compressed_size);
  switch (ent.method) {
    case 8:
      src = std::make_unique<InflateSource>(std::move(src));
      break;
    case 12:
      src = bzip2_source(std::move(src));
      break;
    case 93:
      src = std::make_unique<ZstdSource>(std::move(src));
      break;
    // Only stored members get here, because data_offset has turned away other methods; their slice
    // is read as it is.
    default:
      break;
  }
  return std::make_unique<CheckedSource>(std::move(src), ent.size, ent.crc32);
}

std::optional<std::uint32_t> zip_unix_mode(const ZipEntry& entry) {
  const std::uint32_t attrs = entry.external_attributes;
  if (attrs == 0) return std::nullopt;
  // The high byte of "made by" names the host system, which decides how the attributes are laid
  // out.
  switch (entry.made_by >> 8) {
    case 3:
      // Unix hosts keep the whole mode, file type included, in the upper half: 0x81A40000 gives
      // 0100644.
      return attrs >> 16;
    case 0: {
      // MS-DOS has no mode, so one is made up from the directory bit 0x10 and the read-only bit
      // 0x01. Read-only turns 0100664 into 0444 and 040775 into 0555.
      std::uint32_t mode = (attrs & 0x10) ? 040775 : 0100664;
      if (attrs & 0x01) mode &= 0555;
      return mode;
    }
    default:
      return std::nullopt;
  }
}

std::int64_t dos_local_time(std::uint16_t date, std::uint16_t time) {
  // The date packs 7 bits of years since 1980, 4 of month and 5 of day; the time packs 5 of hour,
  // 6 of minute and 5 of two-second steps. 0x5821 with 0x645C reads 2024-01-01 12:34:56.
  const common::CivilTime t{1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F,
                            time >> 11,         (time >> 5) & 0x3F, (time & 0x1F) * 2};
  // The packed bits can hold month 0 or second 62; local_seconds rejects such values, and they end
  // up as 0.
  return common::local_seconds(t).value_or(0);
}

}  // namespace client_archives
