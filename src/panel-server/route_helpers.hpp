#pragma once
// What the handlers of the file, stream, settings, connection, viewer and view routes share:
// the command round trip with a route's own answer, adapters from the extracted request to the
// typed handlers, and answers built as sorted JSON objects.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "panel-server/command_route.hpp"
#include "panel-server/extract.hpp"
#include "panel-server/routes.hpp"

namespace panel_server::route_helpers {

// An object the handler builds itself: keys ascending, invalid UTF-8 replaced.
inline Response object_response(unsigned status, const nlohmann::json& object) {
  return json_response(status,
                       object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Sends the command `make` builds around a fresh reply and answers: 503 when it is not taken
// or not answered, `on_error(message)` for an error text, `answer(value)` (or `answer()` for
// unit) on success.
template <class T, class Make, class Answer, class OnError>
boost::asio::awaitable<Response> command(StatePtr state, Make make, Answer answer,
                                         OnError on_error) {
  auto pending = make_reply<T>();
  ApiCmd cmd = make(std::move(pending.reply));
  const bool sent = co_await state->tx.send(std::move(cmd));
  if (!sent) co_return empty_response(503);
  std::optional<CmdResult<T>> result = co_await pending.receiver.recv();
  if (!result) co_return empty_response(503);
  if (!result->has_value()) co_return on_error(std::move(result->error()));
  if constexpr (std::is_void_v<T>) {
    co_return answer();
  } else {
    co_return answer(std::move(**result));
  }
}

// The usual answers: the success object or the value's JSON text; an error text with `status`.
template <class T, class Make>
boost::asio::awaitable<Response> command(StatePtr state, Make make, unsigned error_status = 500) {
  auto on_error = [error_status](const std::string& m) { return error_response(error_status, m); };
  if constexpr (std::is_void_v<T>) {
    auto answer = [] { return ok_response(); };
    auto task = command<T>(std::move(state), std::move(make), answer, on_error);
    co_return co_await std::move(task);
  } else {
    auto answer = [](const T& v) { return value_response(v); };
    auto task = command<T>(std::move(state), std::move(make), answer, on_error);
    co_return co_await std::move(task);
  }
}

// Adapters. Typed path values were checked by the router; a JSON body or query string is read
// into its record here, with the framework's refusals, before the handler's own checks.
using Coro = boost::asio::awaitable<Response>;

inline Handler plain(StatePtr state, Coro (*f)(StatePtr)) {
  return [state, f](Request) -> Coro {
    auto task = f(state);
    co_return co_await std::move(task);
  };
}

template <class Body>
Handler with_body(StatePtr state, Coro (*f)(Body, StatePtr)) {
  return [state, f](Request request) -> Coro {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(std::move(*body), state);
    co_return co_await std::move(task);
  };
}

template <class Body>
Handler with_side_body(StatePtr state, Coro (*f)(PanelSide, Body, StatePtr)) {
  return [state, f](Request request) -> Coro {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(typed_side(request.params.at(0)), std::move(*body), state);
    co_return co_await std::move(task);
  };
}

template <class Body>
Handler with_side_text_body(StatePtr state, Coro (*f)(std::string, Body, StatePtr)) {
  return [state, f](Request request) -> Coro {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(request.params.at(0), std::move(*body), state);
    co_return co_await std::move(task);
  };
}

}  // namespace panel_server::route_helpers
