// The server over real loopback sockets: routing, refusals, body reading, the guard, the event
// socket and stopping.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "panel-server/event_ws.hpp"
#include "panel-server/testing/test_server.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::Client;
using testing::make_request;
using testing::TestServer;
namespace http = beast::http;
using http::verb;

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own. The
// bound is asked for after deflateInit2, since it depends on those settings, and one Z_FINISH call
// can then complete the stream; total_out trims the spare room.
std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// ZSTD_compressBound gives room for the worst case, so compressing in one call cannot run out of
// space; the result is then cut to the size the call returns.
std::string zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// The size of the answers a stalled reader is given: well past what the kernel buffers of a
// loopback connection hold.
constexpr std::size_t kLargeAnswer = 16 * 1024 * 1024;

// kLargeAnswer bytes made as they are sent.
class PatternSource final : public BodySource {
 public:
  // The size is what ends the body: read() keeps no position and would fill buffers for ever, so
  // the sender has to stop after this many bytes.
  std::uint64_t size() const override { return kLargeAnswer; }
  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    std::memset(buf, 'p', n);
    return n;
  }
};

// A whole file, which HTTP/1.1 sends with sendfile.
class FileSource final : public BodySource {
 public:
  // The source owns the descriptor until its destructor. A failed open leaves it negative, which
  // shows up as a failed pread in read().
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t size() const override { return kLargeAnswer; }
  // pread works from this object's own offset and leaves the descriptor's file position alone. End
  // of file and a read error both come back as nullopt.
  std::optional<std::size_t> read(char* buf, std::size_t n) override {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset_));
    if (got <= 0) return std::nullopt;
    offset_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
  // The span only lends the descriptor, so the source has to live until the last byte is sent. It
  // covers the whole file from 0, whatever read() has consumed.
  std::optional<FileSpan> file_span() const override { return FileSpan{fd_, 0, kLargeAnswer}; }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
};

// The stream is a temporary that is flushed and closed at the end of its statement, so the file is
// complete before the path is returned. Each call truncates and rewrites the same path.
std::string large_file() {
  const std::string path = ::testing::TempDir() + "server_test_large.bin";
  std::ofstream(path, std::ios::binary) << std::string(kLargeAnswer, 'f');
  return path;
}

// State shared between a test and its handlers. The tests declare it before the TestServer, whose
// lambda refers to it, so that it is destroyed after the server. The handlers hold their own
// shared_ptr copies, and the counter is atomic because they run on worker threads.
struct Fixture {
  std::shared_ptr<WsRegistry> registry = std::make_shared<WsRegistry>();
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);

  // Waits until a slow handler has started.
  void wait_entered() const {
    while (entered->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Router routes() const {
    Router r;
    // Answers with the path parameter and the body as the handler received it, so one string shows
    // both: a body of {} sent to /echo/left gives left:{}. The body is not parsed here, which lets
    // a body of spaces through.
    r.add("POST", "/echo/{side}", {Param::side}, BodyKind::json,
          [](Request req) -> net::awaitable<Response> {
            co_return json_response(200, req.params.at(0) + ":" + req.body);
          });
    r.add("POST", "/raw", {}, BodyKind::raw, [](Request req) -> net::awaitable<Response> {
      co_return text_response(200, std::to_string(req.body.size()));
    });
    // Reports the length that reached the handler, so "size 0" for a request that carried a body
    // shows that the body was not passed on.
    r.add("POST", "/nobody", {}, BodyKind::none, [](Request req) -> net::awaitable<Response> {
      co_return text_response(200, "size " + std::to_string(req.body.size()));
    });
    // Counts itself as entered before it first suspends, so once wait_entered() returns the
    // request is known to be in progress. The hour is far longer than any test waits.
    r.add("GET", "/never", {}, BodyKind::none, [e = entered](Request) -> net::awaitable<Response> {
      ++*e;
      net::steady_timer t(co_await net::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(net::use_awaitable);
      co_return text_response(200, "never");
    });
    // 300 ms leaves a test time to ask for a stop while the request is still open, yet keeps a
    // graceful stop short.
    r.add("GET", "/slow", {}, BodyKind::none, [e = entered](Request) -> net::awaitable<Response> {
      ++*e;
      net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(300));
      co_await t.async_wait(net::use_awaitable);
      co_return text_response(200, "late");
    });
    // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
    // would leave the call itself instead of surfacing when the result is awaited.
    r.add("GET", "/throw", {}, BodyKind::none, [](Request) -> net::awaitable<Response> {
      throw std::runtime_error("boom");
      co_return empty_response(200);
    });
    // None of the refusals tested in this file uses 503, so seeing it proves that the request got
    // past the guard and the router to a handler.
    r.add("GET", "/empty", {}, BodyKind::none,
          [](Request) -> net::awaitable<Response> { co_return empty_response(503); });
    // The whole answer sits in memory. Together with the next two routes this covers three ways of
    // sending a body of the same size.
    r.add("GET", "/large/text", {}, BodyKind::none, [](Request) -> net::awaitable<Response> {
      co_return text_response(200, std::string(kLargeAnswer, 't'));
    });
    // The text body stays empty and the source supplies the bytes; text_response is used for its
    // status and content type.
    r.add("GET", "/large/pieces", {}, BodyKind::none, [](Request) -> net::awaitable<Response> {
      Response res = text_response(200, "");
      res.source = std::make_shared<PatternSource>();
      co_return res;
    });
    r.add("GET", "/large/file", {}, BodyKind::none, [](Request) -> net::awaitable<Response> {
      Response res = text_response(200, "");
      res.source = std::make_shared<FileSource>(large_file());
      co_return res;
    });
    // The event socket works on the fixture's own registry, so a test can push events through a
    // Notifier and read client_count() directly.
    r.add_websocket("/api/ws", ws_handler(registry));
    return r;
  }
};

// The parts of an answer that the tests compare. An empty content_type means that the header must
// be absent.
struct Want {
  unsigned status;
  std::string content_type;
  std::string body;
};

// A missing Content-Type is turned into an empty string, so that answers without a body can be
// described with the same three values.
void expect_response(const testing::StringResponse& res, const Want& want) {
  EXPECT_EQ(res.result_int(), want.status);
  const auto ct = res.find(http::field::content_type);
  EXPECT_EQ(ct == res.end() ? std::string() : std::string(ct->value()), want.content_type);
  EXPECT_EQ(res.body(), want.body);
}

// Each case pairs a request with its exact answer, and several carry more than one fault on
// purpose: the refusal that comes back shows which check runs first.
TEST(ServerTest, RoutingRefusalsAndAnswers) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  const std::string host = server.host();
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    const char* name;
    http::request<http::string_body> req;
    Want want;
  };
  std::vector<Case> cases;
  cases.push_back({"no route", make_request(verb::get, "/nothing"), {404, "", ""}});
  // The path exists for POST only, and the other method is answered like an unknown path, with 404
  // and not 405.
  cases.push_back({"wrong method", make_request(verb::get, "/echo/left"), {404, "", ""}});
  // Three things are wrong here: the side, the content type and the truncated JSON. The 404 shows
  // that path parameters are checked before the content type, which would have given 400.
  cases.push_back({"bad typed side before body",
                   make_request(verb::post, "/echo/Left", "{", {{"Content-Type", "text/plain"}}),
                   {404, text, "unknown variant `Left`, expected `left` or `right`"}});
  cases.push_back({"no content type",
                   make_request(verb::post, "/echo/left", "{}"),
                   {400, text, "Content type error"}});
  // A charset parameter after the media type must not make the JSON check fail.
  cases.push_back({"json body",
                   make_request(verb::post, "/echo/right", R"({"name":"a"})",
                                {{"Content-Type", "application/json; charset=utf-8"}}),
                   {200, json, R"(right:{"name":"a"})"}});
  cases.push_back(
      {"gzip json body",
       make_request(verb::post, "/echo/left", gzip(R"({"x":1})"),
                    {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
       {200, json, R"(left:{"x":1})"}});
  cases.push_back(
      {"broken gzip",
       make_request(verb::post, "/echo/left", "not gzip",
                    {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
       {400, text,
        "Error that occur during reading payload: gzip stream: incorrect header check"}});
  // 3 << 20 is 3145728 spaces, which compress to far less than the limit of 2097152. The declared
  // length therefore passes, and only counting the decoded bytes can trigger the 413.
  cases.push_back(
      {"zstd bomb counted decoded",
       make_request(verb::post, "/echo/left", zstd(std::string(3 << 20, ' ')),
                    {{"Content-Type", "application/json"}, {"Content-Encoding", "zstd"}}),
       {413, text, "JSON payload has exceeded limit (2097152 bytes)."}});
  // The limit is inclusive: 2 * 1024 * 1024 = 2097152 bytes are still accepted, and the next case
  // fails with one byte more.
  cases.push_back({"json at the limit",
                   make_request(verb::post, "/echo/left", std::string(2097152, ' '),
                                {{"Content-Type", "application/json"}}),
                   {200, json, "left:" + std::string(2097152, ' ')}});
  // The message names the declared size, unlike the one for bytes counted on arrival: here the
  // refusal rests on Content-Length.
  cases.push_back(
      {"json over the declared limit",
       make_request(verb::post, "/echo/left", std::string(2097153, ' '),
                    {{"Content-Type", "application/json"}}),
       {413, text, "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes)."}});
  cases.push_back({"raw body any type",
                   make_request(verb::post, "/raw", std::string(70000, 'x'),
                                {{"Content-Type", "application/octet-stream"}}),
                   {200, text, "70000"}});
  cases.push_back({"body of a route without one is ignored",
                   make_request(verb::post, "/nobody", "ignored"),
                   {200, text, "size 0"}});
  // An exception that escapes a handler becomes a 500 with its what() text as JSON; the following
  // cases show the server still answering.
  cases.push_back(
      {"stray exception", make_request(verb::get, "/throw"), {500, json, R"({"error":"boom"})"}});
  cases.push_back({"empty 503", make_request(verb::get, "/empty"), {503, "", ""}});
  // The path has no route and would give 404, so the 403 shows that the guard runs before routing.
  cases.push_back({"foreign host",
                   make_request(verb::get, "/nothing", "", {{"Host", "evil:80"}}),
                   {403, text, "forbidden"}});
  cases.push_back({"foreign origin on a JSON route",
                   make_request(verb::post, "/echo/left", "{}",
                                {{"Host", host},
                                 {"Origin", "http://evil.example"},
                                 {"Content-Type", "application/json"}}),
                   {403, text, "forbidden"}});
  // No Origin is sent, so Sec-Fetch-Site alone has to be enough for a refusal; otherwise /empty
  // would answer 503.
  cases.push_back({"cross-site fetch",
                   make_request(verb::get, "/empty", "", {{"Sec-Fetch-Site", "cross-site"}}),
                   {403, text, "forbidden"}});
  cases.push_back(
      {"own origin",
       make_request(verb::get, "/empty", "", {{"Host", host}, {"Origin", "http://" + host}}),
       {503, "", ""}});
  // The event socket's own handshake answers a request that is no upgrade.
  cases.push_back({"plain GET of the event socket",
                   make_request(verb::get, "/api/ws", "", {{"Host", host}}),
                   {400, "", "The WebSocket handshake Connection field is missing"}});

  // All on one keep-alive connection, except where a refusal closes it.
  auto client = std::make_unique<Client>(server.port());
  // The loop variable is a mutable reference because the request is moved out of the case; its
  // name and expected answer stay usable.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = client->send(std::move(c.req));
    expect_response(res, c.want);
    // Some refusals end the connection, for instance with part of a body unread. Sending the next
    // case on it would fail for a reason unrelated to that case.
    if (!res.keep_alive()) client = std::make_unique<Client>(server.port());
  }
}

TEST(ServerTest, ChunkedBodiesCountedAsTheyArrive) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  Client client(server.port());
  auto req = make_request(verb::post, "/echo/left", std::string(2097153, ' '),
                          {{"Content-Type", "application/json"}});
  // Chunked framing carries no Content-Length, so the server cannot refuse from the headers. The
  // body is one byte over the limit and is caught only by counting, hence the "has exceeded"
  // wording.
  req.chunked(true);
  http::write(client.socket(), req);
  expect_response(client.read(), {413, "text/plain; charset=utf-8",
                                  "JSON payload has exceeded limit (2097152 bytes)."});
}

TEST(ServerTest, ExpectContinue) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  {
    Client client(server.port());
    client.write_raw("POST /echo/left HTTP/1.1\r\nHost: " + server.host() +
                     "\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer has to arrive while the body is still held back. A server that waited for
    // the body first would leave this read blocked.
    const auto cont = client.read();
    EXPECT_EQ(cont.result_int(), 100u);
    client.write_raw("{}");
    expect_response(client.read(), {200, "application/json", "left:{}"});
  }
  {
    // Refused from the headers: the answer comes at once, without 100 Continue.
    Client client(server.port());
    // The two declared bytes are never sent, so an answer can come only if the content type is
    // checked before the body is awaited. The request also has no Host header, which the guard
    // lets pass.
    client.write_raw(
        "POST /echo/left HTTP/1.1\r\nContent-Type: text/plain\r\n"
        "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    expect_response(client.read(), {400, "text/plain; charset=utf-8", "Content type error"});
  }
}

TEST(ServerTest, RawBodyDeclaredOverTheLimit) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  Client client(server.port());
  // 536870913 is 512 MiB plus one byte. Only three bytes follow, so the 413 must come from the
  // declared length.
  client.write_raw("POST /raw HTTP/1.1\r\nContent-Length: 536870913\r\n\r\nabc");
  expect_response(client.read(), {413, "text/plain; charset=utf-8", "payload reached size limit"});
}

// Whether the server has closed the client's connection: the next read ends (no answer).
bool closed_by_server(Client& client) {
  // The read blocks without a time limit of its own, so the caller relies on the server to end the
  // connection. A byte that does arrive leaves ec clear and gives false. A reset counts as closed
  // because closing a socket with unread input can send one instead of an orderly end.
  beast::error_code ec;
  char byte;
  client.socket().read_some(net::buffer(&byte, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

TEST(ServerTest, StalledBodyIsClosedAfterTheDeadlineAndAMovingOneIsKept) {
  Fixture f;
  // The deadline is cut from 30 seconds to 1.5 so that both the stalled and the moving body can be
  // tried quickly.
  TestServer server([&] { return f.routes(); }, 2,
                    [](ServerSetup& s) { s.body_idle_timeout = std::chrono::milliseconds(1500); });
  {
    // Declares 100 bytes and sends 3: the read blocks until the server gives up on it.
    Client client(server.port());
    client.write_raw(
        "POST /echo/left HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{\"a");
    EXPECT_TRUE(closed_by_server(client));
  }
  {
    // One byte every 250 ms, 12 bytes in all: longer than the deadline, never idle for it.
    Client client(server.port());
    client.write_raw(
        "POST /raw HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 12\r\n\r\n");
    // Twelve pauses of 250 ms make 3000 ms, twice the deadline, while no single gap comes near it.
    // A deadline on the whole body instead of on idleness would fail here.
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      client.write_raw("x");
    }
    expect_response(client.read(), {200, "text/plain; charset=utf-8", "12"});
  }
  {
    // A body the route does not read: a small one is drained and the connection stays open.
    Client client(server.port());
    auto small = make_request(verb::post, "/nobody", std::string(1000, 'x'));
    const auto res = client.send(std::move(small));
    expect_response(res, {200, "text/plain; charset=utf-8", "size 0"});
    EXPECT_TRUE(res.keep_alive());
  }
  {
    // A large unread one is not drained: answered, then the connection is closed.
    Client client(server.port());
    // A billion bytes are declared and three sent. Draining the rest to reuse the connection would
    // take too long, so the answer must come first and announce the close.
    client.write_raw("POST /nobody HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\nxyz");
    const auto res = client.read();
    expect_response(res, {200, "text/plain; charset=utf-8", "size 0"});
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(closed_by_server(client));
  }
}

// Whether the server has ended the connection of client socket `fd` (closed or reset it), as
// its kernel tells without reading from it; waits for it up to a liveness bound.
bool ended_by_server(int fd) {
  // The state is polled because a read would free receive buffer space and let a stalled write
  // move again, undoing the very condition under test. The 60 seconds only keep a failing test
  // from hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    tcp_info info{};
    socklen_t n = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return true;
    // An orderly close by the peer moves this end to CLOSE_WAIT and a reset moves it to CLOSE, so
    // any state but ESTABLISHED means that the server has ended the connection.
    if (info.tcpi_state != TCP_ESTABLISHED) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A client socket with a small receive buffer, so that what it leaves unread stops the server.
net::ip::tcp::socket small_window_socket(net::io_context& ioc, std::uint16_t port) {
  net::ip::tcp::socket socket(ioc);
  socket.open(net::ip::tcp::v4());
  // The buffer size has to be set after open(), which creates the descriptor, and before
  // connect(), because the window scaling is agreed in the handshake.
  socket.set_option(net::socket_base::receive_buffer_size(16 * 1024));
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  return socket;
}

// A reader that stops loses its connection once the answer has gone the write time-out
// without the peer taking a byte, whichever way the body is sent; one that reads slowly, but
// reads, keeps it for as long as the answer takes, longer than the time-out.
TEST(ServerTest, StalledReaderIsClosedAfterTheWriteDeadlineAndASlowOneIsKept) {
  Fixture f;
  TestServer server([&] { return f.routes(); }, 2,
                    [](ServerSetup& s) { s.write_timeout = std::chrono::milliseconds(1000); });
  for (const char* path : {"/large/text", "/large/pieces", "/large/file"}) {
    SCOPED_TRACE(path);
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
    net::io_context ioc;
    {
      auto stalled = small_window_socket(ioc, server.port());
      // Nothing is read after this, so the small window fills and the server's write stops making
      // progress.
      net::write(stalled, net::buffer(request));
      EXPECT_TRUE(ended_by_server(stalled.native_handle()));
    }
    auto slow = small_window_socket(ioc, server.port());
    // Drops the final blank line's two characters and adds a header before a new one. With
    // Connection: close the server ends the connection after the answer, which is what ends the
    // read loop.
    const std::string closing = request.substr(0, request.size() - 2) + "Connection: close\r\n\r\n";
    net::write(slow, net::buffer(closing));
    std::string head;
    std::size_t received = 0;
    std::vector<char> buf(64 * 1024);
    beast::error_code ec;
    while (!ec) {
      // Reads about 1 MiB and then pauses 150 ms. For 16 MiB that is some 16 pauses, or 2400 ms,
      // well over the 1000 ms time-out, although each pause is far below it.
      for (std::size_t step = 0; step < 1024 * 1024 && !ec;) {
        const std::size_t n = slow.read_some(net::buffer(buf), ec);
        // Keeps only the start of the stream, under 8 KiB in all, which is enough to find the end
        // of the head without storing 16 MiB.
        if (head.size() < 4096) head.append(buf.data(), std::min<std::size_t>(n, 4096));
        step += n;
        received += n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(ec, net::error::eof);
    const auto head_end = head.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The 4 is the blank line's \r\n\r\n. Comparing the total shows that the slow reader got the
    // body in full, neither cut short nor padded.
    EXPECT_EQ(received, head_end + 4 + kLargeAnswer);
  }
  // The server goes on answering.
  Client client(server.port());
  EXPECT_EQ(client.send(make_request(verb::get, "/empty")).result_int(), 503u);
}

TEST(ServerTest, HeadersUpTo64KiB) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  {
    Client client(server.port());
    // 60000 bytes plus the rest of the head stay below 64 * 1024 = 65536; the 70000 of the second
    // request do not, and get 431.
    client.write_raw("GET /empty HTTP/1.1\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 503u);
  }
  {
    Client client(server.port());
    client.write_raw("GET /empty HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 431u);
  }
}

// A blocking WebSocket client. Its io_context is never run, as only synchronous calls are used,
// but it must be declared before the stream that is built on it.
class WsClient {
 public:
  WsClient(std::uint16_t port, std::string origin = {}) : ws_(ioc_) {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    if (!origin.empty()) {
      // The decorator edits the upgrade request, so it has to be set before the handshake sends
      // it.
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    }
    // The error is stored and not thrown, so that a test can look at a refused upgrade; a failed
    // TCP connect still throws.
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/api/ws", error_);
  }
  beast::error_code handshake_error() const { return error_; }
  const websocket::response_type& handshake_response() const { return response_; }
  // Returns one whole message, blocking until it arrives, and throws if the connection closes
  // first.
  std::string read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  websocket::stream<net::ip::tcp::socket>& ws() { return ws_; }

 private:
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
  websocket::response_type response_;
  beast::error_code error_;
};

TEST(ServerTest, EventSocketGreetsThenPushes) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  WsClient a(server.port());
  ASSERT_FALSE(a.handshake_error()) << a.handshake_error().message();
  EXPECT_EQ(a.read(), R"({"event":"terminal_state","open":false,"side":"left"})");
  EXPECT_EQ(a.read(), R"({"event":"terminal_state","open":false,"side":"right"})");
  EXPECT_EQ(a.read(), R"({"event":"terminal_expanded","expanded":false,"side":""})");

  // What the client sends is ignored, and it stays registered.
  a.ws().text(true);
  a.ws().write(net::buffer(std::string("hello")));
  Notifier n(f.registry);
  n.terminal_expanded("right", true);
  EXPECT_EQ(a.read(), R"({"event":"terminal_expanded","expanded":true,"side":"right"})");
  // nlohmann::json keeps object keys sorted, so b, a goes out as a, b; the exact string
  // comparisons depend on this.
  n.panel_updated("left", nlohmann::json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(a.read(), R"({"event":"panel_updated","side":"left","state":{"a":2,"b":1}})");

  WsClient b(server.port(), "http://localhost:" + std::to_string(server.port()));
  ASSERT_FALSE(b.handshake_error());
  // Skips the two terminal_state greetings. The third shows that a newcomer is told the current
  // expanded state, set before it connected, and not the initial one.
  b.read();
  b.read();
  EXPECT_EQ(b.read(), R"({"event":"terminal_expanded","expanded":true,"side":"right"})");
  EXPECT_EQ(f.registry->client_count(), 2u);

  // A large message from the client is dropped as it arrives, not refused.
  a.ws().binary(true);
  // The read below still gets its event after these 300000 bytes, which shows that an oversized
  // message does not end the connection.
  a.ws().write(net::buffer(std::string(300000, 'z')));
  const std::string big = std::string(200000, 'q');
  n.panel_updated("left", nlohmann::json{{"big", big}});
  EXPECT_EQ(a.read(), R"({"event":"panel_updated","side":"left","state":{"big":")" + big + "\"}}");
  EXPECT_EQ(f.registry->client_count(), 2u);
}

TEST(ServerTest, EventSocketUpgradeIsGuarded) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host, origin;
    unsigned status;
  };
  // The accepted rows mix loopback names: Host and Origin need not match each other, but each must
  // name a loopback host with the bound port. A null origin, https, or a Host without the port is
  // refused.
  const Case kCases[] = {
      {"127.0.0.1:" + port, "", 101},
      {"localhost:" + port, "http://localhost:" + port, 101},
      {"[::1]:" + port, "http://127.0.0.1:" + port, 101},
      {"evil.example:" + port, "", 403},
      {"127.0.0.1:" + port, "http://evil.example", 403},
      {"127.0.0.1:" + port, "null", 403},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port, 403},
      {"127.0.0.1", "", 403},
  };
  std::size_t accepted = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), server.port()});
    if (!c.origin.empty()) {
      ws.set_option(websocket::stream_base::decorator(
          [o = c.origin](websocket::request_type& r) { r.set(http::field::origin, o); }));
    }
    websocket::response_type res;
    beast::error_code ec;
    // This overload also fills in the response when the upgrade is refused, so the status can be
    // compared for both outcomes.
    ws.handshake(res, c.host, "/api/ws", ec);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 101) ++accepted;
  }
  // Registration happens on the worker once the upgrade is answered.
  for (int i = 0; i < 200 && f.registry->client_count() < accepted; ++i) {
    // Waits at most 200 * 5 ms, one second, and stops as soon as the count is reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.registry->client_count(), accepted);
}

// An event client that stops reading in the middle of a large event is closed once the write
// has taken no byte for the write time-out, and the next broadcast drops it; one that reads
// is served on.
TEST(ServerTest, EventClientThatStopsReadingIsClosedAfterTheWriteDeadline) {
  Fixture f;
  TestServer server([&] { return f.routes(); }, 2,
                    [](ServerSetup& s) { s.write_timeout = std::chrono::milliseconds(1000); });
  WsClient stalled(server.port());
  WsClient reading(server.port());
  // Takes the three greetings off both sockets, so that the large event is the next message on
  // each.
  for (int i = 0; i < 3; ++i) {
    stalled.read();
    reading.read();
  }
  // Zero lifts Beast's default limit of 16 MiB per message, which this event exceeds by its JSON
  // wrapping.
  reading.ws().read_message_max(0);
  // The reading client has to run on its own thread before the event is pushed; left unread, it
  // would run into the write time-out as well.
  auto reader = std::async(std::launch::async, [&] { return reading.read().size(); });
  Notifier n(f.registry);
  n.panel_updated("left", nlohmann::json{{"big", std::string(kLargeAnswer, 'e')}});
  EXPECT_GT(reader.get(), kLargeAnswer);
  EXPECT_TRUE(ended_by_server(stalled.ws().next_layer().native_handle()));
  // The broadcast comes after the stalled connection is seen to have ended, because it is what
  // removes that client from the registry and brings the count to 1.
  n.terminal_state("left", true);
  EXPECT_EQ(reading.read(), R"({"event":"terminal_state","open":true,"side":"left"})");
  EXPECT_EQ(f.registry->client_count(), 1u);
}

TEST(ServerTest, GracefulStopFinishesRequestsAndClosesSocketsGoingAway) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  WsClient ws(server.port());
  // With the greetings consumed, the next read on this socket can only meet the close.
  for (int i = 0; i < 3; ++i) ws.read();
  Client client(server.port());
  // Only writes the request: waiting for the answer here would leave nothing in progress when the
  // stop is asked for.
  http::write(client.socket(), make_request(verb::get, "/slow"));
  f.wait_entered();

  // Runs on another thread because a graceful stop waits for /slow, while this thread has to read
  // both connections in the meantime.
  auto stopped = std::async(std::launch::async, [&] { return server.stop(true); });
  beast::flat_buffer b;
  beast::error_code ec;
  ws.ws().read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.ws().reason().code, websocket::close_code::going_away);

  const auto res = client.read();
  EXPECT_EQ(res.body(), "late");
  // The client did not ask for a close; the server announces it because it is stopping.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(stopped.get(), ServerExit::stopped);
}

TEST(ServerTest, ImmediateStopDoesNotWait) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  Client client(server.port());
  // A request that would never finish does not hold the stop up.
  http::write(client.socket(), make_request(verb::get, "/never"));
  f.wait_entered();
  EXPECT_EQ(server.stop(false), ServerExit::stopped);
  // The request was dropped with its connection, so there is no answer to read.
  EXPECT_ANY_THROW(client.read());
}

TEST(ServerTest, InterruptSignalStops) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  // The signal goes to the test process itself, whose default action would be to end; the server's
  // own handling has to take it.
  std::raise(SIGINT);
  EXPECT_EQ(server.stop(false), ServerExit::stopped);
}

TEST(ServerTest, BindFailureIsReported) {
  Fixture f;
  TestServer first([&] { return f.routes(); });
  ServerSetup setup;
  // The first server still holds this port, so the second bind must fail. run_server then returns
  // at once and can be called without a thread of its own.
  setup.port = first.port();
  setup.workers = 1;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_server(setup), ServerExit::bind_failed);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // 98 is Linux's number for EADDRINUSE.
  EXPECT_EQ(err, "[API] Failed to bind port " + std::to_string(first.port()) +
                     ": Address already in use (os error 98)\n");
}

TEST(ServerTest, ApiLines) {
  struct Case {
    const char* host;
    bool webui;
    const char* shown;
  };
  const Case kCases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"127.0.0.1", false, "127.0.0.1"},
      {"0.0.0.0", true, "localhost"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + (c.webui ? " webui" : ""));
    auto control = std::make_shared<ServerControl>();
    ServerSetup setup;
    setup.host = c.host;
    setup.workers = 1;
    setup.serve_webui = c.webui;
    setup.control = control;
    ::testing::internal::CaptureStdout();
    // run_server blocks until stopped, so it gets its own thread and a copy of the setup; the copy
    // shares the same control object.
    std::thread t([setup] { run_server(setup); });
    // Port 0 lets the system choose, so the number is known only after the bind. If the bind
    // fails, value() throws.
    const auto port = std::to_string(control->wait_bound().value());
    control->request_stop(false);
    // Joining before the captured output is taken makes sure that the server has finished
    // printing.
    t.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string base = std::string("http://") + c.shown + ":" + port + "/";
    std::string want = "[API] REST API listening on " + base + "api/\n";
    if (c.webui) want = "[API] Web UI available at " + base + "\n" + want;
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace panel_server
