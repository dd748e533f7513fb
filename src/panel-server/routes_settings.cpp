// Saved connections, settings, favourites and the connections-dialog notice.

#include "common/text.hpp"
#include "panel-server/routes_common.hpp"

namespace panel_server {

namespace {

// Every handler wraps its arguments and a Reply into an ApiCmd and lets command<T> await the
// answer. Where a route needs its own mapping it passes two more callbacks, one that builds the
// response from the value and one that builds it from the error text; fail_with makes the second
// kind for a fixed status. That status depends on the route: 404 for a delete, 400 for settings or
// an import, 500 for the reads and the export. save_connection is the one handler that refuses
// input before a command is made.
auto fail_with(unsigned status) {
  return [status](const std::string& m) { return error_response(status, m); };
}

// The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default handler
// would throw, so a value with such bytes still gets an answer.
Response json_object(nlohmann::json value) {
  return json_response(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

awaitable<Response> get_connections(StatePtr state) {
  auto make = [](Reply<std::vector<ApiConnection>> r) {
    return ApiCmd(ApiCmd::GetConnections{std::move(r)});
  };
  co_return co_await command<std::vector<ApiConnection>>(state, make);
}

awaitable<Response> save_connection(ApiConnection connection, StatePtr state) {
  // The trimmed values serve only the test; the record is stored as sent.
  if (common::trim(connection.name).empty() || common::trim(connection.host).empty()) {
    co_return error_response(400, "name and host are required");
  }
  // Upper case serves the comparison only: "WebDav" matches WEBDAV and is still stored as
  // "WebDav", while "ftps" is refused with the text as it was sent.
  const std::string protocol = common::to_upper(connection.protocol);
  if (protocol != "FTP" && protocol != "SFTP" && protocol != "WEBDAV") {
    co_return error_response(400, "unknown protocol: " + connection.protocol);
  }
  // The record is moved away here, so the checks above, which read its fields, must come first.
  auto make = [c = std::move(connection)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SaveConnection{std::move(c), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> delete_connection(std::string name, StatePtr state) {
  auto make = [n = std::move(name)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::DeleteConnection{std::move(n), std::move(r)});
  };
  auto ok = [] { return ok_response(); };
  // Any error of this command becomes a 404, whatever its cause.
  co_return co_await command<void>(state, std::move(make), ok, fail_with(404));
}

awaitable<Response> get_settings(StatePtr state) {
  auto make = [](Reply<nlohmann::json> r) { return ApiCmd(ApiCmd::GetSettings{std::move(r)}); };
  auto answer = [](nlohmann::json& v) { return json_object(std::move(v)); };
  co_return co_await command<nlohmann::json>(state, make, answer, fail_with(500));
}

// The value's shape is not checked here: an array such as [1] is sent on too, and an error from
// the receiver comes back as 400.
awaitable<Response> set_settings(nlohmann::json value, StatePtr state) {
  auto make = [v = std::move(value)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::SetSettings{std::move(v), std::move(r)});
  };
  auto ok = [] { return ok_response(); };
  co_return co_await command<void>(state, std::move(make), ok, fail_with(400));
}

awaitable<Response> set_connections_dialog(DialogBody body, StatePtr state) {
  auto make = [open = body.open](Reply<void> r) {
    return ApiCmd(ApiCmd::SetConnectionsDialog{open, std::move(r)});
  };
  co_return co_await command<void>(state, make);
}

awaitable<Response> export_connections(ExportBody body, StatePtr state) {
  auto make = [p = std::move(body.password)](Reply<std::string> r) mutable {
    return ApiCmd(ApiCmd::ExportConnections{std::move(p), std::move(r)});
  };
  auto answer = [](std::string& data) { return json_object({{"data", std::move(data)}}); };
  co_return co_await command<std::string>(state, std::move(make), answer, fail_with(500));
}

awaitable<Response> import_connections(ImportBody body, StatePtr state) {
  auto make = [b = std::move(body)](Reply<std::uint64_t> r) mutable {
    return ApiCmd(
        ApiCmd::ImportConnections{std::move(b.data), std::move(b.password), std::move(r)});
  };
  auto answer = [](std::uint64_t& n) { return json_object({{"imported", n}}); };
  // needs_password is true only if the error text is exactly "needs-password", so that text is a
  // contract with whoever answers the command; "wrong password" gives false.
  auto fail = [](const std::string& m) {
    nlohmann::json j = {{"error", m}, {"needs_password", m == "needs-password"}};
    // json_object sets status 200, so the 400 has to be written over it afterwards.
    Response r = json_object(std::move(j));
    r.status = 400;
    return r;
  };
  co_return co_await command<std::uint64_t>(state, std::move(make), answer, fail);
}

awaitable<Response> connect_to(ConnectToBody body, StatePtr state) {
  auto make = [b = std::move(body)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::ConnectTo{b.side, std::move(b.connection), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> toggle_favorite(ToggleFavoriteBody body, StatePtr state) {
  auto make = [p = std::move(body.path)](Reply<void> r) mutable {
    return ApiCmd(ApiCmd::ToggleFavorite{std::move(p), std::move(r)});
  };
  co_return co_await command<void>(state, std::move(make));
}

awaitable<Response> get_favorites_only(StatePtr state) {
  auto make = [](Reply<bool> r) { return ApiCmd(ApiCmd::GetFavoritesOnly{std::move(r)}); };
  // The bare bool is wrapped in an object, so false is answered as {"value":false}.
  auto answer = [](bool& v) { return json_object({{"value", v}}); };
  co_return co_await command<bool>(state, make, answer, fail_with(500));
}

awaitable<Response> set_favorites_only(FavoritesOnlyBody body, StatePtr state) {
  auto make = [v = body.value](Reply<void> r) {
    return ApiCmd(ApiCmd::SetFavoritesOnly{v, std::move(r)});
  };
  co_return co_await command<void>(state, make);
}

}  // namespace panel_server
