#include "panel-server/routes.hpp"
#include "webui/page.hpp"

namespace panel_server {

Response webui_index(const ApiState& state) {
  Response r{
      200, std::string(webui::kPageContentType), {{"cache-control", std::string(webui::kPageCacheControl)}}, *state.index_html, nullptr};
  return r;
}

Response webui_bundle_js(const ApiState& state) {
  Response r{200,
             "application/javascript; charset=utf-8",
             {{"cache-control", "public, max-age=3600"}},
             *state.bundle_js,
             nullptr};
  return r;
}

Response webui_style_css(const ApiState& state) {
  Response r{200,
             "text/css; charset=utf-8",
             {{"cache-control", "public, max-age=3600"}},
             *state.style_css,
             nullptr};
  return r;
}

Response health() { return json_response(200, R"({"status":"ok"})"); }

}  // namespace panel_server
