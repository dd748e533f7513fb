#pragma once
// The SSH tunnel of an SFTP connection saved with use_tunnel: a logged-in SSH session with the
// tunnel host and a listener on 127.0.0.1 at a system-chosen port; every connection accepted
// there is carried to the SFTP server over a direct-tcpip channel of that session. The SFTP
// session layer then simply connects to 127.0.0.1 at that port.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace virtualfs::fs_sftp {

// The tunnel a provider offers at present; shared by the provider, its endpoints, and the
// tunnel's accept thread and pumps. Opaque outside the tunnel code.
struct TunnelSlot;
using TunnelSlotPtr = std::shared_ptr<TunnelSlot>;
TunnelSlotPtr make_tunnel_slot();

// The port of the slot's tunnel when its session is logged in; none otherwise.
// Takes the slot lock, then the tunnel's session lock.
std::optional<std::uint16_t> live_tunnel_port(TunnelSlot& slot);

struct ResolvedAddress {
  std::string host;
  std::uint16_t port = 0;
};

// A copy of one provider's address and tunnel settings, made on the main thread for one
// operation and moved into its blocking work.
struct SftpEndpoint {
  std::string host;
  std::uint16_t port = 22;
  std::optional<bool> use_tunnel;
  std::optional<std::string> tunnel_host;
  std::optional<std::uint16_t> tunnel_port;  // none: 22
  std::optional<std::string> tunnel_user;
  std::optional<std::string> tunnel_auth_type;
  std::optional<std::string> tunnel_pass;
  std::optional<std::string> tunnel_key_path;
  std::optional<std::string> tunnel_passphrase;
  TunnelSlotPtr tunnel;

  // The address to connect to: host and port unchanged without a tunnel; else 127.0.0.1 and
  // the port of the slot's tunnel, built first when the slot holds no logged-in one.
  // REQUIRES: called on the blocking pool (it may connect and log in).
  [[nodiscard]] common::Result<ResolvedAddress> resolve() const;
};

// Builds a tunnel for `e`, stores it in the slot and starts its accept thread. Failures carry
// the texts of the tunnel's steps ("Tunnel host not configured", …).
[[nodiscard]] common::Result<ResolvedAddress> ensure_tunnel_helper(const SftpEndpoint& e);

}  // namespace virtualfs::fs_sftp
