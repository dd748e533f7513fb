/*
 * Supplies the pieces an SSH connection is built from: one-time library start, a TCP connect with
 * a time limit, libssh2 sessions, error texts and the host key check. The order of calls matters.
 * The preferred key types have to be set on a session before its handshake, and the host key can
 * be verified only after it. Both steps read known_hosts from the home folder anew and look the
 * server up under the same name. Failures come back as text in tl::expected, apart from a few
 * settings whose failure does no harm.
 */
#include "virtualfs/ssh/ssh_support.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <libssh2.h>
#include <openssl/crypto.h>

#include "virtualfs/sftp/sftp_session.hpp"
#include "virtualfs/ssh/known_hosts.hpp"

namespace virtualfs::ssh {

void ensure_library() {
  // libssh2_init is not thread-safe, so call_once makes threads that open their first session
  // together wait until one of them has finished the set-up.
  static std::once_flag once;
  std::call_once(once, [] {
    // libssh2 uses libcrypto only, so the crypto part of OpenSSL is what is started here.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
    // The flag tells libssh2 to leave the crypto library alone, so the OpenSSL start above has to
    // come first. OPENSSL_INIT_NO_ATEXIT keeps OpenSSL from registering its own clean-up at exit,
    // so that cannot run ahead of libssh2_exit.
    libssh2_init(LIBSSH2_INIT_NO_CRYPTO);
    std::atexit(libssh2_exit);
  });
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a lookup that returned no list
// frees nothing.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

std::string errno_text(int err) { return std::strerror(err); }  // NOLINT(concurrency-mt-unsafe)

// Connects one address, waiting at most `timeout` (forever when none).
tl::expected<Socket, std::string> connect_one(const addrinfo* a,
                                              std::optional<std::chrono::milliseconds> timeout) {
  // From here on s owns the descriptor, so each early return closes it.
  Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
  if (s.fd() < 0) return tl::unexpected(errno_text(errno));
  if (!timeout) {
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) return tl::unexpected(errno_text(errno));
    return s;
  }
  // A blocking connect takes no time limit, so the socket is made non-blocking for the attempt and
  // gets its old flags back once connected. Callers therefore receive a blocking socket with or
  // without a timeout.
  const int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return tl::unexpected(errno_text(errno));
    pollfd p{s.fd(), POLLOUT, 0};
    // poll takes an int, so longer waits are cut to INT_MAX milliseconds.
    const auto ms = std::min<std::int64_t>(timeout->count(), INT_MAX);
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(ms));
    } while (rc < 0 && errno == EINTR);
    // poll returns 0 when time runs out and sets no errno, so the error is named here.
    if (rc == 0) return tl::unexpected(errno_text(ETIMEDOUT));
    if (rc < 0) return tl::unexpected(errno_text(errno));
    // A socket also polls as writable when the connection attempt failed. SO_ERROR tells the two
    // apart: 0 means connected, anything else is the reason, such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return tl::unexpected(errno_text(err));
  }
  ::fcntl(s.fd(), F_SETFL, flags);
  return s;
}

}  // namespace

// Turns off Nagle's algorithm, so small packets go out at once instead of waiting for earlier data
// to be acknowledged. The result is ignored because the connection works without it, only slower.
void set_nodelay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The flag in ConnectError is true when the name could not be resolved and false when no address
// accepted the connection. The timeout covers each address separately and not the lookup: with 5
// seconds and three silent addresses the attempts take about 15 seconds.
tl::expected<Socket, ConnectError> tcp_connect(const std::string& host, std::uint16_t port,
                                               std::optional<std::chrono::milliseconds> timeout,
                                               bool first_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno; the other codes have their text in
    // gai_strerror.
    return tl::unexpected(
        ConnectError{true, rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc))});
  }
  if (list == nullptr) return tl::unexpected(ConnectError{true, "no address for host"});
  std::string last = "no address for host";
  // Addresses are tried in the order the resolver gave them until one connects. If none does, only
  // the last error is reported.
  for (const addrinfo* a = list.get(); a != nullptr; a = first_only ? nullptr : a->ai_next) {
    auto s = connect_one(a, timeout);
    if (s) {
      set_nodelay(s->fd());
      return std::move(*s);
    }
    last = std::move(s.error());
  }
  return tl::unexpected(ConnectError{false, std::move(last)});
}

// The disconnect message is sent over the session's socket, so that socket must still be open here
// and has to outlive the session. The session must not be used after the free.
void SessionCloser::operator()(RawSession* s) const {
  libssh2_session_disconnect(s, "normal shutdown");
  libssh2_session_free(s);
}

// The result is null when libssh2 cannot allocate a session, so callers must test it.
SessionPtr new_session() {
  ensure_library();
  return SessionPtr(libssh2_session_init());
}

void set_call_timeout(RawSession* s, std::optional<std::chrono::milliseconds> timeout) {
  long ms = 0;  // libssh2: 0 = no time-out
  if (timeout) ms = static_cast<long>(std::min<std::int64_t>(timeout->count(), 4294967295LL));
  libssh2_session_set_timeout(s, ms);
}

// Call it right after the failed operation, since a later libssh2 call may replace the stored
// error. The last argument of 0 leaves the message in the session's own memory, so it is copied
// here and must not be freed.
std::string session_error_text(RawSession* s) {
  char* msg = nullptr;
  int len = 0;
  const int code = libssh2_session_last_error(s, &msg, &len, 0);
  std::string text = "[Session(" + std::to_string(code) + ")] ";
  if (msg != nullptr) text.append(msg, static_cast<std::size_t>(len));
  return text;
}

std::string sftp_status_text(unsigned long code) {
  static constexpr const char* kTexts[] = {"end of file",
                                           "no such file",
                                           "permission denied",
                                           "failure",
                                           "bad message",
                                           "no connection",
                                           "connection lost",
                                           "operation unsupported",
                                           "invalid handle",
                                           "no such path",
                                           "file already exists",
                                           "file is write protected",
                                           "no media available",
                                           "no space on filesystem",
                                           "quota exceeded",
                                           "unknown principal",
                                           "lock conflict",
                                           "directory not empty",
                                           "not a directory",
                                           "invalid filename",
                                           "link loop"};
  // Codes start at 1 and the table at 0, so code 2 gives "[SFTP(2)] no such file". Codes 0 and 22
  // fall outside and read "unknown error". The order of the table carries the meaning, and a new
  // entry needs the bound of 21 raised too.
  const char* text = code >= 1 && code <= 21 ? kTexts[code - 1] : "unknown error";
  return "[SFTP(" + std::to_string(code) + ")] " + text;
}

std::optional<std::string> known_hosts_path() {
  auto home = fs_sftp::home_folder();
  if (!home) return std::nullopt;
  return *home + "/.ssh/known_hosts";
}

namespace {

// No home folder, or a file that cannot be opened, gives an empty list. verify_host_key then finds
// the host unknown and refuses it.
std::vector<KnownHost> read_known_hosts() {
  auto path = known_hosts_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_known_hosts(text);
}

// The host-key methods libssh2 negotiates for a key type recorded in known_hosts.
const char* methods_for(std::string_view type) {
  // One RSA key can sign with several hash algorithms, so a recorded "ssh-rsa" key allows all
  // three methods, with the SHA-2 ones preferred.
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  if (type == "ssh-dss") return "ssh-dss";
  if (type == "ecdsa-sha2-nistp256") return "ecdsa-sha2-nistp256";
  if (type == "ecdsa-sha2-nistp384") return "ecdsa-sha2-nistp384";
  if (type == "ecdsa-sha2-nistp521") return "ecdsa-sha2-nistp521";
  if (type == "ssh-ed25519") return "ssh-ed25519";
  return nullptr;
}

}  // namespace

// A server may own keys of several types. Without this it could present one that known_hosts does
// not record, and verify_host_key would refuse a host that is in fact listed. Lines for
// ssh-ed25519 and then ssh-rsa give "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa". It must run
// before the handshake, where the method is negotiated.
void prefer_known_key_types(RawSession* s, const std::string& host, std::uint16_t port) {
  std::string methods;
  for (const auto& type :
       recorded_key_types(read_known_hosts(), known_hosts_name(host, port))) {
    const char* names = methods_for(type);
    if (names == nullptr) continue;
    if (!methods.empty()) methods += ',';
    methods += names;
  }
  // With nothing recorded libssh2 keeps its default order. The result is ignored because this is
  // only a preference; verify_host_key still decides.
  if (!methods.empty())
    (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, methods.c_str());
}

// Needs a finished handshake and belongs before authentication, so that no password reaches a
// server whose key was not accepted. Only the verdict known succeeds.
tl::expected<void, std::string> verify_host_key(RawSession* s, const std::string& host,
                                                std::uint16_t port) {
  const std::string label = known_hosts_name(host, port);
  std::size_t len = 0;
  int type = 0;
  // The blob belongs to the session and may contain zero bytes, so it is passed on with its length
  // and not as a C string.
  const char* key = libssh2_session_hostkey(s, &len, &type);
  if (key == nullptr) return tl::unexpected("host key of " + label + " unavailable");
  // Looked up as ssh does: "[host]:port" for a port other than 22 and nothing else.
  switch (check_host_key(read_known_hosts(), label, std::string_view(key, len))) {
    case HostKeyVerdict::known:
      return {};
    case HostKeyVerdict::revoked:
      return tl::unexpected("host key of " + label + " is revoked in known_hosts");
    case HostKeyVerdict::changed:
      return tl::unexpected("host key of " + label + " does not match known_hosts");
    case HostKeyVerdict::unknown:
      break;
  }
  return tl::unexpected("host " + label + " is not in known_hosts");
}

}  // namespace virtualfs::ssh
