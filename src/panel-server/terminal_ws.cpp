#include "panel-server/terminal_ws.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "panel-server/api_cmd.hpp"
#include "panel-server/extract.hpp"
#include "panel-server/write_watch.hpp"
#include "panel-server/ws_upgrade.hpp"

namespace panel_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Chunks that wait for a socket go out together up to about this many bytes per frame; the
// mirror sees the socket read again after each frame.
constexpr std::size_t kBatchLimit = 64 * 1024;

// Gives the first match, or null. Names are compared exactly, so they must already be in lower
// case; the pointer is valid only as long as the list.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// Whether a comma-separated header value lists `token` (ASCII case-insensitive).
bool has_token(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  for (const std::string_view item : list_items(*value)) {
    if (iequals_ascii(item, token)) return true;
  }
  return false;
}

// The base64 form of 16 bytes: 22 characters of the alphabet and "==".
bool is_websocket_key(const std::string* key) {
  if (key == nullptr || key->size() != 24 || !key->ends_with("==")) return false;
  for (std::size_t i = 0; i < 22; ++i) {
    // The cast is needed because isalnum is undefined for negative char values.
    const unsigned char c = static_cast<unsigned char>((*key)[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// A member read as a size: a non-negative integer's low 16 bits, else the default.
std::uint16_t size_member(const nlohmann::json& resize, const char* name, std::uint16_t fallback) {
  // A "resize" that is no object gives both defaults. For a member, 65560 becomes 24 (65560 -
  // 65536), while -1, 24.5 or "24" give the default.
  if (!resize.is_object()) return fallback;
  const auto it = resize.find(name);
  if (it == resize.end() || !it->is_number_unsigned()) return fallback;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFFu);
}

constexpr common::LogFailure kLogFailure("[API] terminal socket");

// Lower-cases the names, on which find_header depends. A field sent twice stays as two entries.
std::vector<Header> header_list(const http::request<http::empty_body>& req) {
  std::vector<Header> out;
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(Header{std::move(name), std::string(f.value())});
  }
  return out;
}

class TerminalSession : public Connection, public std::enable_shared_from_this<TerminalSession> {
 public:
  TerminalSession(WsUpgrade& up, std::shared_ptr<const ApiState> state)
      : ws_(std::move(up.stream)),
        request_(std::move(up.request)),
        server_(up.server),
        side_text_(up.params.empty() ? std::string() : up.params.front()),
        state_(std::move(state)),
        watch_(ws_.get_executor(), server_->write_timeout) {}

  ~TerminalSession() override {
    // A session that was refused or failed its handshake was never added, so there is nothing to
    // remove.
    if (tracked_) server_->tracker->remove(track_id_);
  }

  void start() { net::co_spawn(ws_.get_executor(), open(shared_from_this()), kLogFailure); }

  // A stopping server closes terminal sockets at once with "going away"; the terminal runs on.
  void shutdown() override {
    if (going_away_ || !accepted_) return;
    going_away_ = true;
    stop_writer_.emit(net::cancellation_type::terminal);
    net::co_spawn(ws_.get_executor(), close_going_away(shared_from_this()), kLogFailure);
  }

 private:
  net::awaitable<void> open(std::shared_ptr<TerminalSession> self) {
    auto side = parse_side(side_text_);
    if (!side) {
      http::response<http::string_body> res{http::status::bad_request, request_.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = error_response(400, side.error()).body;
      co_await refuse(std::move(res));
      co_return;
    }
    side_ = *side;

    // Attached before the handshake, so nothing printed from now on can be missed.
    const auto& mirror = side_ == PanelSide::left ? state_->term_left : state_->term_right;
    if (mirror) attached_ = mirror->attach();

    if (auto reason = websocket_handshake_error(request_.method_string(), request_.version(),
                                                header_list(request_))) {
      attached_ = TermAttach{};
      http::response<http::string_body> res{http::status::bad_request, request_.version()};
      res.reason(*reason);
      co_await refuse(std::move(res));
      co_return;
    }

    ApiCmd open_cmd{ApiCmd::TerminalOpen{side_}};
    const bool sent = co_await state_->tx.send(std::move(open_cmd));
    (void)sent;  // the panel thread is gone: the socket still shows the scrollback

    // The handshake is timed; after it the server never pings and never drops a quiet peer.
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(kTerminalFrameLimit);
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(request_, kTuple);
    if (ec) co_return;
    accepted_ = true;

    auto ex = ws_.get_executor();
    track_id_ = track_connection(*server_->tracker, weak_from_this(), ex);
    tracked_ = true;
    watch_.attach(weak_from_this(), [this] { abort(); });

    net::co_spawn(ex, writer(self), net::bind_cancellation_slot(stop_writer_.slot(), kLogFailure));
    net::co_spawn(ex, reader(self), kLogFailure);
  }

  // A client that took nothing for the write time-out: closed at once, with a reset; the
  // terminal runs on.
  void abort() {
    beast::error_code ec;
    auto& stream = beast::get_lowest_layer(ws_);
    stream.socket().set_option(net::socket_base::linger(true, 0), ec);
    stream.close();
  }

  int native_handle() { return beast::get_lowest_layer(ws_).socket().native_handle(); }

  net::awaitable<void> refuse(http::response<http::string_body> res) {
    // Together with the half-close below this tells the client that no further request will be
    // answered on this connection.
    res.keep_alive(false);
    res.prepare_payload();
    // No handshake has taken place, so the answer is plain HTTP written beneath the WebSocket
    // layer.
    auto& stream = beast::get_lowest_layer(ws_);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    (void)ec;
    (void)n;
    beast::error_code sec;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, sec);
  }

  net::awaitable<void> writer(std::shared_ptr<TerminalSession> self) {
    (void)self;
    TermAttach attached = std::move(attached_);
    try {
      if (!attached.snapshot.empty()) {
        ws_.binary(true);
        WriteWatch::Scope watching(watch_, native_handle());
        auto [ec, n] = co_await ws_.async_write(net::buffer(attached.snapshot), kTuple);
        if (ec) co_return;
        attached.snapshot = Bytes();
      }
      Bytes batch;
      bool ended = false;
      while (!ended) {
        auto got = co_await attached.live.recv();
        if (!got) {
          if (got.error().is_lagged()) continue;  // the missed chunks never reach this socket
          ended = true;
        } else if (got->seq >= attached.start_seq) {  // those below are in the snapshot
          // One chunk as it came; when more are waiting the socket has fallen behind, and
          // they go out together, so a shell writing in small pieces costs no frame each.
          std::shared_ptr<const Bytes> first = std::move(got->bytes);
          batch.clear();
          std::size_t size = first->size();
          while (size < kBatchLimit) {
            auto more = attached.live.try_recv();
            if (!more) break;
            if (!*more) {
              if (more->error().is_lagged()) continue;
              ended = true;
              break;
            }
            if ((*more)->seq < attached.start_seq) continue;
            if (batch.empty()) batch = *first;
            batch += *(*more)->bytes;
            size = batch.size();
          }
          const Bytes& frame = batch.empty() ? *first : batch;
          ws_.binary(true);
          WriteWatch::Scope watching(watch_, native_handle());
          auto [ec, n] = co_await ws_.async_write(net::buffer(frame), kTuple);
          if (ec) co_return;
        }
      }
      batch = Bytes();
      websocket::close_reason none;
      WriteWatch::Scope watching(watch_, native_handle());
      auto [ec] = co_await ws_.async_close(none, kTuple);
      (void)ec;
    } catch (const boost::system::system_error& e) {
      // Cancelled once the socket's input has ended: nothing could be sent any more.
      if (e.code() != net::error::operation_aborted) throw;
    }
  }

  net::awaitable<void> reader(std::shared_ptr<TerminalSession> self) {
    (void)self;
    beast::flat_buffer buffer;
    for (;;) {
      // Pings, pongs and the close handshake are answered inside the read.
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      // Covers a closing peer, a lost connection and a message over the limit alike.
      if (ec) break;
      Bytes data = beast::buffers_to_string(buffer.data());
      // Without this the next message would be appended to the current one.
      buffer.consume(buffer.size());
      std::optional<TerminalSize> size;
      // Only text messages can be a resize. Text that does not parse as one is passed on as typed
      // input, and so is every binary message.
      if (ws_.got_text()) size = parse_resize(data);
      if (size) {
        ApiCmd cmd{ApiCmd::TerminalResize{side_, size->rows, size->cols}};
        (void)co_await state_->tx.send(std::move(cmd));
      } else {
        // The send is awaited before the next read, so input reaches the panel's queue in the
        // order it was received.
        ApiCmd cmd{ApiCmd::TerminalInput{side_, std::move(data)}};
        (void)co_await state_->tx.send(std::move(cmd));
      }
    }
    // Otherwise the writer would go on waiting for output and keep the session and its
    // subscription alive.
    if (!going_away_) stop_writer_.emit(net::cancellation_type::terminal);
  }

  net::awaitable<void> close_going_away(std::shared_ptr<TerminalSession> self) {
    (void)self;
    WriteWatch::Scope watching(watch_, native_handle());
    auto [ec] = co_await ws_.async_close(websocket::close_code::going_away, kTuple);
    (void)ec;
  }

  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::empty_body> request_;
  std::shared_ptr<const ServerContext> server_;
  std::string side_text_;
  std::shared_ptr<const ApiState> state_;
  PanelSide side_ = PanelSide::left;
  TermAttach attached_;
  WriteWatch watch_;
  net::cancellation_signal stop_writer_;
  std::uint64_t track_id_ = 0;
  bool tracked_ = false;
  bool accepted_ = false;
  bool going_away_ = false;
};

}  // namespace

std::optional<TerminalSize> parse_resize(std::string_view text) {
  // The `false` turns parse errors into a discarded value instead of an exception, since ordinary
  // typed text comes through here.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("resize");
  if (it == value.end()) return std::nullopt;
  // {"resize":{"rows":50}} gives 50 rows and 80 columns; {"resize":7} gives 24 and 80.
  return TerminalSize{size_member(*it, "rows", 24), size_member(*it, "cols", 80)};
}

// Returns the first failure in a fixed order, so a request with several faults gets the message of
// the earliest check. Header names must be in lower case. The text becomes the reason phrase of
// the 400.
std::optional<std::string_view> websocket_handshake_error(std::string_view method,
                                                          unsigned http_version,
                                                          const std::vector<Header>& headers) {
  if (!has_token(find_header(headers, "upgrade"), "websocket")) {
    return "No WebSocket Upgrade header found";
  }
  if (!has_token(find_header(headers, "connection"), "upgrade")) return "No Connection upgrade";
  const std::string* version = find_header(headers, "sec-websocket-version");
  if (version == nullptr) return "WebSocket version header is required";
  if (*version != "13") return "Unsupported WebSocket version";
  // What the WebSocket layer also needs before it accepts: a GET over HTTP/1.1 with a Host.
  if (!is_websocket_key(find_header(headers, "sec-websocket-key")) || method != "GET" ||
      http_version != 11 || find_header(headers, "host") == nullptr) {
    return "Handshake error";
  }
  return std::nullopt;
}

WsHandler terminal_ws_handler(std::shared_ptr<const ApiState> state) {
  return [state](std::unique_ptr<WsUpgrade> up) {
    // The session takes what it needs out of `up`, which is freed on return; from then on the
    // coroutine spawned by start() keeps the session alive.
    std::make_shared<TerminalSession>(*up, state)->start();
  };
}

// The parameters are taken by value because the coroutine may still use them after the caller's
// own objects are gone. An unknown side gives 400 and sends no command.
boost::asio::awaitable<Response> set_terminal_expanded(std::string side, TerminalExpandBody body,
                                                       std::shared_ptr<const ApiState> state) {
  auto parsed = parse_side(side);
  if (!parsed) co_return error_response(400, parsed.error());
  ApiCmd cmd{ApiCmd::SetTerminalExpanded{*parsed, body.expanded}};
  (void)co_await state->tx.send(std::move(cmd));
  co_return ok_response();
}

}  // namespace panel_server
