#pragma once
// The event socket route, GET /api/ws.

#include <memory>

#include "panel-server/events.hpp"
#include "panel-server/router.hpp"

namespace panel_server {

// Accepts the upgrade, registers the client with `registry` (which queues its greeting), sends
// it every queued event in order, and drops whatever the client sends.
WsHandler ws_handler(std::shared_ptr<WsRegistry> registry);

}  // namespace panel_server
