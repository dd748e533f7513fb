// The saved-connection, settings, connections-dialog and favourites routes.

#include <utility>

#include "common/text.hpp"
#include "panel-server/route_groups.hpp"
#include "panel-server/route_helpers.hpp"

namespace panel_server {

using route_helpers::command;
using route_helpers::Coro;
using route_helpers::object_response;

namespace {

Response error_500(const std::string& m) { return error_response(500, m); }

}  // namespace

awaitable<Response> get_connections(StatePtr state) {
  auto make = [](Reply<std::vector<ApiConnection>> r) {
    return ApiCmd(ApiCmd::GetConnections{std::move(r)});
  };
  auto task = command<std::vector<ApiConnection>>(std::move(state), make);
  co_return co_await std::move(task);
}

awaitable<Response> save_connection(ApiConnection connection, StatePtr state) {
  // The trimmed values only decide the test; the record is stored as sent.
  if (common::trim(connection.name).empty() || common::trim(connection.host).empty()) {
    co_return error_response(400, "name and host are required");
  }
  const std::string protocol = common::to_upper(connection.protocol);
  if (protocol != "FTP" && protocol != "SFTP" && protocol != "WEBDAV") {
    co_return error_response(400, "unknown protocol: " + connection.protocol);
  }
  auto make = [c = std::move(connection)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SaveConnection{std::move(c), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> delete_connection(std::string name, StatePtr state) {
  auto make = [n = std::move(name)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::DeleteConnection{std::move(n), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make), 404);
  co_return co_await std::move(task);
}

awaitable<Response> get_settings(StatePtr state) {
  auto make = [](Reply<nlohmann::json> r) { return ApiCmd(ApiCmd::GetSettings{std::move(r)}); };
  auto answer = [](const nlohmann::json& value) { return object_response(200, value); };
  auto task = command<nlohmann::json>(std::move(state), make, answer, error_500);
  co_return co_await std::move(task);
}

awaitable<Response> set_settings(nlohmann::json value, StatePtr state) {
  auto make = [v = std::move(value)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SetSettings{std::move(v), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make), 400);
  co_return co_await std::move(task);
}

awaitable<Response> set_connections_dialog(DialogBody body, StatePtr state) {
  auto make = [open = body.open](Reply<void> r) {
    return ApiCmd(ApiCmd::SetConnectionsDialog{open, std::move(r)});
  };
  auto task = command<void>(std::move(state), make);
  co_return co_await std::move(task);
}

awaitable<Response> export_connections(ExportBody body, StatePtr state) {
  auto make = [p = std::move(body.password)](Reply<std::string> r) mutable {
    return ApiCmd(ApiCmd::ExportConnections{std::move(p), std::move(r)});
  };
  auto answer = [](std::string data) {
    return object_response(200, nlohmann::json{{"data", std::move(data)}});
  };
  auto task = command<std::string>(std::move(state), std::move(make), answer, error_500);
  co_return co_await std::move(task);
}

awaitable<Response> import_connections(ImportBody body, StatePtr state) {
  auto make = [b = std::move(body)](Reply<std::uint64_t> r) mutable {
    return ApiCmd(
        ApiCmd::ImportConnections{std::move(b.data), std::move(b.password), std::move(r)});
  };
  auto answer = [](std::uint64_t imported) {
    return object_response(200, nlohmann::json{{"imported", imported}});
  };
  auto on_error = [](const std::string& m) {
    return object_response(400,
                           nlohmann::json{{"error", m}, {"needs_password", m == "needs-password"}});
  };
  auto task = command<std::uint64_t>(std::move(state), std::move(make), answer, on_error);
  co_return co_await std::move(task);
}

awaitable<Response> connect_to(ConnectToBody body, StatePtr state) {
  auto make = [b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::ConnectTo{b.side, std::move(b.connection), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> toggle_favorite(ToggleFavoriteBody body, StatePtr state) {
  auto make = [p = std::move(body.path)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::ToggleFavorite{std::move(p), std::move(r)});
  };
  auto task = command<void>(std::move(state), std::move(make));
  co_return co_await std::move(task);
}

awaitable<Response> get_favorites_only(StatePtr state) {
  auto make = [](Reply<bool> r) { return ApiCmd(ApiCmd::GetFavoritesOnly{std::move(r)}); };
  auto answer = [](bool value) { return object_response(200, nlohmann::json{{"value", value}}); };
  auto task = command<bool>(std::move(state), make, answer, error_500);
  co_return co_await std::move(task);
}

awaitable<Response> set_favorites_only(FavoritesOnlyBody body, StatePtr state) {
  auto make = [value = body.value](Reply<void> r) {
    return ApiCmd(ApiCmd::SetFavoritesOnly{value, std::move(r)});
  };
  auto task = command<void>(std::move(state), make);
  co_return co_await std::move(task);
}

void add_connection_routes(Router& r, StatePtr state) {
  using route_helpers::plain;
  using route_helpers::with_body;
  r.add("GET", "/api/connections", {}, BodyKind::none, plain(state, get_connections));
  r.add("POST", "/api/connections", {}, BodyKind::json,
        with_body<ApiConnection>(state, save_connection));
  r.add("DELETE", "/api/connections/{name}", {Param::text}, BodyKind::none,
        [state](Request request) -> Coro {
          auto task = delete_connection(request.params.at(0), state);
          co_return co_await std::move(task);
        });
}

void add_settings_routes(Router& r, StatePtr state) {
  using route_helpers::plain;
  using route_helpers::with_body;
  r.add("GET", "/api/settings", {}, BodyKind::none, plain(state, get_settings));
  r.add("POST", "/api/settings", {}, BodyKind::json, [state](Request request) -> Coro {
    auto value = read_json_value(request.body);
    if (!value) co_return text_response(400, "Json deserialize error: " + value.error());
    auto task = set_settings(std::move(*value), state);
    co_return co_await std::move(task);
  });
  r.add("GET", "/api/viewer/content", {}, BodyKind::none, plain(state, viewer_content));
  r.add("POST", "/api/connections/dialog", {}, BodyKind::json,
        with_body<DialogBody>(state, set_connections_dialog));
  r.add("POST", "/api/connections/export", {}, BodyKind::json,
        with_body<ExportBody>(state, export_connections));
  r.add("POST", "/api/connections/import", {}, BodyKind::json,
        with_body<ImportBody>(state, import_connections));
  r.add("POST", "/api/connect", {}, BodyKind::json, with_body<ConnectToBody>(state, connect_to));
  r.add("POST", "/api/favorites/toggle", {}, BodyKind::json,
        with_body<ToggleFavoriteBody>(state, toggle_favorite));
  r.add("GET", "/api/favorites/only", {}, BodyKind::none, plain(state, get_favorites_only));
  r.add("POST", "/api/favorites/only", {}, BodyKind::json,
        with_body<FavoritesOnlyBody>(state, set_favorites_only));
}

}  // namespace panel_server
