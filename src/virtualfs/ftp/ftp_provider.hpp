#pragma once
// The FTP provider of a saved connection opened in a panel. Listing, folder creation, rename,
// delete and writes share one cached control connection (one at a time); each read opens a
// connection of its own. The blocking FTP client is ftp_session.hpp.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "provider/file_system_rpc.hpp"
#include "virtualfs/ftp/ftp_session.hpp"

namespace virtualfs::fs_ftp {

// The opened (unsealed) fields of a saved FTP connection.
struct FtpParams {
  std::string name;
  std::string host;
  std::uint16_t port = 21;
  std::string user;
  std::string pass;  // "" when none is saved
};

// Builds the provider with an empty session slot; nothing touches the network until the
// first operation. REQUIRES: called on the main thread, which then owns the provider.
fm_core::rpc::ProviderPtr connect_ftp(const FtpParams& params);

// Unix seconds of a listing's date text in the machine's local time, 0 when it is not a date
// it knows: "2023-03-03 10:00[:05]", "Jan 5 12:34" (a date without a year: this year, or the
// previous one when it would lie more than a day ahead of `now`) and "Mar 3 2023" (midnight).
// A local time that is ambiguous or does not exist (daylight-saving change) does not match.
std::int64_t parse_date_str(std::string_view text);
std::int64_t parse_date_str(std::string_view text, std::time_t now);

}  // namespace virtualfs::fs_ftp

// The provider's other name, used beside this one.
namespace virtualfs {
namespace ftp_rpc = fs_ftp;
}  // namespace virtualfs
