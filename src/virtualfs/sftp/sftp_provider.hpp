#pragma once
// The SFTP provider: a saved SFTP connection behind the provider contract, optionally through
// an SSH tunnel host. Building it only stores the settings; the first operation connects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provider/file_system_rpc.hpp"
#include "virtualfs/remote/remote_frame.hpp"

namespace virtualfs::fs_sftp {

// The fields of an opened saved connection (secrets in the clear) that the provider keeps.
// Values are kept as they come: an empty text stays empty, not absent.
struct SftpParams {
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::optional<std::string> auth_type;  // none: "password"; stored, never read
  std::optional<std::string> pass;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
  std::optional<bool> use_tunnel;
  std::optional<std::string> tunnel_host;
  std::optional<std::uint16_t> tunnel_port;
  std::optional<std::string> tunnel_user;
  std::optional<std::string> tunnel_auth_type;
  std::optional<std::string> tunnel_pass;
  std::optional<std::string> tunnel_key_path;
  std::optional<std::string> tunnel_passphrase;
};

// The provider for one opening of a saved SFTP connection, with an empty cached connection and
// an empty tunnel. REQUIRES: used on the main thread, like every provider. Network work runs on
// the blocking pool; every failure of it is AppError::Remote with the session layer's text.
fm_core::rpc::ProviderPtr connect_sftp(const SftpParams& params);

// A listing time written as local time text, read back: "%Y-%m-%d %H:%M:%S" or
// "%Y-%m-%d %H:%M", else 0. Listings themselves carry the server's seconds and never need it.
inline std::int64_t parse_date_str(std::string_view text) {
  return remote::parse_local_ymd_hms_or_hm(text);
}

}  // namespace virtualfs::fs_sftp

// The provider's other name, used beside this one.
namespace virtualfs {
namespace sftp_rpc = fs_sftp;
}  // namespace virtualfs
