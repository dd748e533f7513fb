#pragma once
// The route table and the handlers that need nothing but the shared state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "panel-server/api_cmd.hpp"
#include "panel-server/api_records.hpp"
#include "panel-server/api_state.hpp"
#include "panel-server/http_types.hpp"
#include "panel-server/router.hpp"

namespace panel_server {

// All routes in their order; the three page routes last, only when `serve_webui`.
Router build_api_routes(std::shared_ptr<const ApiState> state, bool serve_webui);


Response health();

using StatePtr = std::shared_ptr<const ApiState>;
using boost::asio::awaitable;

// Panel routes: each sends one command and answers from its reply.
awaitable<Response> get_drives(StatePtr state);
awaitable<Response> activate_source(std::string side, ActivateBody body, StatePtr state);
awaitable<Response> refresh_panel(PanelSide side, StatePtr state);
awaitable<Response> go_home(PanelSide side, StatePtr state);
awaitable<Response> get_panel_state(PanelSide side, StatePtr state);
awaitable<Response> breadcrumb(PanelSide side, BreadcrumbBody body, StatePtr state);
awaitable<Response> enter(PanelSide side, EnterBody body, StatePtr state);
awaitable<Response> go_up(PanelSide side, StatePtr state);
awaitable<Response> go_back(PanelSide side, StatePtr state);
awaitable<Response> go_forward(PanelSide side, StatePtr state);
awaitable<Response> add_tab(PanelSide side, StatePtr state);
awaitable<Response> close_tab(PanelSide side, std::uint32_t id, StatePtr state);
awaitable<Response> switch_tab(PanelSide side, std::uint32_t id, StatePtr state);

// File routes. Answers of the file and stream routes cannot run script in the browser (an SVG or
// HTML file opened from a panel): they carry a sandbox policy, nosniff and same-origin only.
awaitable<Response> delete_entries(PanelSide side, DeleteBody body, StatePtr state);
awaitable<Response> mkdir(PanelSide side, MkdirBody body, StatePtr state);
awaitable<Response> rename_entry(PanelSide side, RenameBody body, StatePtr state);
awaitable<Response> read_file(PanelSide side, FileQuery query, StatePtr state);
awaitable<Response> write_file(PanelSide side, WriteFileBody body, StatePtr state);
// `range`: the request's first Range header, if any.
awaitable<Response> stream_file(std::optional<std::string> range, PanelSide side, FileQuery query,
                                StatePtr state);
// An upload: where its body goes as it arrives, asked before the body is read; then that
// body taking the file's place.
awaitable<std::variant<std::shared_ptr<BodySink>, Response>> open_upload(PanelSide side,
                                                                         UploadQuery query,
                                                                         StatePtr state);
awaitable<Response> upload_file(PanelSide side, UploadQuery query, std::shared_ptr<BodySink> body,
                                StatePtr state);
awaitable<Response> copy_entries(PanelSide dst_side, TransferBody body, StatePtr state);
awaitable<Response> move_entries(PanelSide dst_side, TransferBody body, StatePtr state);

// The answer of the stream route for the whole content: 200, one range (206) or 416. Takes an
// open file by moving it into the answer's body source.
Response stream_answer(StreamContent& content, std::string_view path, const std::string* range);
void add_file_guard_headers(Response& response);

// Connections, settings and favourites.
awaitable<Response> get_connections(StatePtr state);
awaitable<Response> save_connection(ApiConnection connection, StatePtr state);
awaitable<Response> delete_connection(std::string name, StatePtr state);
awaitable<Response> get_settings(StatePtr state);
awaitable<Response> set_settings(nlohmann::json value, StatePtr state);
awaitable<Response> set_connections_dialog(DialogBody body, StatePtr state);
awaitable<Response> export_connections(ExportBody body, StatePtr state);
awaitable<Response> import_connections(ImportBody body, StatePtr state);
awaitable<Response> connect_to(ConnectToBody body, StatePtr state);
awaitable<Response> toggle_favorite(ToggleFavoriteBody body, StatePtr state);
awaitable<Response> get_favorites_only(StatePtr state);
awaitable<Response> set_favorites_only(FavoritesOnlyBody body, StatePtr state);

// Viewer, windows, view settings.
awaitable<Response> open_viewer(std::string side, OpenViewerBody body, StatePtr state);
// These five answer 503 on purpose once their input has been checked: the panel engine hands
// their commands back unanswered (backend::HandedBack), as there are no native windows, view
// modes or sorting to serve. Keep them so; do not "fix" them with a handler.
awaitable<Response> open_native(std::string side, OpenNativeBody body, StatePtr state);
awaitable<Response> list_windows(StatePtr state);
awaitable<Response> close_extra_windows(StatePtr state);
awaitable<Response> set_view_mode(std::string side, ViewModeBody body, StatePtr state);
awaitable<Response> set_sort(std::string side, SortBody body, StatePtr state);
awaitable<Response> viewer_content(StatePtr state);
Response webui_index(const ApiState& state);
Response webui_bundle_js(const ApiState& state);
Response webui_style_css(const ApiState& state);

}  // namespace panel_server
