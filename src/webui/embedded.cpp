#include "webui/embedded.hpp"

#include <cstddef>

// Defined by the generated assembler file of this target (cmake/embed_asm.S.in).
extern "C" {
extern const char om_webui_bundle_js[];
extern const std::size_t om_webui_bundle_js_size;
extern const char om_webui_style_css[];
extern const std::size_t om_webui_style_css_size;
}

namespace webui {

std::string_view bundle_js() { return {om_webui_bundle_js, om_webui_bundle_js_size}; }
std::string_view style_css() { return {om_webui_style_css, om_webui_style_css_size}; }

}  // namespace webui
