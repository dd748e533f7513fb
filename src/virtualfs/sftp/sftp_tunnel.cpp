#include "virtualfs/sftp/sftp_tunnel.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libssh2.h>

#include "common/text.hpp"
#include "common/timeouts.hpp"
#include "virtualfs/sftp/sftp_session.hpp"
#include "virtualfs/ssh/ssh_support.hpp"

namespace virtualfs::fs_sftp {

using common::Result;
using common::unexpected;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes held per direction of a carried connection: enough for libssh2 to fill a read with
// several packets and for the local socket to take large writes.
constexpr std::size_t kPumpBuffer = 256 * 1024;
// A tunnel that has left the slot and carries nothing is closed after this long; the pause
// covers a caller that got the tunnel's port and is about to connect to it.
constexpr auto kIdleGrace = std::chrono::seconds(5);
// How often a tunnel with nothing to do looks at the slot and its time-outs.
constexpr int kIdleWakeMs = 500;

std::optional<std::chrono::milliseconds> to_ms(std::optional<std::chrono::seconds> s) {
  if (!s) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*s);
}

std::string errno_text(int err) { return std::strerror(err); }  // NOLINT(concurrency-mt-unsafe)

common::AppError failure(std::string text) { return common::remote(std::move(text)); }

struct ChannelFree {
  void operator()(LIBSSH2_CHANNEL* c) const { libssh2_channel_free(c); }
};
using ChannelPtr = std::unique_ptr<LIBSSH2_CHANNEL, ChannelFree>;

}  // namespace

// The tunnel's SSH session, used one call at a time under its lock.
struct TunnelSession {
  std::mutex mutex;
  ssh::Socket socket;  // to the tunnel host; closed after the session
  ssh::SessionPtr session;

  ~TunnelSession() {
    if (session) libssh2_session_set_blocking(session.get(), 1);
    session.reset();
  }
};

struct Tunnel {
  std::shared_ptr<TunnelSession> session;
  std::uint16_t local_port = 0;
};

struct TunnelSlot {
  std::mutex mutex;
  std::optional<Tunnel> tunnel;
};

TunnelSlotPtr make_tunnel_slot() { return std::make_shared<TunnelSlot>(); }

namespace {

bool authenticated(TunnelSession& t) {
  std::lock_guard lock(t.mutex);
  return libssh2_userauth_authenticated(t.session.get()) != 0;
}

void empty_slot(const std::weak_ptr<TunnelSlot>& weak) {
  if (auto slot = weak.lock()) {
    std::lock_guard lock(slot->mutex);
    slot->tunnel.reset();
  }
}

bool still_in_slot(const std::weak_ptr<TunnelSlot>& weak, const TunnelSession* mine) {
  auto slot = weak.lock();
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  return slot->tunnel && slot->tunnel->session.get() == mine;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Bytes on their way in one direction: [head_, tail_) waits to be written.
class Buffer {
 public:
  bool empty() const { return head_ == tail_; }
  std::size_t pending() const { return tail_ - head_; }
  const char* head() const { return data_.data() + head_; }
  void consumed(std::size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Room to read into after the pending bytes, moved to the front when the end is reached.
  std::size_t room() {
    if (data_.empty()) data_.resize(kPumpBuffer);
    if (tail_ == data_.size() && head_ > 0) {
      std::memmove(data_.data(), data_.data() + head_, pending());
      tail_ -= head_;
      head_ = 0;
    }
    return data_.size() - tail_;
  }
  char* space() { return data_.data() + tail_; }
  void filled(std::size_t n) { tail_ += n; }

 private:
  std::vector<char> data_;
  std::size_t head_ = 0, tail_ = 0;
};

// One accepted connection and the direct-tcpip channel that carries it.
struct Carried {
  Carried(ssh::Socket s, Clock::time_point now) : local(std::move(s)), last_out(now) {}
  ssh::Socket local;
  ChannelPtr channel;  // none while it is being opened
  Buffer up;           // local -> channel
  Buffer down;         // channel -> local
  // The accept, then the last time bytes went into the channel: what the time-out counts from.
  Clock::time_point last_out;
  bool local_eof = false;
  bool remote_eof = false;
  bool done = false;
};

// libssh2 (1.10) sends one packet at a time: a call that returns EAGAIN with a packet half
// sent must be called again, and until it is through every other call that sends fails with
// LIBSSH2_ERROR_BAD_USE (a window adjust, another channel's data, an open, a close). The gate
// names the call that holds the half-sent packet; only it may send until it is through.
class SendGate {
 public:
  enum class Op { none, write, read, open, close };
  bool lets(Op op, const void* who) const { return op_ == Op::none || (op_ == op && who_ == who); }
  bool held() const { return op_ != Op::none; }
  bool held_by(const void* who) const { return op_ != Op::none && who_ == who; }
  // After a call of `op` by `who`: holds the gate when it left a packet half sent, lets go
  // when it was the holder and is through.
  void after(Op op, const void* who, bool would_block, LIBSSH2_SESSION* s) {
    if (would_block && (libssh2_session_block_directions(s) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) {
      op_ = op;
      who_ = who;
    } else if (op_ == op && who_ == who) {
      op_ = Op::none;
      who_ = nullptr;
    }
  }

 private:
  Op op_ = Op::none;
  const void* who_ = nullptr;
};

// What one pass over a connection did.
struct Pass {
  bool moved = false;
  bool done = false;
};

bool blocked(ssize_t n) { return n == LIBSSH2_ERROR_EAGAIN || n == LIBSSH2_ERROR_BAD_USE; }

// Moves what can move on one carried connection without waiting: local bytes into the
// channel, channel bytes (also those libssh2 has already taken off the socket) to the local
// socket. The session lock is held for each libssh2 call only.
Pass pump_once(Carried& c, TunnelSession& t, SendGate& gate, Clock::time_point now) {
  using Op = SendGate::Op;
  Pass pass;
  LIBSSH2_SESSION* s = t.session.get();
  const int fd = c.local.fd();
  LIBSSH2_CHANNEL* ch = c.channel.get();
  auto fail = [&pass] {
    pass.done = true;
    return pass;
  };

  if (!c.local_eof) {
    if (const std::size_t room = c.up.room(); room > 0) {
      const ssize_t n = ::read(fd, c.up.space(), room);
      if (n > 0) {
        c.up.filled(static_cast<std::size_t>(n));
        pass.moved = true;
      } else if (n == 0) {
        c.local_eof = true;
        pass.moved = true;
      } else if (!would_block(errno)) {
        return fail();
      }
    }
  }
  while (!c.up.empty() && gate.lets(Op::write, &c)) {
    ssize_t n;
    {
      std::lock_guard lock(t.mutex);
      n = libssh2_channel_write(ch, c.up.head(), c.up.pending());
      gate.after(Op::write, &c, n == LIBSSH2_ERROR_EAGAIN, s);
    }
    if (n > 0) {
      c.up.consumed(static_cast<std::size_t>(n));
      c.last_out = now;
      pass.moved = true;
    } else if (n == 0 || blocked(n)) {
      break;
    } else {
      return fail();
    }
  }
  // The local end closing ends the connection once what it sent is on its way.
  if (c.local_eof && c.up.empty()) return fail();

  auto to_local = [&]() -> bool {
    while (!c.down.empty()) {
      // MSG_NOSIGNAL: a local end already gone is an error here, not a SIGPIPE for the process.
      const ssize_t n = ::send(fd, c.down.head(), c.down.pending(), MSG_NOSIGNAL);
      if (n > 0) {
        c.down.consumed(static_cast<std::size_t>(n));
        pass.moved = true;
      } else if (n < 0 && would_block(errno)) {
        return true;
      } else {
        return false;
      }
    }
    return true;
  };
  if (!to_local()) return fail();
  while (!c.remote_eof && c.down.empty() && gate.lets(Op::read, &c)) {
    const std::size_t room = c.down.room();
    ssize_t n;
    bool eof = false;
    {
      std::lock_guard lock(t.mutex);
      n = libssh2_channel_read(ch, c.down.space(), room);
      gate.after(Op::read, &c, n == LIBSSH2_ERROR_EAGAIN, s);
      if (n == 0 || blocked(n)) eof = libssh2_channel_eof(ch) != 0;
    }
    if (n > 0) {
      c.down.filled(static_cast<std::size_t>(n));
      pass.moved = true;
      if (!to_local()) return fail();
    } else if (n == 0 || blocked(n)) {
      c.remote_eof = eof;
      break;
    } else {
      return fail();
    }
  }
  if (c.remote_eof && c.down.empty()) return fail();
  return pass;
}

// Goes on with the half-sent packet of a connection that has ended: its call, with the same
// arguments, until the packet is through (bytes that arrive meanwhile are dropped).
void flush_ended(Carried& c, TunnelSession& t, SendGate& gate) {
  using Op = SendGate::Op;
  LIBSSH2_SESSION* s = t.session.get();
  std::lock_guard lock(t.mutex);
  if (gate.lets(Op::write, &c) && !c.up.empty()) {
    const ssize_t n = libssh2_channel_write(c.channel.get(), c.up.head(), c.up.pending());
    gate.after(Op::write, &c, n == LIBSSH2_ERROR_EAGAIN, s);
    if (n > 0) c.up.consumed(static_cast<std::size_t>(n));
  } else if (gate.lets(Op::read, &c)) {
    c.down.consumed(c.down.pending());
    const ssize_t n = libssh2_channel_read(c.channel.get(), c.down.space(), c.down.room());
    gate.after(Op::read, &c, n == LIBSSH2_ERROR_EAGAIN, s);
  }
}

// Frees a channel whose connection ended; false while libssh2 still waits for the other end
// or may not send yet.
bool close_channel(TunnelSession& t, SendGate& gate, ChannelPtr& channel) {
  if (!gate.lets(SendGate::Op::close, channel.get())) return false;
  std::lock_guard lock(t.mutex);
  const int rc = libssh2_channel_free(channel.get());
  gate.after(SendGate::Op::close, channel.get(), rc == LIBSSH2_ERROR_EAGAIN, t.session.get());
  if (rc == LIBSSH2_ERROR_EAGAIN) return false;
  (void)channel.release();
  return true;
}

// The tunnel's one thread: accepts connections on the listener and carries each over a
// direct-tcpip channel of the session, all in one poll loop, so bytes that libssh2 reads
// for one channel while serving another are never left waiting, and nothing sleeps while
// either side has something to move. It waits only on what can move: the listener, the SSH
// socket (for reading while some call will read it, for writing while a packet is half sent),
// each local socket for reading while its buffer has room, for writing while bytes wait.
//
// A connection ends when either side ends, a call fails, its channel cannot be opened, or
// bytes wait to go into the channel longer than the request time-out; each end empties the
// slot. The thread ends, closing the listener and letting go of the session, when accepting
// fails and nothing is carried any more, or when the tunnel has left the slot (or the slot
// is gone) and has carried nothing for kIdleGrace.
void run_tunnel(ssh::Socket listener, std::string host, std::uint16_t port,
                std::shared_ptr<TunnelSession> t, std::weak_ptr<TunnelSlot> slot) {
  using Op = SendGate::Op;
  LIBSSH2_SESSION* s = t->session.get();
  const auto limit = common::request_timeout();
  std::vector<std::unique_ptr<Carried>> carried;
  std::vector<ChannelPtr> closing;
  SendGate gate;
  auto idle_since = Clock::now();
  std::vector<pollfd> fds;
  bool stalled_ready = false;

  for (;;) {
    bool moved = false;
    auto now = Clock::now();

    while (listener.fd() >= 0) {
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ssh::set_nodelay(fd);
        carried.push_back(std::make_unique<Carried>(ssh::Socket(fd), now));
        moved = true;
        continue;
      }
      if (!would_block(errno) && errno != ECONNABORTED) listener = ssh::Socket();
      break;
    }

    for (auto& c : carried) {
      if (!c->channel || c->done) continue;
      const Pass pass = pump_once(*c, *t, gate, now);
      moved = moved || pass.moved;
      if (pass.done || (limit && !c->up.empty() && now - c->last_out > *limit)) c->done = true;
    }
    for (auto it = carried.begin(); it != carried.end();) {
      Carried& c = **it;
      if (c.done && gate.held_by(&c)) flush_ended(c, *t, gate);
      if (!c.done || gate.held_by(&c)) {
        ++it;
        continue;
      }
      c.local = ssh::Socket();
      if (c.channel) closing.push_back(std::move(c.channel));
      it = carried.erase(it);
      empty_slot(slot);
      moved = true;
    }
    for (auto it = closing.begin(); it != closing.end();) {
      it = close_channel(*t, gate, *it) ? closing.erase(it) : it + 1;
    }
    // libssh2 opens one channel of a session at a time: the oldest waiting connection first.
    for (auto& c : carried) {
      if (c->channel || c->done) continue;
      if (!gate.lets(Op::open, c.get())) break;
      LIBSSH2_CHANNEL* ch;
      int err = 0;
      {
        std::lock_guard lock(t->mutex);
        ch = libssh2_channel_direct_tcpip_ex(s, host.c_str(), port, "127.0.0.1", 22);
        if (ch == nullptr) err = libssh2_session_last_errno(s);
        gate.after(Op::open, c.get(), ch == nullptr && err == LIBSSH2_ERROR_EAGAIN, s);
      }
      if (ch != nullptr) {
        c->channel.reset(ch);
        c->last_out = now;
        moved = true;
      } else if (!blocked(err) ||
                 (limit && now - c->last_out > *limit && !gate.held_by(c.get()))) {
        c->done = true;
        moved = true;
      }
      break;
    }

    if (!carried.empty()) {
      idle_since = now;
    } else if (listener.fd() < 0) {
      break;
    } else if (still_in_slot(slot, t.get())) {
      idle_since = now;
    } else if (now - idle_since > kIdleGrace) {
      break;
    }
    if (moved) {
      stalled_ready = false;
      continue;
    }

    // Every libssh2 call above may have taken packets of other channels off the socket, or
    // their window adjusts: those channels can move now and the socket will not say so.
    // The SSH socket is watched for reading only while some call will read it next time,
    // else bytes nobody takes would wake the loop for ever.
    bool ready = false;
    bool reads = !closing.empty();
    {
      std::lock_guard lock(t->mutex);
      for (auto& c : carried) {
        if (!c->channel) {
          reads = reads || gate.lets(Op::open, c.get());
          continue;
        }
        const bool can_write = !c->up.empty() && gate.lets(Op::write, c.get());
        const bool can_read = c->down.empty() && !c->remote_eof && gate.lets(Op::read, c.get());
        reads = reads || can_write || can_read;
        unsigned long queued = 0;
        (void)libssh2_channel_window_read_ex(c->channel.get(), &queued, nullptr);
        if ((can_read && (queued > 0 || libssh2_channel_eof(c->channel.get()) != 0)) ||
            (can_write && !gate.held() && libssh2_channel_window_write(c->channel.get()) > 0)) {
          ready = true;
        }
      }
    }
    // A channel that looks ready but moved nothing on the last pass gets one short wait, so a
    // state libssh2 does not show can never make this loop spin.
    if (ready && !stalled_ready) {
      stalled_ready = true;
      continue;
    }

    fds.clear();
    if (listener.fd() >= 0) fds.push_back({listener.fd(), POLLIN, 0});
    short ssh_events = 0;
    if (reads) ssh_events |= POLLIN;
    if (gate.held()) ssh_events |= POLLOUT;
    // A socket nothing is waited for on stays out (poll would still report its hang-up).
    fds.push_back({ssh_events != 0 ? t->socket.fd() : -1, ssh_events, 0});
    for (auto& c : carried) {
      if (!c->channel || c->done) continue;
      short events = 0;
      if (!c->local_eof && c->up.room() > 0) events |= POLLIN;
      if (!c->down.empty()) events |= POLLOUT;
      fds.push_back({events != 0 ? c->local.fd() : -1, events, 0});
    }
    (void)::poll(fds.data(), fds.size(), ready ? 1 : kIdleWakeMs);
  }

  listener = ssh::Socket();
  carried.clear();
  std::lock_guard lock(t->mutex);
  libssh2_session_set_blocking(s, 1);  // the session's call time-out bounds these closes
  closing.clear();
  libssh2_session_set_blocking(s, 0);
}

}  // namespace

std::optional<std::uint16_t> live_tunnel_port(TunnelSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.tunnel || !authenticated(*slot.tunnel->session)) return std::nullopt;
  return slot.tunnel->local_port;
}

Result<ResolvedAddress> SftpEndpoint::resolve() const {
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
  ssh::set_call_timeout(s, to_ms(common::request_timeout()));
  libssh2_session_set_blocking(s, 1);
  ssh::prefer_known_key_types(s, *e.tunnel_host, tport);
  if (libssh2_session_handshake(s, t->socket.fd()) != 0) {
    return unexpected(failure("Tunnel SSH Handshake failed: " + ssh::session_error_text(s)));
  }
  if (auto ok = ssh::verify_host_key(s, *e.tunnel_host, tport); !ok) {
    return unexpected(failure("Tunnel SSH Handshake failed: " + ok.error()));
  }
  if (!e.tunnel_auth_type) return unexpected(failure("Tunnel SSH auth type not specified"));
  const std::string& user = *e.tunnel_user;
  if (*e.tunnel_auth_type == "key") {
    if (!e.tunnel_key_path)
      return unexpected(failure("Tunnel SSH private key path not configured"));
    const std::string key = common::lossy_utf8(fs_sftp::expand_key_path(*e.tunnel_key_path));
    const char* pass = e.tunnel_passphrase ? e.tunnel_passphrase->c_str() : nullptr;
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
  libssh2_session_set_blocking(s, 0);
  {
    std::lock_guard lock(e.tunnel->mutex);
    e.tunnel->tunnel = Tunnel{t, local_port};
  }
  // A thread of its own: it lives as long as the tunnel and must not hold a thread of the
  // blocking pool.
  std::thread(run_tunnel, std::move(listener), e.host, e.port, t,
              std::weak_ptr<TunnelSlot>(e.tunnel))
      .detach();
  return ResolvedAddress{"127.0.0.1", local_port};
}

}  // namespace virtualfs::fs_sftp
