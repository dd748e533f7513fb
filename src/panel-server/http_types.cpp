/*
 * Compares and splits header text, and builds the small answers that route handlers return. The
 * trimming and splitting work on views, so their results point into the caller's string and must
 * not outlive it.
 */
#include "panel-server/http_types.hpp"

#include <nlohmann/json.hpp>

namespace panel_server {

namespace {
// Ignores the locale, unlike std::tolower; bytes outside A-Z pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto comma = value.find(',');
    // With no comma left, the count is npos and substr takes the whole rest, so the last item is
    // kept too.
    const std::string_view item = trim_ows(value.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    // Points into `headers`, so it dangles once that vector changes or the request is gone.
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

Response json_response(unsigned status, std::string body) {
  return Response{status, "application/json", {}, std::move(body), nullptr};
}

Response text_response(unsigned status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", {}, std::move(body), nullptr};
}

Response empty_response(unsigned status) { return Response{status, {}, {}, {}, nullptr}; }

Response ok_response() { return json_response(200, R"({"ok":true})"); }

Response error_response(unsigned status, std::string_view message) {
  nlohmann::json j = {{"error", std::string(message)}};
  // Invalid UTF-8 in the message becomes U+FFFD; the default strict handler would throw here.
  return json_response(status, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace panel_server
