#pragma once
// The WebDAV provider: a saved WebDAV connection behind the provider contract. It owns no
// connection; every operation sends fresh requests through the process-wide HTTP client of
// webdav_client.hpp, whose kept-alive connections make repeated requests cheap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "provider/file_system_rpc.hpp"
#include "virtualfs/remote/remote_frame.hpp"

namespace virtualfs {

namespace fs_webdav {

// The fields of an opened saved connection that the provider keeps.
struct WebdavParams {
  std::string name;                        // shown for the root; the host when empty
  std::string host;                        // base URL of the share
  std::optional<std::string> user;         // an empty user counts as none
  std::optional<std::string> pass;         // opened; an empty password is still sent
  std::optional<std::string> remote_path;  // where the panel starts; copied, not read
};

// Builds the provider; it sends nothing until its first operation. Listing, reading, writing,
// creating folders, deleting and renaming fail with AppError::Remote carrying the client's
// text; permissions, duplicating and archive work fail with "Not implemented".
// `executor` runs the detached download and upload jobs; without one they run on the
// executor of the provider's first awaited operation (and are dropped before that).
// REQUIRES: used on the main thread, like every provider.
fm_core::rpc::ProviderPtr connect_webdav(const WebdavParams& params,
                                         std::optional<boost::asio::any_io_executor> executor = {});

// The listing times the client could not read as an instant: "%Y-%m-%d %H:%M:%S" or
// "%Y-%m-%d %H:%M" in local time, else 0.
inline std::int64_t parse_date_str(std::string_view text) {
  return remote::parse_local_ymd_hms_or_hm(text);
}

}  // namespace fs_webdav
}  // namespace virtualfs

// The provider's other name, used beside this one.
namespace virtualfs {
namespace webdav_rpc = fs_webdav;
}  // namespace virtualfs
