#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "panel-server/server_core.hpp"

namespace panel_server {

void start_h2_connection(boost::asio::ip::tcp::socket socket, std::string preread,
                         std::shared_ptr<const ServerContext> server) {
  (void)preread;
  (void)server;
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace panel_server
