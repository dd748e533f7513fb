/*
 * Works out which bytes to send for a Range value and which media type to announce for a path.
 * Both range ends are inclusive and the end is cut to the last byte; nullopt stands for a
 * malformed range as well as one outside the content, so the caller cannot tell them apart.
 */
#include "panel-server/byte_range.hpp"

#include <string>

#include "common/numbers.hpp"
#include "panel-server/http_types.hpp"

namespace panel_server {

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t total) {
  // Keeps total - 1 below from wrapping round.
  if (total == 0) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  std::string_view part = value.substr(kUnit.size());
  // Only the first range of a list counts: "bytes=0-99,200-299" gives 0 to 99.
  part = trim_ows(part.substr(0, part.find(',')));
  const auto dash = part.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start_text = part.substr(0, dash);
  const std::string_view end_text = part.substr(dash + 1);

  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (start_text.empty()) {
    const auto n = common::parse_unsigned<std::uint64_t>(end_text);
    if (!n || *n == 0) return std::nullopt;
    // A suffix range: of 1000 bytes, "-200" gives 800 to 999 and "-5000" gives them all.
    start = *n >= total ? 0 : total - *n;
    end = total - 1;
  } else {
    const auto s = common::parse_unsigned<std::uint64_t>(start_text);
    if (!s) return std::nullopt;
    start = *s;
    if (end_text.empty()) {
      end = total - 1;
    } else {
      const auto e = common::parse_unsigned<std::uint64_t>(end_text);
      if (!e) return std::nullopt;
      end = *e > total - 1 ? total - 1 : *e;
    }
  }
  // With 1000 bytes, "1000-" arrives here as 1000 to 999 and is refused.
  if (start >= total || start > end) return std::nullopt;
  return ByteRange{start, end};
}

std::string_view media_content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  // Without a dot the whole path is compared, so a file named "png" counts as image/png.
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTable[] = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},  {"png", "image/png"},
      {"gif", "image/gif"},        {"webp", "image/webp"},  {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},        {"ico", "image/x-icon"}, {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},        {"webm", "video/webm"},  {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},   {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},        {"flac", "audio/flac"},  {"pdf", "application/pdf"},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace panel_server
