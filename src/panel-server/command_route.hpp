#pragma once
// The common pattern of a command route: a fresh one-shot reply inside one ApiCmd, sent on the
// command channel (waiting while it is full), the reply awaited without a time-out, and the
// answer: 503 with no body when the command was not taken or not answered, 500 with the error
// object for a message, 200 with the success object or the value as JSON.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "panel-server/api_cmd.hpp"
#include "panel-server/http_types.hpp"

namespace panel_server {

using CommandSender = common::Sender<ApiCmd>;

template <class T>
struct PendingReply {
  Reply<T> reply;  // goes into the command
  common::OneshotReceiver<CmdResult<T>> receiver;
};

// A reply whose holder, dropped unanswered, closes the channel the handler waits on.
template <class T>
PendingReply<T> make_reply() {
  auto [tx, rx] = common::oneshot<CmdResult<T>>();
  auto holder = std::make_shared<common::OneshotSender<CmdResult<T>>>(std::move(tx));
  Reply<T> reply([holder](std::optional<CmdResult<T>> value) {
    if (value) return holder->send(std::move(*value));
    holder->reset();
    return false;
  });
  return PendingReply<T>{std::move(reply), std::move(rx)};
}

// How a success value is written: records and lists through their text form.
template <class T>
Response value_response(const T& value) {
  return json_response(200, to_json_text(value));
}

// Sends `cmd` and answers from its reply. `answer` turns a success value (given as a T& it may
// move from) into the response; for unit replies it takes nothing. `fail` answers an error
// message.
template <class T, class Answer, class Fail>
boost::asio::awaitable<Response> send_command(const CommandSender& tx, ApiCmd cmd,
                                              common::OneshotReceiver<CmdResult<T>> receiver,
                                              Answer answer, Fail fail) {
  const bool sent = co_await tx.send(std::move(cmd));
  if (!sent) co_return empty_response(503);
  std::optional<CmdResult<T>> result = co_await receiver.recv();
  if (!result) co_return empty_response(503);
  if (!result->has_value()) co_return fail(result->error());
  if constexpr (std::is_void_v<T>) {
    co_return answer();
  } else {
    co_return answer(**result);
  }
}

// An error message as the usual 500 with the error object.
inline Response internal_error(const std::string& message) { return error_response(500, message); }

template <class T, class Answer>
boost::asio::awaitable<Response> send_command(const CommandSender& tx, ApiCmd cmd,
                                              common::OneshotReceiver<CmdResult<T>> receiver,
                                              Answer answer) {
  auto fail = [](const std::string& m) { return internal_error(m); };
  co_return co_await send_command<T>(tx, std::move(cmd), std::move(receiver), std::move(answer),
                                     fail);
}

// The usual answers: unit gives {"ok":true}, a value its JSON text.
template <class T>
boost::asio::awaitable<Response> send_command(const CommandSender& tx, ApiCmd cmd,
                                              common::OneshotReceiver<CmdResult<T>> receiver) {
  if constexpr (std::is_void_v<T>) {
    auto answer = [] { return ok_response(); };
    co_return co_await send_command<T>(tx, std::move(cmd), std::move(receiver), answer);
  } else {
    auto answer = [](T& v) { return value_response(v); };
    co_return co_await send_command<T>(tx, std::move(cmd), std::move(receiver), answer);
  }
}

}  // namespace panel_server
