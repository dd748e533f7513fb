#pragma once
// A response body handed out piece by piece instead of held whole in Response::body, so that a
// byte range of a large file is sent with one chunk in memory at a time. The HTTP/1.1 writer
// and the HTTP/2 data provider pull from it on the connection's own thread.

#include <cstddef>
#include <cstdint>

#include "common/error.hpp"

namespace panel_server {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact number of bytes the body holds; announced as Content-Length before the first read.
  virtual std::uint64_t size() const = 0;
  // Copies the next bytes, at most `n`, into `out` and gives their count; 0 only once size()
  // bytes were given. A failure (a read error, a file that shrank) means the announced length
  // can no longer be kept: the writer then breaks the stream or connection off.
  virtual common::Result<std::size_t> read(char* out, std::size_t n) = 0;
};

}  // namespace panel_server
