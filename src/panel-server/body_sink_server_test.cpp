// A streamed body whose sink is busy (a slow disk) is held back by the connection, over
// HTTP/1.1 and HTTP/2, while the worker goes on serving other connections.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "panel-server/router.hpp"
#include "panel-server/testing/test_server.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using testing::Client;
using testing::TestServer;

constexpr std::size_t kBody = 4 << 20;
constexpr std::size_t kTakesBeforeBusy = 256 << 10;

// Takes bytes until kTakesBeforeBusy, then says it is busy until released.
class GateSink final : public BodySink {
 public:
  std::optional<std::string> write(std::string_view bytes) override {
    taken_ += bytes.size();
    return std::nullopt;
  }
  std::uint64_t size() const override { return taken_; }
  bool ready(std::function<void()> resume) override {
    std::lock_guard lock(mu_);
    if (released_ || taken_ < kTakesBeforeBusy) return true;
    resume_ = std::move(resume);
    return false;
  }
  void release() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      resume = std::exchange(resume_, nullptr);
    }
    if (resume) resume();
  }
  bool waiting() {
    std::lock_guard lock(mu_);
    return resume_ != nullptr;
  }
  std::uint64_t taken() const { return taken_; }

 private:
  std::atomic<std::uint64_t> taken_{0};
  std::mutex mu_;
  bool released_ = false;
  std::function<void()> resume_;
};

Router routes(std::shared_ptr<GateSink> gate) {
  Router r;
  r.add("GET", "/ping", {}, BodyKind::none,
        [](Request) -> net::awaitable<Response> { co_return text_response(200, "pong"); });
  r.add(
      "POST", "/up", {}, BodyKind::raw,
      [](Request req) -> net::awaitable<Response> {
        co_return text_response(200, std::to_string(req.sink->size()));
      },
      {},
      [gate](const Request&) -> net::awaitable<std::variant<std::shared_ptr<BodySink>, Response>> {
        co_return std::shared_ptr<BodySink>(gate);
      });
  return r;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// While the sink is busy: it is asked again only once it calls, it is given no more than a
// read's worth past the point it became busy, and the one worker answers another connection.
void expect_held_back(GateSink& gate, std::uint16_t port, std::uint64_t slack) {
  ASSERT_TRUE(eventually([&] { return gate.waiting(); }));
  const std::uint64_t at_busy = gate.taken();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gate.taken(), at_busy);
  EXPECT_LE(at_busy, kTakesBeforeBusy + slack);
  Client other(port);
  auto pong = other.send(testing::make_request(http::verb::get, "/ping"));
  EXPECT_EQ(pong.body(), "pong");
}

TEST(BodySinkServer, Http1HoldsTheBodyBackWhileTheSinkIsBusy) {
  auto gate = std::make_shared<GateSink>();
  TestServer server([gate] { return routes(gate); }, 1);
  auto answer = std::async(std::launch::async, [&server] {
    Client client(server.port());
    auto req = testing::make_request(http::verb::post, "/up", std::string(kBody, 'u'),
                                     {{"content-type", "application/octet-stream"}});
    req.prepare_payload();
    return client.send(std::move(req));
  });
  expect_held_back(*gate, server.port(), 64 << 10);
  gate->release();
  auto res = answer.get();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), std::to_string(kBody));
}

TEST(BodySinkServer, Http2HoldsTheBodyBackWhileTheSinkIsBusy) {
  auto gate = std::make_shared<GateSink>();
  TestServer server([gate] { return routes(gate); }, 1);
  const std::string file = ::testing::TempDir() + "body_sink_h2_" + std::to_string(::getpid());
  std::ofstream(file, std::ios::binary) << std::string(kBody, 'h');
  auto answer = std::async(std::launch::async, [&server, &file] {
    return testing::command_output("curl -s --http2-prior-knowledge --data-binary @" + file +
                                   " -H 'Content-Type: application/octet-stream'" +
                                   " -w '|%{http_version}|%{http_code}' 'http://" + server.host() +
                                   "/up'");
  });
  // The stream's flow-control window bounds what arrives past the busy point.
  expect_held_back(*gate, server.port(), 1 << 20);
  gate->release();
  EXPECT_EQ(answer.get(), std::to_string(kBody) + "|2|200");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace panel_server
