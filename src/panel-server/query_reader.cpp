/*
 * Turns a raw query string into a record with a path. parse_form_urlencoded splits and decodes the
 * pairs, then read_path_query picks the one named path and ignores other keys. Text errors come
 * back as the unexpected value.
 */
#include "panel-server/query_reader.hpp"

#include "common/text.hpp"

namespace panel_server {
namespace {

std::string decode_component(std::string_view in) {
  return common::percent_decode(in, /*plus_is_space=*/true);
}

template <class Query>
tl::expected<Query, std::string> read_path_query(std::string_view raw) {
  Query q;
  bool seen = false;
  for (auto& [key, value] : parse_form_urlencoded(raw)) {
    if (key != "path") continue;
    // A repeat is refused even when both values are equal; other keys may repeat.
    if (seen) return tl::unexpected(std::string("duplicate field `path`"));
    seen = true;
    q.path = std::move(value);
  }
  if (!seen) return tl::unexpected(std::string("missing field `path`"));
  return q;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // When start equals the size, the piece is empty and skipped, and start then passes the end. An
  // empty query thus takes one harmless turn.
  while (start <= raw.size()) {
    std::size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    const std::string_view piece = raw.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding comes after splitting, so an escaped & or = stays inside its key or value.
      pairs.emplace_back(decode_component(key), decode_component(value));
    }
    start = amp + 1;
  }
  return pairs;
}

template <class Query>
tl::expected<Query, std::string> read_query(std::string_view raw) {
  return read_path_query<Query>(raw);
}

// The template body is visible only here, so a new query type needs its own instantiation or
// linking fails.
template tl::expected<FileQuery, std::string> read_query<FileQuery>(std::string_view);
template tl::expected<UploadQuery, std::string> read_query<UploadQuery>(std::string_view);

}  // namespace panel_server
