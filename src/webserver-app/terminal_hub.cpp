#include "webserver-app/terminal_hub.hpp"

#include <variant>

#include "panel-server/events.hpp"

namespace omb_webserver {

TerminalHub::TerminalHub(std::shared_ptr<panel_core::state::RouterState> left,
                         std::shared_ptr<panel_core::state::RouterState> right, Output left_output,
                         Output right_output)
    : left_(std::move(left)),
      right_(std::move(right)),
      left_output_(std::move(left_output)),
      right_output_(std::move(right_output)) {}

void TerminalHub::handle(panel_server::ApiCmd cmd) {
  if (auto* expand = std::get_if<panel_server::ApiCmd::SetTerminalExpanded>(&cmd.value)) {
    panel_server::notify_terminal_expanded(panel_server::side_name(expand->side),
                                           expand->expanded);
  }
  // Shells are not started yet: TerminalOpen, input and resizes have no session to reach.
  // Everything else is dropped here, closing its reply.
}

}  // namespace omb_webserver
