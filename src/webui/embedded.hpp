#pragma once
// The browser client as built into the program: the script and the style sheet, byte for byte
// as the client's build wrote them. Both views stay valid for the program's whole life and may be
// read from any thread.

#include <string_view>

namespace webui {

std::string_view bundle_js();
std::string_view style_css();

}  // namespace webui
