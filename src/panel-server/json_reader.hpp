#pragma once
// The reader of JSON request bodies. Its failure texts are part of the wire format: the framework
// answers them behind "Json deserialize error: ", e.g.
//   "missing field `name` at line 1 column 2"
//   "invalid type: integer `5`, expected a string at line 1 column 9"
//   "trailing characters at line 1 column 14"
// Every text ends with the line (from 1) and the column (bytes within that line) where reading
// stopped. Objects and arrays nest at most 127 levels deep.
//
// Records are read from an object (unknown keys read and dropped, a known key twice refused, the
// first missing required field named in declared order) or from an array of the fields in
// declared order. Thread-safe: no shared state.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "panel-server/api_records.hpp"

namespace panel_server {

template <class T>
using ReadResult = tl::expected<T, std::string>;

// Defined for EnterBody, BreadcrumbBody, DeleteBody, MkdirBody, RenameBody, TransferBody,
// WriteFileBody, ToggleFavoriteBody, FavoritesOnlyBody, ConnectToBody, ExportBody, ImportBody,
// DialogBody, TerminalExpandBody, ViewModeBody, SortBody, OpenViewerBody, OpenNativeBody,
// ActivateBody and ApiConnection.
template <class Record>
[[nodiscard]] ReadResult<Record> read_json_body(std::string_view body);

// Any well-formed JSON value (the settings body), with the same syntax texts. Of a key given
// twice in one object the last one counts.
[[nodiscard]] ReadResult<nlohmann::json> read_json_value(std::string_view body);

// An ApiConnection from a value held in memory (the settings store): the same rules as the
// body reader. Used to read the saved list.
[[nodiscard]] ReadResult<ApiConnection> read_connection_value(const nlohmann::json& value);

}  // namespace panel_server
