#pragma once
// The command dispatcher of the main thread.

#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "panel-server/api_cmd.hpp"
#include "panel-server/panel_backend.hpp"

namespace panel_server::backend {

template <class... Commands>
struct CommandSet {
  template <class C>
  static constexpr bool holds = (std::is_same_v<C, Commands> || ...);
};

// The commands dispatch_core hands back on purpose. The four terminal commands are the
// terminal hub's. The others have no handler and are meant to have none: dropped unanswered,
// their routes answer 503 (open-native, the windows routes, view mode, sort). Every other
// command has its handler in dispatch.cpp; one that has none fails to compile there.
using HandedBack = CommandSet<ApiCmd::TerminalOpen, ApiCmd::TerminalInput, ApiCmd::TerminalResize,
                              ApiCmd::SetTerminalExpanded, ApiCmd::OpenNative, ApiCmd::ListWindows,
                              ApiCmd::CloseExtraWindows, ApiCmd::SetViewMode, ApiCmd::SetSort>;

// Carries out one command through `backend` and answers on its reply:
// - navigation (GoToLevel, Enter, GoUp, GoBack, GoForward, GoHome, RefreshPanel): waits for the
//   operation and answers its result, so a failed listing answers its error text; the client
//   redraws from the panel's change events;
// - Delete, Mkdir, Rename, Copy, MoveEntries: answers ok first, then runs the operation to its
//   end (even when nobody waits for the answer any more) and hands a failure to
//   PanelBackend::operation_failed with the route's side (the destination of a copy or move);
// - every other served command: passes the operation's result on as it is.
// A reply nobody receives is dropped silently.
// Returns the command untouched and unanswered when it is one of HandedBack; dropping it then
// closes its reply.
// REQUIRES: called on the main thread; `backend` outlives the returned coroutine.
boost::asio::awaitable<std::optional<ApiCmd>> dispatch_core(ApiCmd cmd, PanelBackend& backend);

}  // namespace panel_server::backend
