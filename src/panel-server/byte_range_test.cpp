/*
 * Sends Range header values through stream_answer() and compares status, headers and body with a
 * table, which covers parse_byte_range() and the way its result becomes a 200, 206 or 416.
 * Separate tests cover the empty file, where no range can be met, and the extension lookup.
 */
#include "panel-server/byte_range.hpp"

#include <gtest/gtest.h>

#include "panel-server/routes.hpp"

namespace panel_server {
namespace {

struct RangeCase {
  const char* value;  // nullptr: no Range header
  unsigned status;
  std::string content_range;  // "" when absent
  std::size_t length;
};

// A 1,000-byte file through the stream route's answer.
TEST(ByteRangeTest, RangeTableOfAThousandBytes) {
  // Blanks are trimmed only around the range itself, not before "bytes=" or beside the dash. A
  // leading "+" is accepted in a number. The largest 64-bit value is cut to the file's end, while
  // twenty nines overflow and give 416. "1-2-3" splits at its first dash, leaving "2-3", which is
  // no number. The value with the byte 0x80 is answered as if there were no header.
  const RangeCase kCases[] = {
      {nullptr, 200, "", 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 1000},
      {"bytes=0-0", 206, "bytes 0-0/1000", 1},
      {"bytes=500-", 206, "bytes 500-999/1000", 500},
      {"bytes=-200", 206, "bytes 800-999/1000", 200},
      {"bytes=-5000", 206, "bytes 0-999/1000", 1000},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 100},
      {"bytes=0-1,5-9", 206, "bytes 0-1/1000", 2},
      {" bytes=0-9", 416, "bytes */1000", 0},
      {"bytes= 0-9 ", 206, "bytes 0-9/1000", 10},
      {"bytes=0 - 9", 416, "bytes */1000", 0},
      {"bytes=+1-+2", 206, "bytes 1-2/1000", 2},
      {"bytes=-0", 416, "bytes */1000", 0},
      {"bytes=-", 416, "bytes */1000", 0},
      {"bytes=1000-", 416, "bytes */1000", 0},
      {"bytes=5-3", 416, "bytes */1000", 0},
      {"bytes=0-18446744073709551615", 206, "bytes 0-999/1000", 1000},
      {"bytes=0-99999999999999999999", 416, "bytes */1000", 0},
      {"bytes=007-010", 206, "bytes 7-10/1000", 4},
      {"bytes=-+5", 206, "bytes 995-999/1000", 5},
      {"bytes=+-5", 416, "bytes */1000", 0},
      {"bytes=0-9,", 206, "bytes 0-9/1000", 10},
      {"bytes=,0-9", 416, "bytes */1000", 0},
      {"Bytes=0-9", 416, "bytes */1000", 0},
      {"items=0-9", 416, "bytes */1000", 0},
      {"bytes=0-9\x80", 200, "", 1000},
      {"bytes=1-2-3", 416, "bytes */1000", 0},
      {"bytes=\t3-4", 206, "bytes 3-4/1000", 2},
  };
  std::string file(1000, '\0');
  // The repeating alphabet makes neighbouring bytes differ, so a span that is off by one fails the
  // body comparison.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    StreamContent content = file;
    const std::string value = c.value ? c.value : "";
    // The capital extension in the path also checks that the type lookup ignores case. A null
    // pointer stands for a request without the header, which is not the same as an empty value.
    const Response r = stream_answer(content, "/m/clip.MP4", c.value ? &value : nullptr);
    EXPECT_EQ(r.status, c.status);
    std::string content_range, accept_ranges;
    for (const auto& h : r.headers) {
      if (h.name == "content-range") content_range = h.value;
      if (h.name == "accept-ranges") accept_ranges = h.value;
    }
    EXPECT_EQ(content_range, c.content_range);
    EXPECT_EQ(r.body.size(), c.length);
    // A 416 carries neither a content type nor accept-ranges; both other answers carry the two.
    if (c.status == 416) {
      EXPECT_EQ(r.content_type, "");
      EXPECT_EQ(accept_ranges, "");
    } else {
      EXPECT_EQ(r.content_type, "video/mp4");
      EXPECT_EQ(accept_ranges, "bytes");
    }
    if (c.status == 206) {
      const auto dash = c.content_range.find('-');
      // The number starts after the six characters of "bytes ". In "bytes 500-999/1000" the dash
      // is at 9, so three characters are taken and give 500.
      const std::size_t start = std::stoul(c.content_range.substr(6, dash - 6));
      EXPECT_EQ(r.body, file.substr(start, c.length));
    }
  }
}

// An empty file is a plain 200 without a Range header, but even a request for its last byte gets
// 416, with a total of 0 in content-range.
TEST(ByteRangeTest, EmptyFile) {
  EXPECT_EQ(parse_byte_range("bytes=0-", 0), std::nullopt);
  StreamContent none = std::string();
  EXPECT_EQ(stream_answer(none, "a.txt", nullptr).status, 200u);
  StreamContent any = std::string();
  const std::string range = "bytes=-1";
  const Response r = stream_answer(any, "a.txt", &range);
  EXPECT_EQ(r.status, 416u);
  // This must stop the test on a mismatch, since the next line indexes the first header.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "bytes */0");
}

TEST(ByteRangeTest, MediaTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only the text after the last dot counts: "archive.tar.gz" is looked up as "gz", which has no
  // entry, and "ends." as an empty extension. A path without a dot is looked up whole.
  const Case kCases[] = {
      {"/p/Photo.JPG", "image/jpeg"},
      {"/a/archive.tar.gz", "application/octet-stream"},
      {"/a/ends.", "application/octet-stream"},
      {"/data.d/README", "application/octet-stream"},
      {"png", "image/png"},
      {"x.svg", "image/svg+xml"},
      {"x.webm", "video/webm"},
      {"x.MKV", "video/x-matroska"},
      {"x.flac", "audio/flac"},
      {"x.pdf", "application/pdf"},
      {"x.ico", "image/x-icon"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_content_type(c.path), c.type);
  }
}

}  // namespace
}  // namespace panel_server
