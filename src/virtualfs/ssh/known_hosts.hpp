#pragma once
// The OpenSSH known_hosts file read the way ssh reads it: host patterns with "*" and "?",
// negated patterns ("!host"), hashed names ("|1|salt|hash"), "[host]:port" names, and the
// @revoked and @cert-authority markers. No libssh2 here: the SSH code hands in the key blob
// the server presented.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace virtualfs::ssh {

enum class KnownHostMarker { none, revoked, cert_authority };

// One key line: its marker, its host field as written, and the key blob (base64 decoded).
struct KnownHost {
  KnownHostMarker marker = KnownHostMarker::none;
  std::string hosts;
  std::string key;
};

// The key lines of a known_hosts text; comments, blank lines and lines that cannot be read
// (an unknown marker, a key that is not base64) are skipped, one at a time.
std::vector<KnownHost> parse_known_hosts(std::string_view text);

// The name a server is looked up under: "host" on port 22, "[host]:port" otherwise, lower
// case, as ssh writes it.
std::string known_hosts_name(std::string_view host, std::uint16_t port);

// Whether a host field names `name`: 1 when a pattern (or the hashed name) matches, -1 when
// a negated pattern matches (the line then does not apply, whatever else it lists), 0 when
// nothing matches. Patterns compare case-insensitively.
int match_host_patterns(std::string_view name, std::string_view hosts);

// The key type a key blob names ("ssh-ed25519"), empty when the blob holds none.
std::string key_type(std::string_view blob);

enum class HostKeyVerdict { known, revoked, changed, unknown };

// What ssh would decide about `key` presented by `name`: revoked when a line for the name
// lists it under @revoked (even if another line lists it as the host's key); known when a
// plain line for the name lists it; changed when a plain line for the name lists another key
// of the same type; unknown otherwise. @cert-authority lines are not host keys.
HostKeyVerdict check_host_key(const std::vector<KnownHost>& entries, std::string_view name,
                              std::string_view key);

// The key types the plain lines for `name` record, in file order, each once.
std::vector<std::string> recorded_key_types(const std::vector<KnownHost>& entries,
                                            std::string_view name);

}  // namespace virtualfs::ssh
