#pragma once
// Who may talk to the server. There is no login, so a foreign web page in the user's browser
// must not reach the API: WebSockets ignore cross-origin rules, a simple cross-site POST reaches
// the raw upload route, and DNS rebinding makes a foreign page same-origin. Every request and
// every WebSocket upgrade passes this check before routing.

#include <cstdint>

#include "panel-server/http_types.hpp"

namespace panel_server {

// True when the request may be served:
//  - every Host (":authority" on HTTP/2, given here as "host") is 127.0.0.1:{port},
//    localhost:{port} or [::1]:{port}, ASCII case-insensitively, or the bare name when the
//    port is 80; a request without Host passes;
//  - every Origin, when present, is "http://" and one of those hosts ("null" is refused);
//  - Sec-Fetch-Site, when present, is "same-origin" or "none".
bool guard_allows(const std::vector<Header>& headers, std::uint16_t port);

// The answer to a refused request: 403, plain text "forbidden".
Response forbidden_response();

}  // namespace panel_server
