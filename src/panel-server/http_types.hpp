#pragma once
// Requests and answers as the route handlers see them, the same for HTTP/1.1 and HTTP/2.
// No Beast or nghttp2 type appears here, so handler files stay cheap to compile.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panel_server {

struct Header {
  std::string name;  // lower case
  std::string value;
};

// Where a request body goes as it arrives (an upload's temporary file), so that a large body
// is never held in memory. Written on the connection's thread, one call after the other.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Keeps the next decoded bytes; the failure's text when they cannot be kept.
  virtual std::optional<std::string> write(std::string_view bytes) = 0;
  // The number of bytes kept so far.
  virtual std::uint64_t size() const = 0;
  // Whether the sink takes more bytes now. When it does not, it calls `resume` once, on any
  // thread, when it does; meanwhile the connection reads no more of the body (and serves its
  // other work).
  virtual bool ready(std::function<void()> /*resume*/) { return true; }
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string path;    // the target before "?", still percent-encoded
  std::string query;   // the target after the first "?", without it; empty when absent
  std::vector<Header> headers;
  std::vector<std::string> params;  // decoded path captures, in pattern order
  std::string body;                 // decoded body of JSON and raw routes; empty otherwise
  std::shared_ptr<BodySink> sink;   // routes with a sink opener: where the body went instead

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// A body produced piece by piece (a byte range of an open file), so that an answer's memory does
// not grow with its length. Read on the connection's worker thread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact number of bytes read() delivers in all.
  virtual std::uint64_t size() const = 0;
  // Fills up to `n` bytes; nothing when the bytes cannot be read (the connection is then cut,
  // since its length was already promised).
  virtual std::optional<std::size_t> read(char* buf, std::size_t n) = 0;

  // Where the bytes lie when they are one range of an open file, so that HTTP/1.1 can hand
  // them to the kernel (sendfile) instead of reading them; the descriptor stays the source's.
  struct FileSpan {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<Header> headers;
  std::string body;
  std::shared_ptr<BodySource> source;  // when set, the body instead of `body`
};

// "application/json", no charset.
Response json_response(unsigned status, std::string body);
// "text/plain; charset=utf-8": the refusals of input that cannot be extracted.
Response text_response(unsigned status, std::string body);
// No body and no content type (503, not found).
Response empty_response(unsigned status);
// {"ok":true}
Response ok_response();
// {"error":message} with the given status.
Response error_response(unsigned status, std::string_view message);

bool iequals_ascii(std::string_view a, std::string_view b);
// `s` without the spaces and tabs around it (a header value's optional white space).
std::string_view trim_ows(std::string_view s);
// The items of a comma-separated header value, each trimmed; empty items are left out.
std::vector<std::string_view> list_items(std::string_view value);

}  // namespace panel_server
