/*
 * Matches a request's method and path against a list of routes kept in the order they were added.
 * Patterns and request paths go through the same splitter, so they are compared segment by
 * segment; the request's segments are percent-decoded in between. A route that fits then has its
 * captures checked against their declared kinds, and the outcome is a route with its values, a
 * ready refusal, or nothing.
 */
#include "panel-server/router.hpp"

#include <cstdint>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace panel_server {

namespace {

// "/a/b" gives {"a", "b"}, "/" gives one empty segment, and "/a/" gives {"a", ""}, so a trailing
// slash makes a different path. Text without a leading slash gives no segments, which match()
// takes as no match.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.empty() || pattern.front() != '/') return out;
  pattern.remove_prefix(1);
  while (true) {
    auto slash = pattern.find('/');
    out.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The 404 refusal of a typed value, or nothing when it reads.
std::optional<Response> check_param(Param kind, const std::string& value) {
  switch (kind) {
    case Param::text:
      return std::nullopt;
    case Param::side:
      if (value == "left" || value == "right") return std::nullopt;
      return text_response(404, "unknown variant `" + value + "`, expected `left` or `right`");
    case Param::u32:
      if (common::parse_unsigned<std::uint32_t>(value)) return std::nullopt;
      return text_response(404, "can not parse " + common::quoted_literal(value) + " to a u32");
    case Param::u64:
      if (common::parse_unsigned<std::uint64_t>(value)) return std::nullopt;
      return text_response(404, "can not parse " + common::quoted_literal(value) + " to a u64");
  }
  return std::nullopt;
}

}  // namespace

std::string percent_decode_segment(std::string_view s) { return common::percent_decode(s); }

void Router::add(std::string method, std::string_view pattern, std::vector<Param> params,
                 BodyKind body, Handler handler, Precheck precheck, SinkOpener open_sink) {
  Route r;
  r.method = std::move(method);
  r.segments = split_pattern(pattern);
  r.params = std::move(params);
  r.body = body;
  r.handler = std::move(handler);
  r.precheck = std::move(precheck);
  r.open_sink = std::move(open_sink);
  routes_.push_back(std::move(r));
}

// No param kinds are set here, so captures of a socket route pass through match() as unchecked
// text.
void Router::add_websocket(std::string_view pattern, WsHandler handler) {
  Route r;
  r.method = "GET";
  r.segments = split_pattern(pattern);
  r.ws_handler = std::move(handler);
  routes_.push_back(std::move(r));
}

MatchResult Router::match(std::string_view method, std::string_view path) const {
  const std::vector<std::string> raw = split_pattern(path);
  if (raw.empty()) return std::monostate{};
  std::vector<std::string> decoded;
  decoded.reserve(raw.size());
  // Decoding comes after the split, so an escaped slash (%2F) stays inside its segment instead of
  // making a new one.
  for (const auto& s : raw) decoded.push_back(percent_decode_segment(s));

  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != decoded.size()) continue;
    std::vector<std::string> captures;
    bool matched = true;
    for (std::size_t i = 0; i < decoded.size() && matched; ++i) {
      if (is_capture(route.segments[i])) {
        // A capture matches one non-empty segment.
        if (decoded[i].empty())
          matched = false;
        else
          captures.push_back(decoded[i]);
      } else {
        matched = route.segments[i] == decoded[i];
      }
    }
    if (!matched) continue;
    for (std::size_t i = 0; i < captures.size() && i < route.params.size(); ++i) {
      // A refusal ends the search: later routes are not tried once method and pattern have fitted.
      if (auto refusal = check_param(route.params[i], captures[i])) return std::move(*refusal);
    }
    // The pointer leads into routes_, so the router must outlive the match, and adding a route may
    // leave it dangling.
    return RouteMatch{&route, std::move(captures)};
  }
  return std::monostate{};
}

}  // namespace panel_server
