/*
 * Exercises archive listing and member reads against archives that shell tools, Python's zipfile
 * and tarfile or the raw zip builder make afresh in a temporary directory. Most tests load the
 * archive into a string, list it from memory, look entries up by exact path, then read members
 * back and compare bytes or the error's kind and text. One test goes through an index instead,
 * over an accessor that counts the bytes asked for. Where a format has corners of its own,
 * bsdtar's listing of the same file serves as the reference.
 */
#include "virtualfs/archive/archive_rpc.hpp"

#include <cstdlib>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "archives/testing/raw_zip.hpp"
#include "archives/testing/test_support.hpp"
#include "om-platform/testing/test_support.hpp"

namespace virtualfs::archive_rpc {
namespace {

using client_archives::testing::RawMember;
using client_archives::testing::read_file;
using client_archives::testing::TempDir;
using om_platform::testing::ScopedEnv;

// Compares paths exactly, with none of the cleaning a member read applies, so a test sees the path
// as it is listed: "dosdir/" is found only with its slash. Returns a copy of the first match, or
// nullopt.
std::optional<ArchiveEntry> find(const std::vector<ArchiveEntry>& list, std::string_view path) {
  for (const auto& e : list) {
    if (e.path == path) return e;
  }
  return std::nullopt;
}

// The suffix includes its dot, so the bare name "tar" is no tar, and ".gz" or ".bz2" alone does
// not count without ".tar" in front.
TEST(ArchiveName, TarFamilyByName) {
  struct Case {
    std::string_view name;
    bool tar;
  } const kCases[] = {
      {"backup.TAR.GZ", true}, {"x.tgz", true}, {"x.tbz", true}, {"x.tbz2", true},
      {"x.tar.bz2", true},     {"x.tar", true}, {"x.gz", false}, {"x.bz2", false},
      {"x.zip", false},        {"tar", false},  {"", false},     {"/a/b.Tar", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_tar_format_from_name(c.name), c.tar);
  }
}

TEST(TarStream, ChosenByContentAndMultiStreamRules) {
  TempDir t;
  // Appending with >> puts a second complete gzip member behind the first, which gzip itself would
  // decode to "onetwo". Reading only "one" is therefore a rule of this function and not of the
  // format.
  OM_SH(t.path(), "printf one > a && printf two > b && gzip -c a > ab.gz && gzip -c b >> ab.gz");
  OM_SH(t.path(), "bzip2 -c a > ab.bz2 && bzip2 -c b >> ab.bz2");
  struct Case {
    std::string file, want;
  } const kCases[] = {
      {"ab.gz", "one"},      // first gzip member only
      {"ab.bz2", "onetwo"},  // every bzip2 stream
      {"a", "one"},          // neither magic: unchanged
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = read_file(t / c.file);
    // The temporary reader lives until the end of this full expression, and `bytes` is a named
    // string because the reader only views it.
    auto r = client_archives::read_all(*tar_reader_mem(bytes));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(TarStream, CorruptGzipTrailerIsAnIoError) {
  TempDir t;
  OM_SH(t.path(), "printf 'some text to pack' | gzip -c > x.gz");
  std::string bytes = read_file(t / "x.gz");
  // A gzip file ends in four CRC-32 bytes and four length bytes, so size - 6 is the third CRC
  // byte. The compressed data stays intact, and only the check at the end of the stream can notice
  // the change.
  bytes[bytes.size() - 6] ^= 0x55;  // inside the CRC-32
  auto r = client_archives::read_all(*tar_reader_mem(bytes));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), common::AppError::Kind::io);
}

TEST(TarStream, DecodingIsBounded) {
  TempDir t;
  OM_SH(t.path(), "head -c 100000 /dev/zero | gzip -c > zeros.gz");
  const std::string bytes = read_file(t / "zeros.gz");
  // The compressed file is far below 4096 bytes, so the limit can only be hit by counting decoded
  // output, 100000 bytes here.
  auto r = client_archives::read_all(*tar_reader_mem(bytes), 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::io(client_archives::too_large_text(4096)));
}

// The host system decides how the attributes are read. Unix (3) keeps the mode in the upper 16
// bits, so 0o100640 << 16 gives 0100640. DOS (0) has only flags: 0x10 marks a directory and 0x01
// read-only. The read-only results carry no file type bits, 0444 and not 0100444. A host of 11
// yields no mode.
TEST(ZipScan, ModesFromAttributesAndHost) {
  TempDir t;
  OM_PY(t.path(), R"(
import zipfile
z = zipfile.ZipFile('m.zip', 'w')
def add(name, system, attrs):
    zi = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    zi.create_system = system
    zi.external_attr = attrs
    z.writestr(zi, '' if name.endswith('/') else 'x')
add('dos.txt', 0, 0x20)
add('dosro.txt', 0, 0x21)
add('dosdir/', 0, 0x10)
add('dosrodir/', 0, 0x11)
add('unix.txt', 3, 0o100640 << 16)
add('unixlow.txt', 3, 0x20)
add('ntfs.txt', 11, 0x20)
z.close()
)");
  auto list = scan_archive_from_memory(read_file(t / "m.zip"), false);
  ASSERT_TRUE(list) << list.error().text();
  struct Case {
    std::string_view path;
    std::optional<std::uint32_t> mode;
  } const kCases[] = {
      {"dos.txt", 0100664},  {"dosro.txt", 0444}, {"dosdir/", 040775},        {"dosrodir/", 0555},
      {"unix.txt", 0100640}, {"unixlow.txt", 0},  {"ntfs.txt", std::nullopt},
  };
  // Comparing optionals keeps "mode 0" apart from "no mode": unixlow.txt has attributes but
  // nothing in the upper half, so it must hold 0, while ntfs.txt must hold nothing.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto e = find(*list, c.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mode, c.mode);
    EXPECT_EQ(e->is_dir, c.path.ends_with('/'));
  }
}

TEST(ZipScan, AllZeroAttributesGiveNoMode) {
  // Python fills in attributes of its own, so this one is written by hand.
  std::vector<RawMember> raw = {{"zero.txt", "x", 0}};
  auto list = scan_archive_from_memory(client_archives::testing::build_raw_zip(raw), false);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  // A Unix entry with only low attribute bits gives mode 0 in the test above; attributes that are
  // zero throughout must give nullopt instead.
  EXPECT_EQ((*list)[0].mode, std::nullopt);
}

TEST(ZipScan, DosTimesInLocalTime) {
  // Zip stores DOS times without a zone, so the results depend on TZ. It has to be set before the
  // scan, and pinning it makes the expected seconds the same on every machine.
  ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");  // Central Europe, with daylight saving
  TempDir t;
  OM_PY(t.path(), R"(
import zipfile
z = zipfile.ZipFile('t.zip', 'w')
for name, dt in [('zero', (1980, 0, 0, 0, 0, 0)), ('feb30', (2021, 2, 30, 12, 0, 0)),
                 ('hour24', (2021, 1, 1, 24, 0, 0)), ('sec60', (2021, 1, 1, 12, 0, 60)),
                 ('gap', (2023, 3, 26, 2, 30, 0)), ('repeat', (2023, 10, 29, 2, 30, 0)),
                 ('summer', (2023, 7, 1, 12, 0, 0)), ('late', (2020, 1, 1, 23, 59, 58)),
                 ('leap', (2024, 2, 29, 0, 0, 0))]:
    z.writestr(zipfile.ZipInfo(name, date_time=dt), 'x')
z.close()
)");
  auto list = scan_archive_from_memory(read_file(t / "t.zip"), false);
  ASSERT_TRUE(list) << list.error().text();
  // A time that names no single moment becomes 0. That covers impossible fields (month 0, 30
  // February, hour 24, second 60), 02:30 on 26 March 2023, which the clocks skip, and 02:30 on 29
  // October 2023, which happens twice. 'late' uses an even second because DOS times count in steps
  // of two.
  struct Case {
    std::string_view path;
    std::int64_t want;
  } const kCases[] = {
      {"zero", 0},          {"feb30", 0},  {"hour24", 0},          {"sec60", 0},
      {"gap", 0},           {"repeat", 0}, {"summer", 1688205600},  // 10:00 UTC
      {"late", 1577919598},                                         // 22:59:58 UTC
      {"leap", 1709161200},                                         // 2024-02-28 23:00 UTC
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto e = find(*list, c.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->modified, c.want);
  }
}

TEST(ZipScan, NamesCp437Utf8AndBackslashes) {
  TempDir t;
  // The replacement has the same length as the original and hits the name in both the local header
  // and the central directory, so the two still agree and no offset moves. Python sets no UTF-8
  // flag for the ASCII name "caf?.txt", which is why byte 0x82 must be read as CP437, where it is
  // an accented e.
  OM_PY(t.path(), R"(
import zipfile
z = zipfile.ZipFile('n.zip', 'w')
z.writestr('caf?.txt', 'a')         # patched below into CP437 bytes
z.writestr('na\u00efve.txt', 'b')   # written with the UTF-8 flag
zi = zipfile.ZipInfo('dir\\sub\\')
z.writestr(zi, '')
z.writestr('dir\\f.txt', 'c')
z.close()
data = open('n.zip', 'rb').read().replace(b'caf?.txt', b'caf\x82.txt')
open('n.zip', 'wb').write(data)
)");
  const std::string bytes = read_file(t / "n.zip");
  auto list = scan_archive_from_memory(bytes, false);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].path, "caf\u00e9.txt");
  EXPECT_EQ((*list)[1].path, "na\u00efve.txt");
  EXPECT_EQ((*list)[2].path, "dir/sub/");
  // The stored name ends in a backslash, so the directory test has to accept that as well as "/".
  EXPECT_TRUE((*list)[2].is_dir);
  EXPECT_EQ((*list)[3].path, "dir/f.txt");
  // The request is UTF-8 while the archive holds a CP437 byte, so the match has to be made on the
  // decoded name. The leading "/" is dropped first.
  auto r = read_file_from_archive_memory(bytes, "/caf\u00e9.txt", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "a");
  // A path written with backslashes finds the member listed as "dir/f.txt", because both sides are
  // converted before they are compared.
  r = read_file_from_archive_memory(bytes, "dir\\f.txt", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "c");
}

TEST(ZipRead, EveryMethodAndZip64) {
  TempDir t;
  const std::string text(5000, 'q');
  client_archives::testing::write_file(t / "q.txt", text);
  // In z64.zip the 32-bit sizes and offset hold 0xFFFFFFFF, and so do the end record's directory
  // size and offset. A reader must follow the locator to the zip64 end record and take the
  // member's real values from extra field 1. The closing Python assert proves the handmade layout
  // valid before our reader is judged by it.
  OM_PY(t.path(), R"(
import struct, zipfile, zlib
z = zipfile.ZipFile('py.zip', 'w')
z.write('q.txt', 'stored.txt', compress_type=zipfile.ZIP_STORED)
z.write('q.txt', 'deflated.txt', compress_type=zipfile.ZIP_DEFLATED)
z.write('q.txt', 'bzip2.txt', compress_type=zipfile.ZIP_BZIP2)
z.close()
# zip64 by hand: every size and offset in the central directory moved to the zip64 field
data = open('q.txt', 'rb').read()
crc = zlib.crc32(data)
name = b'big.txt'
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                    len(name), 20) + name + struct.pack('<HHQQ', 1, 16, len(data), len(data)) + data
extra = struct.pack('<HHQQQ', 1, 24, len(data), len(data), 0)
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x032D, 45, 0, 0, 0, 0x21, crc,
                      0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra), 0, 0, 0, 0o100644 << 16,
                      0xFFFFFFFF) + name + extra
cd_at = len(local)
z64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(central), cd_at)
loc = struct.pack('<IIQI', 0x07064b50, 0, cd_at + len(central), 1)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
open('z64.zip', 'wb').write(local + central + z64 + loc + end)
assert zipfile.ZipFile('z64.zip').read('big.txt') == data
)");
  // A second zip64 archive from an independent writer, so that support does not rest on the
  // handmade layout alone.
  OM_SH(t.path(), "bsdtar --format zip --options zip:zip64 -cf bsd64.zip q.txt");
  std::vector<RawMember> raw = {{"zstd.txt", text, 93}};
  client_archives::testing::write_file(t / "zstd.zip",
                                       client_archives::testing::build_raw_zip(raw));
  // Listing names needs only the central directory, so this checks the raw builder's structure
  // even where Python has no zstd decoder.
  OM_PY(t.path(), "import zipfile\nassert zipfile.ZipFile('zstd.zip').namelist() == ['zstd.txt']");

  struct Case {
    std::string file, member;
  } const kCases[] = {
      {"py.zip", "stored.txt"}, {"py.zip", "deflated.txt"}, {"py.zip", "bzip2.txt"},
      {"z64.zip", "big.txt"},   {"bsd64.zip", "q.txt"},     {"zstd.zip", "zstd.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file + " " + c.member);
    const std::string bytes = read_file(t / c.file);
    auto list = scan_archive_from_memory(bytes, false);
    ASSERT_TRUE(list) << list.error().text();
    auto e = find(*list, c.member);
    ASSERT_TRUE(e);
    // The listed size is the uncompressed one: 5000 for each method, however small the packed data
    // is.
    EXPECT_EQ(e->size, text.size());
    auto r = read_file_from_archive_memory(bytes, c.member, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, text);
  }
}

TEST(ZipRead, EncryptedMemberOnlyFailsItself) {
  TempDir t;
  // The second zip run adds o.txt to the existing e.zip without a password, so one archive holds
  // an encrypted member followed by a plain one.
  OM_SH(t.path(),
        "printf secret > s.txt && printf open > o.txt && zip -q -P pw e.zip s.txt "
        "&& zip -q e.zip o.txt");
  const std::string bytes = read_file(t / "e.zip");
  auto list = scan_archive_from_memory(bytes, false);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);  // the encrypted member is left out
  EXPECT_EQ((*list)[0].path, "o.txt");
  auto later = read_file_from_archive_memory(bytes, "o.txt", false);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(*later, "open");
  // A member left out of the list can still be asked for by name, and it then reports why it
  // cannot be read instead of "File not found in archive".
  auto locked = read_file_from_archive_memory(bytes, "s.txt", false);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), common::other("Password required to decrypt file"));
}

TEST(ZipRead, Failures) {
  TempDir t;
  OM_SH(t.path(),
        "mkdir docs && printf 'hello hello hello hello' > docs/a.txt && "
        "zip -q -r d.zip docs");
  const std::string good = read_file(t / "d.zip");
  std::string corrupt = good;
  // The first hit of the name is in the local header. 10 is the length of "docs/a.txt" and 28 the
  // length of the extra field zip writes after it, so data_at is the first byte of compressed
  // data. The flip two bytes further leaves the headers intact, and the failure comes while
  // decoding, as an Io error.
  const std::size_t data_at = corrupt.find("docs/a.txt") + 10 + 28;  // past name and extra
  corrupt[data_at + 2] ^= 0x5A;
  std::vector<RawMember> lie = {{"short.txt", std::string(100, 'x'), 8}};
  // The 100 bytes are packed with method 8 (deflate). With 10 declared, reading has to fail once
  // output passes 10 bytes and must not hand back a shortened member.
  lie[0].declared_size = 10;  // inflates past what the directory promises
  std::vector<RawMember> bomb = {{"bomb.txt", "x", 0}};
  // 4294967280 stays below 0xFFFFFFFF, the value that would point to a zip64 field, so it is taken
  // as a real size. Only one byte is stored, which means the refusal has to come from the declared
  // size.
  bomb[0].declared_size = 0xFFFFFFF0;
  std::vector<RawMember> odd = {{"lzma.txt", "x", 14}};

  // The kind tells the stages apart: `other` for an archive or member that cannot be opened, `io`
  // for data that fails or is too large. "docs/" and "docs" differ because a trailing "/" counts:
  // the first is the directory's own entry, the second matches nothing.
  struct Case {
    std::string name;
    std::string bytes, path;
    common::AppError::Kind kind;
    std::string text;  // empty: any text
  } const kCases[] = {
      {"no zip", "plain text, no zip at all", "a", common::AppError::Kind::other,
       "invalid Zip archive: Could not find central directory end"},
      {"folder", good, "docs/", common::AppError::Kind::other, "Is a directory"},
      {"implied only", good, "docs", common::AppError::Kind::other,
       "File not found in archive: docs"},
      {"corrupt data", corrupt, "/docs/a.txt", common::AppError::Kind::io, ""},
      {"size lie", client_archives::testing::build_raw_zip(lie), "short.txt",
       common::AppError::Kind::io, "zip member data is larger than its declared size"},
      {"bomb", client_archives::testing::build_raw_zip(bomb), "bomb.txt",
       common::AppError::Kind::io,
       client_archives::too_large_text(client_archives::kMaxInMemoryBytes)},
      {"method", client_archives::testing::build_raw_zip(odd), "lzma.txt",
       common::AppError::Kind::other, "Compression method not supported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = read_file_from_archive_memory(c.bytes, c.path, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // The same path that failed in the corrupted copy reads back here, so the flipped byte alone
  // caused that failure.
  auto ok = read_file_from_archive_memory(good, "/docs/a.txt", false);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "hello hello hello hello");
}

TEST(TarScan, GnuPaxUstarAndCompressed) {
  TempDir t;
  // The full path has 60 + 1 + 70 + 9 = 140 characters, more than the 100 a tar header's name
  // field holds. Each format has its own way round that: GNU a long-name record, pax a path
  // record, ustar a split into prefix and name.
  const std::string deep = std::string(60, 'd') + "/" + std::string(70, 'e');
  OM_SH(t.path(), "mkdir -p src/" + deep + " && printf long > src/" + deep + "/file.txt");
  OM_SH(t.path(),
        "cd src && tar --format=gnu -cf ../gnu.tar * && tar --format=pax -cf ../pax.tar * "
        "&& bsdtar --format ustar -cf ../ustar.tar * && tar --format=gnu -czf ../gnu.tgz * "
        "&& tar --format=pax -cjf ../pax.tbz2 *");
  const std::string want_path = deep + "/file.txt";
  // is_tar is true for all five; whether gzip or bzip2 has to be undone is found from the content,
  // not from these names.
  for (const std::string file : {"gnu.tar", "pax.tar", "ustar.tar", "gnu.tgz", "pax.tbz2"}) {
    SCOPED_TRACE(file);
    const std::string bytes = read_file(t / file);
    auto list = scan_archive_from_memory(bytes, true);
    ASSERT_TRUE(list);
    auto e = find(*list, want_path);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->is_dir);
    EXPECT_EQ(e->size, 4u);
    EXPECT_TRUE(e->mode.has_value());
    EXPECT_GT(e->modified, 0);
    // Directories are members of their own in these archives and keep the trailing "/" in the
    // listed path.
    auto dir = find(*list, std::string(60, 'd') + "/");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->is_dir);
    auto r = read_file_from_archive_memory(bytes, "/" + want_path, true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "long");
  }
}

TEST(TarScan, PaxSizeAndOddMembers) {
  TempDir t;
  // Each member covers one naming or type rule. tarfile writes the names as given, so "./", the
  // backslash and a regular file ending in "/" all reach the reader.
  OM_PY(t.path(), R"(
import io, tarfile
t = tarfile.open('odd.tar', 'w', format=tarfile.PAX_FORMAT)
def add(name, data=b'', kind=tarfile.REGTYPE, pax=None, mtime=1600000000):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.size = len(data)
    ti.mtime = mtime
    ti.mode = 0o640
    if pax: ti.pax_headers = pax
    t.addfile(ti, io.BytesIO(data) if data else None)
add('./dir/file', b'dotted')
add('slashdir/', b'')                        # a regular file whose name ends with "/"
add('real/', kind=tarfile.DIRTYPE)
add('dup.txt', b'first')
add('dup.txt', b'second!')
add('link', kind=tarfile.SYMTYPE)
add('paxname', b'pax', pax={'path': 'renamed-by-pax.txt'})
add('bad\\name.txt', b'bs')
t.close()
)");
  const std::string bytes = read_file(t / "odd.tar");
  auto list = scan_archive_from_memory(bytes, true);
  ASSERT_TRUE(list);
  ASSERT_TRUE(find(*list, "dir/file"));  // "." steps dropped
  EXPECT_FALSE(find(*list, "./dir/file"));
  auto slash = find(*list, "slashdir/");
  ASSERT_TRUE(slash);
  // For tar the type flag decides what is a directory, and a trailing "/" on a regular file does
  // not make it one.
  EXPECT_FALSE(slash->is_dir);
  auto real = find(*list, "real/");
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->is_dir);
  EXPECT_EQ(real->mode, 0640u);
  EXPECT_EQ(real->modified, 1600000000);
  ASSERT_TRUE(find(*list, "renamed-by-pax.txt"));
  ASSERT_TRUE(find(*list, "bad/name.txt"));
  auto link = find(*list, "link");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->is_dir);

  // Requests are cleaned in the same way as stored names, so "./dir/file" works here although the
  // list holds only "dir/file". Of the two members named dup.txt the earlier one is read.
  struct Case {
    std::string path, want;
  } const kCases[] = {
      {"dup.txt", "first"},
      {"./dir/file", "dotted"},
      {"renamed-by-pax.txt", "pax"},
      {"bad\\name.txt", "bs"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = read_file_from_archive_memory(bytes, c.path, true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  auto dir = read_file_from_archive_memory(bytes, "real/", true);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), common::other("Is a directory"));
  // Without its trailing "/" the name does not match the directory "real/". The message repeats
  // the path as the caller gave it, leading "/" included.
  auto missing = read_file_from_archive_memory(bytes, "/real", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), common::other("File not found in archive: /real"));
}

// Bytes read through it are counted.
class CountingAccess final : public client_archives::RandomAccess {
 public:
  explicit CountingAccess(std::string_view bytes) : inner_(client_archives::memory_access(bytes)) {}
  std::uint64_t size() const override { return inner_->size(); }
  // Counts the bytes requested, before the inner read and whether or not it succeeds.
  common::Result<void> read_at(std::uint64_t offset, char* buf, std::size_t n) const override {
    read += n;
    return inner_->read_at(offset, buf, n);
  }
  // Mutable because read_at is const and the index holds its accessor as const. It is a plain
  // integer, so the count is only meaningful while one thread reads.
  mutable std::uint64_t read = 0;

 private:
  std::unique_ptr<client_archives::RandomAccess> inner_;
};

// Scanning a plain tar reads its headers only; a member read reads that member.
TEST(TarScan, PlainTarIsScannedFromHeaderToHeader) {
  TempDir t;
  OM_SH(t.path(), "mkdir m && for i in 1 2 3; do head -c 2000000 /dev/urandom > m/f$i; done && "
                  "tar -cf m.tar m");
  const std::string bytes = read_file(t / "m.tar");
  // Shared ownership lets the test keep looking at the counter while the index uses the same
  // accessor.
  auto access = std::make_shared<CountingAccess>(bytes);
  auto index = open_index(access, true);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(index_entries(**index).size(), 4u);
  // The members hold 6000000 bytes of data against a few 512-byte headers, so a scan that read
  // even one file would go far past 16 KiB.
  EXPECT_LT(access->read, 16u * 1024);
  const std::uint64_t scanned = access->read;
  auto member = read_member(*index, "m/f3");
  ASSERT_TRUE(member) << member.error().text();
  EXPECT_EQ(*member, read_file(t / "m/f3"));
  // Exact equality means the header is not read again, nor the 384 bytes of padding that fill the
  // last 512-byte block (2000000 leaves a remainder of 128).
  EXPECT_EQ(access->read - scanned, 2000000u);
}

TEST(TarScan, DamagedHeaderEndsTheListQuietly) {
  TempDir t;
  OM_SH(t.path(),
        "for i in 1 2 3 4 5; do printf $i > f$i; done && tar --format=gnu -cf five.tar "
        "f1 f2 f3 f4 f5");
  std::string bytes = read_file(t / "five.tar");
  // Each small file takes a 512-byte header and one 512-byte data block, so the fourth header
  // starts at 3 * 1024. Its checksum field begins at offset 148, and 'x' is no octal digit.
  bytes[3 * 1024 + 148] = 'x';  // the fourth header's checksum
  auto list = scan_archive_from_memory(bytes, true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].path, "f3");
  // The walk cannot get past the fourth header, so it cannot know whether f5 exists. It reports
  // the damage and not "File not found in archive"; f2 lies before the damage and still reads.
  auto r = read_file_from_archive_memory(bytes, "f5", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), common::AppError::Kind::io);
  auto early = read_file_from_archive_memory(bytes, "f2", true);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, "2");

  // The text is shorter than one 512-byte header, and a tar scan treats that as an empty list, not
  // as a failure.
  auto not_tar = scan_archive_from_memory("this is not a tar archive at all", true);
  ASSERT_TRUE(not_tar);
  EXPECT_TRUE(not_tar->empty());
}

// Pax numbers are decimal. Python's tarfile zeroes the header's own field when a pax record
// carries the value, so the record alone decides.
TEST(TarScan, PaxNumbersAreDecimal) {
  TempDir t;
  // Read as octal, '10' would be 8 and cut the data to "01234567", while '19' is not octal at all.
  // Both wrong sizes still round up to one 512-byte block, so later members would look fine and
  // only the size and data checks reveal the mistake.
  OM_PY(t.path(), R"(
import io, tarfile
t = tarfile.open('pax.tar', 'w', format=tarfile.PAX_FORMAT)
def add(name, data, pax):
    ti = tarfile.TarInfo(name)
    ti.size = len(data)
    ti.mtime = 1000
    ti.pax_headers = pax
    t.addfile(ti, io.BytesIO(data))
add('ten', b'0123456789', {'size': '10'})
add('nineteen', b'abcdefghijklmnopqrs', {'size': '19', 'mtime': '1700000000.75'})
add('owner', b'o', {'uid': '1234567890', 'gid': '99', 'path': 'long/' + 'n' * 150})
t.close()
)");
  const std::string bytes = read_file(t / "pax.tar");
  auto list = scan_archive_from_memory(bytes, true);
  ASSERT_TRUE(list);
  // Member by member as bsdtar reads the same archive.
  std::string ours;
  for (const auto& e : *list) ours += e.path + " " + std::to_string(e.size) + "\n";
  // In bsdtar's verbose listing field 9 is the name and field 5 the size. Splitting on blanks
  // works only while no member name contains a space.
  const auto theirs =
      client_archives::testing::sh(t.path(), "bsdtar -tvf pax.tar | awk '{print $9, $5}'");
  EXPECT_EQ(ours, theirs.out);
  ASSERT_EQ(list->size(), 3u);
  // The fraction of 1700000000.75 is dropped. The member 'ten' has no mtime record and keeps the
  // 1000 from its header.
  EXPECT_EQ((*list)[1].modified, 1700000000);
  EXPECT_EQ((*list)[0].modified, 1000);
  auto ten = read_file_from_archive_memory(bytes, "ten", true);
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(*ten, "0123456789");
  auto nineteen = read_file_from_archive_memory(bytes, "nineteen", true);
  ASSERT_TRUE(nineteen) << nineteen.error().text();
  EXPECT_EQ(*nineteen, "abcdefghijklmnopqrs");
}

TEST(ZipScan, StubInFrontIsSkippedAndOverlapsRefused) {
  TempDir t;
  // The offsets inside the zip still count from its own start, so with the stub in front each is
  // 5000 too small, and the reader has to work out that shift.
  OM_SH(t.path(), "mkdir d && printf alpha > d/a && head -c 70000 /dev/urandom > d/r && "
                  "zip -qr plain.zip d && head -c 5000 /dev/urandom > stub && "
                  "cat stub plain.zip > sfx.zip");
  const std::string sfx = read_file(t / "sfx.zip");
  auto list = scan_archive_from_memory(sfx, false);
  ASSERT_TRUE(list) << list.error().text();
  std::string ours;
  for (const auto& e : *list) ours += e.path + "\n";
  EXPECT_EQ(ours, client_archives::testing::sh(t.path(), "bsdtar -tf sfx.zip").out);
  auto a = read_file_from_archive_memory(sfx, "d/r", false);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, read_file(t / "d/r"));

  // The refusal belongs to opening the archive, so listing it and reading the single member "m1"
  // fail with the same error.
  const std::string bomb = client_archives::testing::build_overlapping_zip(2000);
  const common::AppError refused =
      common::other("invalid Zip archive: overlapped components, possible zip bomb");
  auto scanned = scan_archive_from_memory(bomb, false);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), refused);
  auto read = read_file_from_archive_memory(bomb, "m1", false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), refused);
  // A single entry at that place is an ordinary archive.
  auto one = read_file_from_archive_memory(client_archives::testing::build_overlapping_zip(1), "m0",
                                           false);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*one, std::string(1000, 'z'));
}

}  // namespace
}  // namespace virtualfs::archive_rpc
