#include "panel-server/byte_range.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace panel_server {

namespace {

// An optional single "+" and one or more ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},  {"png", "image/png"},
    {"gif", "image/gif"},        {"webp", "image/webp"},  {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},        {"ico", "image/x-icon"}, {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},        {"webm", "video/webm"},  {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"mp3", "audio/mpeg"},   {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},        {"flac", "audio/flac"},  {"pdf", "application/pdf"},
};

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::string_view first = trim_blanks(value.substr(0, value.find(',')));
  const auto dash = first.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start_text = first.substr(0, dash);
  const std::string_view end_text = first.substr(dash + 1);

  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (start_text.empty()) {
    const auto n = range_number(end_text);
    if (!n || *n == 0) return std::nullopt;
    start = *n >= total ? 0 : total - *n;
    end = total - 1;
  } else {
    const auto s = range_number(start_text);
    if (!s) return std::nullopt;
    start = *s;
    if (end_text.empty()) {
      end = total - 1;
    } else {
      const auto e = range_number(end_text);
      if (!e) return std::nullopt;
      end = std::min(*e, total - 1);
    }
  }
  if (start >= total || start > end) return std::nullopt;
  return ByteRange{start, end};
}

std::string_view media_content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view candidate = dot == std::string_view::npos ? path : path.substr(dot + 1);
  std::string lower(candidate);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : kMediaTypes) {
    if (ext == lower) return type;
  }
  return "application/octet-stream";
}

}  // namespace panel_server
