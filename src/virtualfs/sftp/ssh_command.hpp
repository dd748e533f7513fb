#pragma once
// The terminal command of an SFTP panel: the system's ssh client logged in to the panel's
// host, through the provider's live tunnel when there is one, else directly or through the
// tunnel host as a ProxyCommand; it changes to the panel's folder and starts the login shell.
// Passwords and passphrases never appear in it: ssh asks for them in the terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virtualfs::fs_sftp {

// What the command is built from: the provider's saved settings.
struct SshCommandSettings {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::optional<std::string> key_path;
  std::optional<bool> use_tunnel;
  std::optional<std::string> tunnel_host;
  std::optional<std::uint16_t> tunnel_port;
  std::optional<std::string> tunnel_user;
  std::optional<std::string> tunnel_auth_type;
  std::optional<std::string> tunnel_key_path;
  // The known_hosts file the provider checks host keys against, so the terminal trusts exactly
  // what the panel trusts; none leaves ssh's own.
  std::optional<std::string> known_hosts_file;
};

// `text` in single quotes for a POSIX shell, each "'" written as '\''.
std::string shell_quote(std::string_view text);

// The argument list, program first. `live_tunnel_port` is the port of the provider's logged-in
// tunnel, none when there is none. Key paths are passed as given: the caller expands "~" as
// the provider does. Through a ProxyCommand, a host or user (the tunnel's or the server's,
// which ssh puts in for %h and %r) that could pass for an option or holds white space, control
// or shell characters is refused: the list then runs a shell that prints why and exits, and no
// ssh is started.
std::vector<std::string> build_ssh_command(const SshCommandSettings& s,
                                           std::optional<std::uint16_t> live_tunnel_port,
                                           std::string_view cwd);

}  // namespace virtualfs::fs_sftp
