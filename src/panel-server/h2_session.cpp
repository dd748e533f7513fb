// Cleartext HTTP/2 (prior knowledge) on the API port: an nghttp2 server session feeding the same
// guard, router, body reading and handlers as HTTP/1.1. All of one connection runs on its
// worker's single thread: the socket reader, the writer and the handlers it starts.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "common/log.hpp"
#include "panel-server/body_decode.hpp"
#include "panel-server/guard.hpp"
#include "panel-server/server_core.hpp"
#include "panel-server/write_watch.hpp"

namespace panel_server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr common::LogFailure kLogFailure("[API] http/2 connection");
constexpr std::size_t kWriteBatch = 64 * 1024;

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

struct Stream {
  Request request;
  std::size_t header_bytes = 0;
  const Route* route = nullptr;
  BodyPlan plan;
  std::unique_ptr<BodyDecoder> decoder;
  bool answered = false;  // a response was submitted; later DATA is dropped
  // A streamed body: where it goes, once the route's opener has answered, whenever the sink
  // takes bytes. Until then (and while the sink is busy) the body's bytes wait in `held`,
  // bounded by the stream's flow-control window since they are not yet consumed.
  bool sink_pending = false;
  bool ended = false;  // the body ended while the sink was pending
  std::string held;
  Response response;      // what the data provider sends
  std::size_t sent = 0;
  // While the answer's body is being sent: when the last of its bytes went out (or the answer
  // was submitted), so that a stream the peer gives no window is noticed.
  bool sending = false;
  std::chrono::steady_clock::time_point progress{};
};

class H2Connection : public Connection, public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::string preread, std::shared_ptr<const ServerContext> server)
      : socket_(std::move(socket)),
        preread_(std::move(preread)),
        server_(std::move(server)),
        wake_(socket_.get_executor()),
        watch_(socket_.get_executor(), server_->write_timeout) {}

  // A start that gave up early never registered, so there may be no tracker entry to remove.
  ~H2Connection() override {
    if (tracked_) server_->tracker->remove(track_id_);
  }

  void start() {
    nghttp2_session_callbacks* raw = nullptr;
    if (nghttp2_session_callbacks_new(&raw) != 0) return;
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> cbs(raw);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs.get(), &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), &on_stream_close);
    // Window updates follow what was taken, so a body waiting for its sink is held back by
    // the peer instead of piling up here.
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) return;
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session* session = nullptr;
    const int made = nghttp2_session_server_new2(&session, cbs.get(), this, option);
    nghttp2_option_del(option);
    if (made != 0) return;
    session_.reset(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
    };
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));

    auto ex = socket_.get_executor();
    track_id_ = track_connection(*server_->tracker, weak_from_this(), ex, idle_mark_);
    tracked_ = true;
    idle_mark_->set_idle();
    watch_.attach(weak_from_this(), [this] { abort(); });
    net::co_spawn(ex, run(shared_from_this()), kLogFailure);
  }

  // Open streams are answered; no new ones are taken.
  void shutdown() override {
    if (stopping_ || !session_) return;
    stopping_ = true;
    // Streams up to the last one processed are still served. The id tells the peer which later
    // requests it may repeat elsewhere.
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    // An idle writer would otherwise sleep on and leave the GOAWAY in the queue.
    kick();
  }

  // Claimed at the cap while it had no open stream.
  void evict() override {
    boost::system::error_code ec;
    socket_.close(ec);
    kick();
  }

 private:
  // Closes at once, with a reset: the peer takes nothing, so nothing more is worth sending.
  void abort() {
    boost::system::error_code ec;
    socket_.set_option(net::socket_base::linger(true, 0), ec);
    socket_.close(ec);
    kick();
  }

  // Resets every stream whose answer got no byte out for the write time-out; false when the
  // connection's own window is what holds them back, which closes the whole connection.
  bool reset_stalled_streams(std::chrono::steady_clock::time_point now) {
    next_check_ = std::chrono::steady_clock::time_point::max();
    bool watching = false;
    for (auto& [id, s] : streams_) {
      if (!s->sending) continue;
      if (now - s->progress < server_->write_timeout) {
        watching = true;
        continue;
      }
      if (nghttp2_session_get_remote_window_size(session_.get()) <= 0) return false;
      s->sending = false;
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (watching) next_check_ = now + check_interval(server_->write_timeout);
    return true;
  }

  static H2Connection& self_of(void* user) { return *static_cast<H2Connection*>(user); }

  // Runs the body of an nghttp2 callback. An exception (out of memory, mostly) must not unwind
  // through the C library: it resets the stream it came from instead, and the callback gives
  // `failed` (0 where the library knows no failure answer; the reset is then submitted here).
  template <class Result, class F>
  static Result guarded(nghttp2_session* session, int32_t stream_id, Result failed,
                        F&& body) noexcept {
    try {
      return body();
    } catch (...) {
      // A stream id of 0 means the connection itself, which cannot be reset this way, so in that
      // case the exception is just swallowed.
      if (failed == 0 && stream_id > 0) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
      }
      return failed;
    }
  }

  // Wakes the writer after something was queued or a flag changed. With no wait pending it does
  // nothing, which loses no wake-up: the writer goes from its last empty mem_send to its wait
  // without suspending.
  void kick() { wake_.cancel(); }

  net::awaitable<void> run(std::shared_ptr<H2Connection> keep) {
    const auto rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const uint8_t*>(preread_.data()), preread_.size());
    preread_.clear();
    if (rv < 0) co_return;
    net::co_spawn(socket_.get_executor(), reader(keep), kLogFailure);
    co_await writer();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // `keep` lives in the coroutine's frame and so holds the connection through each read. The
  // callbacks run inside mem_recv, and what they queue goes out after the kick.
  net::awaitable<void> reader(std::shared_ptr<H2Connection> keep) {
    (void)keep;
    std::array<char, 16 * 1024> buf{};
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(net::buffer(buf), kTuple);
      if (ec) break;
      const auto rv =
          nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(buf.data()), n);
      if (rv < 0) break;
      kick();
    }
    // Set before the kick so that the woken writer sees it. The writer leaves only once the
    // session has nothing more to send.
    reader_done_ = true;
    kick();
  }

  net::awaitable<void> writer() {
    std::string out;
    for (;;) {
      if (const auto now = std::chrono::steady_clock::now(); now >= next_check_) {
        if (!reset_stalled_streams(now)) co_return;
      }
      out.clear();
      while (out.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) co_return;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        WriteWatch::Scope watching(watch_, socket_.native_handle());
        auto [ec, n] = co_await net::async_write(socket_, net::buffer(out), kTuple);
        if (ec) co_return;
        continue;
      }
      if (reader_done_) co_return;
      if (!nghttp2_session_want_read(session_.get()) &&
          !nghttp2_session_want_write(session_.get())) {
        co_return;
      }
      if (stopping_ && streams_.empty()) co_return;
      // Woken by the next stream check when an answer is under way, else only by a kick.
      wake_.expires_at(next_check_);
      co_await wake_.async_wait(kTuple);
    }
  }

  Stream* stream(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    return guarded(session, frame->hd.stream_id, int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE}, [&] {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        H2Connection& self = self_of(user);
        // A connection claimed at the cap meanwhile is closing: the stream goes with it.
        self.idle_mark_->set_busy();
        self.streams_[frame->hd.stream_id] = std::make_unique<Stream>();
      }
      return 0;
    });
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    return guarded(session, frame->hd.stream_id, int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE}, [&] {
      Stream* s = self_of(user).stream(frame->hd.stream_id);
      if (s == nullptr) return 0;
      // The 32 extra bytes per field follow HTTP/2's own measure of a header list: ":method" with
      // "GET" counts 7 + 3 + 32 = 42.
      s->header_bytes += namelen + valuelen + 32;
      // Further fields are dropped but still counted. The 431 waits until the head is complete,
      // when begin_request sees the total.
      if (s->header_bytes > kHeaderLimit) return 0;
      std::string n(reinterpret_cast<const char*>(name), namelen);
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        s->request.method = std::move(v);
      } else if (n == ":path") {
        // "/big?i=3" gives the path "/big" and the query "i=3". Without a '?' the position is npos
        // and substr takes the whole value.
        const auto q = v.find('?');
        s->request.path = v.substr(0, q);
        if (q != std::string::npos) s->request.query = v.substr(q + 1);
      } else if (n == ":authority") {
        // Kept under its pseudo-header name, so the guard finds the authority among the headers.
        // Other pseudo-headers, such as :scheme, are left out.
        s->request.headers.push_back({std::move(n), std::move(v)});
      } else if (!n.empty() && n.front() != ':') {
        s->request.headers.push_back({std::move(n), std::move(v)});
      }
      return 0;
    });
  }

  // Runs once a frame is complete. A GET without a body has END_STREAM on its HEADERS, so the same
  // call both begins the request and ends its body.
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    return guarded(session, frame->hd.stream_id, 0, [&] {
      H2Connection& self = self_of(user);
      Stream* s = self.stream(frame->hd.stream_id);
      if (s == nullptr) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self.begin_request(frame->hd.stream_id, *s);
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        // The stream may have been answered and closed by now.
        if (Stream* open = self.stream(frame->hd.stream_id)) {
          self.end_of_body(frame->hd.stream_id, *open);
        }
      }
      return 0;
    });
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user) {
    return guarded(session, stream_id, 0, [&] {
      H2Connection& self = self_of(user);
      Stream* s = self.stream(stream_id);
      const std::string_view in(reinterpret_cast<const char*>(data), len);
      // Not consumed yet: the stream's window stays shut by this many bytes until release_held
      // takes them.
      if (s != nullptr && s->sink_pending && !s->answered) {
        s->held.append(in);
        return 0;
      }
      if (s != nullptr) self.take_body(stream_id, *s, in);
      // Done even for an unknown or already answered stream. Dropped bytes still used up the
      // connection's window, which all streams share, and would stall the others if never given
      // back.
      nghttp2_session_consume(session, stream_id, len);
      if (s != nullptr) self.wait_for_sink(stream_id, *s);
      return 0;
    });
  }

  // Decodes body bytes into the request, or through to its sink.
  void take_body(int32_t id, Stream& s, std::string_view in) {
    // Bytes for a route without a body are dropped here, and so is what still arrives after a
    // refusal.
    if (s.answered || !s.decoder || s.plan.kind == BodyKind::none) return;
    BodyDecoder::Status fed = BodyDecoder::Status::ok;
    if (s.request.sink) {
      // Two results come back: a returned text means the sink failed and gives a 500, while `fed`
      // carries the decoder's status to the switch below.
      if (auto failed = feed_sink(*s.decoder, in, *s.request.sink, fed)) {
        answer(id, s, error_response(500, *failed));
        return;
      }
    } else {
      fed = s.decoder->feed(in, s.request.body);
    }
    switch (fed) {
      case BodyDecoder::Status::ok:
        break;
      case BodyDecoder::Status::over_limit:
        answer(id, s, s.plan.over_limit);
        break;
      case BodyDecoder::Status::broken:
        answer(id, s, body_read_error(s.plan, s.decoder->error()));
        break;
    }
  }

  // Runs the route's opener while the body collects in `held`. A refusal becomes the answer;
  // otherwise the sink is stored. Both ways end in release_held, which also gives back the window
  // the held bytes used.
  net::awaitable<void> open_sink(std::shared_ptr<H2Connection> keep, int32_t id,
                                 const Route* route, Request head) {
    (void)keep;
    auto opened = co_await route->open_sink(head);
    Stream* s = stream(id);
    if (s == nullptr) co_return;  // the stream is gone; so is the sink
    if (auto* refusal = std::get_if<Response>(&opened)) {
      answer(id, *s, std::move(*refusal));
    } else {
      s->request.sink = std::move(std::get<std::shared_ptr<BodySink>>(opened));
    }
    release_held(id, *s);
  }

  // When the stream's sink is busy, holds the body back until it calls.
  void wait_for_sink(int32_t id, Stream& s) {
    if (s.answered || s.sink_pending || !s.request.sink) return;
    std::weak_ptr<H2Connection> weak = weak_from_this();
    auto ex = socket_.get_executor();
    // The callback may come late or from elsewhere, so it carries a weak pointer and the id rather
    // than the Stream. Posting makes it run after sink_pending has been set below, even if the
    // sink calls at once.
    auto resume = [weak, ex, id] {
      net::post(ex, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        if (Stream* waiting = self->stream(id); waiting != nullptr && waiting->sink_pending) {
          self->release_held(id, *waiting);
        }
      });
    };
    if (!s.request.sink->ready(std::move(resume))) s.sink_pending = true;
  }

  // The sink takes bytes (again): what waited for it goes in, and the peer may send more.
  void release_held(int32_t id, Stream& s) {
    s.sink_pending = false;
    // Moved out first, because wait_for_sink may mark the sink busy again and new bytes must then
    // collect in an empty buffer.
    const std::string held = std::move(s.held);
    s.held.clear();
    take_body(id, s, held);
    // After a refusal take_body dropped these bytes, yet they are consumed all the same to free
    // the connection's window.
    nghttp2_session_consume(session_.get(), id, held.size());
    wait_for_sink(id, s);
    // If the sink turned busy again just above, end_of_body only records `ended` once more, and
    // the next release comes back here.
    if (s.ended) end_of_body(id, s);
    kick();
  }

  static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
    return guarded(session, 0, 0, [&] {
      H2Connection& self = self_of(user);
      if (Stream* s = self.stream(stream_id); s != nullptr && !s->held.empty()) {
        nghttp2_session_consume_connection(session, s->held.size());
      }
      self.streams_.erase(stream_id);
      if (self.streams_.empty()) self.idle_mark_->set_idle();
      return 0;
    });
  }

  // At the end of the request head: the guard, the route, the path values and the checks of
  // the body made from the headers, as for HTTP/1.1.
  void begin_request(int32_t id, Stream& s) {
    if (s.header_bytes > kHeaderLimit) {
      answer(id, s, text_response(431, "request header fields too large"));
      return;
    }
    if (!guard_allows(s.request.headers, server_->port)) {
      answer(id, s, forbidden_response());
      return;
    }
    MatchResult matched = server_->router.match(s.request.method, s.request.path);
    if (std::holds_alternative<std::monostate>(matched)) {
      answer(id, s, empty_response(404));
      return;
    }
    if (auto* refusal = std::get_if<Response>(&matched)) {
      answer(id, s, std::move(*refusal));
      return;
    }
    RouteMatch& m = std::get<RouteMatch>(matched);
    if (m.route->ws_handler) {
      answer(id, s, text_response(400, "expected a WebSocket upgrade"));
      return;
    }
    s.route = m.route;
    s.request.params = std::move(m.params);
    if (m.route->precheck) {
      if (auto early = m.route->precheck(s.request)) {
        answer(id, s, std::move(*early));
        return;
      }
    }
    auto planned = plan_body(m.route->body, s.request);
    if (auto* refused = std::get_if<Response>(&planned)) {
      answer(id, s, std::move(*refused));
      return;
    }
    s.plan = std::get<BodyPlan>(planned);
    s.decoder = std::make_unique<BodyDecoder>(s.plan.encoding, s.plan.limit);
    if (m.route->open_sink) {
      s.sink_pending = true;
      Request head = s.request;
      net::co_spawn(socket_.get_executor(),
                    open_sink(shared_from_this(), id, m.route, std::move(head)), kLogFailure);
    }
  }

  void end_of_body(int32_t id, Stream& s) {
    if (s.answered || s.route == nullptr) return;
    if (s.sink_pending) {
      s.ended = true;
      return;
    }
    if (s.plan.kind != BodyKind::none) {
      switch (s.decoder->finish(s.request.body)) {
        case BodyDecoder::Status::ok:
          break;
        case BodyDecoder::Status::over_limit:
          answer(id, s, s.plan.over_limit);
          return;
        case BodyDecoder::Status::broken:
          answer(id, s, body_read_error(s.plan, s.decoder->error()));
          return;
      }
    } else {
      s.request.body.clear();
    }
    s.answered = true;  // the handler's answer comes later
    const Route* route = s.route;
    Request request = std::move(s.request);
    net::co_spawn(socket_.get_executor(), handle(shared_from_this(), id, route, std::move(request)),
                  kLogFailure);
  }

  // Calls submit and not answer, because end_of_body has already set `answered` and answer would
  // return without sending.
  net::awaitable<void> handle(std::shared_ptr<H2Connection> keep, int32_t id, const Route* route,
                              Request request) {
    (void)keep;
    Response response;
    try {
      response = co_await route->handler(std::move(request));
    } catch (const std::exception& e) {
      response = error_response(500, e.what());
    }
    // The peer may have reset the stream while the handler ran; its response is then dropped. Ids
    // are not reused within a connection, so this cannot hit another request.
    if (Stream* s = stream(id)) submit(id, *s, std::move(response));
  }

  void answer(int32_t id, Stream& s, Response response) {
    if (s.answered) return;
    s.answered = true;
    submit(id, s, std::move(response));
  }

  static ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    const auto failed = static_cast<ssize_t>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    return guarded(session, stream_id, failed, [&]() -> ssize_t {
      Stream& s = *static_cast<Stream*>(source->ptr);
      if (s.response.source) {
        const std::uint64_t total = s.response.source->size();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, total - s.sent));
        std::size_t n = 0;
        if (want > 0) {
          const auto got = s.response.source->read(reinterpret_cast<char*>(buf), want);
          if (!got || *got == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
          n = *got;
        }
        s.sent += n;
        s.progress = std::chrono::steady_clock::now();
        if (s.sent == total) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          s.sending = false;
        }
        return static_cast<ssize_t>(n);
      }
      const std::size_t n = std::min(length, s.response.body.size() - s.sent);
      std::memcpy(buf, s.response.body.data() + s.sent, n);
      s.sent += n;
      s.progress = std::chrono::steady_clock::now();
      if (s.sent == s.response.body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        s.sending = false;
      }
      return static_cast<ssize_t>(n);
    });
  }

  void submit(int32_t id, Stream& s, Response response) {
    s.response = std::move(response);
    s.sent = 0;
    const std::string status = std::to_string(s.response.status);
    const std::uint64_t body_size =
        s.response.source ? s.response.source->size() : s.response.body.size();
    const std::string length = std::to_string(body_size);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", status);
    if (!s.response.content_type.empty())
      fields.emplace_back("content-type", s.response.content_type);
    for (const auto& h : s.response.headers) {
      std::string name = h.name;
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      fields.emplace_back(std::move(name), h.value);
    }
    fields.emplace_back("content-length", length);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &read_body;
    nghttp2_submit_response(session_.get(), id, nva.data(), nva.size(),
                            body_size == 0 ? nullptr : &provider);
    if (body_size > 0) {
      s.sending = true;
      s.progress = std::chrono::steady_clock::now();
      next_check_ = std::min(next_check_, s.progress + check_interval(server_->write_timeout));
    }
    kick();
  }

  tcp::socket socket_;
  std::string preread_;
  std::shared_ptr<const ServerContext> server_;
  net::steady_timer wake_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  WriteWatch watch_;
  std::shared_ptr<IdleMark> idle_mark_ = std::make_shared<IdleMark>();
  // When the writer next looks for streams that get no window; max while none is sending.
  std::chrono::steady_clock::time_point next_check_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t track_id_ = 0;
  bool tracked_ = false;
  bool stopping_ = false;
  bool reader_done_ = false;
};

}  // namespace

// The temporary shared pointer is enough: start spawns run with a share of its own before this one
// goes.
void start_h2_connection(tcp::socket socket, std::string preread,
                         std::shared_ptr<const ServerContext> server) {
  std::make_shared<H2Connection>(std::move(socket), std::move(preread), std::move(server))->start();
}

}  // namespace panel_server
