#pragma once
// The only place panel commands are carried out: each command from the channel runs as a
// task of its own on the main thread, so commands interleave only where they wait.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "panel-server/api_cmd.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/terminal_hub.hpp"

namespace omb_webserver {

// Ends when no sender is left and nothing is queued. Tasks still running then are dropped
// with the main runtime.
// REQUIRES: runs on the main thread's executor.
net::awaitable<void> run_command_loop(common::Receiver<panel_server::ApiCmd> commands,
                                      std::shared_ptr<ConsoleBackend> backend,
                                      std::shared_ptr<TerminalHub> hub);

}  // namespace omb_webserver
