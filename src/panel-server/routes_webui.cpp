/*
 * Builds a single HTML page with the stylesheet and script inlined, and answers requests for the
 * page, the two assets and a health check. The asset and page handlers copy strings held in
 * ApiState, whose pointers must be set before a request arrives.
 */
#include "common/text.hpp"
#include "panel-server/routes.hpp"

namespace panel_server {

std::string build_index_page(std::string_view style_css, std::string_view bundle_js) {
  std::string page;
  // The 512 spare bytes cover the fixed markup; a low estimate costs only a reallocation.
  page.reserve(style_css.size() + bundle_js.size() + 512);
  page +=
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "  <meta charset=\"UTF-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>Ombrel \u2014 Web UI</title>\n"
      "  <style>";
  page += common::lossy_utf8(style_css);
  page +=
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "  <div id=\"root\"></div>\n"
      "  <script>";
  // Placed after the root div, so that element already exists when the script runs.
  page += common::lossy_utf8(bundle_js);
  page +=
      "</script>\n"
      "</body>\n"
      "</html>";
  return page;
}

// Marked no-store so that browsers refetch the page each time, while the separate assets may be
// cached for an hour.
Response webui_index(const ApiState& state) {
  Response r{
      200, "text/html; charset=utf-8", {{"cache-control", "no-store"}}, *state.index_html, nullptr};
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
