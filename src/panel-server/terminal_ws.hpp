#pragma once
// The terminal socket GET /api/panel/{side}/terminal/ws and the pane flag route
// POST /api/panel/{side}/terminal/expand.
//
// Server to browser: the side's scrollback as one binary frame (when not empty), then every
// later output chunk as a binary frame (chunks that waited for a socket behind the shell go
// out together); a close frame without code once the side's output stream has ended. Browser to
// server: binary frames and text frames are keystrokes, except a text frame holding a JSON object
// with a member "resize", which is a size change
// {"resize":{"cols":C,"rows":R}}. Frames over 65,536 bytes and text that is not UTF-8 close
// the socket. Closing a socket never ends its terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "panel-server/api_records.hpp"
#include "panel-server/api_state.hpp"
#include "panel-server/http_types.hpp"
#include "panel-server/router.hpp"

namespace panel_server {

inline constexpr std::size_t kTerminalFrameLimit = 65'536;

// Route 3. Checks the side, attaches to its mirror, checks the handshake (400 with the reason
// phrase and no body), asks the panel thread to start the side's terminal, then accepts.
WsHandler terminal_ws_handler(std::shared_ptr<const ApiState> state);

// Route 4: sends SetTerminalExpanded and answers {"ok":true}; 400 for an unknown side.
boost::asio::awaitable<Response> set_terminal_expanded(std::string side, TerminalExpandBody body,
                                                       std::shared_ptr<const ApiState> state);

struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// A text frame's size change, or none when the text is keystrokes. A member that is not a
// non-negative integer gives the default (80 columns, 24 rows); larger values keep their low
// 16 bits.
std::optional<TerminalSize> parse_resize(std::string_view text);

// Why an upgrade request cannot be accepted (the reason phrase of the 400 answer), or none.
// `headers` have lower-case names.
std::optional<std::string_view> websocket_handshake_error(std::string_view method,
                                                          unsigned http_version,
                                                          const std::vector<Header>& headers);

}  // namespace panel_server
