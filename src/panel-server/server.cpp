#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "panel-server/server_core.hpp"

namespace panel_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Serves one accepted connection on its worker (http_session.cpp).
void start_connection(tcp::socket socket, std::shared_ptr<const ServerContext> server);

std::uint64_t ConnTracker::add(Post post, std::shared_ptr<IdleMark> idle) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_++;
  live_.emplace(id, Entry{post, std::move(idle)});
  const bool stopping = stopping_;
  lock.unlock();
  if (stopping) post(false);
  return id;
}

void ConnTracker::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  if (it->second.claimed) --claimed_;
  live_.erase(it);
}

void ConnTracker::shutdown_all() {
  std::vector<Post> posts;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, e] : live_) posts.push_back(e.post);
  }
  for (auto& p : posts) p(false);
}

bool ConnTracker::evict_oldest_idle() {
  Post post;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : live_) {
      if (e.claimed || !e.idle || !e.idle->claim()) continue;
      e.claimed = true;
      ++claimed_;
      post = e.post;
      break;
    }
  }
  if (!post) return false;
  post(true);
  return true;
}

std::size_t ConnTracker::size() const {
  std::lock_guard lock(mu_);
  return live_.size() - claimed_;
}

bool ConnTracker::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

std::optional<std::uint16_t> ServerControl::wait_bound() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return bound_known_; });
  return port_;
}

void ServerControl::request_stop(bool graceful) {
  // Called under the lock so that the server cannot go away while its stopper runs; the
  // stopper only posts to the server's control loop.
  std::lock_guard lock(mu_);
  if (!stopper_) {
    pending_stop_ = graceful;
    return;
  }
  stopper_(graceful);
}

void ServerControl::set_bound(std::optional<std::uint16_t> port) {
  {
    std::lock_guard lock(mu_);
    bound_known_ = true;
    port_ = port;
  }
  cv_.notify_all();
}

void ServerControl::set_stopper(std::function<void(bool)> stopper) {
  std::lock_guard lock(mu_);
  stopper_ = std::move(stopper);
  if (pending_stop_ && stopper_) {
    stopper_(*pending_stop_);
    pending_stop_.reset();
  }
}

namespace {

// How long a graceful stop waits for open requests before stopping anyway.
constexpr auto kShutdownTimeout = std::chrono::seconds(30);

// How long the accept loop waits after a failed accept.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Descriptors open in this process now, or nothing when that cannot be told.
std::optional<std::size_t> open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  if (ec) return std::nullopt;
  return n;
}

// The connection cap: the configured one, lowered under a small descriptor limit so that half
// the descriptors still free stay free for the files the panels open.
std::size_t connection_cap(std::size_t configured) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return configured;
  const auto limit = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t used = open_descriptors().value_or(0);
  const std::size_t free = limit > used ? limit - used : 0;
  return std::max<std::size_t>(8, std::min(configured, free / 2));
}

std::string bind_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return common::os_error_text(ec.value());
  return ec.message();
}

struct Worker {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
};
using Workers = std::vector<std::unique_ptr<Worker>>;

// Opens `acceptor` on host:port and listens; the first step's failure, if any.
boost::system::error_code bind_acceptor(tcp::acceptor& acceptor, const std::string& host,
                                        std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  tcp::endpoint endpoint(address, port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

void print_bind_failure(std::uint16_t port, const boost::system::error_code& ec) {
  std::fprintf(stderr, "[API] Failed to bind port %u: %s\n", static_cast<unsigned>(port),
               bind_error_text(ec).c_str());
  std::fflush(stderr);
}

std::shared_ptr<ServerContext> make_server_context(const ServerSetup& setup,
                                                   std::uint16_t bound_port) {
  auto server = std::make_shared<ServerContext>();
  server->router = setup.make_router ? setup.make_router() : Router{};
  server->port = bound_port;
  server->tracker = std::make_shared<ConnTracker>();
  server->body_idle_timeout = setup.body_idle_timeout;
  server->write_timeout = setup.write_timeout;
  return server;
}

void print_listening_lines(const ServerSetup& setup, std::uint16_t bound_port) {
  const std::string shown_host = setup.host == "0.0.0.0" ? "localhost" : setup.host;
  if (setup.serve_webui) {
    std::printf("[API] Web UI available at http://%s:%u/\n", shown_host.c_str(),
                static_cast<unsigned>(bound_port));
  }
  std::printf("[API] REST API listening on http://%s:%u/api/\n", shown_host.c_str(),
              static_cast<unsigned>(bound_port));
  std::fflush(stdout);
}

// `configured` workers (0: one per processor), each running its io_context on its own thread
// until stopped; an exception that escapes a handler is logged and the worker runs on.
Workers start_workers(unsigned configured) {
  unsigned n = configured != 0 ? configured : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  Workers workers;
  for (unsigned i = 0; i < n; ++i) {
    workers.push_back(std::make_unique<Worker>());
    Worker& w = *workers.back();
    // Makes the worker's reactor (three descriptors) now: made on its first connection, it
    // would fail, and take the accept loop with it, once descriptors have run out.
    { tcp::socket warm(w.ioc); }
    w.thread = std::thread([&w] {
      for (;;) {
        try {
          w.ioc.run();
          return;
        } catch (...) {
          common::log_exception("[API] worker", std::current_exception());
        }
      }
    });
  }
  return workers;
}

// Waits for every worker's thread, then destroys their io_contexts, which releases every
// connection still held.
void join_workers(Workers& workers) {
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers.clear();
}

// What runs on the calling thread while the server serves: the accept loop, the stop signals
// and the control's stop requests, and the graceful drain. Every handler runs on `control_ioc`.
class ControlLoop {
 public:
  ControlLoop(net::io_context& control_ioc, net::signal_set& signals, tcp::acceptor& acceptor,
              Workers& workers, std::shared_ptr<const ServerContext> server,
              std::size_t max_connections)
      : control_ioc_(control_ioc),
        signals_(signals),
        acceptor_(acceptor),
        workers_(workers),
        server_(std::move(server)),
        max_connections_(max_connections) {}

  // SIGTERM stops gracefully, SIGINT and SIGQUIT at once; `control` (may be null) asks either.
  void handle_stop_requests(ServerControl* control) {
    signals_.async_wait([this](boost::system::error_code sec, int sig) {
      if (sec) return;
      if (sig == SIGTERM)
        stop_gracefully();
      else
        stop_now();
    });
    control_ = control;
    if (control_) {
      control_->set_stopper([this](bool graceful) {
        net::post(control_ioc_, [this, graceful] {
          if (graceful)
            stop_gracefully();
          else
            stop_now();
        });
      });
    }
  }

  // The accept loop hands each connection to the next worker in turn. A failed accept (out of
  // descriptors, mostly) waits a moment before the next one, since the pending connection
  // would fail again at once. At the cap the oldest idle connection makes room for the new
  // one; when every connection has a request in progress, the new one is closed at once.
  void accept_next() {
    Worker& w = *workers_[next_worker_];
    next_worker_ = (next_worker_ + 1) % workers_.size();
    acceptor_.async_accept(w.ioc, [this, &w](boost::system::error_code aec, tcp::socket socket) {
      if (aec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (aec) {
        accept_pause_.expires_after(kAcceptPause);
        accept_pause_.async_wait([this](boost::system::error_code tec) {
          if (!tec && acceptor_.is_open()) accept_next();
        });
        return;
      }
      if (server_->tracker->size() + starting_.load() >= max_connections_ &&
          !server_->tracker->evict_oldest_idle()) {
        boost::system::error_code cec;
        socket.close(cec);
      } else {
        ++starting_;
        net::post(w.ioc, [socket = std::move(socket), server = server_, this]() mutable {
          start_connection(std::move(socket), server);
          --starting_;  // tracked from here on
        });
      }
      accept_next();
    });
  }

  // Once the control loop has returned: no more stop requests, everything stopped.
  void wind_down() {
    if (control_) control_->set_stopper({});
    stop_now();
    // Run the cancelled handlers out: a pending accept holds a socket of a worker's io_context,
    // which must not outlive it.
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    drain_timer_.cancel();
    accept_pause_.cancel();
    control_ioc_.restart();
    control_ioc_.run();
  }

 private:
  void stop_now() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& w : workers_) w->ioc.stop();
    control_ioc_.stop();
  }

  // No new connections; the live ones are asked to wind down and given kShutdownTimeout.
  void stop_gracefully() {
    if (draining_ || stopped_) return;
    draining_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    server_->tracker->shutdown_all();
    deadline_ = std::chrono::steady_clock::now() + kShutdownTimeout;
    poll_drain();
  }

  void poll_drain() {
    if (stopped_) return;
    if (server_->tracker->size() == 0 || std::chrono::steady_clock::now() >= deadline_) {
      stop_now();
      return;
    }
    drain_timer_.expires_after(std::chrono::milliseconds(20));
    drain_timer_.async_wait([this](boost::system::error_code) { poll_drain(); });
  }

  net::io_context& control_ioc_;
  net::signal_set& signals_;
  tcp::acceptor& acceptor_;
  Workers& workers_;
  std::shared_ptr<const ServerContext> server_;  // what each connection is handed
  const std::size_t max_connections_;
  ServerControl* control_ = nullptr;
  net::steady_timer accept_pause_{control_ioc_};
  net::steady_timer drain_timer_{control_ioc_};
  // Accepted connections handed to a worker that has not registered them yet.
  std::atomic<std::size_t> starting_{0};
  std::size_t next_worker_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
  bool draining_ = false;
  bool stopped_ = false;
};

}  // namespace

ServerExit run_server(ServerSetup setup) {
  net::io_context control_ioc{1};
  // Installed before the port is bound, so that a stop signal from then on is never the
  // default (killing) one; it waits here until the loop runs.
  net::signal_set signals(control_ioc, SIGINT, SIGTERM, SIGQUIT);
  const auto report_bound = [&](std::optional<std::uint16_t> port) {
    if (setup.control) setup.control->set_bound(port);
  };

  tcp::acceptor acceptor(control_ioc);
  if (const auto ec = bind_acceptor(acceptor, setup.host, setup.port)) {
    print_bind_failure(setup.port, ec);
    report_bound(std::nullopt);
    return ServerExit::bind_failed;
  }
  const std::uint16_t bound_port = acceptor.local_endpoint().port();
  auto server = make_server_context(setup, bound_port);
  print_listening_lines(setup, bound_port);
  Workers workers = start_workers(setup.workers);

  // The cap is taken after the workers are started, so that their descriptors count as used.
  ControlLoop loop(control_ioc, signals, acceptor, workers, std::move(server),
                   connection_cap(setup.max_connections));
  loop.handle_stop_requests(setup.control.get());
  loop.accept_next();
  report_bound(bound_port);

  control_ioc.run();

  loop.wind_down();
  join_workers(workers);
  return ServerExit::stopped;
}

}  // namespace panel_server
