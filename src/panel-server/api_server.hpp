#pragma once
// Starting the API server: the REST routes under /api/, the event socket /api/ws and the page
// of the browser client, on 127.0.0.1 (or the given host) on its own thread.

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "common/channel.hpp"
#include "panel-server/api_cmd.hpp"
#include "panel-server/local_streams.hpp"

namespace panel_server {

class WsRegistry;

struct ApiServerOptions {
  std::uint16_t port = 8090;
  bool serve_webui = true;
  std::string host = "127.0.0.1";
  // The command channel's only sender: main keeps none, so the command loop ends exactly when
  // the server thread has released it.
  common::Sender<ApiCmd> tx;
  std::shared_ptr<WsRegistry> registry;
  // Each side's terminal output; the server's terminal mirrors subscribe to them at start.
  common::Broadcast<Bytes> term_left_output;
  common::Broadcast<Bytes> term_right_output;
  std::string bundle_js;  // the client's script, served inline in / and as /webui/bundle.js
  std::string style_css;  // the client's style sheet, inline in / and as /webui/style.css
  // Marked by the panel thread: sides whose local files the stream route opens itself.
  std::shared_ptr<const LocalStreams> local_streams;
};

enum class ApiServerExit {
  stopped,      // a signal stopped the server: exit 0
  bind_failed,  // "[API] Failed to bind port ..." was printed: exit 1
};

// Starts the server on a new thread and returns at once. The thread binds, prints the
// "[API] ..." lines and serves until SIGINT or SIGQUIT (stop at once) or SIGTERM (open requests
// finish, event sockets close with "going away"). When it ends it releases everything it was
// given (the command sender among them), then fulfils the future. If the thread cannot be
// started the process stops with "failed to spawn thread: ...".
[[nodiscard]] std::future<ApiServerExit> start_api_server(ApiServerOptions options);

inline int exit_code(ApiServerExit e) { return e == ApiServerExit::bind_failed ? 1 : 0; }

}  // namespace panel_server
