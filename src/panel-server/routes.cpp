/*
 * Builds the shared API state and the table that ties each path to its handler. Small adapters
 * turn a generic request into typed arguments: they read path captures by position, parse the JSON
 * body or the query, and answer with the parse error without calling the handler when that fails.
 * The kind of each capture given to the router must agree with the adapter used on the same line,
 * since the adapters rely on the router having refused bad values already. The state is shared by
 * pointer, and the handlers that need it hold a copy of that pointer.
 */
#include "panel-server/routes.hpp"

#include "panel-server/event_ws.hpp"
#include "panel-server/extract.hpp"
#include "panel-server/operations.hpp"
#include "panel-server/terminal_ws.hpp"
#include "webui/page.hpp"

namespace panel_server {

namespace net = boost::asio;

namespace {

// Adapters from the extracted request to the typed handlers. Path values were checked by the
// router; a JSON body is read into its record here, before the handler's own checks.

Handler plain(StatePtr state, awaitable<Response> (*f)(StatePtr)) {
  // The coroutine reads its captures through the lambda object, not from its own frame, so the
  // stored Handler must stay alive until the awaitable has finished. The same goes for the other
  // adapters with captures. The request is a by-value parameter and so lives in the frame.
  return [state, f](Request) -> net::awaitable<Response> {
    auto task = f(state);
    // An awaitable can be moved but not copied, so a named task has to be moved into co_await.
    co_return co_await std::move(task);
  };
}

// For patterns with a capture declared as Param::side: match() has then let through only "left" or
// "right" by the time typed_side reads it. A pattern without any capture would make at(0) throw.
Handler with_side(StatePtr state, awaitable<Response> (*f)(PanelSide, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto task = f(typed_side(request.params.at(0)), state);
    co_return co_await std::move(task);
  };
}

// Captures are taken by position, not by name: "/api/panel/left/tabs/7/close" gives {"left", "7"},
// so the side must come first in the pattern and the number second.
Handler with_side_and_id(StatePtr state,
                         awaitable<Response> (*f)(PanelSide, std::uint32_t, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto task = f(typed_side(request.params.at(0)), typed_u32(request.params.at(1)), state);
    co_return co_await std::move(task);
  };
}

// The body is parsed before the handler is called, so a body that does not fit the record is
// answered here and f never starts.
template <class Body>
Handler with_side_body(StatePtr state, awaitable<Response> (*f)(PanelSide, Body, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(typed_side(request.params.at(0)), std::move(*body), state);
    co_return co_await std::move(task);
  };
}

// Hands the side over as plain text, for routes declared with Param::text. An unknown side such as
// "top" is therefore not refused by the router but reaches f, after the body has been parsed; a
// body error thus comes before any complaint about the side.
template <class Body>
Handler with_side_text_body(StatePtr state, awaitable<Response> (*f)(std::string, Body, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(request.params.at(0), std::move(*body), state);
    co_return co_await std::move(task);
  };
}

template <class Body>
Handler with_body(StatePtr state, awaitable<Response> (*f)(Body, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(std::move(*body), state);
    co_return co_await std::move(task);
  };
}

// Parses the query only to learn whether it is valid and drops the result. As a Precheck it runs
// before the body is read, so a bad query is refused without taking in an upload; the handler
// parses the query again for its values.
template <class Query>
Precheck query_check() {
  return [](const Request& request) -> std::optional<Response> {
    auto q = extract_query<Query>(request);
    if (!q) return std::move(q.error());
    return std::nullopt;
  };
}

// The query is checked inside the handler, without a Precheck, so on a route that has a body the
// refusal would come only after the body was dealt with.
template <class Query>
Handler with_side_query(StatePtr state, awaitable<Response> (*f)(PanelSide, Query, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto query = extract_query<Query>(request);
    if (!query) co_return std::move(query.error());
    auto task = f(typed_side(request.params.at(0)), std::move(*query), state);
    co_return co_await std::move(task);
  };
}

// A handler that answers from the shared state alone.
Handler from_state(StatePtr state, Response (*f)(const ApiState&)) {
  // f gets a reference and answers at once, without suspending; the captured pointer keeps the
  // state alive meanwhile.
  return
      [state = std::move(state), f](Request) -> net::awaitable<Response> { co_return f(*state); };
}

constexpr auto kNone = BodyKind::none;
constexpr auto kJson = BodyKind::json;

}  // namespace

// Fills the state while it is still mutable, then returns it as a pointer to const, which is how
// the handlers see it.
std::shared_ptr<const ApiState> make_api_state(CommandSender tx,
                                               std::shared_ptr<WsRegistry> registry,
                                               std::string bundle_js, std::string style_css,
                                               std::shared_ptr<TermMirror> term_left,
                                               std::shared_ptr<TermMirror> term_right,
                                               std::shared_ptr<const LocalStreams> local_streams) {
  auto state = std::make_shared<ApiState>();
  state->tx = std::move(tx);
  state->ws = std::move(registry);
  state->term_left = std::move(term_left);
  state->term_right = std::move(term_right);
  state->local_streams = std::move(local_streams);
  // The page must be built first: it reads both texts, and the next two lines move them away.
  state->index_html = std::make_shared<const std::string>(webui::index_page(style_css, bundle_js));
  state->bundle_js = std::make_shared<const std::string>(std::move(bundle_js));
  state->style_css = std::make_shared<const std::string>(std::move(style_css));
  return state;
}

// First match wins, so the order below is part of the behaviour. The terminal socket and the
// terminal expand route belong right after /api/ws.
Router build_api_routes(StatePtr state, bool serve_webui) {
  // The choice between these two lists decides who answers for a bad side: with `side` the router
  // refuses it with 404, with `side_text` the handler gets whatever was sent.
  const std::vector<Param> side = {Param::side};
  const std::vector<Param> side_text = {Param::text};
  Router r;
  r.add("GET", "/api/health", {}, kNone,
        [](Request) -> net::awaitable<Response> { co_return health(); });
  r.add_websocket("/api/ws", ws_handler(state->ws));
  r.add_websocket("/api/panel/{side}/terminal/ws", terminal_ws_handler(state));
  r.add("POST", "/api/panel/{side}/terminal/expand", side_text, kJson,
        with_side_text_body<TerminalExpandBody>(state, set_terminal_expanded));
  r.add("POST", "/api/panel/{side}/view-mode", side_text, kJson,
        with_side_text_body<ViewModeBody>(state, set_view_mode));
  r.add("POST", "/api/panel/{side}/sort", side_text, kJson,
        with_side_text_body<SortBody>(state, set_sort));
  r.add("GET", "/api/operations", {}, kNone,
        [](Request) -> net::awaitable<Response> { co_return get_operations(); });
  // The id is declared u64 here so that typed_u64 only sees text the router could parse.
  r.add("POST", "/api/operations/{id}/cancel", {Param::u64}, kNone,
        [](Request request) -> net::awaitable<Response> {
          co_return cancel_operation(typed_u64(request.params.at(0)));
        });
  r.add("GET", "/api/drives", {}, kNone, plain(state, get_drives));
  r.add("POST", "/api/panel/{side}/activate", side_text, kJson,
        with_side_text_body<ActivateBody>(state, activate_source));
  r.add("GET", "/api/connections", {}, kNone, plain(state, get_connections));
  r.add("POST", "/api/connections", {}, kJson, with_body<ApiConnection>(state, save_connection));
  r.add("DELETE", "/api/connections/{name}", {Param::text}, kNone,
        [state](Request request) -> net::awaitable<Response> {
          // The name is percent-decoded by now, so "%00" in the path arrives as a real NUL
          // character; it is refused before delete_connection is called.
          if (holds_nul_text(request.params.at(0))) co_return nul_refusal();
          auto task = delete_connection(request.params.at(0), state);
          co_return co_await std::move(task);
        });
  r.add("POST", "/api/panel/{side}/refresh", side, kNone, with_side(state, refresh_panel));
  r.add("GET", "/api/settings", {}, kNone, plain(state, get_settings));
  // Settings are taken as a free JSON value rather than a fixed record, so only the syntax is
  // checked here, with its own 400 text.
  r.add("POST", "/api/settings", {}, kJson, [state](Request request) -> net::awaitable<Response> {
    auto value = read_json_value(request.body);
    if (!value) co_return text_response(400, "Json deserialize error: " + value.error());
    auto task = set_settings(std::move(*value), state);
    co_return co_await std::move(task);
  });
  r.add("GET", "/api/viewer/content", {}, kNone, plain(state, viewer_content));
  // Shares its path shape with the DELETE route for "{name}" above, and only the method keeps them
  // apart. A POST route with a capture in that place, added earlier, would take the dialog, export
  // and import requests.
  r.add("POST", "/api/connections/dialog", {}, kJson,
        with_body<DialogBody>(state, set_connections_dialog));
  r.add("POST", "/api/connections/export", {}, kJson,
        with_body<ExportBody>(state, export_connections));
  r.add("POST", "/api/connections/import", {}, kJson,
        with_body<ImportBody>(state, import_connections));
  r.add("POST", "/api/connect", {}, kJson, with_body<ConnectToBody>(state, connect_to));
  r.add("POST", "/api/favorites/toggle", {}, kJson,
        with_body<ToggleFavoriteBody>(state, toggle_favorite));
  r.add("GET", "/api/favorites/only", {}, kNone, plain(state, get_favorites_only));
  r.add("POST", "/api/favorites/only", {}, kJson,
        with_body<FavoritesOnlyBody>(state, set_favorites_only));
  r.add("POST", "/api/panel/{side}/home", side, kNone, with_side(state, go_home));
  r.add("GET", "/api/panel/{side}/state", side, kNone, with_side(state, get_panel_state));
  r.add("POST", "/api/panel/{side}/breadcrumb", side, kJson,
        with_side_body<BreadcrumbBody>(state, breadcrumb));
  r.add("POST", "/api/panel/{side}/enter", side, kJson, with_side_body<EnterBody>(state, enter));
  r.add("POST", "/api/panel/{side}/up", side, kNone, with_side(state, go_up));
  r.add("POST", "/api/panel/{side}/back", side, kNone, with_side(state, go_back));
  r.add("POST", "/api/panel/{side}/forward", side, kNone, with_side(state, go_forward));
  r.add("POST", "/api/panel/{side}/tabs/add", side, kNone, with_side(state, add_tab));
  r.add("POST", "/api/panel/{side}/tabs/{id}/close", {Param::side, Param::u32}, kNone,
        with_side_and_id(state, close_tab));
  r.add("POST", "/api/panel/{side}/tabs/{id}/activate", {Param::side, Param::u32}, kNone,
        with_side_and_id(state, switch_tab));
  r.add("POST", "/api/panel/{side}/delete", side, kJson,
        with_side_body<DeleteBody>(state, delete_entries));
  r.add("POST", "/api/panel/{side}/mkdir", side, kJson, with_side_body<MkdirBody>(state, mkdir));
  r.add("POST", "/api/panel/{side}/rename", side, kJson,
        with_side_body<RenameBody>(state, rename_entry));
  r.add("GET", "/api/panel/{side}/file", side, kNone, with_side_query<FileQuery>(state, read_file));
  r.add("PUT", "/api/panel/{side}/file", side, kJson,
        with_side_body<WriteFileBody>(state, write_file));
  // Written out rather than built with with_side_query because stream_file also needs the Range
  // header. Without that header `range` stays empty, which asks for the whole content.
  r.add("GET", "/api/panel/{side}/file/stream", side, kNone,
        [state](Request request) -> net::awaitable<Response> {
          auto query = extract_query<FileQuery>(request);
          if (!query) co_return std::move(query.error());
          std::optional<std::string> range;
          if (const std::string* v = request.header("range")) range = *v;
          auto task = stream_file(std::move(range), typed_side(request.params.at(0)),
                                  std::move(*query), state);
          co_return co_await std::move(task);
        });
  // An upload passes through three callbacks: the query check, then the opener that picks where
  // the body goes, then, once the body has arrived, the handler. Each one parses the query for
  // itself, since the first two see the request as const and pass on no parsed values.
  r.add(
      "POST", "/api/panel/{side}/upload", side, BodyKind::raw,
      [state](Request request) -> net::awaitable<Response> {
        auto query = extract_query<UploadQuery>(request);
        if (!query) co_return std::move(query.error());
        // The sink is the one the opener below returned; it is moved out of the request, so the
        // handler passes on this reference instead of keeping a second one.
        auto task = upload_file(typed_side(request.params.at(0)), std::move(*query),
                                std::move(request.sink), state);
        co_return co_await std::move(task);
      },
      query_check<UploadQuery>(),
      [state](const Request& request)
          -> net::awaitable<std::variant<std::shared_ptr<BodySink>, Response>> {
        // Both error and success are returned as the variant: a Response here stops the upload
        // before any body byte is read.
        auto query = extract_query<UploadQuery>(request);
        if (!query) co_return std::move(query.error());
        auto task = open_upload(typed_side(request.params.at(0)), std::move(*query), state);
        co_return co_await std::move(task);
      });
  r.add("POST", "/api/panel/{side}/view", side_text, kJson,
        with_side_text_body<OpenViewerBody>(state, open_viewer));
  r.add("POST", "/api/panel/{side}/open-native", side_text, kJson,
        with_side_text_body<OpenNativeBody>(state, open_native));
  r.add("GET", "/api/windows", {}, kNone, plain(state, list_windows));
  r.add("POST", "/api/windows/close-extra", {}, kNone, plain(state, close_extra_windows));
  // The side in the path is the destination; the source side comes in the body. The name in braces
  // has no effect on matching, so the usual side adapter works here too.
  r.add("POST", "/api/panel/{dst_side}/copy", side, kJson,
        with_side_body<TransferBody>(state, copy_entries));
  r.add("POST", "/api/panel/{dst_side}/move", side, kJson,
        with_side_body<TransferBody>(state, move_entries));

  // Without the page routes a request for "/" matches nothing and gets the not-found answer.
  if (serve_webui) {
    r.add("GET", "/", {}, kNone, from_state(state, webui_index));
    r.add("GET", "/webui/bundle.js", {}, kNone, from_state(state, webui_bundle_js));
    r.add("GET", "/webui/style.css", {}, kNone, from_state(state, webui_style_css));
  }
  return r;
}

}  // namespace panel_server
