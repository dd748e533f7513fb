#include "panel-server/routes.hpp"

#include "panel-server/event_ws.hpp"
#include "panel-server/extract.hpp"

namespace panel_server {

namespace net = boost::asio;

namespace {

// Adapters from the extracted request to the typed handlers. Path values were checked by the
// router; a JSON body is read into its record here, before the handler's own checks.

Handler plain(StatePtr state, awaitable<Response> (*f)(StatePtr)) {
  return [state, f](Request) -> net::awaitable<Response> {
    auto task = f(state);
    co_return co_await std::move(task);
  };
}

Handler with_side(StatePtr state, awaitable<Response> (*f)(PanelSide, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto task = f(typed_side(request.params.at(0)), state);
    co_return co_await std::move(task);
  };
}

Handler with_side_and_id(StatePtr state,
                         awaitable<Response> (*f)(PanelSide, std::uint32_t, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto task = f(typed_side(request.params.at(0)), typed_u32(request.params.at(1)), state);
    co_return co_await std::move(task);
  };
}

template <class Body>
Handler with_side_body(StatePtr state, awaitable<Response> (*f)(PanelSide, Body, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(typed_side(request.params.at(0)), std::move(*body), state);
    co_return co_await std::move(task);
  };
}

template <class Body>
Handler with_side_text_body(StatePtr state,
                            awaitable<Response> (*f)(std::string, Body, StatePtr)) {
  return [state, f](Request request) -> net::awaitable<Response> {
    auto body = extract_json<Body>(request);
    if (!body) co_return std::move(body.error());
    auto task = f(request.params.at(0), std::move(*body), state);
    co_return co_await std::move(task);
  };
}

// A handler that answers from the shared state alone.
Handler from_state(StatePtr state, Response (*f)(const ApiState&)) {
  return [state = std::move(state), f](Request) -> net::awaitable<Response> {
    co_return f(*state);
  };
}

constexpr auto kNone = BodyKind::none;
constexpr auto kJson = BodyKind::json;

}  // namespace

std::shared_ptr<const ApiState> make_api_state(CommandSender tx,
                                               std::shared_ptr<WsRegistry> registry,
                                               std::string bundle_js, std::string style_css) {
  auto state = std::make_shared<ApiState>();
  state->tx = std::move(tx);
  state->ws = std::move(registry);
  state->index_html = std::make_shared<const std::string>(build_index_page(style_css, bundle_js));
  state->bundle_js = std::make_shared<const std::string>(std::move(bundle_js));
  state->style_css = std::make_shared<const std::string>(std::move(style_css));
  return state;
}

// First match wins, so the order below is part of the behaviour. Terminal, view, operations,
// connection, settings, favourites, file and viewer routes take their places in this order as
// they are built.
Router build_api_routes(StatePtr state, bool serve_webui) {
  const std::vector<Param> side = {Param::side};
  const std::vector<Param> side_text = {Param::text};
  Router r;
  r.add("GET", "/api/health", {}, kNone, [](Request) -> net::awaitable<Response> {
    co_return health();
  });
  r.add_websocket("/api/ws", ws_handler(state->ws));
  r.add("GET", "/api/drives", {}, kNone, plain(state, get_drives));
  r.add("POST", "/api/panel/{side}/activate", side_text, kJson,
        with_side_text_body<ActivateBody>(state, activate_source));
  r.add("POST", "/api/panel/{side}/refresh", side, kNone, with_side(state, refresh_panel));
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

  if (serve_webui) {
    r.add("GET", "/", {}, kNone, from_state(state, webui_index));
    r.add("GET", "/webui/bundle.js", {}, kNone, from_state(state, webui_bundle_js));
    r.add("GET", "/webui/style.css", {}, kNone, from_state(state, webui_style_css));
  }
  return r;
}

}  // namespace panel_server
