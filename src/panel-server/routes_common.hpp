#pragma once
// Helpers shared by the route files: one command with a fresh reply, answered through
// send_command.

#include <utility>

#include "panel-server/command_route.hpp"
#include "panel-server/routes.hpp"

namespace panel_server {

// `make` builds the command around the reply; the usual answers.
template <class T, class Make>
awaitable<Response> command(StatePtr state, Make make) {
  auto pending = make_reply<T>();
  ApiCmd cmd = make(std::move(pending.reply));
  auto task = send_command<T>(state->tx, std::move(cmd), std::move(pending.receiver));
  co_return co_await std::move(task);
}

// With the route's own answer of a success value and of an error message.
template <class T, class Make, class Answer, class Fail>
awaitable<Response> command(StatePtr state, Make make, Answer answer, Fail fail) {
  auto pending = make_reply<T>();
  ApiCmd cmd = make(std::move(pending.reply));
  auto task = send_command<T>(state->tx, std::move(cmd), std::move(pending.receiver),
                              std::move(answer), std::move(fail));
  co_return co_await std::move(task);
}

}  // namespace panel_server
