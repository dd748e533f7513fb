#include "panel-server/extract.hpp"

namespace panel_server {

tl::expected<PanelSide, std::string> parse_side(std::string_view text) {
  if (text == "left") return PanelSide::left;
  if (text == "right") return PanelSide::right;
  return tl::unexpected("unknown side: " + std::string(text));
}

}  // namespace panel_server
