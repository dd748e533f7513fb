// HTTP/2 with prior knowledge on the same port, driven by independent clients (curl, nghttp).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "panel-server/testing/test_server.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
using testing::command_output;
using testing::TestServer;

// Starts an in-process server per test, drives it with curl or nghttp run as separate processes,
// and checks the text those tools print. Each test builds its server from the same route table, so
// what differs between tests is the client's behaviour: refused or oversized requests, many
// streams at once, closed flow-control windows, a stop during an answer. The counter below is
// shared between the server's handler and the test body, hence atomic; it is not reset, so waiting
// for it to leave zero works only while a single test requests /slow.
std::atomic<int> g_entered{0};

Router routes() {
  Router r;
  r.add("GET", "/slow", {}, BodyKind::none, [](Request) -> net::awaitable<Response> {
    ++g_entered;
    // The wait suspends the coroutine rather than blocking its thread, and keeps the stream open
    // long enough for a stop to arrive before the answer exists.
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(net::use_awaitable);
    co_return text_response(200, "late");
  });
  r.add("POST", "/echo/{side}", {Param::side}, BodyKind::json,
        [](Request req) -> net::awaitable<Response> {
          // Echoing the parameter and byte count makes the answer's length predictable: a 12-byte
          // body sent to left gives "left:12", 7 bytes.
          co_return json_response(200, req.params.at(0) + ":" + std::to_string(req.body.size()));
        });
  r.add("GET", "/big", {}, BodyKind::none, [](Request) -> net::awaitable<Response> {
    // 5 MiB is far above HTTP/2's default 65,535-byte window, so the answer cannot finish unless
    // the client keeps granting window.
    Response res = text_response(200, std::string(5 << 20, 'b'));
    res.headers.push_back({"cache-control", "no-store"});
    co_return res;
  });
  // Its check runs inside the HTTP/2 library's callback and runs out of memory there.
  r.add(
      "GET", "/oom", {}, BodyKind::none,
      [](Request) -> net::awaitable<Response> { co_return text_response(200, "unreachable"); },
      [](const Request&) -> std::optional<Response> { throw std::bad_alloc(); });
  return r;
}

// "status content-type size" of one curl call over HTTP/2 prior knowledge.
std::string curl_h2(std::uint16_t port, const std::string& args, const std::string& path) {
  // An answer without a content type leaves two spaces in a row, as in "2 404  0". The arguments
  // reach the shell as they are, so callers must quote values that contain spaces.
  return command_output(
      "curl -s --http2-prior-knowledge -o /dev/null -w '%{http_version} %{http_code} "
      "%{content_type} %{size_download}' " +
      args + " http://127.0.0.1:" + std::to_string(port) + path);
}

std::string write_temp(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl is given its path.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(H2Test, SameRoutesRefusalsAndLimits) {
  TestServer server(routes);
  const auto port = server.port();
  const std::string json = write_temp("h2.json", R"({"name":"a"})");
  // One byte above 2 MiB (2 * 1024 * 1024 = 2097152); the next file is exactly at it, so the pair
  // pins the boundary.
  const std::string over = write_temp("h2_over.json", std::string(2097153, ' '));
  const std::string at = write_temp("h2_at.json", std::string(2097152, ' '));
  {
    std::string gz(2097153 + 1000, '\0');
    // Holds the buffer's capacity going in and the compressed length coming out, which the resize
    // below relies on.
    uLongf n = gz.size();
    // 3 MiB of one character compresses to a small fraction of the limit, so only the decoded size
    // can trigger the refusal.
    const std::string spaces(3 << 20, ' ');
    compress2(reinterpret_cast<Bytef*>(gz.data()), &n,
              reinterpret_cast<const Bytef*>(spaces.data()), spaces.size(), 9);
    gz.resize(n);
    write_temp("h2_bomb.deflate", gz);
  }
  const std::string bomb = ::testing::TempDir() + "h2_bomb.deflate";
  const std::string ctype = "-H 'Content-Type: application/json' ";
  struct Case {
    const char* name;
    std::string args;
    std::string path;
    std::string want;
  };
  // The two 413 cases expect different sizes, 75 and 48, so a refusal made on the wrong path fails
  // the test. The body at the limit is all spaces and still gets 200: the route hands it on
  // unparsed, and "right:2097152" is 13 bytes.
  const Case kCases[] = {
      {"no route", "", "/nothing", "2 404  0"},
      {"typed side", "-X POST", "/echo/Left", "2 404 text/plain; charset=utf-8 50"},
      {"json", ctype + "--data-binary @" + json, "/echo/left", "2 200 application/json 7"},
      {"content type", "--data-binary @" + json, "/echo/left",
       "2 400 text/plain; charset=utf-8 18"},
      {"at the limit", ctype + "--data-binary @" + at, "/echo/right", "2 200 application/json 13"},
      {"declared over", ctype + "--data-binary @" + over, "/echo/left",
       "2 413 text/plain; charset=utf-8 75"},
      {"decoded over", ctype + "-H 'Content-Encoding: deflate' --data-binary @" + bomb,
       "/echo/left", "2 413 text/plain; charset=utf-8 48"},
      {"foreign authority", "-H 'Host: evil.example'", "/nothing",
       "2 403 text/plain; charset=utf-8 9"},
      {"foreign origin", "-H 'Origin: http://evil.example'", "/big",
       "2 403 text/plain; charset=utf-8 9"},
      {"big answer", "", "/big", "2 200 text/plain; charset=utf-8 5242880"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(curl_h2(port, c.args, c.path), c.want);
  }
}

TEST(H2Test, ManyStreamsOnOneConnection) {
  TestServer server(routes);
  // nghttp sends all URIs as concurrent streams of one connection.
  std::string cmd = "nghttp -n -s";
  for (int i = 0; i < 20; ++i)
    cmd += " http://127.0.0.1:" + std::to_string(server.port()) + "/big?i=" + std::to_string(i);
  const std::string out = command_output(cmd + " 2>&1");
  std::size_t count = 0;
  // Each search resumes one character past the last match, and the surrounding spaces keep a 200
  // inside a longer number from counting.
  for (std::size_t pos = 0; (pos = out.find("  200 ", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 20u) << out;
}

TEST(H2Test, AllocationFailureInACallbackResetsOnlyItsStream) {
  TestServer server(routes);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // One connection: the first stream is reset, the second is still answered.
  const std::string out = command_output("nghttp -n -s " + base + "/oom " + base + "/big 2>&1");
  EXPECT_NE(out.find("  200 "), std::string::npos) << out;
  EXPECT_EQ(out.find("unreachable"), std::string::npos) << out;
  // A fresh connection shows that the failed allocation left the server itself running.
  EXPECT_EQ(curl_h2(server.port(), "", "/big"), "2 200 text/plain; charset=utf-8 5242880");
}

// A client that gives the server no window: a stream whose answer gets no byte out for the
// write time-out is reset (the stream window is zero), and a connection whose own window is
// zero is closed. nghttp then ends instead of waiting for ever; other clients are served on.
TEST(H2Test, ZeroWindowClientsAreClosedAfterTheWriteDeadline) {
  TestServer server(routes, 2, [](ServerSetup& s) {
    // Shortened so that the deadline passes well within the 60 seconds given to nghttp.
    s.write_timeout = std::chrono::milliseconds(500);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/big";
  // nghttp takes an exponent and uses 2^N - 1, so 0 means a window of 0 bytes: -w sets it per
  // stream, -W for the connection.
  for (const char* window : {"-w 0", "-W 0"}) {
    SCOPED_TRACE(window);
    // 124 would be timeout's: nghttp still waiting.
    const std::string out = command_output("timeout 60 nghttp -n " + std::string(window) + " " +
                                           url + " 2>&1; echo status $?");
    EXPECT_NE(out.find("status 0"), std::string::npos) << out;
  }
  EXPECT_EQ(curl_h2(server.port(), "", "/big"), "2 200 text/plain; charset=utf-8 5242880");
}

TEST(H2Test, GracefulStopAnswersOpenStreams) {
  TestServer server(routes);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
  // The client needs its own thread because the call blocks until curl exits, while this thread
  // must stop the server in the meantime.
  auto out = std::async(std::launch::async,
                        [&] { return command_output("curl -s --http2-prior-knowledge " + url); });
  while (g_entered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reached only once the handler has been entered, so the stop meets a stream that is open but
  // not yet answered.
  EXPECT_EQ(server.stop(true), ServerExit::stopped);
  EXPECT_EQ(out.get(), "late");
}

}  // namespace
}  // namespace panel_server
