#pragma once
// What an HTTP/1.1 connection hands to a WebSocket route once it has read a valid upgrade
// request. Beast-heavy: included only by the session and the socket handlers.

#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "panel-server/router.hpp"
#include "panel-server/server_core.hpp"

namespace panel_server {

struct WsUpgrade {
  boost::beast::tcp_stream stream;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  std::shared_ptr<const ServerContext> server;
  std::vector<std::string> params;  // the route's decoded captures
};

}  // namespace panel_server
