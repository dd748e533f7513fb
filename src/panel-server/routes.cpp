#include "panel-server/routes.hpp"

#include "panel-server/event_ws.hpp"

namespace panel_server {

namespace net = boost::asio;

namespace {

// A handler that answers from the shared state alone.
Handler from_state(std::shared_ptr<const ApiState> state, Response (*f)(const ApiState&)) {
  return [state = std::move(state), f](Request) -> net::awaitable<Response> {
    co_return f(*state);
  };
}

}  // namespace

std::shared_ptr<const ApiState> make_api_state(std::shared_ptr<WsRegistry> registry,
                                               std::string bundle_js, std::string style_css) {
  auto state = std::make_shared<ApiState>();
  state->ws = std::move(registry);
  state->index_html = std::make_shared<const std::string>(build_index_page(style_css, bundle_js));
  state->bundle_js = std::make_shared<const std::string>(std::move(bundle_js));
  state->style_css = std::make_shared<const std::string>(std::move(style_css));
  return state;
}

Router build_api_routes(std::shared_ptr<const ApiState> state, bool serve_webui) {
  Router r;
  r.add("GET", "/api/health", {}, BodyKind::none, [](Request) -> net::awaitable<Response> {
    co_return health();
  });
  r.add_websocket("/api/ws", ws_handler(state->ws));

  if (serve_webui) {
    r.add("GET", "/", {}, BodyKind::none, from_state(state, webui_index));
    r.add("GET", "/webui/bundle.js", {}, BodyKind::none, from_state(state, webui_bundle_js));
    r.add("GET", "/webui/style.css", {}, BodyKind::none, from_state(state, webui_style_css));
  }
  return r;
}

}  // namespace panel_server
