#pragma once
// The file, stream, upload, settings, connection, favourites, viewer, window, view and
// operations routes, in groups that routes.cpp registers each at its place in the table (the
// first match wins, so the order is kept group by group).

#include <cstdint>
#include <string>

#include "panel-server/api_records.hpp"
#include "panel-server/http_types.hpp"
#include "panel-server/router.hpp"
#include "panel-server/routes.hpp"

namespace panel_server {

// POST view-mode and sort of a side.
void add_view_routes(Router& r, StatePtr state);
// GET /api/operations, POST /api/operations/{id}/cancel.
void add_operation_routes(Router& r);
// GET and POST /api/connections, DELETE /api/connections/{name}.
void add_connection_routes(Router& r, StatePtr state);
// Settings, viewer content, connections dialog, export, import, connect and favourites.
void add_settings_routes(Router& r, StatePtr state);
// Delete, mkdir, rename, read, write, stream, upload, view, open-native, windows, copy, move.
void add_file_routes(Router& r, StatePtr state);

// File routes. The five that change entries are answered ok before the work starts.
awaitable<Response> delete_entries(PanelSide side, DeleteBody body, StatePtr state);
awaitable<Response> mkdir(PanelSide side, MkdirBody body, StatePtr state);
awaitable<Response> rename_entry(PanelSide side, RenameBody body, StatePtr state);
awaitable<Response> read_file(PanelSide side, FileQuery query, StatePtr state);
awaitable<Response> write_file(PanelSide side, WriteFileBody body, StatePtr state);
awaitable<Response> copy_entries(PanelSide dst_side, TransferBody body, StatePtr state);
awaitable<Response> move_entries(PanelSide dst_side, TransferBody body, StatePtr state);

// The file's bytes, whole or one byte range, typed by the requested path's extension.
awaitable<Response> stream_file(Request request, PanelSide side, FileQuery query, StatePtr state);
// Writes the raw body (already decoded, at most the raw limit) as the file `query.path`.
awaitable<Response> upload_file(PanelSide side, UploadQuery query, std::string data,
                                StatePtr state);

// Viewer, window and view routes.
awaitable<Response> open_viewer(std::string side, OpenViewerBody body, StatePtr state);
awaitable<Response> open_native(std::string side, OpenNativeBody body, StatePtr state);
awaitable<Response> list_windows(StatePtr state);
awaitable<Response> close_extra_windows(StatePtr state);
awaitable<Response> set_view_mode(std::string side, ViewModeBody body, StatePtr state);
awaitable<Response> set_sort(std::string side, SortBody body, StatePtr state);
awaitable<Response> viewer_content(StatePtr state);

// Connection, settings and favourites routes.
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

}  // namespace panel_server
