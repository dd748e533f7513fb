/*
 * Takes panel commands off the channel and starts a separate coroutine for each, so a command that
 * waits does not hold up the next one. A command that dispatch_core hands back goes on to the
 * terminal hub.
 */
#include "webserver-app/command_loop.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "panel-server/dispatch.hpp"

namespace omb_webserver {
namespace {

net::awaitable<void> run_command(panel_server::ApiCmd cmd, std::shared_ptr<ConsoleBackend> backend,
                                 std::shared_ptr<TerminalHub> hub) {
  auto handed_back = co_await panel_server::backend::dispatch_core(std::move(cmd), *backend);
  if (handed_back) hub->handle(std::move(*handed_back));
}

constexpr common::LogFailure kLogFailure("command");

}  // namespace

net::awaitable<void> run_command_loop(common::Receiver<panel_server::ApiCmd> commands,
                                      std::shared_ptr<ConsoleBackend> backend,
                                      std::shared_ptr<TerminalHub> hub) {
  auto executor = co_await net::this_coro::executor;
  while (auto cmd = co_await commands.recv()) {
    // Each task gets its own shared_ptr copies, so the backend and the hub outlive the loop for as
    // long as a command holds them.
    auto task = run_command(std::move(*cmd), backend, hub);
    net::co_spawn(executor, std::move(task), kLogFailure);
  }
}

}  // namespace omb_webserver
