#pragma once
// The route table and the handlers that need nothing but the shared state.

#include <memory>
#include <string>
#include <string_view>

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
Response webui_index(const ApiState& state);
Response webui_bundle_js(const ApiState& state);
Response webui_style_css(const ApiState& state);

}  // namespace panel_server
