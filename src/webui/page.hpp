#pragma once
// The page served at "/": a fixed HTML shell with the style sheet and the script written inline,
// so the whole client arrives in one answer.

#include <string>
#include <string_view>

namespace webui {

// Headers of the three client routes.
inline constexpr std::string_view kPageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kPageCacheControl = "no-store";
inline constexpr std::string_view kScriptContentType = "application/javascript; charset=utf-8";
inline constexpr std::string_view kStyleContentType = "text/css; charset=utf-8";
inline constexpr std::string_view kAssetCacheControl = "public, max-age=3600";

// Fills the shell: first the style sheet, then the script. Both are read as UTF-8 with every
// invalid sequence replaced by U+FFFD and inserted without escaping; the client's build makes sure
// neither holds the text that closes its element. The page ends with "</html>" and no line feed.
std::string index_page(std::string_view style_css, std::string_view bundle_js);

}  // namespace webui
