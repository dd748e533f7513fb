/*
 * Builds the client page by joining three constant pieces of HTML around the cleaned style sheet
 * and script. Nothing is kept between calls, so the result depends on the two arguments alone.
 */
#include "webui/page.hpp"

#include "common/text.hpp"

namespace webui {
namespace {

constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"UTF-8\">\n"
    "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "  <title>Ombrel \u2014 Web UI</title>\n"
    "  <style>";
constexpr std::string_view kBetween =
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "  <div id=\"root\"></div>\n"
    "  <script>";
constexpr std::string_view kTail =
    "</script>\n"
    "</body>\n"
    "</html>";

}  // namespace

std::string index_page(std::string_view style_css, std::string_view bundle_js) {
  const std::string style = common::lossy_utf8(style_css);
  const std::string script = common::lossy_utf8(bundle_js);
  std::string page;
  // Sized from the cleaned strings, not the arguments, because cleaning can lengthen them: one
  // stray \xFF byte becomes the three bytes of U+FFFD.
  page.reserve(kHead.size() + style.size() + kBetween.size() + script.size() + kTail.size());
  page.append(kHead).append(style).append(kBetween).append(script).append(kTail);
  return page;
}

}  // namespace webui
