/*
 * Checks, without a server, how a file range is read piece by piece, which files are refused, and
 * which status, headers and body a Range header leads to. A test writes a known pattern into a
 * temporary directory, opens it as an OpenFile and hands that to a body source or to
 * stream_answer. The helpers then pull the body out through the source's read calls and compare it
 * with the matching slice of the pattern. Files are also cut short or swapped for devices, to see
 * that a wrong size ends in an error and not in a short body.
 */
#include "panel-server/stream_body.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace panel_server {
namespace {

namespace fs = std::filesystem;

// A directory of its own for one test, deleted with its contents at scope end. The tests declare
// it first, so it is destroyed after the sources and responses that use its files.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "stream_body_XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl and returns a pointer into it; the assignment
    // copies the text before tmpl goes.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The letters run a, h, o, v, c, ... and, as 7 and 26 share no factor, any 26 neighbours all
// differ. A slice shifted by fewer than 26 bytes is therefore noticed.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

OpenFile open_file(const fs::path& p) {
  // O_NONBLOCK matters for the fifo test: opening a fifo for reading would otherwise wait until
  // someone opens it for writing.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  EXPECT_GE(fd, 0) << p;
  struct stat st {};
  ::fstat(fd, &st);
  return OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
}

// Everything a source gives, asking for `chunk` bytes at a time; false on a failed read.
bool drain(BodySource& src, std::string& out, std::size_t chunk = 100) {
  std::string buf(chunk, '\0');
  for (;;) {
    auto got = src.read(buf.data(), buf.size());
    // What was read before the failure stays in `out`, so a caller can count how far the source
    // got.
    if (!got) return false;
    if (*got == 0) return true;
    EXPECT_LE(*got, chunk);
    out.append(buf.data(), *got);
  }
}

// A response carries its content either in `body` or in `source`. A source is drained, and its
// announced size has to equal what it really gave.
std::string body_of(Response& r) {
  if (!r.source) return r.body;
  std::string out;
  EXPECT_TRUE(drain(*r.source, out));
  EXPECT_EQ(out.size(), r.source->size());
  return out;
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

TEST(FileRangeBody, ReadsOnlyTheRangeInBoundedPieces) {
  TempDir dir;
  const std::string data = pattern(10'000);
  write_file(dir / "f", data);
  auto src = file_range_body(open_file(dir / "f"), 1234, 5000);
  EXPECT_EQ(src->size(), 5000u);
  std::string out;
  // 5000 is 15 times 333 plus 5, and the file goes on after the range, so the last read has to
  // stop at the range's end and not fill the buffer.
  ASSERT_TRUE(drain(*src, out, 333));
  EXPECT_EQ(out, data.substr(1234, 5000));
  char c = 0;
  EXPECT_EQ(src->read(&c, 1).value(), 0u);  // stays at the end
}

TEST(FileRangeBody, FileThatShrankFailsInsteadOfSendingShort) {
  TempDir dir;
  write_file(dir / "f", pattern(1000));
  auto src = file_range_body(open_file(dir / "f"), 0, 1000);
  // Cut after the source was built for 1000 bytes. The first 300 still arrive; the next read meets
  // the end of the file with 700 bytes owed and has to fail, since a plain 0 would look like a
  // finished body.
  fs::resize_file(dir / "f", 300);
  std::string out;
  EXPECT_FALSE(drain(*src, out));
  EXPECT_EQ(out.size(), 300u);
}

TEST(CheckRegularFile, SpecialFilesAreRefused) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "plain", "x");
  EXPECT_TRUE(check_regular_file(open_file(dir / "plain")));
  // None of these has a usable size: a fifo may block, /dev/zero never ends and /dev/null ends at
  // once.
  for (const fs::path& p : {dir / "fifo", fs::path("/dev/zero"), fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    auto r = check_regular_file(open_file(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not a regular file");
  }
}

TEST(StreamAnswer, SpecialFileGives500WithoutReading) {
  const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string range = "bytes=0-";
  // The size 50 is made up and the range would fit it, so only the check of the file type can lead
  // to the 500.
  Response r = stream_answer(&range, "/dev/zero", OpenFile(fd, 50));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"not a regular file"})");
  EXPECT_FALSE(r.source);
}

// The same table for a local file (read by range) and for content already in memory.
TEST(StreamAnswer, RangeAnswersForBothKindsOfContent) {
  TempDir dir;
  const std::string data = pattern(1000);
  write_file(dir / "clip.MP4", data);
  // `start` and `length` name the slice of the 1000-byte pattern expected as the body; the 416
  // cases do not use them.
  struct Case {
    std::string_view name;
    std::optional<std::string> range;
    unsigned status;
    std::string content_range;
    std::size_t start, length;
  };
  // Valid offsets are 0 to 999. The suffix -200 thus starts at 1000 - 200 = 800, while 1000-
  // starts one past the end and gets 416.
  const Case cases[] = {
      {"no range", std::nullopt, 200, "<none>", 0, 1000},
      {"open", "bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"suffix", "bytes=-200", 206, "bytes 800-999/1000", 800, 200},
      {"middle", "bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"unsatisfiable", "bytes=1000-", 416, "bytes */1000", 0, 0},
      {"other unit", "items=0-9", 416, "bytes */1000", 0, 0},
      {"non-ASCII counts as absent", "bytes=0-9\x80", 200, "<none>", 0, 1000},
      {"control byte counts as absent", "bytes=0-9\x01", 200, "<none>", 0, 1000},
      {"tab is allowed", "bytes=\t0-9", 206, "bytes 0-9/1000", 0, 10},
  };
  for (const bool local : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (local ? " (local)" : " (memory)"));
      // Built anew for each case, because the answer takes the content over and a source can be
      // read only once.
      StreamContent content =
          local ? StreamContent(open_file(dir / "clip.MP4")) : StreamContent(data);
      // A null pointer means that the request had no Range header.
      Response r = stream_answer(c.range ? &*c.range : nullptr, "/x/clip.MP4", std::move(content));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(header(r, "content-range"), c.content_range);
      if (c.status == 416) {
        EXPECT_EQ(r.content_type, "");
        EXPECT_EQ(header(r, "accept-ranges"), "<none>");
        EXPECT_FALSE(r.source);
        EXPECT_EQ(r.body, "");
        continue;
      }
      // The type follows the extension of the name passed in, whatever its case: the name ends in
      // .MP4.
      EXPECT_EQ(r.content_type, "video/mp4");
      EXPECT_EQ(header(r, "accept-ranges"), "bytes");
      EXPECT_EQ(body_of(r), data.substr(c.start, c.length));
    }
  }
}

// Without a range, an empty file is a normal 200 with an empty body. With bytes=0- there is no
// byte 0 to start from, so the answer is 416 with a total of 0.
TEST(StreamAnswer, EmptyFile) {
  TempDir dir;
  write_file(dir / "empty", "");
  Response whole = stream_answer(nullptr, "empty", open_file(dir / "empty"));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(body_of(whole), "");
  const std::string range = "bytes=0-";
  Response ranged = stream_answer(&range, "empty", Bytes());
  EXPECT_EQ(ranged.status, 416u);
  EXPECT_EQ(header(ranged, "content-range"), "bytes */0");
}

}  // namespace
}  // namespace panel_server
