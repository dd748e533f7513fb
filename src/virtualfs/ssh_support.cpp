/*
 * Opens TCP connections with an optional time limit, creates and frees libssh2 sessions, and
 * judges a server's host key by the user's known_hosts file. Around the handshake the order
 * matters: prefer_known_key_types() works before it, to steer which key the server presents, and
 * verify_host_key() after it, when there is a key to check. Both read the file anew and look the
 * host up under the label that host_label() builds, so a change to that label affects both alike.
 * Failures come back as text in the returned value.
 */
#include "virtualfs/ssh_support.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <libssh2.h>
#include <openssl/crypto.h>

#include "virtualfs/sftp_session.hpp"

namespace virtualfs::ssh {

void ensure_library() {
  // Threads that arrive while the first is still inside the lambda wait for it, so each caller
  // returns to a library that is ready.
  static std::once_flag once;
  std::call_once(once, [] {
    // libssh2 uses libcrypto only, so the crypto part of OpenSSL is what is started here.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
    // OpenSSL has been started just above, so libssh2 is told to leave the crypto library alone;
    // the two calls must stay in this order.
    libssh2_init(LIBSSH2_INIT_NO_CRYPTO);
    std::atexit(libssh2_exit);
  });
}

// Closes the descriptor held so far before taking over the other's. Without the self-check, a
// socket assigned to itself would close its descriptor and then keep the dead number.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  // Only -1 stands for "no socket"; 0 is a valid descriptor, hence >= 0.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

std::string errno_text(int err) { return std::strerror(err); }  // NOLINT(concurrency-mt-unsafe)

// Connects one address, waiting at most `timeout` (forever when none).
tl::expected<Socket, std::string> connect_one(const addrinfo* a,
                                              std::optional<std::chrono::milliseconds> timeout) {
  // Close-on-exec keeps child processes from inheriting the connection and holding it open.
  Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
  // In these returns the text is made from errno before the destructor of `s` runs, whose close()
  // could overwrite it.
  if (s.fd() < 0) return tl::unexpected(errno_text(errno));
  if (!timeout) {
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) return tl::unexpected(errno_text(errno));
    return s;
  }
  // The old flags are kept so that the caller gets back a socket in the blocking mode it was
  // created in.
  const int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
  // A non-blocking connect may succeed at once; EINPROGRESS means it goes on in the background,
  // and other errors are final.
  if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return tl::unexpected(errno_text(errno));
    pollfd p{s.fd(), POLLOUT, 0};
    // poll() takes an int. A limit of 30 days is 2592000000 ms, more than INT_MAX, and is cut to
    // 2147483647 ms, nearly 25 days.
    const auto ms = std::min<std::int64_t>(timeout->count(), INT_MAX);
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(ms));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return tl::unexpected(errno_text(ETIMEDOUT));
    if (rc < 0) return tl::unexpected(errno_text(errno));
    // The socket turns writable when the attempt ends, whether it worked or not, so the verdict
    // has to be fetched from SO_ERROR; a refused connection shows up here.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return tl::unexpected(errno_text(err));
  }
  ::fcntl(s.fd(), F_SETFL, flags);
  return s;
}

}  // namespace

tl::expected<Socket, ConnectError> tcp_connect(const std::string& host, std::uint16_t port,
                                               std::optional<std::chrono::milliseconds> timeout,
                                               bool first_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Takes ownership before `rc` is looked at, so the list is freed on each way out.
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (rc != 0) {
    // errno carries the cause only for EAI_SYSTEM; other codes have their own texts.
    return tl::unexpected(
        ConnectError{true, rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc))});
  }
  if (list == nullptr) return tl::unexpected(ConnectError{true, "no address for host"});
  std::string last = "no address for host";
  // The limit holds for each address: with two addresses and 5 seconds, the whole call may take
  // about 10.
  for (const addrinfo* a = list.get(); a != nullptr; a = first_only ? nullptr : a->ai_next) {
    auto s = connect_one(a, timeout);
    if (s) return std::move(*s);
    // The text of the last failed address is the one reported; those before it are overwritten.
    last = std::move(s.error());
  }
  return tl::unexpected(ConnectError{false, std::move(last)});
}

// The disconnect message travels over the session's socket, so the session has to be destroyed
// while that socket is still open. Freeing the session does not close the socket.
void SessionCloser::operator()(RawSession* s) const {
  libssh2_session_disconnect(s, "normal shutdown");
  libssh2_session_free(s);
}

SessionPtr new_session() {
  ensure_library();
  return SessionPtr(libssh2_session_init());
}

void set_call_timeout(RawSession* s, std::optional<std::chrono::milliseconds> timeout) {
  long ms = 0;  // libssh2: 0 = no time-out
  if (timeout) ms = static_cast<long>(std::min<std::int64_t>(timeout->count(), 4294967295LL));
  libssh2_session_set_timeout(s, ms);
}

// The last argument 0 makes libssh2 lend its own buffer: the text is copied here and must not be
// freed. Call it right after the failure, before another libssh2 call replaces the stored error.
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
  // Code 1 is the first entry, so code 2 gives "[SFTP(2)] no such file". Code 0 and codes above 21
  // read "unknown error"; the bound must grow with the table.
  const char* text = code >= 1 && code <= 21 ? kTexts[code - 1] : "unknown error";
  return "[SFTP(" + std::to_string(code) + ")] " + text;
}

std::optional<std::string> known_hosts_path() {
  auto home = fs_sftp::home_folder();
  if (!home) return std::nullopt;
  return *home + "/.ssh/known_hosts";
}

namespace {

struct KnownHostsFree {
  void operator()(LIBSSH2_KNOWNHOSTS* k) const { libssh2_knownhost_free(k); }
};
using KnownHostsPtr = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

// The lines of known_hosts that may hold keys: not empty, not comments, not markers
// (@cert-authority, @revoked), which libssh2 cannot read.
std::vector<std::string> known_hosts_lines() {
  std::vector<std::string> lines;
  auto path = known_hosts_path();
  // No home folder, like a file that cannot be opened, gives an empty list, and verify_host_key()
  // then finds no entry for the host.
  if (!path) return lines;
  std::ifstream in(*path);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == '@') continue;
    // getline() took the line end off; it is put back so that libssh2 gets a complete line.
    lines.push_back(line.substr(first) + "\n");
  }
  return lines;
}

// Each readable line goes in on its own, so one bad line hides nothing after it.
KnownHostsPtr load_known_hosts(RawSession* s, const std::vector<std::string>& lines) {
  KnownHostsPtr hosts(libssh2_knownhost_init(s));
  if (!hosts) return hosts;
  for (const auto& l : lines) {
    (void)libssh2_knownhost_readline(hosts.get(), l.data(), l.size(),
                                     LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  return hosts;
}

// The handshake and the known-hosts store number key types differently; this turns the first kind
// into the bits of the second.
int knownhost_type_of(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

const char* method_names_of(int knownhost_type) {
  switch (knownhost_type) {
    case LIBSSH2_KNOWNHOST_KEY_SSHRSA:
      // One RSA key can sign with three algorithms, so a recorded RSA key allows all of them, the
      // SHA-2 ones first.
      return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
    case LIBSSH2_KNOWNHOST_KEY_SSHDSS:
      return "ssh-dss";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_256:
      return "ecdsa-sha2-nistp256";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_384:
      return "ecdsa-sha2-nistp384";
    case LIBSSH2_KNOWNHOST_KEY_ECDSA_521:
      return "ecdsa-sha2-nistp521";
    case LIBSSH2_KNOWNHOST_KEY_ED25519:
      return "ssh-ed25519";
    default:
      return nullptr;
  }
}

// Port 22 gives "h", port 2222 gives "[h]:2222", the form OpenSSH writes into the file.
std::string host_label(const std::string& host, std::uint16_t port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

}  // namespace

void prefer_known_key_types(RawSession* s, const std::string& host, std::uint16_t port) {
  std::string methods;
  for (const auto& line : known_hosts_lines()) {
    // One store for each line, because a lookup names a single entry; a host recorded with several
    // key types would otherwise reveal only one of them.
    KnownHostsPtr one = load_known_hosts(s, {line});
    if (!one) continue;
    // Key type 0 matches any recorded type, and a key that cannot be the recorded one turns a
    // host match into a mismatch that names the entry.
    static constexpr char kNoKey[] = "-";
    libssh2_knownhost* entry = nullptr;
    const std::string name = host_label(host, port);
    const int rc = libssh2_knownhost_checkp(
        one.get(), name.c_str(), -1, kNoKey, sizeof kNoKey - 1,
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, &entry);
    // Only a mismatch says that the host name fits this line; "not found" means the line is for
    // another host.
    if (rc != LIBSSH2_KNOWNHOST_CHECK_MISMATCH || entry == nullptr) continue;
    const char* names = method_names_of(entry->typemask & LIBSSH2_KNOWNHOST_KEY_MASK);
    // A type already in the list is skipped. Lines with an Ed25519 and then an RSA key give
    // "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa", in file order.
    if (names == nullptr || methods.find(names) != std::string::npos) continue;
    if (!methods.empty()) methods += ',';
    methods += names;
  }
  if (!methods.empty())
    (void)libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, methods.c_str());
}

tl::expected<void, std::string> verify_host_key(RawSession* s, const std::string& host,
                                                std::uint16_t port) {
  const std::string label = host_label(host, port);
  std::size_t len = 0;
  int type = 0;
  // The key stays the session's property and exists only after the handshake.
  const char* key = libssh2_session_hostkey(s, &len, &type);
  if (key == nullptr) return tl::unexpected("host key of " + label + " unavailable");
  KnownHostsPtr hosts = load_known_hosts(s, known_hosts_lines());
  if (!hosts) return tl::unexpected(std::string("known hosts unavailable"));
  // Looked up as ssh does: "[host]:port" for a port other than 22 and nothing else; given a
  // port, libssh2 would fall back to the bare host's entry.
  const int rc = libssh2_knownhost_checkp(
      hosts.get(), label.c_str(), -1, key, len,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | knownhost_type_of(type),
      nullptr);
  // Only a match lets the connection go on. An error inside the lookup is a refusal too, with a
  // text of its own.
  switch (rc) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return {};
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return tl::unexpected("host key of " + label + " does not match known_hosts");
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return tl::unexpected("host " + label + " is not in known_hosts");
    default:
      return tl::unexpected("host key of " + label + " could not be checked");
  }
}

}  // namespace virtualfs::ssh
