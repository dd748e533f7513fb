/*
 * Logs in to a tunnel host and forwards loopback connections through that one SSH session.
 * SftpEndpoint::resolve() reuses the tunnel in the slot if its session is logged in, else has
 * ensure_tunnel_helper build one, publish it in the slot and start run_accept, which gives each
 * accepted connection a run_pump thread. After login the threads share the session, so its libssh2
 * calls run under TunnelSession::mutex. Threads own the session but hold the slot only weakly, so
 * emptying or dropping the slot is what lets a tunnel end. Where both locks are held, the slot
 * lock is taken before the session lock.
 */
#include "virtualfs/sftp_tunnel.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <libssh2.h>

#include "common/text.hpp"
#include "common/timeouts.hpp"
#include "virtualfs/sftp_session.hpp"
#include "virtualfs/ssh_support.hpp"

namespace virtualfs::sftp_rpc {

using common::Result;
using common::unexpected;

namespace {

// Size of each of a pump's two buffers, so one connection holds at most 32 KiB here.
constexpr std::size_t kPumpBuffer = 16384;
// A tunnel that has left the slot and carries nothing is closed after this long; the pause
// covers a caller that got the tunnel's port and is about to connect to it.
constexpr auto kIdleGrace = std::chrono::seconds(5);
// Longest wait of an idle pump. It must stay short because poll cannot see everything: pumps share
// one SSH socket, so another pump's read may already have taken this channel's data off it and
// queued it inside libssh2.
constexpr int kPollMs = 5;

std::optional<std::chrono::milliseconds> to_ms(std::optional<std::chrono::seconds> s) {
  if (!s) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*s);
}

std::string errno_text(int err) { return std::strerror(err); }  // NOLINT(concurrency-mt-unsafe)

common::AppError failure(std::string text) { return common::remote(std::move(text)); }

// Freeing a channel talks to the peer and its result is dropped here, so whoever triggers this
// must hold the session lock and have the session in blocking mode; otherwise the free could stop
// at EAGAIN.
struct ChannelFree {
  void operator()(LIBSSH2_CHANNEL* c) const { libssh2_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<LIBSSH2_CHANNEL, ChannelFree>;

}  // namespace

// The tunnel's SSH session, used one call at a time under its lock.
struct TunnelSession {
  // Also covers the blocking flag, which belongs to the whole session: code that turns blocking on
  // must turn it off again before unlocking, or other pumps would block inside their calls.
  std::mutex mutex;
  ssh::Socket socket;  // to the tunnel host; closed after the session
  ssh::SessionPtr session;
  // Pump threads started and not yet finished; while above zero, run_accept keeps the tunnel open.
  std::atomic<int> pumps{0};

  // Runs when the last owner lets go, so no lock is needed. Blocking mode lets the teardown finish
  // its network steps while the socket is still open. The session is null if its creation failed.
  ~TunnelSession() {
    if (session) libssh2_session_set_blocking(session.get(), 1);
    session.reset();
  }
};

// The listener is not kept here: the accept thread owns it, so dropping a Tunnel does not by
// itself close the port.
struct Tunnel {
  std::shared_ptr<TunnelSession> session;
  std::uint16_t local_port = 0;
};

// Emptying the slot does not cut connections. New callers stop getting this tunnel, and its accept
// thread notices the change and winds down.
struct TunnelSlot {
  std::mutex mutex;
  std::optional<Tunnel> tunnel;
};

TunnelSlotPtr make_tunnel_slot() { return std::make_shared<TunnelSlot>(); }

namespace {

// Reads a flag in the session's own state and sends nothing, so it tells that login succeeded, not
// that the host still answers.
bool authenticated(TunnelSession& t) {
  std::lock_guard lock(t.mutex);
  return libssh2_userauth_authenticated(t.session.get()) != 0;
}

// Makes the next resolve() build a new tunnel. Call it without the session lock: live_tunnel_port
// takes slot then session, and the reverse order could deadlock. Does nothing if the slot is gone.
void empty_slot(const std::weak_ptr<TunnelSlot>& weak) {
  if (auto slot = weak.lock()) {
    std::lock_guard lock(slot->mutex);
    slot->tunnel.reset();
  }
}

// Comparing addresses is enough because the caller owns `mine`, so no newer session can have the
// same address.
bool still_in_slot(const std::weak_ptr<TunnelSlot>& weak, const TunnelSession* mine) {
  auto slot = weak.lock();
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  return slot->tunnel && slot->tunnel->session.get() == mine;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Carries one accepted connection over a direct-tcpip channel until either side ends, a call
// fails, or data waits longer than the request time-out to move on.
void run_pump(ssh::Socket local, std::string host, std::uint16_t port,
              std::shared_ptr<TunnelSession> t, std::weak_ptr<TunnelSlot> slot) {
  LIBSSH2_SESSION* s = t->session.get();
  ChannelPtr channel;
  {
    // Other pumps wait on this lock while the channel opens, so none of them meets the session in
    // blocking mode.
    std::lock_guard lock(t->mutex);
    libssh2_session_set_blocking(s, 1);  // the session's call time-out bounds the open
    // The last two arguments are the originator address reported to the tunnel host, not the
    // destination.
    channel.reset(libssh2_channel_direct_tcpip_ex(s, host.c_str(), port, "127.0.0.1", 22));
    libssh2_session_set_blocking(s, 0);
  }
  // The open failed, so the tunnel is withdrawn; returning drops the local connection.
  if (!channel) {
    empty_slot(slot);
    return;
  }
  const int fd = local.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto stall_limit = common::request_timeout();
  std::string up(kPumpBuffer, '\0');    // local -> remote
  std::string down(kPumpBuffer, '\0');  // remote -> local
  // The bytes from off to len are still to be sent. If 1000 are read and 600 written, off is 600
  // and len 1000; once the last 400 go, both return to 0 and the buffer may be filled again.
  std::size_t up_len = 0, up_off = 0, down_len = 0, down_off = 0;
  auto last_move = std::chrono::steady_clock::now();

  for (;;) {
    bool moved = false;
    // a. local -> buffer
    if (up_len == 0) {
      // Reading only into an empty buffer holds back a fast sender. It also means that at end of
      // input every byte read earlier has already gone to the channel.
      const ssize_t n = ::read(fd, up.data(), up.size());
      if (n == 0) break;
      if (n > 0) {
        up_len = static_cast<std::size_t>(n);
        up_off = 0;
        moved = true;
      } else if (!would_block(errno) && errno != EINTR) {
        break;
      }
    }
    // b. buffer -> channel
    if (up_off < up_len) {
      ssize_t n;
      {
        std::lock_guard lock(t->mutex);
        // After EAGAIN the offsets are unchanged, so the next pass repeats the call with the same
        // bytes, as libssh2 requires.
        n = libssh2_channel_write(channel.get(), up.data() + up_off, up_len - up_off);
      }
      if (n > 0) {
        up_off += static_cast<std::size_t>(n);
        if (up_off == up_len) up_len = up_off = 0;
        moved = true;
      } else if (n != LIBSSH2_ERROR_EAGAIN && n != 0) {
        break;
      }
    }
    // c. channel -> buffer
    bool pass_over = false;
    if (down_off == down_len) {
      ssize_t n;
      bool eof = false;
      {
        std::lock_guard lock(t->mutex);
        n = libssh2_channel_read(channel.get(), down.data(), down.size());
        // A read of 0 may mean no data yet or the end of the stream; only the eof flag tells them
        // apart.
        if (n == 0) eof = libssh2_channel_eof(channel.get()) != 0;
      }
      if (n > 0) {
        down_len = static_cast<std::size_t>(n);
        down_off = 0;
        moved = true;
      } else if (n == 0 && eof) {
        break;
      } else if (n == LIBSSH2_ERROR_EAGAIN || n == 0) {
        pass_over = true;
      } else {
        break;
      }
    }
    // d. buffer -> local
    if (!pass_over && down_off < down_len) {
      const ssize_t n = ::write(fd, down.data() + down_off, down_len - down_off);
      if (n > 0) {
        down_off += static_cast<std::size_t>(n);
        if (down_off == down_len) down_len = down_off = 0;
        moved = true;
      } else if (n < 0 && !would_block(errno) && errno != EINTR) {
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (moved) {
      last_move = now;
      continue;
    }
    const bool pending = up_off < up_len || down_off < down_len;
    // Only waiting data can time out. With a limit of 30 s, say, a silent connection stays open
    // for hours, while one with unsent bytes ends after 30 s without movement in either direction.
    // No limit means no such check.
    if (pending && stall_limit && now - last_move > *stall_limit) break;
    // Nothing moved: wait a little for either side instead of spinning.
    pollfd p[2] = {{fd, static_cast<short>(up_len == 0 ? POLLIN : 0), 0},
                   {t->socket.fd(), POLLIN, 0}};
    (void)::poll(p, 2, kPollMs);
  }

  local = ssh::Socket();
  // Done before taking the session lock, to keep the lock order.
  empty_slot(slot);
  std::lock_guard lock(t->mutex);
  libssh2_session_set_blocking(s, 1);
  // Reset by hand because `lock` is destroyed before `channel`: left to scope exit, the free would
  // run unlocked and in non-blocking mode.
  channel.reset();
  libssh2_session_set_blocking(s, 0);
}

// Accepts connections on the tunnel's listener and starts one pump thread for each. It ends,
// closing the listener and letting go of the session, when accepting fails, or when the tunnel
// has left the slot (or the slot is gone) and has carried nothing for kIdleGrace.
void run_accept(ssh::Socket listener, std::string host, std::uint16_t port,
                std::shared_ptr<TunnelSession> t, std::weak_ptr<TunnelSlot> slot) {
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{listener.fd(), POLLIN, 0};
    // The time-out makes the loop look at the slot about ten times a second even when nobody
    // connects.
    const int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0) {
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The client may have gone between poll and accept; the non-blocking listener then reports
        // an error instead of hanging, and the loop goes on.
        if (would_block(errno) || errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Counted before the thread starts, so the idle check below cannot miss a pump that has not
      // run yet.
      t->pumps.fetch_add(1);
      std::thread([local = ssh::Socket(fd), host, port, t, slot]() mutable {
        run_pump(std::move(local), host, port, t, slot);
        t->pumps.fetch_sub(1);
      }).detach();
    }
    const auto now = std::chrono::steady_clock::now();
    // A tunnel out of the slot still serves its open connections; the grace period counts from
    // when the last one ended.
    if (t->pumps.load() > 0 || still_in_slot(slot, t.get())) {
      idle_since = now;
    } else if (now - idle_since > kIdleGrace) {
      return;
    }
  }
}

}  // namespace

std::optional<std::uint16_t> live_tunnel_port(TunnelSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.tunnel || !authenticated(*slot.tunnel->session)) return std::nullopt;
  return slot.tunnel->local_port;
}

Result<ResolvedAddress> SftpEndpoint::resolve() const {
  // Unset and false both mean a direct connection.
  if (use_tunnel != true) return ResolvedAddress{host, port};
  {
    std::lock_guard lock(tunnel->mutex);
    if (tunnel->tunnel && authenticated(*tunnel->tunnel->session)) {
      return ResolvedAddress{"127.0.0.1", tunnel->tunnel->local_port};
    }
  }
  {
    std::lock_guard lock(tunnel->mutex);
    tunnel->tunnel.reset();
  }
  // Called with no slot lock held: the helper takes that lock itself, and connecting and logging
  // in may take long.
  return ensure_tunnel_helper(*this);
}

Result<ResolvedAddress> ensure_tunnel_helper(const SftpEndpoint& e) {
  if (!e.tunnel_host) return unexpected(failure("Tunnel host not configured"));
  const std::uint16_t tport = e.tunnel_port.value_or(22);
  if (!e.tunnel_user) return unexpected(failure("Tunnel user not configured"));

  ssh::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) {
    return unexpected(failure("Failed to bind local loopback listener: " + errno_text(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the choice back below.
  addr.sin_port = 0;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.fd(), SOMAXCONN) != 0) {
    return unexpected(failure("Failed to bind local loopback listener: " + errno_text(errno)));
  }
  if (::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK) != 0) {
    return unexpected(failure("Failed to set listener non-blocking: " + errno_text(errno)));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return unexpected(failure("Failed to get local port: " + errno_text(errno)));
  }
  const std::uint16_t local_port = bound.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto sock = ssh::tcp_connect(*e.tunnel_host, tport, to_ms(common::connect_timeout()),
                               /*first_only=*/false);
  if (!sock) return unexpected(failure("Tunnel TCP connect error: " + sock.error().text));

  auto t = std::make_shared<TunnelSession>();
  t->socket = std::move(*sock);
  t->session = ssh::new_session();
  if (!t->session) {
    return unexpected(failure("Failed to create SSH session: unable to create an SSH session"));
  }
  LIBSSH2_SESSION* s = t->session.get();
  // Bounds each blocking call, here the handshake and login, later the opening of channels.
  ssh::set_call_timeout(s, to_ms(common::request_timeout()));
  libssh2_session_set_blocking(s, 1);
  // Has to come before the handshake, which settles the host key type.
  ssh::prefer_known_key_types(s, *e.tunnel_host, tport);
  if (libssh2_session_handshake(s, t->socket.fd()) != 0) {
    return unexpected(failure("Tunnel SSH Handshake failed: " + ssh::session_error_text(s)));
  }
  // Checked before login, so no password goes to a host whose key was refused.
  if (auto ok = ssh::verify_host_key(s, *e.tunnel_host, tport); !ok) {
    return unexpected(failure("Tunnel SSH Handshake failed: " + ok.error()));
  }
  if (!e.tunnel_auth_type) return unexpected(failure("Tunnel SSH auth type not specified"));
  const std::string& user = *e.tunnel_user;
  // Any type other than "key" is treated as password login.
  if (*e.tunnel_auth_type == "key") {
    if (!e.tunnel_key_path)
      return unexpected(failure("Tunnel SSH private key path not configured"));
    const std::string key = common::lossy_utf8(fs_sftp::expand_key_path(*e.tunnel_key_path));
    const char* pass = e.tunnel_passphrase ? e.tunnel_passphrase->c_str() : nullptr;
    // The null public key path leaves libssh2 to derive the public key from the private one.
    if (libssh2_userauth_publickey_fromfile_ex(s, user.data(), static_cast<unsigned>(user.size()),
                                               nullptr, key.c_str(), pass) != 0) {
      return unexpected(failure("Tunnel SSH key auth failed: " + ssh::session_error_text(s)));
    }
  } else {
    if (!e.tunnel_pass) return unexpected(failure("Tunnel SSH password not configured"));
    const std::string& pw = *e.tunnel_pass;
    if (libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()), pw.data(),
                                     static_cast<unsigned>(pw.size()), nullptr) != 0) {
      return unexpected(failure("Tunnel SSH password auth failed: " + ssh::session_error_text(s)));
    }
  }
  // Pumps rely on non-blocking mode, so it is set before the session is published; until then no
  // other thread has it and no lock is needed.
  libssh2_session_set_blocking(s, 0);
  {
    std::lock_guard lock(e.tunnel->mutex);
    e.tunnel->tunnel = Tunnel{t, local_port};
  }
  // Accepting runs on a thread of its own, as does each pump: they live as long as their
  // connections and must not hold threads of the blocking pool.
  std::thread(run_accept, std::move(listener), e.host, e.port, t,
              std::weak_ptr<TunnelSlot>(e.tunnel))
      .detach();
  // Usable at once: the socket is already listening, so early connections queue until the accept
  // thread takes them.
  return ResolvedAddress{"127.0.0.1", local_port};
}

}  // namespace virtualfs::sftp_rpc
