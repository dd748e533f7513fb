#pragma once
// The state every handler shares, one instance for all workers.

#include <memory>
#include <string>

#include "panel-server/command_route.hpp"
#include "panel-server/events.hpp"
#include "panel-server/local_streams.hpp"
#include "panel-server/term_mirror.hpp"

namespace panel_server {

struct ApiState {
  CommandSender tx;  // the command channel to the panel thread
  std::shared_ptr<WsRegistry> ws;
  std::shared_ptr<TermMirror> term_left;  // the terminal sockets of each side read these
  std::shared_ptr<TermMirror> term_right;
  // Sides the stream route opens local files for itself; none: every request asks the panel.
  std::shared_ptr<const LocalStreams> local_streams;
  std::shared_ptr<const std::string> bundle_js;
  std::shared_ptr<const std::string> style_css;
  // The page of /, built once from the shell and the two texts above.
  std::shared_ptr<const std::string> index_html;
};

// Builds the shared state; the page is assembled here once.
std::shared_ptr<const ApiState> make_api_state(
    CommandSender tx, std::shared_ptr<WsRegistry> registry, std::string bundle_js,
    std::string style_css, std::shared_ptr<TermMirror> term_left = {},
    std::shared_ptr<TermMirror> term_right = {},
    std::shared_ptr<const LocalStreams> local_streams = {});

}  // namespace panel_server
