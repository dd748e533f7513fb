#pragma once
// Serves the commands the dispatcher hands back: the terminal commands of each side. Commands
// it does not serve are dropped, which closes their reply so the route answers 503.

#include <memory>
#include <string>

#include "common/channel.hpp"
#include "panel-core/router_state.hpp"
#include "panel-server/api_cmd.hpp"

namespace omb_webserver {

// REQUIRES: used on the main thread only.
class TerminalHub {
 public:
  using Output = common::Broadcast<panel_server::Bytes>;

  TerminalHub(std::shared_ptr<panel_core::state::RouterState> left,
              std::shared_ptr<panel_core::state::RouterState> right, Output left_output,
              Output right_output);

  void handle(panel_server::ApiCmd cmd);

 private:
  std::shared_ptr<panel_core::state::RouterState> left_;
  std::shared_ptr<panel_core::state::RouterState> right_;
  Output left_output_;
  Output right_output_;
};

}  // namespace omb_webserver
