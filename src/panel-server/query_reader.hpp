#pragma once
// The reader of query-string records (`FileQuery`, `UploadQuery`). The raw query (the part after
// "?") is decoded as application/x-www-form-urlencoded: pairs split at "&" and at the first "=",
// "+" as a space, percent escapes decoded (an invalid one is kept as written), the bytes read as
// UTF-8 with invalid sequences replaced. Failure texts ("missing field `path`", "duplicate field
// `path`") carry no position; the framework answers them behind "Query deserialize error: ".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "panel-server/api_records.hpp"

namespace panel_server {

// The decoded pairs in order, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view raw);

// Defined for FileQuery and UploadQuery.
template <class Query>
[[nodiscard]] tl::expected<Query, std::string> read_query(std::string_view raw);

}  // namespace panel_server
