#pragma once
// A real server on 127.0.0.1:0 on its own thread, and a small blocking client for tests.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "panel-server/server_core.hpp"

namespace panel_server::testing {

class TestServer {
 public:
  // `adjust` may change the setup (shorter time-outs, a lower connection cap).
  explicit TestServer(std::function<Router()> make_router, unsigned workers = 2,
                      const std::function<void(ServerSetup&)>& adjust = {})
      : control_(std::make_shared<ServerControl>()) {
    ServerSetup setup;
    setup.port = 0;
    setup.make_router = std::move(make_router);
    setup.workers = workers;
    setup.control = control_;
    if (adjust) adjust(setup);
    thread_ = std::thread([this, setup]() mutable { exit_ = run_server(std::move(setup)); });
    port_ = control_->wait_bound().value_or(0);
  }
  ~TestServer() { stop(false); }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stops and waits for the server thread.
  ServerExit stop(bool graceful) {
    if (thread_.joinable()) {
      control_->request_stop(graceful);
      thread_.join();
    }
    return exit_;
  }

 private:
  std::shared_ptr<ServerControl> control_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  ServerExit exit_ = ServerExit::stopped;
};

namespace http = boost::beast::http;
using StringResponse = http::response<http::string_body>;

// One connection; requests go out one after another on it.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  StringResponse send(http::request<http::string_body> req) {
    req.prepare_payload();
    http::write(socket_, req);
    return read();
  }
  void write_raw(const std::string& bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }
  StringResponse read() {
    StringResponse res;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1u << 30);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// What a shell command wrote on standard output (curl, in these tests); empty when it could
// not start.
inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline http::request<http::string_body> make_request(
    http::verb method, std::string target, std::string body = {},
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::request<http::string_body> req{method, target, 11};
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  return req;
}

}  // namespace panel_server::testing
