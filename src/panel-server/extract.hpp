#pragma once
// Typed inputs of the handlers: the side of a path, JSON bodies and query strings read into
// their records, with the refusals the clients know ("Json deserialize error: ...").

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/numbers.hpp"
#include "panel-server/api_records.hpp"
#include "panel-server/http_types.hpp"
#include "panel-server/json_reader.hpp"
#include "panel-server/query_reader.hpp"

namespace panel_server {

// "left" or "right", exactly; anything else gives "unknown side: {side}".
tl::expected<PanelSide, std::string> parse_side(std::string_view text);

// A side, tab id or operation id the router has already checked.
inline PanelSide typed_side(std::string_view text) {
  return text == "right" ? PanelSide::right : PanelSide::left;
}
inline std::uint32_t typed_u32(std::string_view text) {
  return common::parse_unsigned<std::uint32_t>(text).value_or(0);
}
inline std::uint64_t typed_u64(std::string_view text) {
  return common::parse_unsigned<std::uint64_t>(text).value_or(0);
}

// A NUL byte would end the path early wherever it meets a C string (the system calls, the
// network libraries), so a path, name or other value that reaches a provider with one is
// refused before any command is sent. Records without such a field hold none.
bool holds_nul_text(std::string_view value);
bool holds_nul(const EnterBody& r);
bool holds_nul(const DeleteBody& r);
bool holds_nul(const MkdirBody& r);
bool holds_nul(const RenameBody& r);
bool holds_nul(const TransferBody& r);
bool holds_nul(const WriteFileBody& r);  // the path; the content may hold any byte
bool holds_nul(const ToggleFavoriteBody& r);
bool holds_nul(const OpenViewerBody& r);
bool holds_nul(const OpenNativeBody& r);
bool holds_nul(const ActivateBody& r);
bool holds_nul(const ApiConnection& r);  // names, hosts, users and paths; not the secrets
bool holds_nul(const ConnectToBody& r);
bool holds_nul(const FileQuery& r);
bool holds_nul(const UploadQuery& r);
template <class Record>
bool holds_nul(const Record&) {
  return false;
}

// 400 with the error object "path contains a NUL byte".
Response nul_refusal();

// The JSON body as its record, or the 400 refusal.
template <class Record>
tl::expected<Record, Response> extract_json(const Request& request) {
  auto read = read_json_body<Record>(request.body);
  if (!read) return tl::unexpected(text_response(400, "Json deserialize error: " + read.error()));
  if (holds_nul(*read)) return tl::unexpected(nul_refusal());
  return std::move(*read);
}

// The query string as its record, or the 400 refusal.
template <class Query>
tl::expected<Query, Response> extract_query(const Request& request) {
  auto read = read_query<Query>(request.query);
  if (!read) return tl::unexpected(text_response(400, "Query deserialize error: " + read.error()));
  if (holds_nul(*read)) return tl::unexpected(nul_refusal());
  return std::move(*read);
}

}  // namespace panel_server
