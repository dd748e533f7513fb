// One accepted connection: HTTP/1.1 requests until the peer or a stop ends it, or the hand-off
// to the HTTP/2 session when the connection opens with the HTTP/2 preface, or to a WebSocket
// route after a valid upgrade request.

#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <sys/sendfile.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.hpp"
#include "panel-server/body_decode.hpp"
#include "panel-server/guard.hpp"
#include "panel-server/server_core.hpp"
#include "panel-server/write_watch.hpp"
#include "panel-server/ws_upgrade.hpp"

namespace panel_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

void start_h2_connection(tcp::socket socket, std::string preread,
                         std::shared_ptr<const ServerContext> server);

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadChunk = 64 * 1024;
// The most one sendfile call is asked for, so that one connection's whole file does not keep
// the worker from its other connections.
constexpr std::size_t kSendfileStep = 4 * 1024 * 1024;
// A body the route does not read is read and dropped up to this size so the connection stays
// usable; a longer one closes the connection instead.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// A client that sends no complete request head for this long is dropped.
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
// After the last answer of a connection whose body was left unread, what the client still
// sends is read and dropped for this long: closing with unread bytes resets the connection,
// and the reset can destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Waits until `sink` takes more bytes, leaving the worker to its other connections meanwhile.
net::awaitable<void> until_ready(BodySink& sink) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
    std::weak_ptr<net::steady_timer> weak = waiter;
    auto resume = [weak, ex] {
      net::post(ex, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    };
    if (sink.ready(std::move(resume))) co_return;
    // A resume that comes first is posted behind this wait, and so still ends it.
    auto [ec] = co_await waiter->async_wait(kTuple);
    (void)ec;
  }
}

// Whether the request's Transfer-Encoding fields, taken together, name exactly one coding and
// that is "chunked": any other coding would leave the body's end unknown.
bool only_chunked(const http::request_parser<http::buffer_body>::value_type& msg) {
  std::size_t codings = 0;
  bool chunked = false;
  const auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    for (const std::string_view item : list_items(f->value())) {
      ++codings;
      chunked = beast::iequals(item, "chunked");
    }
  }
  return codings == 1 && chunked;
}

Request to_request(const http::request_parser<http::buffer_body>::value_type& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  const std::string_view target = msg.target();
  const auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    r.headers.push_back({std::move(name), std::string(f.value())});
  }
  return r;
}

class HttpConnection : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, std::shared_ptr<const ServerContext> server)
      : stream_(std::move(socket)),
        server_(std::move(server)),
        watch_(stream_.get_executor(), server_->write_timeout) {}

  ~HttpConnection() override {
    if (tracked_) server_->tracker->remove(track_id_);
  }

  void start() {
    auto ex = stream_.get_executor();
    track_id_ = track_connection(*server_->tracker, weak_from_this(), ex, idle_mark_);
    tracked_ = true;
    watch_.attach(weak_from_this(), [this] { abort(); });
    net::co_spawn(ex, run(shared_from_this()), common::log_failure("[API] connection"));
  }

  void shutdown() override {
    stopping_ = true;
    if (idle_) {
      beast::error_code ec;
      stream_.socket().cancel(ec);
    }
  }

  // Claimed at the cap while it waited for a request head: the head read ends, and with it
  // the connection.
  void evict() override {
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

 private:
  net::awaitable<void> run(std::shared_ptr<HttpConnection> keep) {
    (void)keep;
    idle_mark_->set_idle();
    // HTTP/2 with prior knowledge opens with its preface; anything else is HTTP/1.1.
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (seen.size() >= kH2Preface.size() || !kH2Preface.starts_with(seen)) break;
      stream_.expires_after(kHeaderTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
      if (ec) co_return;
      buffer_.commit(n);
    }
    {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (seen.starts_with(kH2Preface)) {
        if (!idle_mark_->set_busy()) co_return;  // claimed at the cap meanwhile
        stream_.expires_never();
        start_h2_connection(stream_.release_socket(), std::string(seen), server_);
        co_return;
      }
    }

    for (;;) {
      if (stopping_) co_return;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());

      if (!idle_mark_->set_idle()) co_return;  // claimed at the cap
      idle_ = true;
      stream_.expires_after(kHeaderTimeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
      idle_ = false;
      stream_.expires_never();
      if (!idle_mark_->set_busy()) co_return;
      if (ec == http::error::header_limit) {
        Response too_large = text_response(431, "request header fields too large");
        co_await write(std::move(too_large), false);
        co_return;
      }
      if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
          ec == beast::error::timeout || ec == net::error::eof ||
          ec == net::error::connection_reset) {
        co_return;
      }
      if (ec == http::error::bad_transfer_encoding &&
          parser.get().find(http::field::content_length) == parser.get().end()) {
        // A second Transfer-Encoding after "chunked": two codings, neither of them framed.
        co_await refuse_transfer_coding();
        co_return;
      }
      if (ec) {
        Response bad = text_response(400, "bad request");
        co_await write(std::move(bad), false);
        co_return;
      }

      auto& msg = parser.get();
      if (msg.find(http::field::transfer_encoding) != msg.end() && !only_chunked(msg)) {
        co_await refuse_transfer_coding();
        co_return;
      }
      bool keep_alive = msg.keep_alive();
      Request request = to_request(msg);
      Response response;
      bool drain = false;

      if (!guard_allows(request.headers, server_->port)) {
        response = forbidden_response();
      } else {
        MatchResult matched = server_->router.match(request.method, request.path);
        if (std::holds_alternative<std::monostate>(matched)) {
          response = empty_response(404);
        } else if (auto* refusal = std::get_if<Response>(&matched)) {
          response = std::move(*refusal);
        } else {
          RouteMatch& m = std::get<RouteMatch>(matched);
          if (m.route->ws_handler) {
            // Every request on a WebSocket route goes to its handler, upgrade or not: the
            // handler gives its own answers (its checks, the handshake's refusals) and closes.
            http::request<http::empty_body> upgrade_request(std::move(msg.base()));
            std::unique_ptr<WsUpgrade> up(new WsUpgrade{
                std::move(stream_), std::move(upgrade_request), server_, std::move(m.params)});
            m.route->ws_handler(std::move(up));
            co_return;
          } else {
            request.params = std::move(m.params);
            auto planned = plan_body(m.route->body, request);
            std::optional<Response> early;
            if (m.route->precheck) early = m.route->precheck(request);
            if (early) {
              response = std::move(*early);
            } else if (auto* refused = std::get_if<Response>(&planned)) {
              response = std::move(*refused);
            } else {
              const BodyPlan plan = std::get<BodyPlan>(planned);
              BodyEnd body_end;
              if (m.route->open_sink) {
                auto opened = co_await m.route->open_sink(request);
                if (auto* not_opened = std::get_if<Response>(&opened)) {
                  body_end.refusal = std::move(*not_opened);
                } else {
                  request.sink = std::move(std::get<std::shared_ptr<BodySink>>(opened));
                }
              }
              if (!body_end.refusal && !parser.is_done()) {
                if (plan.kind == BodyKind::none) {
                  drain = true;
                } else {
                  body_end = co_await read_body(parser, plan, request.body, request.sink.get());
                }
              }
              if (body_end.drop) co_return;
              if (body_end.refusal) {
                response = std::move(*body_end.refusal);
              } else {
                response = co_await call(*m.route, std::move(request));
              }
            }
          }
        }
      }

      if (drain) {
        if (!worth_draining(parser)) {
          keep_alive = false;
        } else {
          BodyPlan none;
          std::string discard;
          const BodyEnd end = co_await read_body(parser, none, discard, nullptr);
          if (end.drop) co_return;
          if (end.refusal) keep_alive = false;
        }
      }
      if (!parser.is_done() || stopping_) keep_alive = false;
      if (!co_await write(std::move(response), keep_alive)) co_return;
      if (!keep_alive) {
        const bool unread = !parser.is_done();
        beast::error_code sec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
        if (unread) co_await linger();
        co_return;
      }
    }
  }

  // A body framed by a coding other than a single "chunked" has no known end: it is answered
  // 501 and the connection closes, with what the client still sends read and dropped.
  net::awaitable<void> refuse_transfer_coding() {
    Response refused = text_response(501, "unsupported transfer coding");
    if (!co_await write(std::move(refused), false)) co_return;
    beast::error_code sec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
    co_await linger();
  }

  // Closes at once, with a reset: what is still queued for a peer that takes nothing is
  // dropped, and a pending write ends with an error.
  void abort() {
    beast::error_code ec;
    stream_.socket().set_option(net::socket_base::linger(true, 0), ec);
    stream_.close();
  }

  // Reads and drops what the client still sends until it closes or kLingerTime has passed.
  net::awaitable<void> linger() {
    stream_.expires_after(kLingerTime);
    std::vector<char> sink(kReadChunk);
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(sink), kTuple);
      if (ec) break;
    }
    stream_.expires_never();
  }

  // How reading a body ended: read whole (neither), a refusal to answer, or a connection to
  // close unanswered (the client stalled, or sent more than is worth draining).
  struct BodyEnd {
    std::optional<Response> refusal;
    bool drop = false;
  };

  // A body the route does not read is drained only when it is small and the client is not
  // waiting for "100 Continue" before sending it.
  static bool worth_draining(http::request_parser<http::buffer_body>& parser) {
    const auto& msg = parser.get();
    if (auto expect = msg.find(http::field::expect); expect != msg.end()) return false;
    const auto length = parser.content_length();
    return !length || *length <= kDrainLimit;
  }

  // Reads the next piece of the body into `chunk`, under a deadline that starts again with
  // every read: a slow client that keeps sending is kept, a stalled one is dropped. `got` is
  // the number of body bytes placed in `chunk` (0 when only framing arrived).
  net::awaitable<beast::error_code> read_body_chunk(
      http::request_parser<http::buffer_body>& parser, std::vector<char>& chunk,
      std::size_t& got) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // The parser reads no more than the buffer's free room at a time: keep a chunk's worth.
    buffer_.reserve(kReadChunk);
    stream_.expires_after(server_->body_idle_timeout);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kTuple);
    stream_.expires_never();
    if (ec == http::error::need_buffer) ec = {};
    got = chunk.size() - parser.get().body().size;
    co_return ec;
  }

  // Reads the rest of the body chunk by chunk through the plan's decoder into `out`, or as it
  // arrives into `sink` when there is one.
  net::awaitable<BodyEnd> read_body(http::request_parser<http::buffer_body>& parser,
                                    const BodyPlan& plan, std::string& out, BodySink* sink) {
    BodyEnd end;
    if (auto expect = parser.get().find(http::field::expect);
        expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      WriteWatch::Scope watching(watch_, stream_.socket().native_handle());
      auto [wec, wn] = co_await http::async_write(stream_, cont, kTuple);
      if (wec) {
        end.drop = true;
        co_return end;
      }
    }
    BodyDecoder decoder(plan.encoding, plan.limit);
    std::vector<char> chunk(kReadChunk);
    std::uint64_t drained = 0;
    while (!parser.is_done()) {
      std::size_t got = 0;
      const beast::error_code ec = co_await read_body_chunk(parser, chunk, got);
      if (ec == beast::error::timeout || ec == net::error::eof ||
          ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        end.drop = true;
        co_return end;
      }
      if (ec) {
        end.refusal = body_read_error(plan, ec.message());
        co_return end;
      }
      if (plan.kind == BodyKind::none) {
        drained += got;
        if (drained > kDrainLimit) {
          end.drop = true;
          co_return end;
        }
        continue;
      }
      const std::string_view in(chunk.data(), got);
      BodyDecoder::Status fed = BodyDecoder::Status::ok;
      if (sink != nullptr) {
        if (auto failed = feed_sink(decoder, in, *sink, fed)) {
          end.refusal = error_response(500, *failed);
          co_return end;
        }
      } else {
        fed = decoder.feed(in, out);
      }
      switch (fed) {
        case BodyDecoder::Status::ok:
          break;
        case BodyDecoder::Status::over_limit:
          end.refusal = plan.over_limit;
          co_return end;
        case BodyDecoder::Status::broken:
          end.refusal = body_read_error(plan, decoder.error());
          co_return end;
      }
      if (sink != nullptr) co_await until_ready(*sink);
    }
    if (plan.kind == BodyKind::none) co_return end;
    switch (decoder.finish(out)) {
      case BodyDecoder::Status::ok:
        break;
      case BodyDecoder::Status::over_limit:
        end.refusal = plan.over_limit;
        break;
      case BodyDecoder::Status::broken:
        end.refusal = body_read_error(plan, decoder.error());
        break;
    }
    co_return end;
  }

  // The route's outermost frame: a stray exception becomes a 500.
  static net::awaitable<Response> call(const Route& route, Request request) {
    try {
      co_return co_await route.handler(std::move(request));
    } catch (const std::exception& e) {
      co_return error_response(500, e.what());
    }
  }

  // Every answer goes out under the write watch: a peer that takes no byte of it for the write
  // time-out loses its connection.
  net::awaitable<bool> write(Response response, bool keep_alive) {
    WriteWatch::Scope watching(watch_, stream_.socket().native_handle());
    if (response.source) {
      auto task = write_streamed(std::move(response), keep_alive);
      co_return co_await std::move(task);
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(response.status);
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    for (auto& h : response.headers) res.insert(h.name, h.value);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
    co_return !ec;
  }

  // A body from a source: a range of a file goes to the kernel (sendfile), anything else out
  // in pieces of kReadChunk bytes.
  net::awaitable<bool> write_streamed(Response response, bool keep_alive) {
    const std::optional<BodySource::FileSpan> span = response.source->file_span();
    if (span) {
      auto task = write_file_span(std::move(response), *span, keep_alive);
      co_return co_await std::move(task);
    }
    http::response<http::buffer_body> res;
    res.version(11);
    res.result(response.status);
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    for (auto& h : response.headers) res.insert(h.name, h.value);
    std::uint64_t left = response.source->size();
    res.content_length(left);
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    {
      auto [ec, n] = co_await http::async_write_header(stream_, sr, kTuple);
      if (ec) co_return false;
    }
    // Every byte is written by read() before it is sent: no need to clear the buffer first.
    auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    while (left > 0) {
      const auto got = response.source->read(
          chunk.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, left)));
      if (!got || *got == 0) co_return false;
      res.body().data = chunk.get();
      res.body().size = *got;
      res.body().more = true;
      auto [ec, n] = co_await http::async_write(stream_, sr, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      left -= *got;
    }
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    auto [ec, n] = co_await http::async_write(stream_, sr, kTuple);
    co_return !ec;
  }

  // The head, then the file's bytes straight from the page cache to the socket. A file that
  // shrank or fails to read cuts the connection: its length was already promised.
  net::awaitable<bool> write_file_span(Response response, BodySource::FileSpan span,
                                       bool keep_alive) {
    http::response<http::empty_body> res;
    res.version(11);
    res.result(response.status);
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    for (auto& h : response.headers) res.insert(h.name, h.value);
    res.keep_alive(keep_alive);
    // Set after keep_alive and never prepared: an empty body would make it 0.
    res.content_length(span.length);
    {
      http::response_serializer<http::empty_body> sr{res};
      auto [ec, n] = co_await http::async_write_header(stream_, sr, kTuple);
      if (ec) co_return false;
    }
    auto& socket = stream_.socket();
    // Set once for the connection's life: every later answer finds it set.
    if (!socket.native_non_blocking()) {
      beast::error_code nb;
      socket.native_non_blocking(true, nb);
      if (nb) co_return false;
    }
    auto offset = static_cast<off_t>(span.offset);
    std::uint64_t left = span.length;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileStep));
      const ssize_t sent = ::sendfile(socket.native_handle(), span.fd, &offset, want);
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == 0) co_return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerContext> server_;
  WriteWatch watch_;
  std::shared_ptr<IdleMark> idle_mark_ = std::make_shared<IdleMark>();
  std::uint64_t track_id_ = 0;
  bool tracked_ = false;
  bool idle_ = false;
  bool stopping_ = false;
};

}  // namespace

void start_connection(tcp::socket socket, std::shared_ptr<const ServerContext> server) {
  // Each answer goes out at once: otherwise a body's last short segment waits for the client's
  // acknowledgement of the one before (a head, then the body, per answer).
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpConnection>(std::move(socket), std::move(server))->start();
}

}  // namespace panel_server
