#include "panel-server/dispatch.hpp"

#include <type_traits>
#include <utility>

#include "panel-server/events.hpp"

namespace panel_server {

void PanelBackend::operation_failed(PanelSide side, const std::string& message) {
  notify_operation_failed(side_name(side), message);
}

}  // namespace panel_server

namespace panel_server::backend {
namespace {

using boost::asio::awaitable;

// Shorthand for the awaitable type of the back end's operations; co_await on one yields a
// CmdResult<T>, which holds either the value or an error text.
template <class T>
using Async = PanelBackend::Async<T>;

// Every answer leaves through here: the back end first brings up to date what the HTTP side
// reads of the panels without asking, so that it is never older than what a client was told.
template <class T>
void answer(PanelBackend& b, Reply<T>& reply, std::type_identity_t<CmdResult<T>> result) {
  // T is deduced from the reply alone, because type_identity_t keeps the result out of deduction.
  // That lets a plain value convert: get_drives() returns a vector, which becomes a CmdResult
  // here. The result is also an argument of this call, so a synchronous operation has finished
  // before before_answer() runs and its changes are there to be picked up.
  b.before_answer();
  reply.send(std::move(result));
}

// Waits for the operation and passes its result on.
template <class T>
awaitable<void> pass_on(PanelBackend& b, Async<T> op, Reply<T> reply) {
  // An Asio awaitable is move-only and can be awaited once, hence the move. Both op and reply are
  // by-value parameters, so they live in this coroutine's frame while the operation is suspended.
  CmdResult<T> result = co_await std::move(op);
  answer(b, reply, std::move(result));
}

// Answers ok, then runs the operation to its end; a failure is reported for the route's side.
awaitable<void> ok_first(PanelBackend& b, PanelSide side, Async<void> op, Reply<void> reply) {
  answer(b, reply, CmdResult<void>());
  CmdResult<void> result = co_await std::move(op);
  if (!result) b.operation_failed(side, result.error());
}

// What each served command does: the back-end operation it starts, and so how it is answered.
// An Async<T> is awaited and its result passed on; an OkFirst is answered ok first; a plain
// value (the synchronous operations) is answered as it is. Every command that is not in
// HandedBack needs its operation here: take() below does not compile for one without.
struct OkFirst {
  PanelSide side;  // the route's side, which hears of a failure
  Async<void> op;
};

auto operation(ApiCmd::AddTab& c, PanelBackend& b) { return b.add_tab(c.side); }
auto operation(ApiCmd::CloseTab& c, PanelBackend& b) { return b.close_tab(c.side, c.id); }
auto operation(ApiCmd::SwitchTab& c, PanelBackend& b) { return b.switch_tab(c.side, c.id); }
auto operation(ApiCmd::ActivateSource& c, PanelBackend& b) {
  return b.activate_source(c.side, std::move(c.key));
}
auto operation(ApiCmd::ConnectTo& c, PanelBackend& b) {
  return b.connect_to(c.side, std::move(c.connection));
}
auto operation(ApiCmd::RefreshPanel& c, PanelBackend& b) { return b.refresh_panel(c.side); }
auto operation(ApiCmd::GoHome& c, PanelBackend& b) { return b.go_home(c.side); }
auto operation(ApiCmd::ReadFile& c, PanelBackend& b) {
  return b.read_file(c.side, std::move(c.path));
}
auto operation(ApiCmd::StreamFile& c, PanelBackend& b) {
  return b.stream_file(c.side, std::move(c.path));
}
auto operation(ApiCmd::WriteFile& c, PanelBackend& b) {
  return b.write_file(c.side, std::move(c.path), std::move(c.content));
}
auto operation(ApiCmd::UploadFile& c, PanelBackend& b) {
  return b.upload_file(c.side, std::move(c.path), std::move(c.body));
}
auto operation(ApiCmd::OpenUpload& c, PanelBackend& b) {
  return b.open_upload(c.side, std::move(c.path));
}
auto operation(ApiCmd::GoToLevel& c, PanelBackend& b) { return b.go_to_level(c.side, c.level); }
auto operation(ApiCmd::Enter& c, PanelBackend& b) { return b.enter(c.side, std::move(c.name)); }
auto operation(ApiCmd::GoUp& c, PanelBackend& b) { return b.go_up(c.side); }
auto operation(ApiCmd::GoBack& c, PanelBackend& b) { return b.go_back(c.side); }
auto operation(ApiCmd::GoForward& c, PanelBackend& b) { return b.go_forward(c.side); }
auto operation(ApiCmd::Delete& c, PanelBackend& b) {
  return OkFirst{c.side, b.delete_entries(c.side, std::move(c.paths))};
}
auto operation(ApiCmd::Mkdir& c, PanelBackend& b) {
  return OkFirst{c.side, b.mkdir(c.side, std::move(c.name))};
}
auto operation(ApiCmd::Rename& c, PanelBackend& b) {
  return OkFirst{c.side, b.rename(c.side, std::move(c.old_path), std::move(c.new_name))};
}
auto operation(ApiCmd::Copy& c, PanelBackend& b) {
  return OkFirst{c.dst_side, b.copy(c.src_side, c.dst_side, std::move(c.paths))};
}
auto operation(ApiCmd::MoveEntries& c, PanelBackend& b) {
  return OkFirst{c.dst_side, b.move_entries(c.src_side, c.dst_side, std::move(c.paths))};
}
auto operation(ApiCmd::GetDrives&, PanelBackend& b) { return b.get_drives(); }
auto operation(ApiCmd::GetPanelState& c, PanelBackend& b) { return b.read_panel_state(c.side); }
auto operation(ApiCmd::GetConnections&, PanelBackend& b) { return b.get_connections(); }
auto operation(ApiCmd::SaveConnection& c, PanelBackend& b) {
  return b.save_connection(std::move(c.connection));
}
auto operation(ApiCmd::DeleteConnection& c, PanelBackend& b) {
  return b.delete_connection(std::move(c.name));
}
auto operation(ApiCmd::ExportConnections& c, PanelBackend& b) {
  return b.export_connections(std::move(c.password));
}
auto operation(ApiCmd::GetSettings&, PanelBackend& b) { return b.get_settings(); }
auto operation(ApiCmd::SetSettings& c, PanelBackend& b) {
  return b.set_settings(std::move(c.value));
}
auto operation(ApiCmd::ImportConnections& c, PanelBackend& b) {
  return b.import_connections(std::move(c.data), std::move(c.password));
}
auto operation(ApiCmd::ViewerContent&, PanelBackend& b) { return b.viewer_content(); }
auto operation(ApiCmd::SetConnectionsDialog& c, PanelBackend& b) {
  return b.set_connections_dialog(c.open);
}
auto operation(ApiCmd::ToggleFavorite& c, PanelBackend& b) {
  return b.toggle_favorite(std::move(c.path));
}
auto operation(ApiCmd::GetFavoritesOnly&, PanelBackend& b) { return b.get_favorites_only(); }
auto operation(ApiCmd::SetFavoritesOnly& c, PanelBackend& b) {
  return b.set_favorites_only(c.value);
}

template <class C>
concept HasOperation = requires(C& c, PanelBackend& b) {
  operation(c, b);
};

template <class T>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<Async<T>> : std::true_type {};

// The one shape of every served command: start its operation, answer as its kind says.
template <class C>
awaitable<void> serve(C& c, PanelBackend& b) {
  auto op = operation(c, b);
  if constexpr (std::is_same_v<decltype(op), OkFirst>) {
    auto task = ok_first(b, op.side, std::move(op.op), std::move(c.reply));
    co_await std::move(task);
  } else if constexpr (IsAsync<decltype(op)>::value) {
    auto task = pass_on(b, std::move(op), std::move(c.reply));
    co_await std::move(task);
  } else {
    answer(b, c.reply, std::move(op));
  }
}

// Serves the command, or says (false) that it is handed back.
template <class C>
awaitable<bool> take(C& command, PanelBackend& backend) {
  constexpr bool handed_back = HandedBack::holds<C>;
  static_assert(handed_back || HasOperation<C>,
                "this command has no handler: give it an operation() in dispatch.cpp, or list it "
                "in HandedBack if it is handed back on purpose");
  static_assert(!(handed_back && HasOperation<C>),
                "this command is listed in HandedBack and has an operation() as well");
  if constexpr (handed_back || !HasOperation<C>) {
    co_return false;
  } else {
    auto task = serve(command, backend);
    co_await std::move(task);
    co_return true;
  }
}

}  // namespace

awaitable<std::optional<ApiCmd>> dispatch_core(ApiCmd cmd, PanelBackend& backend) {
  // The coroutine is named before it is awaited (no temporaries built inside co_await).
  const auto start = [&backend](auto& command) { return take(command, backend); };
  auto task = std::visit(start, cmd.value);
  const bool served = co_await std::move(task);
  if (!served) co_return std::optional<ApiCmd>(std::move(cmd));
  co_return std::nullopt;
}

}  // namespace panel_server::backend
