#pragma once
// What the stream route needs to answer a media element: one byte range out of a Range header,
// and a media type from the requested path's extension.

#include <cstdint>
#include <optional>
#include <string_view>

namespace panel_server {

// Both ends inclusive: start <= end < the file's length.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The first range of a "bytes=" Range value for a file of `total` bytes, or nothing when the
// value is not of that form or the range cannot be satisfied (every range of an empty file).
// A suffix range "-N" is the last N bytes; an end past the file is lowered to its last byte;
// only white space around the first range is trimmed; numbers may carry one leading "+".
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t total);

// The media type for `path` by the text after its last "." (the whole path when it has none),
// ASCII case ignored; "application/octet-stream" for anything not in the fixed table.
std::string_view media_content_type(std::string_view path);

}  // namespace panel_server
