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

template <class T>
using Async = PanelBackend::Async<T>;

// Every answer leaves through here: the back end first brings up to date what the HTTP side
// reads of the panels without asking, so that it is never older than what a client was told.
template <class T>
void answer(PanelBackend& b, Reply<T>& reply, std::type_identity_t<CmdResult<T>> result) {
  b.before_answer();
  reply.send(std::move(result));
}

// Waits for the operation and passes its result on.
template <class T>
awaitable<void> pass_on(PanelBackend& b, Async<T> op, Reply<T> reply) {
  CmdResult<T> result = co_await std::move(op);
  answer(b, reply, std::move(result));
}

// Answers ok, then runs the operation to its end; a failure is reported for the route's side.
awaitable<void> ok_first(PanelBackend& b, PanelSide side, Async<void> op, Reply<void> reply) {
  answer(b, reply, CmdResult<void>());
  CmdResult<void> result = co_await std::move(op);
  if (!result) b.operation_failed(side, result.error());
}

awaitable<bool> serve(ApiCmd::AddTab& c, PanelBackend& b) {
  auto task = pass_on(b, b.add_tab(c.side), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::CloseTab& c, PanelBackend& b) {
  auto task = pass_on(b, b.close_tab(c.side, c.id), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::SwitchTab& c, PanelBackend& b) {
  auto task = pass_on(b, b.switch_tab(c.side, c.id), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::ActivateSource& c, PanelBackend& b) {
  auto task = pass_on(b, b.activate_source(c.side, std::move(c.key)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::ConnectTo& c, PanelBackend& b) {
  auto task = pass_on(b, b.connect_to(c.side, std::move(c.connection)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::RefreshPanel& c, PanelBackend& b) {
  auto task = pass_on(b, b.refresh_panel(c.side), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::GoHome& c, PanelBackend& b) {
  auto task = pass_on(b, b.go_home(c.side), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::ReadFile& c, PanelBackend& b) {
  auto task = pass_on(b, b.read_file(c.side, std::move(c.path)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::StreamFile& c, PanelBackend& b) {
  auto task = pass_on(b, b.stream_file(c.side, std::move(c.path)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::WriteFile& c, PanelBackend& b) {
  auto task =
      pass_on(b, b.write_file(c.side, std::move(c.path), std::move(c.content)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::UploadFile& c, PanelBackend& b) {
  auto task =
      pass_on(b, b.upload_file(c.side, std::move(c.path), std::move(c.body)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::OpenUpload& c, PanelBackend& b) {
  auto task = pass_on(b, b.open_upload(c.side, std::move(c.path)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::GoToLevel& c, PanelBackend& b) {
  auto task = pass_on(b, b.go_to_level(c.side, c.level), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::Enter& c, PanelBackend& b) {
  auto task = pass_on(b, b.enter(c.side, std::move(c.name)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::GoUp& c, PanelBackend& b) {
  auto task = pass_on(b, b.go_up(c.side), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::GoBack& c, PanelBackend& b) {
  auto task = pass_on(b, b.go_back(c.side), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::GoForward& c, PanelBackend& b) {
  auto task = pass_on(b, b.go_forward(c.side), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::Delete& c, PanelBackend& b) {
  auto task = ok_first(b, c.side, b.delete_entries(c.side, std::move(c.paths)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::Mkdir& c, PanelBackend& b) {
  auto task = ok_first(b, c.side, b.mkdir(c.side, std::move(c.name)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::Rename& c, PanelBackend& b) {
  auto task = ok_first(b, c.side, b.rename(c.side, std::move(c.old_path), std::move(c.new_name)),
                       std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::Copy& c, PanelBackend& b) {
  auto task = ok_first(b, c.dst_side, b.copy(c.src_side, c.dst_side, std::move(c.paths)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::MoveEntries& c, PanelBackend& b) {
  auto task =
      ok_first(b, c.dst_side, b.move_entries(c.src_side, c.dst_side, std::move(c.paths)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::GetDrives& c, PanelBackend& b) {
  answer(b, c.reply, b.get_drives());
  co_return true;
}

awaitable<bool> serve(ApiCmd::GetPanelState& c, PanelBackend& b) {
  auto task = pass_on(b, b.read_panel_state(c.side), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::GetConnections& c, PanelBackend& b) {
  answer(b, c.reply, b.get_connections());
  co_return true;
}

awaitable<bool> serve(ApiCmd::SaveConnection& c, PanelBackend& b) {
  auto task = pass_on(b, b.save_connection(std::move(c.connection)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::DeleteConnection& c, PanelBackend& b) {
  auto task = pass_on(b, b.delete_connection(std::move(c.name)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::ExportConnections& c, PanelBackend& b) {
  answer(b, c.reply, b.export_connections(std::move(c.password)));
  co_return true;
}

awaitable<bool> serve(ApiCmd::GetSettings& c, PanelBackend& b) {
  answer(b, c.reply, b.get_settings());
  co_return true;
}

awaitable<bool> serve(ApiCmd::SetSettings& c, PanelBackend& b) {
  auto task = pass_on(b, b.set_settings(std::move(c.value)), std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::ImportConnections& c, PanelBackend& b) {
  auto task = pass_on(b, b.import_connections(std::move(c.data), std::move(c.password)),
                      std::move(c.reply));
  co_await std::move(task);
  co_return true;
}

awaitable<bool> serve(ApiCmd::ViewerContent& c, PanelBackend& b) {
  answer(b, c.reply, b.viewer_content());
  co_return true;
}

awaitable<bool> serve(ApiCmd::SetConnectionsDialog& c, PanelBackend& b) {
  answer(b, c.reply, b.set_connections_dialog(c.open));
  co_return true;
}

awaitable<bool> serve(ApiCmd::ToggleFavorite& c, PanelBackend& b) {
  answer(b, c.reply, b.toggle_favorite(std::move(c.path)));
  co_return true;
}

awaitable<bool> serve(ApiCmd::GetFavoritesOnly& c, PanelBackend& b) {
  answer(b, c.reply, b.get_favorites_only());
  co_return true;
}

awaitable<bool> serve(ApiCmd::SetFavoritesOnly& c, PanelBackend& b) {
  answer(b, c.reply, b.set_favorites_only(c.value));
  co_return true;
}

// Everything else is handed back.
template <class C>
awaitable<bool> serve(C& /*command*/, PanelBackend& /*backend*/) {
  co_return false;
}

}  // namespace

awaitable<std::optional<ApiCmd>> dispatch_core(ApiCmd cmd, PanelBackend& backend) {
  // The coroutine is named before it is awaited (no temporaries built inside co_await).
  const auto start = [&backend](auto& command) { return serve(command, backend); };
  auto task = std::visit(start, cmd.value);
  const bool served = co_await std::move(task);
  if (!served) co_return std::optional<ApiCmd>(std::move(cmd));
  co_return std::nullopt;
}

}  // namespace panel_server::backend
