// The public entry: start_api_server on its own thread, its exit, and the release of the
// command sender that ends the command loop.

#include "panel-server/api_server.hpp"

#include <chrono>
#include <csignal>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "panel-server/events.hpp"

namespace panel_server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Port 0 lets the system pick an unused port. The acceptor closes on return, which frees the
// number for the server.
std::uint16_t free_port() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Tries to connect up to 200 times with 10 ms pauses, so it gives up after roughly two seconds.
// Each try uses a new socket.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    net::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ApiServerTest, BindFailureEndsWithExitCodeOne) {
  net::io_context ioc;
  // Keeps the port occupied for the whole test, so the server's bind must fail.
  tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  ApiServerOptions options;
  options.port = taken.local_endpoint().port();
  options.registry = std::make_shared<WsRegistry>();
  ::testing::internal::CaptureStderr();
  auto done = start_api_server(std::move(options));
  // Waits until the thread has reported, so the failure message is already in the captured output
  // when it is read below.
  const ApiServerExit exit = done.get();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit, ApiServerExit::bind_failed);
  EXPECT_EQ(exit_code(exit), 1);
  EXPECT_NE(err.find("[API] Failed to bind port "), std::string::npos);
}

TEST(ApiServerTest, TerminationStopsAndReleasesTheCommandSender) {
  auto channel = common::make_channel<ApiCmd>(64);
  ApiServerOptions options;
  const std::uint16_t port = free_port();
  options.port = port;
  options.tx = std::move(channel.sender);
  options.registry = std::make_shared<WsRegistry>();
  auto done = start_api_server(std::move(options));
  // Without this wait the signal could come before the server handles it, and its default action
  // would end the test process.
  ASSERT_TRUE(wait_listening(port));
  std::raise(SIGTERM);
  const ApiServerExit exit = done.get();
  EXPECT_EQ(exit, ApiServerExit::stopped);
  EXPECT_EQ(exit_code(exit), 0);

  // The server held the only sender: the receiving end now sees the channel closed.
  net::io_context ioc;
  // The coroutine runs inside ioc.run() and yields an empty optional once the channel is closed.
  // If a sender were still alive, run() would keep waiting.
  auto closed = net::co_spawn(ioc, channel.receiver.recv(), net::use_future);
  ioc.run();
  EXPECT_FALSE(closed.get().has_value());
}

}  // namespace
}  // namespace panel_server
