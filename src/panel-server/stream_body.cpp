/*
 * Turns a file or bytes in memory into an HTTP answer and supplies its body piece by piece.
 * stream_answer checks a local file, takes the total size and then settles on 200, 206, 416 or
 * 500. The content is moved into a BodySource at the end, so whatever needs to look at it must run
 * before that. The source then owns the file or bytes and keeps its own count of what it has
 * handed out, so it can be read through once.
 */
#include "panel-server/stream_body.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "panel-server/byte_range.hpp"

namespace panel_server {

namespace {

class FileRangeBody final : public BodySource {
 public:
  FileRangeBody(OpenFile file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}

  std::uint64_t size() const override { return length_; }

  // A short pread is passed on as it is, and the next call resumes after it. With offset 100,
  // length 10 and 4 bytes got, the next read starts at 104 and asks for 6 at most.
  common::Result<std::size_t> read(char* out, std::size_t n) override {
    const std::uint64_t left = length_ - done_;
    if (left == 0 || n == 0) return std::size_t{0};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
    for (;;) {
      const ssize_t got = ::pread(file_.fd(), out, want, static_cast<off_t>(offset_ + done_));
      // A signal interrupted the call before any byte was read, so the same read is tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tl::unexpected(common::from_errno(errno));
      // The range is not finished, yet the file has ended. Returning 0 would look like the normal
      // end and leave the body shorter than size() promised.
      if (got == 0) return tl::unexpected(common::other("file shrank while it was sent"));
      done_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }

 private:
  OpenFile file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
};

class BytesRangeBody final : public BodySource {
 public:
  BytesRangeBody(Bytes bytes, std::uint64_t offset, std::uint64_t length)
      : bytes_(std::move(bytes)), offset_(offset), length_(length) {}

  std::uint64_t size() const override { return length_; }

  // Cannot fail: it relies on the range lying within the bytes, and gives 0 once the range is used
  // up.
  common::Result<std::size_t> read(char* out, std::size_t n) override {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - done_));
    std::memcpy(out, bytes_.data() + offset_ + done_, count);
    done_ += count;
    return count;
  }

 private:
  Bytes bytes_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t done_ = 0;
};

}  // namespace

std::shared_ptr<BodySource> file_range_body(OpenFile file, std::uint64_t offset,
                                            std::uint64_t length) {
  return std::make_shared<FileRangeBody>(std::move(file), offset, length);
}

std::shared_ptr<BodySource> bytes_range_body(Bytes bytes, std::uint64_t offset,
                                             std::uint64_t length) {
  return std::make_shared<BytesRangeBody>(std::move(bytes), offset, length);
}

common::Result<void> check_regular_file(const OpenFile& file) {
  struct stat st {};
  // Asks about the open descriptor, not a path, so the result holds for the very file that will be
  // read.
  if (::fstat(file.fd(), &st) != 0) return tl::unexpected(common::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(common::other("not a regular file"));
  return {};
}

}  // namespace panel_server

namespace panel_server {

namespace {

// DEL and bytes from 0x80 up fail. An empty value passes and is left to the range parser.
bool header_text_ok(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::uint64_t content_size(const StreamContent& content) {
  if (const auto* bytes = std::get_if<Bytes>(&content)) return bytes->size();
  return std::get<OpenFile>(content).size();
}

std::shared_ptr<BodySource> range_body(StreamContent content, std::uint64_t offset,
                                       std::uint64_t length) {
  if (auto* bytes = std::get_if<Bytes>(&content)) {
    return bytes_range_body(std::move(*bytes), offset, length);
  }
  return file_range_body(std::move(std::get<OpenFile>(content)), offset, length);
}

}  // namespace

// `sandbox` without any allowances blocks scripts and gives the page an origin of its own;
// `nosniff` holds the browser to the stated media type. The headers are appended without a look
// for earlier ones, so call it once per response.
void add_file_safety_headers(Response& response) {
  response.headers.push_back({"content-security-policy", "sandbox"});
  response.headers.push_back({"x-content-type-options", "nosniff"});
  response.headers.push_back({"cross-origin-resource-policy", "same-origin"});
}

Response stream_answer(const std::string* range_header, std::string_view path,
                       StreamContent content) {
  if (const auto* file = std::get_if<OpenFile>(&content)) {
    if (auto regular = check_regular_file(*file); !regular) {
      return error_response(500, regular.error().text());
    }
  }
  // Taken before the content is moved away, as the headers below need it too.
  const std::uint64_t total = content_size(content);
  const std::string media_type(media_content_type(path));

  if (range_header == nullptr || !header_text_ok(*range_header)) {
    Response r{200, media_type, {{"accept-ranges", "bytes"}}, {}};
    if (auto* bytes = std::get_if<Bytes>(&content)) {
      r.body = std::move(*bytes);
    } else if (total > 0) {
      // An empty file gets no source, so the answer simply has an empty body.
      r.source = range_body(std::move(content), 0, total);
    }
    return r;
  }
  const auto range = parse_byte_range(*range_header, total);
  if (!range) {
    return Response{416, {}, {{"content-range", "bytes */" + std::to_string(total)}}, {}};
  }
  // Both ends are inclusive: start 0 and end 99 make 100 bytes.
  const std::uint64_t length = range->end - range->start + 1;
  Response r{206,
             media_type,
             {{"accept-ranges", "bytes"},
              {"content-range", "bytes " + std::to_string(range->start) + "-" +
                                    std::to_string(range->end) + "/" + std::to_string(total)}},
             {}};
  r.source = range_body(std::move(content), range->start, length);
  return r;
}

}  // namespace panel_server
