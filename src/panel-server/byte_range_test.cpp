#include "panel-server/byte_range.hpp"

#include <string>

#include <gtest/gtest.h>

namespace panel_server {
namespace {

constexpr std::optional<ByteRange> kNone = std::nullopt;

TEST(ParseByteRange, RangeValuesForAThousandByteFile) {
  struct Case {
    std::string_view name;
    std::string value;
    std::optional<ByteRange> want;
  };
  const Case cases[] = {
      {"open from zero", "bytes=0-", ByteRange{0, 999}},
      {"first byte", "bytes=0-0", ByteRange{0, 0}},
      {"open from the middle", "bytes=500-", ByteRange{500, 999}},
      {"suffix", "bytes=-200", ByteRange{800, 999}},
      {"suffix longer than the file", "bytes=-5000", ByteRange{0, 999}},
      {"end past the file", "bytes=900-5000", ByteRange{900, 999}},
      {"only the first of several", "bytes=0-1,5-9", ByteRange{0, 1}},
      {"blank before the unit", " bytes=0-9", kNone},
      {"blanks around the range", "bytes= 0-9 ", ByteRange{0, 9}},
      {"tabs around the range", "bytes=\t0-9\t", ByteRange{0, 9}},
      {"blanks around the hyphen", "bytes=0 - 9", kNone},
      {"plus signs", "bytes=+1-+2", ByteRange{1, 2}},
      {"empty suffix", "bytes=-0", kNone},
      {"lone hyphen", "bytes=-", kNone},
      {"start at the length", "bytes=1000-", kNone},
      {"start after end", "bytes=5-3", kNone},
      {"largest end", "bytes=0-18446744073709551615", ByteRange{0, 999}},
      {"end over 64 bits", "bytes=0-99999999999999999999", kNone},
      {"start over 64 bits", "bytes=18446744073709551616-", kNone},
      {"leading zeros", "bytes=007-010", ByteRange{7, 10}},
      {"suffix with plus", "bytes=-+5", ByteRange{995, 999}},
      {"lone plus", "bytes=+-5", kNone},
      {"trailing comma", "bytes=0-9,", ByteRange{0, 9}},
      {"empty first range", "bytes=,0-9", kNone},
      {"capital unit", "Bytes=0-9", kNone},
      {"other unit", "items=0-9", kNone},
      {"no hyphen", "bytes=5", kNone},
      {"second hyphen in the end", "bytes=1-2-3", kNone},
      {"negative start", "bytes=--5", kNone},
      {"letters", "bytes=a-9", kNone},
      {"nothing after the unit", "bytes=", kNone},
      {"last byte", "bytes=999-999", ByteRange{999, 999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_byte_range(c.value, 1000), c.want) << c.value;
  }
}

TEST(ParseByteRange, EmptyFileHasNoRange) {
  EXPECT_EQ(parse_byte_range("bytes=0-", 0), kNone);
  EXPECT_EQ(parse_byte_range("bytes=-1", 0), kNone);
}

TEST(ParseByteRange, LargestFileLength) {
  EXPECT_EQ(parse_byte_range("bytes=-1", UINT64_MAX), (ByteRange{UINT64_MAX - 1, UINT64_MAX - 1}));
  EXPECT_EQ(parse_byte_range("bytes=0-", UINT64_MAX), (ByteRange{0, UINT64_MAX - 1}));
}

TEST(MediaContentType, ByExtension) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"/home/u/Photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.bmp", "image/bmp"},
      {"a.ico", "image/x-icon"},
      {"a.mp4", "video/mp4"},
      {"a.M4V", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mov", "video/quicktime"},
      {"a.mkv", "video/x-matroska"},
      {"a.mp3", "audio/mpeg"},
      {"a.ogg", "audio/ogg"},
      {"a.wav", "audio/wav"},
      {"a.flac", "audio/flac"},
      {"a.pdf", "application/pdf"},
      {"/x/archive.tar.gz", "application/octet-stream"},
      {"/x/ends.in.", "application/octet-stream"},
      {"/data.d/README", "application/octet-stream"},
      {"/data.png/README", "application/octet-stream"},
      {"/data.d/png", "application/octet-stream"},
      {"png", "image/png"},
      {"", "application/octet-stream"},
      {"a.html", "application/octet-stream"},
      {"a.p\xc3\xa9g", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_content_type(c.path), c.want);
  }
}

}  // namespace
}  // namespace panel_server
