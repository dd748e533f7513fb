/*
 * Turns the side text of a request into its enum value and decides, record by record, whether a
 * client's input carries a NUL byte. The extract templates in the header call holds_nul after a
 * body or query was read and answer with nul_refusal when it returns true.
 */
#include "panel-server/extract.hpp"

namespace panel_server {

tl::expected<PanelSide, std::string> parse_side(std::string_view text) {
  if (text == "left") return PanelSide::left;
  if (text == "right") return PanelSide::right;
  return tl::unexpected("unknown side: " + std::string(text));
}

// Searches the view's full length, so bytes after an embedded NUL are seen too.
bool holds_nul_text(std::string_view value) { return value.find('\0') != std::string_view::npos; }

namespace {

bool any_nul(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (holds_nul_text(v)) return true;
  }
  return false;
}

// An absent value counts as holding none.
bool opt_nul(const std::optional<std::string>& value) { return value && holds_nul_text(*value); }

}  // namespace

// These overloads win over the header's template, which returns false for any other record. A new
// record with a path or name therefore needs its own overload, or its NUL bytes pass unnoticed.
bool holds_nul(const EnterBody& r) { return holds_nul_text(r.name); }
bool holds_nul(const DeleteBody& r) { return any_nul(r.paths); }
bool holds_nul(const MkdirBody& r) { return holds_nul_text(r.name); }
bool holds_nul(const RenameBody& r) {
  return holds_nul_text(r.old_path) || holds_nul_text(r.new_name);
}
bool holds_nul(const TransferBody& r) { return any_nul(r.paths); }
bool holds_nul(const WriteFileBody& r) { return holds_nul_text(r.path); }
bool holds_nul(const ToggleFavoriteBody& r) { return holds_nul_text(r.path); }
bool holds_nul(const OpenViewerBody& r) { return holds_nul_text(r.path); }
bool holds_nul(const OpenNativeBody& r) { return holds_nul_text(r.path); }
bool holds_nul(const ActivateBody& r) { return holds_nul_text(r.key); }
bool holds_nul(const ApiConnection& r) {
  return holds_nul_text(r.name) || holds_nul_text(r.host) || holds_nul_text(r.user) ||
         opt_nul(r.key_path) || opt_nul(r.remote_path) || opt_nul(r.tunnel_host) ||
         opt_nul(r.tunnel_user) || opt_nul(r.tunnel_key_path);
}
bool holds_nul(const ConnectToBody& r) { return holds_nul(r.connection); }
bool holds_nul(const FileQuery& r) { return holds_nul_text(r.path); }
bool holds_nul(const UploadQuery& r) { return holds_nul_text(r.path); }

Response nul_refusal() { return error_response(400, "path contains a NUL byte"); }

}  // namespace panel_server
