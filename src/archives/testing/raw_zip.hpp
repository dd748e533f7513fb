/*
 * Builds whole zip archives in memory and returns them as byte strings. Both builders grow two
 * strings side by side, one with local headers and data, the other with the central directory,
 * then join them and append the end record. Positions come from the length of the first string, so
 * each is taken before the bytes it points at are appended.
 */
#pragma once
// A minimal zip writer for fixtures no installed tool makes: zstd members, members whose
// declared size lies, chosen "made by" hosts. Everything else comes from the real tools.

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

namespace client_archives::testing {

struct RawMember {
  std::string name;
  std::string data;          // uncompressed
  std::uint16_t method = 0;  // 0 stored, 8 deflate, 93 zstd
  std::uint16_t made_by = 3 << 8 | 30;
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0;
  std::uint16_t dos_time = 0;
  // Day in the low five bits, month above them, years counted from 1980: 33 is 1 January 1980.
  // Zero would give month 0 and day 0, which is no date.
  std::uint16_t dos_date = (1 << 5) | 1;
  // Zero counts as set, so a member with data can claim to be empty.
  std::int64_t declared_size = -1;  // the real size unless set
};

// Low byte first, as zip requires; bits above the sixteenth are dropped, so 70000 is written as
// 4464.
inline void raw_put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void raw_put32(std::string& s, std::uint32_t v) {
  raw_put16(s, v & 0xFFFF);
  raw_put16(s, v >> 16);
}

// A method other than 8 or 93 returns the data unchanged, though the headers still carry that
// method number.
inline std::string raw_compress(const RawMember& m) {
  if (m.method == 93) {
    std::string out(ZSTD_compressBound(m.data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), m.data.data(), m.data.size(), 3));
    return out;
  }
  if (m.method == 8) {
    z_stream z{};
    // Negative window bits give a bare deflate stream without the zlib header and checksum, which
    // is the form zip members hold.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets a single Z_FINISH call complete the stream; total_out then
    // trims the excess.
    std::string out(deflateBound(&z, m.data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data.data()));
    z.avail_in = static_cast<uInt>(m.data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  return m.data;
}

inline std::string build_raw_zip(const std::vector<RawMember>& members) {
  std::string zip, cd;
  for (const RawMember& m : members) {
    const std::string packed = raw_compress(m);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    // Only this field can lie: the checksum and the packed size still describe the real data.
    const auto size = static_cast<std::uint32_t>(
        m.declared_size >= 0 ? m.declared_size : static_cast<std::int64_t>(m.data.size()));
    // The run of fields that local and central headers share, so the two agree for each member.
    auto fields = [&](std::string& h) {
      raw_put16(h, 20);
      raw_put16(h, m.flags);
      raw_put16(h, m.method);
      raw_put16(h, m.dos_time);
      raw_put16(h, m.dos_date);
      raw_put32(h, crc);
      raw_put32(h, static_cast<std::uint32_t>(packed.size()));
      raw_put32(h, size);
      raw_put16(h, static_cast<std::uint32_t>(m.name.size()));
      raw_put16(h, 0);
    };
    // A stored three-byte member named "a" takes 30 + 1 + 3 bytes, so the next offset is 34.
    const auto offset = static_cast<std::uint32_t>(zip.size());
    raw_put32(zip, 0x04034b50);
    fields(zip);
    zip += m.name;
    zip += packed;
    raw_put32(cd, 0x02014b50);
    raw_put16(cd, m.made_by);
    fields(cd);
    raw_put16(cd, 0);
    raw_put16(cd, 0);
    raw_put16(cd, 0);
    raw_put32(cd, m.external_attributes);
    raw_put32(cd, offset);
    cd += m.name;
  }
  const auto cd_at = static_cast<std::uint32_t>(zip.size());
  zip += cd;
  raw_put32(zip, 0x06054b50);
  raw_put16(zip, 0);
  raw_put16(zip, 0);
  raw_put16(zip, static_cast<std::uint32_t>(members.size()));
  raw_put16(zip, static_cast<std::uint32_t>(members.size()));
  raw_put32(zip, static_cast<std::uint32_t>(cd.size()));
  raw_put32(zip, cd_at);
  raw_put16(zip, 0);
  return zip;
}

// One stored member of 1,000 bytes and `entries` central records that all point at it, under
// different names: the overlap a zip bomb is built on.
inline std::string build_overlapping_zip(int entries) {
  const std::string data(1000, 'z');
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // The name is a parameter because the local header stays "m0" while the central names vary.
  auto fields = [&](std::string& h, const std::string& name) {
    raw_put16(h, 20);
    raw_put16(h, 0);
    raw_put16(h, 0);
    raw_put16(h, 0);
    raw_put16(h, (1 << 5) | 1);
    raw_put32(h, crc);
    raw_put32(h, static_cast<std::uint32_t>(data.size()));
    raw_put32(h, static_cast<std::uint32_t>(data.size()));
    raw_put16(h, static_cast<std::uint32_t>(name.size()));
    raw_put16(h, 0);
  };
  std::string zip, cd;
  raw_put32(zip, 0x04034b50);
  fields(zip, "m0");
  zip += "m0";
  zip += data;
  for (int i = 0; i < entries; ++i) {
    const std::string name = "m" + std::to_string(i);
    raw_put32(cd, 0x02014b50);
    raw_put16(cd, 3 << 8 | 30);
    fields(cd, name);
    raw_put16(cd, 0);
    raw_put16(cd, 0);
    raw_put16(cd, 0);
    raw_put32(cd, 0);
    // Offset 0 in every record: with three entries, 3,000 bytes are listed but 1,000 are stored.
    raw_put32(cd, 0);
    cd += name;
  }
  // This is 1032 (30 + 2 + 1000) whatever the number of entries.
  const auto cd_at = static_cast<std::uint32_t>(zip.size());
  zip += cd;
  raw_put32(zip, 0x06054b50);
  raw_put16(zip, 0);
  raw_put16(zip, 0);
  raw_put16(zip, static_cast<std::uint32_t>(entries));
  raw_put16(zip, static_cast<std::uint32_t>(entries));
  raw_put32(zip, static_cast<std::uint32_t>(cd.size()));
  raw_put32(zip, cd_at);
  raw_put16(zip, 0);
  return zip;
}

}  // namespace client_archives::testing
