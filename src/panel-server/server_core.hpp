#pragma once
// The HTTP server underneath the API: one acceptor on the calling thread, one worker thread per
// processor with its own io_context, HTTP/1.1, cleartext HTTP/2 (prior knowledge) and WebSocket
// upgrades on the same port, the request guard before routing, and the signal handling.
// Internal to panel_server; the program starts it through start_api_server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>

#include "panel-server/router.hpp"

namespace panel_server {

// A live connection that a graceful stop must wind down. Called on the connection's own
// executor: finish what is in flight, then close (WebSockets close at once with "going away").
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void shutdown() = 0;
  // Closes a connection that the accept loop claimed to admit a newcomer at the cap (its
  // IdleMark). Only connections that mark themselves idle are ever asked.
  virtual void evict() {}
};

// Whether a connection has no request in progress: it waits for a request head or is still
// reading one, or it is an HTTP/2 connection without open streams. The connection moves it
// between idle and busy; the accept loop claims an idle one at the cap, after which it only
// closes. Lock-free, so that marking costs a request nothing.
class IdleMark {
 public:
  // Connection side; both false once the connection was claimed.
  bool set_idle() { return move(kBusy, kIdle); }
  bool set_busy() { return move(kIdle, kBusy); }
  // Accept loop side: an idle connection becomes claimed; false for any other.
  bool claim() {
    int seen = kIdle;
    return state_.compare_exchange_strong(seen, kClaimed, std::memory_order_acq_rel);
  }

 private:
  static constexpr int kBusy = 0, kIdle = 1, kClaimed = 2;
  // From `from` (or already at `to`) to `to`; never out of claimed.
  bool move(int from, int to) {
    int seen = from;
    return state_.compare_exchange_strong(seen, to, std::memory_order_acq_rel) || seen == to;
  }
  std::atomic<int> state_{kBusy};
};

// The live connections, so that a graceful stop can reach them and wait for them, and so that
// the accept loop can close an idle one to admit a newcomer at the cap.
class ConnTracker {
 public:
  // Posts shutdown() (false) or evict() (true) to the connection's executor.
  using Post = std::function<void(bool evict)>;

  // Registers a connection; `idle` is null for one that is never closed to admit another.
  std::uint64_t add(Post post, std::shared_ptr<IdleMark> idle = nullptr);
  void remove(std::uint64_t id);
  // Asks every live connection to wind down; later ones are asked as they register.
  void shutdown_all();
  // Claims the oldest idle connection and asks it to close; false when every one is busy.
  bool evict_oldest_idle();
  // Live connections, less those claimed (they are closing).
  std::size_t size() const;
  bool stopping() const;

 private:
  struct Entry {
    Post post;
    std::shared_ptr<IdleMark> idle;
    bool claimed = false;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> live_;  // in order of registration: the oldest first
  std::size_t claimed_ = 0;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
};

// Registers `conn`, whose shutdown() or evict() then run on `executor`, the connection's own.
template <class Executor>
std::uint64_t track_connection(ConnTracker& tracker, const std::weak_ptr<Connection>& conn,
                               const Executor& executor,
                               std::shared_ptr<IdleMark> idle = nullptr) {
  auto post = [conn, executor](bool evict) {
    boost::asio::post(executor, [conn, evict] {
      auto self = conn.lock();
      if (!self) return;
      if (evict)
        self->evict();
      else
        self->shutdown();
    });
  };
  return tracker.add(std::move(post), std::move(idle));
}

// How long a request body may go without a byte arriving before its connection is closed.
inline constexpr std::chrono::milliseconds kBodyIdleTimeout{30'000};
// How long a pending write may go without the peer taking a byte before its connection (or
// HTTP/2 stream) is closed.
inline constexpr std::chrono::milliseconds kWriteTimeout{30'000};
// Live connections at most. At the cap the oldest idle one is closed to admit a newcomer; when
// none is idle, the newcomer is closed as soon as it is accepted. Kept well below the usual
// 1024-descriptor limit so that the process keeps descriptors for its files.
inline constexpr std::size_t kMaxConnections = 512;
// The most a request's head may take, on HTTP/1.1 (the parser's limit) and HTTP/2 (the
// decoded header list, also announced in SETTINGS).
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// What every connection of one server shares, read-only but for the tracker.
struct ServerContext {
  Router router;
  std::uint16_t port = 0;  // the bound port, for the Host/Origin guard
  std::shared_ptr<ConnTracker> tracker;
  std::chrono::milliseconds body_idle_timeout = kBodyIdleTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
};

// Lets a caller on another thread learn the bound port and stop the server (tests).
class ServerControl {
 public:
  // Blocks until the server has bound (its port) or failed to (nothing).
  std::optional<std::uint16_t> wait_bound();
  // interrupt/quit: at once; termination (graceful): open requests finish first.
  void request_stop(bool graceful);

  // Server side.
  void set_bound(std::optional<std::uint16_t> port);
  void set_stopper(std::function<void(bool)> stopper);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool bound_known_ = false;
  std::optional<std::uint16_t> port_;
  std::function<void(bool)> stopper_;
  std::optional<bool> pending_stop_;
};

struct ServerSetup {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool serve_webui = true;  // only decides whether the web UI line is printed
  // Builds the route table once; every worker shares it.
  std::function<Router()> make_router;
  unsigned workers = 0;                    // 0: one per available processor
  std::shared_ptr<ServerControl> control;  // may be null
  // Tests shorten these.
  std::chrono::milliseconds body_idle_timeout = kBodyIdleTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::size_t max_connections = kMaxConnections;
};

enum class ServerExit { stopped, bind_failed };

// Binds, prints the API lines, and serves until SIGINT, SIGQUIT or SIGTERM (or the control)
// stops it. Blocks the calling thread. A bind failure prints its line and returns at once.
ServerExit run_server(ServerSetup setup);

}  // namespace panel_server
