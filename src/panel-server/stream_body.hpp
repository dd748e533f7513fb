#pragma once
// The bodies of stream answers: a range of an open local file read in bounded chunks, or a
// range of bytes already in memory (archive members, remote files), shared without copying.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "panel-server/api_cmd.hpp"
#include "panel-server/body_source.hpp"
#include "panel-server/http_types.hpp"

namespace panel_server {

// Bytes [offset, offset + length) of `file`, read with pread when asked (the file's own position
// is not used). Each read() reads at most what it is asked for, so memory stays bounded by the
// writer's chunk size whatever the length.
std::shared_ptr<BodySource> file_range_body(OpenFile file, std::uint64_t offset,
                                            std::uint64_t length);

// Bytes [offset, offset + length) of `bytes`; REQUIRES: offset + length <= bytes.size().
std::shared_ptr<BodySource> bytes_range_body(Bytes bytes, std::uint64_t offset,
                                             std::uint64_t length);

// Whether `file` is a regular file: nothing else (a FIFO, a device such as /dev/zero, a socket)
// has a length that a stream answer can promise.
common::Result<void> check_regular_file(const OpenFile& file);

}  // namespace panel_server

namespace panel_server {

// The answer of the stream route once the panel thread has given the file: 200 with the whole
// file, 206 with the one range a "bytes=" Range header asks for, or 416 with "bytes */{total}".
// A Range value holding anything but tab and printable ASCII counts as absent. The media type
// comes from `path`, the requested path. A local file that is not a regular file gives 500.
// The body is always a BodySource, except for in-memory content answered whole.
Response stream_answer(const std::string* range_header, std::string_view path,
                       StreamContent content);

// The headers that keep a file's bytes from running as a page of this origin (an SVG or HTML
// file opened from a panel must not script the API).
void add_file_safety_headers(Response& response);

}  // namespace panel_server
