#include "panel-server/event_ws.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "panel-server/write_watch.hpp"
#include "panel-server/ws_upgrade.hpp"

namespace panel_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr common::LogFailure kLogFailure("[API] event socket");
// The client only listens; anything it sends is read and dropped piece by piece, at most this
// much at a time, whatever the size of its messages.
constexpr std::size_t kReadPiece = 64 * 1024;

class EventSession : public Connection, public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(WsUpgrade& up, std::shared_ptr<WsRegistry> registry)
      : ws_(std::move(up.stream)),
        request_(std::move(up.request)),
        server_(up.server),
        registry_(std::move(registry)),
        wake_(ws_.get_executor()),
        watch_(ws_.get_executor(), server_->write_timeout) {}

  ~EventSession() override {
    if (tracked_) server_->tracker->remove(track_id_);
    if (queue_) queue_->close();
  }

  void start() {
    auto ex = ws_.get_executor();
    track_id_ = track_connection(*server_->tracker, weak_from_this(), ex);
    tracked_ = true;
    watch_.attach(weak_from_this(), [this] { abort(); });
    net::co_spawn(ex, run(shared_from_this()), kLogFailure);
  }

  // A stopping server closes event sockets at once with "going away".
  void shutdown() override {
    going_away_ = true;
    if (queue_) queue_->close();
    wake_.cancel();
  }

 private:
  // Closes at once, with a reset, whatever write is under way: a client that fell too far
  // behind (it reconnects and reloads its state), or one that took nothing for the write
  // time-out. The queue closes first: once the client sees the reset, the next broadcast
  // finds it gone and drops it from the registry.
  void abort() {
    if (queue_) queue_->close();
    beast::error_code ec;
    auto& stream = beast::get_lowest_layer(ws_);
    stream.socket().set_option(net::socket_base::linger(true, 0), ec);
    stream.close();
    wake_.cancel();
  }

  int native_handle() { return beast::get_lowest_layer(ws_).socket().native_handle(); }

  net::awaitable<void> run(std::shared_ptr<EventSession> keep) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(0);  // no limit: nothing is kept
    // A large event goes out as one frame, not in pieces of the write buffer's size.
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(request_, kTuple);
    if (ec) co_return;
    if (going_away_) {
      WriteWatch::Scope watching(watch_, native_handle());
      co_await ws_.async_close(websocket::close_code::going_away, kTuple);
      co_return;
    }

    auto weak = weak_from_this();
    auto ex = ws_.get_executor();
    queue_ = std::make_shared<EventQueue>([weak, ex] {
      net::post(ex, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->queue_->overflowed())
          self->abort();
        else
          self->wake_.cancel();
      });
    });
    registry_->add_client(queue_);

    net::co_spawn(ex, reader(keep), kLogFailure);
    co_await writer();
  }

  net::awaitable<void> writer() {
    for (;;) {
      while (auto frame = queue_->pop()) {
        if (going_away_) break;
        ws_.text(true);
        WriteWatch::Scope watching(watch_, native_handle());
        auto [ec, n] = co_await ws_.async_write(net::buffer(*frame), kTuple);
        if (ec) {
          queue_->close();
          co_return;
        }
      }
      if (queue_->closed()) {
        if (going_away_ && !queue_->overflowed()) {
          WriteWatch::Scope watching(watch_, native_handle());
          co_await ws_.async_close(websocket::close_code::going_away, kTuple);
        }
        co_return;
      }
      wake_.expires_at(net::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
  }

  net::awaitable<void> reader(std::shared_ptr<EventSession> keep) {
    (void)keep;
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buffer, kReadPiece, kTuple);
      if (ec) break;
      buffer.consume(buffer.size());
    }
    // The connection has ended: the next broadcast finds the queue closed and drops the client.
    queue_->close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  boost::beast::http::request<boost::beast::http::empty_body> request_;
  std::shared_ptr<const ServerContext> server_;
  std::shared_ptr<WsRegistry> registry_;
  net::steady_timer wake_;
  WriteWatch watch_;
  SessionHandle queue_;
  std::uint64_t track_id_ = 0;
  bool tracked_ = false;
  bool going_away_ = false;
};

}  // namespace

WsHandler ws_handler(std::shared_ptr<WsRegistry> registry) {
  return [registry](std::unique_ptr<WsUpgrade> up) {
    std::make_shared<EventSession>(*up, registry)->start();
  };
}

}  // namespace panel_server
