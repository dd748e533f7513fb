#pragma once
// The WebDAV client behind the WebDAV provider and its download and upload jobs: one HTTP
// client for the whole process, the request URL of a provider path, and one request function
// per WebDAV method. Every function answers its value or an error text; the provider wraps
// the text into an AppError. The requests themselves are blocking libcurl calls made on the
// blocking pool; the coroutines resume on the caller's executor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "virtualfs/remote/remote_frame.hpp"

namespace virtualfs::fs_webdav {

namespace net = boost::asio;

// The settings one request needs, copied from the provider for each operation.
struct WebDAVConfig {
  std::string host;                        // base URL of the share, as saved
  std::optional<std::string> user;         // absent when the saved user is empty
  std::optional<std::string> pass;         // the opened password; empty still counts
  std::optional<std::string> remote_path;  // carried along, not read here
};

// A value, or the error text the user sees.
template <class T>
using Outcome = tl::expected<T, std::string>;

// Running counts of bytes handed to the server; net::error::eof marks the end.
using ProgressChannel =
    net::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;

// The executor to make the channel above on. It belongs to the process-wide blocking pool, so
// a channel may outlive the event loop of whoever awaits it (the transfer on the pool lets go
// of its end a little later); the awaiting coroutines still resume on their own executor.
net::any_io_executor channel_executor();

// The process-wide HTTP client: idle connections kept for reuse (at most 10, closed after 90
// seconds), the connect time-out of common::connect_timeout(), DNS and TLS sessions shared.
// Rebuilt when the connect time-out changes. Never fails. Safe from any thread.
class HttpClient;
std::shared_ptr<HttpClient> get_webdav_client();

// base without trailing "/", then the path's segments each percent-encoded (every byte but
// letters, digits and "-._~"), joined by "/". An empty path or one of only "/" gives the
// base alone.
std::string request_url(std::string_view base, std::string_view path);

// "%XX" triplets (either case) become bytes; anything else is copied; the result is read as
// UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(std::string_view text);

// "404 Not Found": the number and its standard reason phrase ("<unknown status code>" when
// it has none).
std::string status_text(long code);

// An RFC 2822 date and time with its zone ("Tue, 15 Nov 1994 12:45:26 GMT", "+0100", the
// obsolete US zone names) as Unix seconds; none when it does not read.
std::optional<std::int64_t> parse_rfc2822(std::string_view text);

// One entry of a listing. `modified` is the server's getlastmodified: the local time written
// "%Y-%m-%d %H:%M:%S" when it reads as RFC 2822, else the server's text, else empty.
// `modified_unix` is that same instant when it read, kept so no time is lost in the hour
// that repeats when daylight-saving time ends.
struct ListedEntry {
  std::string name;
  std::uint64_t size = 0;  // 0 for folders
  std::string modified;
  std::optional<std::int64_t> modified_unix;
};

// Folders and files apart, each in the order of the server's reply.
struct Listing {
  std::vector<ListedEntry> folders;
  std::vector<ListedEntry> files;
};

// Reads a PROPFIND multistatus body by XML namespace (any prefix). `self_path` is the decoded
// path of the requested URL; the response for it is left out. `charset` is the reply's
// Content-Type charset, or empty. A body that is not well-formed XML fails with "WebDAV
// PROPFIND reply is not XML: {parser's text} at line {n}"; one whose document element is not
// DAV:multistatus with "WebDAV PROPFIND reply is not a multistatus: its root element is {}".
Outcome<Listing> parse_multistatus(std::string_view body, std::string_view self_path,
                                   std::string_view charset = {});

// PROPFIND with Depth 1, bounded by common::request_timeout() as a whole.
// Errors: "HTTP PROPFIND failed: {}", "WebDAV returned error status: {}",
// "Failed to read XML body: {}", and those of parse_multistatus.
net::awaitable<Outcome<Listing>> list_webdav_directory(WebDAVConfig config, std::string path);

// GET on a thread of its own; answers the announced content length (none when the reply has
// none) once the reply head has arrived, while the body goes on arriving through `sender`
// piece by piece, followed by the end marker. Failing to start ("HTTP GET failed: {}",
// "WebDAV GET returned error status: {}") sends nothing and lets go of the sender. A body that
// breaks off sends the client's description as an error message. The transfer stops once the
// receiver has closed its end.
net::awaitable<Outcome<std::optional<std::uint64_t>>> start_webdav_download(
    WebDAVConfig config, std::string path, remote::ChunkSender sender);

// PUT of the whole array with its length announced.
// Errors: "HTTP PUT failed: {}", "WebDAV returned error status: {}".
net::awaitable<Outcome<void>> upload_webdav_file(WebDAVConfig config, std::string path,
                                                 std::string bytes);

// PUT with a chunked body of 16,384-byte slices. After each slice the bytes handed over so
// far are sent on `progress`, waiting for room; the eof message follows once the request has
// ended. A redirect cannot resend a streamed body, so its reply is the answer.
net::awaitable<Outcome<void>> upload_webdav_file_with_progress(
    WebDAVConfig config, std::string path, std::string bytes,
    std::shared_ptr<ProgressChannel> progress);

// PUT with a chunked body taken from `body` as it arrives, up to its end marker; an error
// message or a channel that closes without the end marker aborts the request ("HTTP PUT
// failed: body not finished"). Closes the receiving end when done. Blocks: run it on a
// thread of its own, as a writer may take its time.
Outcome<void> put_from_channel(const WebDAVConfig& config, const std::string& path,
                               remote::ChunkChannel& body);

// MKCOL, DELETE and MOVE (Destination: the full URL of `to`; no Overwrite or Depth header).
// Errors: "HTTP MKCOL failed: {}" (DELETE, MOVE likewise), "WebDAV returned error status: {}".
net::awaitable<Outcome<void>> create_webdav_directory(WebDAVConfig config, std::string path);
net::awaitable<Outcome<void>> delete_webdav_entry(WebDAVConfig config, std::string path);
net::awaitable<Outcome<void>> rename_webdav_entry(WebDAVConfig config, std::string from,
                                                  std::string to);

}  // namespace virtualfs::fs_webdav
