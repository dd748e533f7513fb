#pragma once
// The route table and the handlers that need nothing but the shared state.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "panel-server/api_records.hpp"
#include "panel-server/api_state.hpp"
#include "panel-server/http_types.hpp"
#include "panel-server/router.hpp"

namespace panel_server {

// All routes in their order; the three page routes last, only when `serve_webui`.
Router build_api_routes(std::shared_ptr<const ApiState> state, bool serve_webui);

// The page shell with the style sheet and the script inline (each read as UTF-8, invalid
// sequences replaced).
std::string build_index_page(std::string_view style_css, std::string_view bundle_js);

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
Response webui_index(const ApiState& state);
Response webui_bundle_js(const ApiState& state);
Response webui_style_css(const ApiState& state);

}  // namespace panel_server
