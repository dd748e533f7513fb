#pragma once
// At most one running terminal per panel side: started at the panel's folder (bash, or the ssh
// command of an SFTP panel) when a terminal socket opens, fed with the sockets' keystrokes and
// sizes, its output pumped into the side's output broadcast (which the API server's mirror
// reads). Commands it does not serve are dropped, which closes their reply so the route
// answers 503.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/channel.hpp"
#include "common/thread_check.hpp"
#include "om-platform/terminal.hpp"
#include "panel-core/router_state.hpp"
#include "panel-server/api_cmd.hpp"

namespace omb_webserver {

// REQUIRES: used on the main thread only (a debug build checks it, bound by the first call);
// `executor` is the main thread's, where the terminals' supervising tasks and output pumps run.
class TerminalHub {
 public:
  using Output = common::Broadcast<panel_server::Bytes>;

  TerminalHub(std::shared_ptr<panel_core::state::RouterState> left,
              std::shared_ptr<panel_core::state::RouterState> right, Output left_output,
              Output right_output, boost::asio::any_io_executor executor);

  // Serves one handed-back command at once; never waits. Keystrokes and sizes for a side
  // without terminal, or beyond what its channels hold, are dropped without a word.
  void handle(panel_server::ApiCmd cmd);

  // Whether the side has a running terminal (its output has not ended yet).
  bool is_running(panel_server::PanelSide side) const;

 private:
  // The running terminal of a side: the senders the hub feeds. Shared with the side's output
  // pump, which empties it when the output ends.
  struct Session {
    std::uint64_t id = 0;
    common::Sender<om_platform::terminal::Bytes> input;
    common::Sender<om_platform::terminal::TermSize> resize;
  };
  using Slot = std::shared_ptr<std::optional<Session>>;

  void open_terminal(panel_server::PanelSide side);
  void open(panel_server::PanelSide side, om_platform::terminal::PtyChannels channels);

  std::array<Slot, 2> sessions_;
  std::array<Output, 2> outputs_;
  std::array<std::shared_ptr<panel_core::state::RouterState>, 2> panels_;
  boost::asio::any_io_executor executor_;
  std::uint64_t next_id_ = 0;
  OM_THREAD_CHECKER();
};

}  // namespace omb_webserver
