#include "webserver-app/terminal_hub.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>

#include "common/log.hpp"
#include "panel-server/events.hpp"

namespace omb_webserver {

namespace net = boost::asio;
using panel_server::ApiCmd;
using panel_server::PanelSide;

namespace {

// The constructor fills its arrays in this order, left first.
std::size_t index_of(PanelSide side) { return side == PanelSide::left ? 0 : 1; }

constexpr common::LogFailure kLogFailure("terminal output");

// Forwards every chunk unchanged, waiting while the mirror has no room (so the terminal's
// reader, and then the shell, wait too); when the output ends the side is free again. Emptying
// the slot drops the input sender, which ends a child that might still run.
template <class Slot>
net::awaitable<void> pump(common::Receiver<om_platform::terminal::Bytes> output,
                          TerminalHub::Output broadcast, Slot slot, std::uint64_t id) {
  while (auto chunk = co_await output.recv()) {
    (void)co_await broadcast.send_when_room(std::move(*chunk));  // no mirror listening: dropped
  }
  if (*slot && (*slot)->id == id) slot->reset();
}

// A text for the side's output, in turn with whatever else waits to go there.
net::awaitable<void> say(TerminalHub::Output broadcast, panel_server::Bytes text) {
  (void)co_await broadcast.send_when_room(std::move(text));
}

}  // namespace

TerminalHub::TerminalHub(std::shared_ptr<panel_core::state::RouterState> left,
                         std::shared_ptr<panel_core::state::RouterState> right, Output left_output,
                         Output right_output, net::any_io_executor executor)
    : sessions_{std::make_shared<std::optional<Session>>(),
                std::make_shared<std::optional<Session>>()},
      outputs_{std::move(left_output), std::move(right_output)},
      panels_{std::move(left), std::move(right)},
      executor_(std::move(executor)) {
  OM_DETACH_FROM_THREAD();  // made anywhere; the first call binds the check
}

bool TerminalHub::is_running(PanelSide side) const {
  OM_ASSERT_ON_OWNER_THREAD();
  return sessions_[index_of(side)]->has_value();
}

void TerminalHub::handle(ApiCmd cmd) {
  OM_ASSERT_ON_OWNER_THREAD();
  if (auto* open_cmd = std::get_if<ApiCmd::TerminalOpen>(&cmd.value)) {
    open_terminal(open_cmd->side);
  } else if (auto* input = std::get_if<ApiCmd::TerminalInput>(&cmd.value)) {
    if (auto& s = *sessions_[index_of(input->side)])
      (void)s->input.try_send(std::move(input->data));
  } else if (auto* resize = std::get_if<ApiCmd::TerminalResize>(&cmd.value)) {
    if (auto& s = *sessions_[index_of(resize->side)]) {
      (void)s->resize.try_send(om_platform::terminal::TermSize{resize->rows, resize->cols});
    }
  } else if (auto* expand = std::get_if<ApiCmd::SetTerminalExpanded>(&cmd.value)) {
    panel_server::notify_terminal_expanded(panel_server::side_name(expand->side), expand->expanded);
  }
  // Everything else is dropped here, closing its reply.
}

void TerminalHub::open_terminal(PanelSide side) {
  const std::size_t i = index_of(side);
  if (sessions_[i]->has_value()) return;

  const auto& panel = *panels_[i];
  std::string folder = panel.nav().active().path;
  std::optional<std::vector<std::string>> command;
  if (auto provider = panel.active_provider())
    command = provider->get_ssh_connection_command(folder);

  auto started = command ? om_platform::terminal::spawn_pty_command(executor_, std::move(*command),
                                                                    std::nullopt)
                         : om_platform::terminal::spawn_pty_session(executor_, std::move(folder));
  if (!started) {
    net::co_spawn(executor_,
                  say(outputs_[i], "failed to spawn shell: " + started.error().text() + "\r\n"),
                  kLogFailure);
    return;
  }
  open(side, std::move(*started));
}

void TerminalHub::open(PanelSide side, om_platform::terminal::PtyChannels channels) {
  const std::size_t i = index_of(side);
  const std::uint64_t id = ++next_id_;
  sessions_[i]->emplace(Session{id, std::move(channels.input), std::move(channels.resize)});
  net::co_spawn(executor_, pump(std::move(channels.output), outputs_[i], sessions_[i], id),
                kLogFailure);
  panel_server::notify_terminal_opened(panel_server::side_name(side));
}

}  // namespace omb_webserver
