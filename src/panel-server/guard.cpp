/*
 * Decides from the request headers alone whether a request is served, comparing Host, Origin and
 * Sec-Fetch-Site with the loopback names and the server's port.
 */
#include "panel-server/guard.hpp"

#include <string>
#include <string_view>

namespace panel_server {

namespace {

// Compares the whole text, so with port 8090 "localhost:8090" matches while "localhost:8090.evil"
// and a bare "localhost" do not.
bool is_local_host(std::string_view host, std::uint16_t port) {
  static constexpr std::string_view kNames[] = {"127.0.0.1", "localhost", "[::1]"};
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view name : kNames) {
    if (iequals_ascii(host, std::string(name) + suffix)) return true;
    if (port == 80 && iequals_ascii(host, name)) return true;
  }
  return false;
}

bool is_local_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !iequals_ascii(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  // Whatever follows the scheme must be exactly a host, so even a trailing slash is refused.
  return is_local_host(origin.substr(kScheme.size()), port);
}

}  // namespace

bool guard_allows(const std::vector<Header>& headers, std::uint16_t port) {
  // Checks repeated headers one by one; a single bad value refuses the request, whatever the
  // others say.
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, "host") || h.name == ":authority") {
      if (!is_local_host(h.value, port)) return false;
    } else if (iequals_ascii(h.name, "origin")) {
      if (!is_local_origin(h.value, port)) return false;
    } else if (iequals_ascii(h.name, "sec-fetch-site")) {
      if (!iequals_ascii(h.value, "same-origin") && !iequals_ascii(h.value, "none")) return false;
    }
  }
  return true;
}

Response forbidden_response() { return text_response(403, "forbidden"); }

}  // namespace panel_server
