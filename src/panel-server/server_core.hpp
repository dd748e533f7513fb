#pragma once
// The HTTP server underneath the API: one acceptor on the calling thread, one worker thread per
// processor with its own io_context, HTTP/1.1, cleartext HTTP/2 (prior knowledge) and WebSocket
// upgrades on the same port, the request guard before routing, and the signal handling.
// Internal to panel_server; the program starts it through start_api_server.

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
};

// The live connections, so that a graceful stop can reach them and wait for them.
class ConnTracker {
 public:
  // Registers `conn`, whose `post_shutdown` runs shutdown() on the connection's executor.
  std::uint64_t add(std::weak_ptr<Connection> conn, std::function<void()> post_shutdown);
  void remove(std::uint64_t id);
  // Asks every live connection to wind down; later ones are asked as they register.
  void shutdown_all();
  std::size_t size() const;
  bool stopping() const;

 private:
  struct Entry {
    std::weak_ptr<Connection> conn;
    std::function<void()> post_shutdown;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> live_;
  std::uint64_t next_ = 0;
  bool stopping_ = false;
};

// Registers `conn`, whose shutdown() a stop then runs on `executor`, the connection's own.
template <class Executor>
std::uint64_t track_connection(ConnTracker& tracker, const std::weak_ptr<Connection>& conn,
                               const Executor& executor) {
  return tracker.add(conn, [conn, executor] {
    boost::asio::post(executor, [conn] {
      if (auto self = conn.lock()) self->shutdown();
    });
  });
}

// How long a request body may go without a byte arriving before its connection is closed.
inline constexpr std::chrono::milliseconds kBodyIdleTimeout{30'000};
// Live connections at most; the newest past it is closed as soon as it is accepted. Kept well
// below the usual 1024-descriptor limit so that the process keeps descriptors for its files.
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
  std::size_t max_connections = kMaxConnections;
};

enum class ServerExit { stopped, bind_failed };

// Binds, prints the API lines, and serves until SIGINT, SIGQUIT or SIGTERM (or the control)
// stops it. Blocks the calling thread. A bind failure prints its line and returns at once.
ServerExit run_server(ServerSetup setup);

}  // namespace panel_server
