// The terminal socket and the expand route over real loopback sockets, with the real route
// table, the real mirrors and a command channel read by the test in place of the panel thread.

#include "panel-server/terminal_ws.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "panel-server/routes.hpp"
#include "panel-server/term_mirror.hpp"
#include "panel-server/testing/test_server.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using testing::Client;
using testing::make_request;
using testing::TestServer;

// Calls parse_resize directly, with no server. It separates three outcomes: a usable size, a
// resize object whose members fall back to the default one by one, and text that is no resize at
// all and so must stay keystrokes.
TEST(ParseResize, ReadsSizesAndLeavesEverythingElseAsKeystrokes) {
  struct Case {
    std::string_view name, text;
    std::optional<TerminalSize> want;
  };
  // TerminalSize lists rows first while the JSON here lists cols first, so cols 120 and rows 40
  // become {40, 120}. 65616 is 65536 + 80, so its low 16 bits are 80. 18446744073709551615 is the
  // largest 64-bit value with all bits set, which leaves 65535; one more no longer fits and gives
  // the default 80. 100.0 and 1e2 are whole in value but not written as integers, so they also
  // give 80, while rows keeps its 30.
  const Case cases[] = {
      {"both", R"({"resize":{"cols":120,"rows":40}})", TerminalSize{40, 120}},
      {"empty object", R"({"resize":{}})", TerminalSize{24, 80}},
      {"not an object", R"({"resize":5})", TerminalSize{24, 80}},
      {"low 16 bits", R"({"resize":{"cols":65616,"rows":30}})", TerminalSize{30, 80}},
      {"negative", R"({"resize":{"cols":-1,"rows":30}})", TerminalSize{30, 80}},
      {"fraction", R"({"resize":{"cols":100.0,"rows":30}})", TerminalSize{30, 80}},
      {"exponent", R"({"resize":{"cols":1e2,"rows":30}})", TerminalSize{30, 80}},
      {"text", R"({"resize":{"cols":"100","rows":30}})", TerminalSize{30, 80}},
      {"largest", R"({"resize":{"cols":18446744073709551615,"rows":30}})", TerminalSize{30, 65535}},
      {"past u64", R"({"resize":{"cols":18446744073709551616,"rows":30}})", TerminalSize{30, 80}},
      {"command line", "ls -la\r", std::nullopt},
      {"object without resize", R"({"cols":120})", std::nullopt},
      {"bare number", "5", std::nullopt},
      {"array", R"([{"resize":{}}])", std::nullopt},
      {"broken json", R"({"resize":{)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_resize(c.text), c.want);
  }
}

// A complete set of headers that passes the check, with the lower-case names that
// websocket_handshake_error expects. The values "keep-alive, Upgrade" and "WebSocket" also show
// that Connection is read as a list and that letter case in these values does not matter.
std::vector<Header> upgrade_headers() {
  return {{"host", "127.0.0.1:1"},
          {"connection", "keep-alive, Upgrade"},
          {"upgrade", "WebSocket"},
          {"sec-websocket-version", "13"},
          {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// Each failing row spoils one header of an otherwise valid set, so the reason returned can only
// come from that header.
TEST(WebsocketHandshake, NamesTheFirstProblem) {
  struct Case {
    std::string_view name, header, value;  // value "" removes the header
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"valid", "", "", std::nullopt},
      {"no upgrade", "upgrade", "", "No WebSocket Upgrade header found"},
      {"other upgrade", "upgrade", "h2c", "No WebSocket Upgrade header found"},
      {"no connection upgrade", "connection", "keep-alive", "No Connection upgrade"},
      {"no version", "sec-websocket-version", "", "WebSocket version header is required"},
      {"old version", "sec-websocket-version", "8", "Unsupported WebSocket version"},
      {"no key", "sec-websocket-key", "", "Handshake error"},
      {"malformed key", "sec-websocket-key", "short", "Handshake error"},
      {"no host", "host", "", "Handshake error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = upgrade_headers();
    // Erasing first makes the pushed value a replacement instead of a second header of the same
    // name. The "valid" row has an empty header name, which matches nothing, so its set stays
    // whole.
    std::erase_if(headers, [&](const Header& h) { return h.name == c.header; });
    if (!c.value.empty()) headers.push_back({std::string(c.header), std::string(c.value)});
    // 11 is Beast's number for HTTP/1.1.
    EXPECT_EQ(websocket_handshake_error("GET", 11, headers), c.want);
  }
}

// Plays the panel thread: routes put commands into the channel and the test takes them out, while
// text sent to the two outputs stands for what the terminals print. Members are initialized in
// declaration order, so the outputs must come before the mirrors, and the channel and mirrors
// before the state. Tests declare the Fixture before the TestServer, so the server thread is
// stopped and joined before anything it uses goes away.
struct Fixture {
  common::Channel<ApiCmd> commands = common::make_channel<ApiCmd>(64);
  TermMirror::Output left_output{1024};
  TermMirror::Output right_output{1024};
  TermMirrors mirrors = start_term_mirrors(left_output, right_output);
  std::shared_ptr<const ApiState> state = make_api_state(
      commands.sender, std::make_shared<WsRegistry>(), "", "", mirrors.left, mirrors.right);
  // Runs only inside next_command, on the test's own thread; the server does its work on other
  // threads.
  net::io_context ioc;

  Router routes() { return build_api_routes(state, false); }

  // The next command the panel thread would get, or none within `limit`.
  std::optional<ApiCmd> next_command(std::chrono::milliseconds limit = 5000ms) {
    // Races the channel against a timer. The operator || finishes with the side that completes
    // first and cancels the other, so index 1 means that the time ran out, and no receive stays
    // pending to swallow a later command.
    auto wait = [this, limit]() -> net::awaitable<std::optional<ApiCmd>> {
      net::steady_timer timer(ioc, limit);
      auto got = co_await (commands.receiver.recv() || timer.async_wait(net::use_awaitable));
      if (got.index() == 1) co_return std::nullopt;
      co_return std::get<0>(std::move(got));
    };
    auto done = net::co_spawn(ioc, wait(), net::use_future);
    // A context whose run has ended for lack of work stays stopped, so without the restart the
    // second call would return at once and the future would never be filled. Once run returns, the
    // coroutine is done and get does not block.
    ioc.restart();
    ioc.run();
    return done.get();
  }

  // Takes the next command and expects it to be a T. A command of another type is reported and
  // lost, not put back, so a test must take commands in the order in which its requests cause
  // them. After a time-out the result is none without a failure of its own, which is why callers
  // assert on it.
  template <class T>
  std::optional<T> next_as() {
    auto cmd = next_command();
    if (!cmd) return std::nullopt;
    if (auto* v = std::get_if<T>(&cmd->value)) return std::move(*v);
    ADD_FAILURE() << "another command arrived, index " << cmd->value.index();
    return std::nullopt;
  }
};

// A blocking WebSocket client for one side's terminal. Its io_context is never run, because only
// synchronous calls are used; it is declared before the stream because the socket is built on it.
class TermClient {
 public:
  // Connecting throws on failure, but a refused handshake is only stored in error_, so each test
  // has to check handshake_error before it reads or writes.
  TermClient(std::uint16_t port, std::string side = "left") : ws_(ioc_) {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};  // a read that hangs fails the test instead
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Beast calls this from inside a read, so a pong that has already arrived stays unnoticed
    // until the test reads again.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port),
                  "/api/panel/" + side + "/terminal/ws", error_);
  }
  beast::error_code handshake_error() const { return error_; }

  // One binary frame's bytes; fails the test for a text frame.
  std::string read() {
    beast::flat_buffer b;
    ws_.read(b, error_);
    // The error comes back as text, so a failed comparison prints the cause and a test that
    // expects a closed socket can look for the "<error:" prefix.
    if (error_) return "<error: " + error_.message() + ">";
    EXPECT_TRUE(ws_.got_binary());
    return beast::buffers_to_string(b.data());
  }
  // Throws when the write fails, unlike send_binary. The text or binary mode stays set on the
  // stream between messages, so both senders set it each time.
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    // Keeps the error instead of throwing, because the server may close the socket while an
    // oversized frame is still being written.
    ws_.write(net::buffer(bytes), error_);
  }
  websocket::stream<net::ip::tcp::socket>& ws() { return ws_; }
  const std::vector<std::string>& pongs() const { return pongs_; }
  beast::error_code last_error() const { return error_; }

 private:
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
  websocket::response_type response_;
  beast::error_code error_;
  std::vector<std::string> pongs_;
};

// Follows one socket through opening, output, resizing and input, then adds a second socket on the
// same side and one on the other side. Each forwarded command is taken before the next step, so
// that next_as finds the expected type.
TEST(TerminalSocket, OpensStreamsAndForwardsInput) {
  Fixture f;
  TestServer server([&] { return f.routes(); });

  TermClient a(server.port());
  ASSERT_FALSE(a.handshake_error()) << a.handshake_error().message();
  auto open = f.next_as<ApiCmd::TerminalOpen>();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->side, PanelSide::left);

  // Nothing was ever printed: no snapshot frame, the first frame is live output.
  f.left_output.send("hello ");
  EXPECT_EQ(a.read(), "hello ");

  a.send_text(R"({"resize":{"cols":120,"rows":40}})");
  auto resize = f.next_as<ApiCmd::TerminalResize>();
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->side, PanelSide::left);
  EXPECT_EQ(resize->rows, 40);
  EXPECT_EQ(resize->cols, 120);

  // A shell line, a JSON object without "resize" and a bare JSON number all have to arrive
  // unchanged as input.
  for (const std::string text : {"echo hi\r", R"({"cols":1})", "5"}) {
    a.send_text(text);
    auto input = f.next_as<ApiCmd::TerminalInput>();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->data, text);
  }
  // The explicit length of 5 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "ls". The byte 0xff is not valid UTF-8, so these keystrokes
  // can travel only in a binary frame.
  a.send_binary(std::string("ls\0\xff\r", 5));
  auto input = f.next_as<ApiCmd::TerminalInput>();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->data, std::string("ls\0\xff\r", 5));

  // A second socket joins: the scrollback in one frame, then the same live output as the first.
  f.left_output.send("again");
  // Waiting until the first socket has this chunk makes it past output for the second one, which
  // then gets "hello " and "again" joined in a single frame.
  EXPECT_EQ(a.read(), "again");
  TermClient b(server.port());
  ASSERT_FALSE(b.handshake_error());
  // Every accepted socket asks for the terminal again, even when the side already has one, so this
  // command has to be taken out too.
  ASSERT_TRUE(f.next_as<ApiCmd::TerminalOpen>());
  EXPECT_EQ(b.read(), "hello again");
  f.left_output.send("world");
  EXPECT_EQ(a.read(), "world");
  EXPECT_EQ(b.read(), "world");

  // The right side has its own scrollback.
  TermClient r(server.port(), "right");
  ASSERT_FALSE(r.handshake_error());
  auto right_open = f.next_as<ApiCmd::TerminalOpen>();
  ASSERT_TRUE(right_open);
  EXPECT_EQ(right_open->side, PanelSide::right);
  f.right_output.send("R");
  EXPECT_EQ(r.read(), "R");
}

TEST(TerminalSocket, PingCloseAndOversizedFrames) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  {
    TermClient a(server.port());
    ASSERT_FALSE(a.handshake_error());
    ASSERT_TRUE(f.next_as<ApiCmd::TerminalOpen>());
    a.ws().ping("p1");
    f.left_output.send("x");
    EXPECT_EQ(a.read(), "x");
    // The pong is read with the next frame that follows it.
    for (int i = 0; i < 5 && a.pongs().empty(); ++i) {
      f.left_output.send("y");
      EXPECT_EQ(a.read(), "y");
    }
    EXPECT_EQ(a.pongs(), std::vector<std::string>{"p1"});
    beast::error_code ec;
    a.ws().close(websocket::close_code::normal, ec);  // waits for the server's close frame
    EXPECT_FALSE(ec) << ec.message();
  }
  {
    // A paste larger than a frame may be closes that socket only.
    TermClient big(server.port());
    ASSERT_FALSE(big.handshake_error());
    ASSERT_TRUE(f.next_as<ApiCmd::TerminalOpen>());
    // The scrollback is "x" followed by as many "y" as the loop above needed, so only its first
    // character is certain.
    EXPECT_EQ(big.read().substr(0, 1), "x");  // the scrollback
    // 65,537 bytes, the smallest size that is refused.
    big.send_binary(std::string(kTerminalFrameLimit + 1, 'a'));
    EXPECT_EQ(big.read().substr(0, 7), "<error:");
    // The code comes from the server's close frame, which the failed read above has taken in.
    EXPECT_EQ(big.ws().reason().code, websocket::close_code::too_big);
  }
  // Absence can only be shown by waiting, so the limit is 200 ms instead of the usual five
  // seconds.
  EXPECT_FALSE(f.next_command(200ms)) << "no keystrokes from the refused frame";
  // A new socket still opens and gets the old scrollback, so the refused frame ended neither the
  // server nor the side's output.
  TermClient next(server.port());
  ASSERT_FALSE(next.handshake_error());
  ASSERT_TRUE(f.next_as<ApiCmd::TerminalOpen>());
  EXPECT_EQ(next.read().substr(0, 1), "x");  // the scrollback
}

// Goes through the whole server with plain HTTP requests, so that status, reason phrase and body
// of each refusal can be compared.
TEST(TerminalSocket, RefusedUpgradesStartNoTerminal) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  struct Case {
    std::string_view name, side, header, value;
    unsigned status;
    std::string_view reason, body;
  };
  // A bad side gives the standard reason and a JSON body, while a bad handshake puts its message
  // in the reason phrase and leaves the body empty. The last row has both problems and gets the
  // answer about the side, which fixes the order of the two checks.
  const Case cases[] = {
      {"capital side", "LEFT", "", "", 400, "Bad Request", R"({"error":"unknown side: LEFT"})"},
      {"old version", "left", "sec-websocket-version", "12", 400, "Unsupported WebSocket version",
       ""},
      {"no version", "left", "sec-websocket-version", "", 400,
       "WebSocket version header is required", ""},
      {"malformed key", "left", "sec-websocket-key", "abc", 400, "Handshake error", ""},
      {"foreign page", "left", "origin", "http://evil.example", 403, "Forbidden", "forbidden"},
      // Requests that are no upgrade at all reach the route too.
      {"no upgrade header", "left", "upgrade", "", 400, "No WebSocket Upgrade header found", ""},
      {"upgrade without connection upgrade", "left", "connection", "keep-alive", 400,
       "No Connection upgrade", ""},
      {"capital side, no upgrade header", "LEFT", "upgrade", "", 400, "Bad Request",
       R"({"error":"unknown side: LEFT"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", server.host()},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // The table has lower-case names and the request has the usual mixed case, hence the
    // comparison without case. A row with an empty header name removes nothing and sends a
    // complete upgrade.
    std::erase_if(headers, [&](const auto& h) { return beast::iequals(h.first, c.header); });
    if (!c.value.empty()) headers.emplace_back(c.header, c.value);
    // A new connection for each row keeps one refusal from affecting the next.
    Client client(server.port());
    auto res = client.send(make_request(
        http::verb::get, "/api/panel/" + std::string(c.side) + "/terminal/ws", "", headers));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.reason(), c.reason);
    EXPECT_EQ(res.body(), c.body);
  }
  for (const char* side : {"left", "LEFT"}) {
    // A plain GET is no upgrade at all.
    SCOPED_TRACE(side);
    Client client(server.port());
    auto res = client.send(make_request(http::verb::get,
                                        "/api/panel/" + std::string(side) + "/terminal/ws", "",
                                        {{"Host", server.host()}}));
    EXPECT_EQ(res.result_int(), 400u);
    // side is a const char*, so one operand is made a string_view to compare the text and not the
    // pointers.
    EXPECT_EQ(res.reason(), side == std::string_view("left") ? "No WebSocket Upgrade header found"
                                                             : "Bad Request");
  }
  // One check at the end covers all the requests above, since a command from any of them would
  // still be waiting in the channel.
  EXPECT_FALSE(f.next_command(200ms));
}

TEST(TerminalExpand, SendsTheFlagAndChecksTheSide) {
  Fixture f;
  TestServer server([&] { return f.routes(); });
  Client client(server.port());
  // All posts share one connection, so each refusal here must also leave it usable for the next
  // request.
  auto post = [&](std::string side, std::string body) {
    return client.send(
        make_request(http::verb::post, "/api/panel/" + side + "/terminal/expand", std::move(body),
                     {{"Host", server.host()}, {"Content-Type", "application/json"}}));
  };
  auto ok = post("left", R"({"expanded":true})");
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(ok.body(), R"({"ok":true})");
  auto cmd = f.next_as<ApiCmd::SetTerminalExpanded>();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->side, PanelSide::left);
  EXPECT_TRUE(cmd->expanded);

  auto middle = post("middle", R"({"expanded":false})");
  EXPECT_EQ(middle.result_int(), 400u);
  EXPECT_EQ(middle.body(), R"({"error":"unknown side: middle"})");
  // Both the side and the body are wrong here, and the answer is about the body, so the body is
  // parsed before the side is checked. Searching backwards from position 0 can match only at the
  // start, which makes this a test for the prefix.
  auto bad_body = post("middle", R"({"expanded":1})");
  EXPECT_EQ(bad_body.result_int(), 400u);
  EXPECT_EQ(bad_body.body().rfind("Json deserialize error: ", 0), 0u) << bad_body.body();
  EXPECT_FALSE(f.next_command(200ms));

  // With the panel thread gone the route still answers ok.
  f.commands.receiver.reset();
  EXPECT_EQ(post("right", R"({"expanded":true})").result_int(), 200u);
}

}  // namespace
}  // namespace panel_server
