#pragma once
// The two pure helpers of the stream route.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace panel_server {

// [start, end], both inclusive, start <= end < total.
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

// One range of a Range header value ("bytes=" only; only the part before the first "," counts),
// or nothing when it is absent, malformed or unsatisfiable for a file of `total` bytes.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t total);

// The media type of a path's extension (the text after its last "."), or
// "application/octet-stream".
std::string_view media_content_type(std::string_view path);

}  // namespace panel_server
