#pragma once
// Pieces shared by the SFTP session layer and the SSH tunnel: library start-up, owned sockets
// and sessions, the SSH error text, and the host-key check against the user's known_hosts.
// Only the SSH .cpp files of this folder include it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// libssh2's own opaque handle types, named as libssh2.h names them.
struct _LIBSSH2_SESSION;  // NOLINT(bugprone-reserved-identifier)

namespace virtualfs::ssh {

using RawSession = ::_LIBSSH2_SESSION;

// Initialises OpenSSL and libssh2 once per process (libssh2_exit runs at exit).
void ensure_library();

// A connected TCP socket, closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct ConnectError {
  bool lookup = false;  // the name lookup failed or gave no address
  std::string text;
};

// libssh2 hands each packet to the socket in one write and waits for the answer: Nagle's
// delay would only hold back the last segment of a burst until the peer's delayed ACK.
void set_nodelay(int fd);

// Resolves "host:port" and connects (TCP_NODELAY set), each attempt within `timeout` (none: no limit). With
// `first_only` only the first address is tried, otherwise each in turn. The texts are the
// system's.
tl::expected<Socket, ConnectError> tcp_connect(const std::string& host, std::uint16_t port,
                                               std::optional<std::chrono::milliseconds> timeout,
                                               bool first_only);

// Disconnects ("normal shutdown") and frees a session.
struct SessionCloser {
  void operator()(RawSession* s) const;
};
using SessionPtr = std::unique_ptr<RawSession, SessionCloser>;

// A new session, or none when libssh2 cannot make one.
SessionPtr new_session();

// libssh2's time-out for blocking calls; none means wait forever.
void set_call_timeout(RawSession* s, std::optional<std::chrono::milliseconds> timeout);

// "[Session(n)] message" with libssh2's last error of the session.
std::string session_error_text(RawSession* s);
// "[SFTP(n)] description" for an SFTP status code.
std::string sftp_status_text(unsigned long code);

// Lets the server offer first the host-key types known_hosts records for host:port, so that
// a host known by one key type is not refused for presenting another. Call before the
// handshake; without a record nothing changes.
void prefer_known_key_types(RawSession* s, const std::string& host, std::uint16_t port);

// Checks the handshaken session's host key against ~/.ssh/known_hosts under host:port as
// ssh reads the file (known_hosts.hpp; a line that cannot be read is skipped). Answers the
// reason of a refusal: revoked, not listed, listed with another key, or no key to check.
tl::expected<void, std::string> verify_host_key(RawSession* s, const std::string& host,
                                                std::uint16_t port);

// The OpenSSH known-hosts file of the user: ~/.ssh/known_hosts.
std::optional<std::string> known_hosts_path();

}  // namespace virtualfs::ssh
