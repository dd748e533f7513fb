#pragma once
// The route table: first route whose method and path pattern both match serves the request;
// nothing matching gives 404 with an empty body. Typed path values are checked here, before any
// body is read, with the plain-text 404 refusals the clients know.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "panel-server/http_types.hpp"

namespace panel_server {

// How a path capture is read. `text` takes the segment as it is (percent-decoded).
enum class Param { text, side, u32, u64 };

// What the route reads of the body before its handler runs.
enum class BodyKind {
  none,  // the body is drained and ignored
  json,  // JSON content type required, at most kJsonLimit decoded bytes
  raw,   // any content type, at most kRawLimit decoded bytes
};

inline constexpr std::size_t kJsonLimit = 2'097'152;
inline constexpr std::size_t kRawLimit = 536'870'912;

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// Checks made before the body is read (a query record): a refusal, or nothing.
using Precheck = std::function<std::optional<Response>(const Request&)>;

// A WebSocket route gets the connection itself once the upgrade request is known to be valid.
// WsUpgrade (ws_upgrade.hpp) carries the socket, the request and any bytes read past it.
struct WsUpgrade;
// For a raw route whose body is streamed: opens where the body goes, after the checks of the
// head and before any body byte is read; or the refusal to answer.
using SinkOpener = std::function<boost::asio::awaitable<
    std::variant<std::shared_ptr<BodySink>, Response>>(const Request&)>;
using WsHandler = std::function<void(std::unique_ptr<WsUpgrade>)>;

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{...}" is a capture
  std::vector<Param> params;          // one per capture, in order
  BodyKind body = BodyKind::none;
  Handler handler;       // HTTP routes
  Precheck precheck;     // optional
  SinkOpener open_sink;  // optional: the body goes there as it arrives, not into `body`
  WsHandler ws_handler;  // WebSocket routes (GET only)
};

struct RouteMatch {
  const Route* route;
  std::vector<std::string> params;  // decoded captures
};

// What matching a request gives: a route with its values, a refusal of a typed path value
// (404, plain text), or nothing at all (the not-found answer).
using MatchResult = std::variant<std::monostate, RouteMatch, Response>;

class Router {
 public:
  // `pattern` is "/"-separated; a segment "{name}" captures one segment. `params` lists how
  // each capture is read; captures without an entry are text.
  void add(std::string method, std::string_view pattern, std::vector<Param> params, BodyKind body,
           Handler handler, Precheck precheck = {}, SinkOpener open_sink = {});
  void add_websocket(std::string_view pattern, WsHandler handler);

  MatchResult match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Decodes %XX escapes (a malformed escape stays as it is); invalid UTF-8 becomes U+FFFD.
std::string percent_decode_segment(std::string_view s);

}  // namespace panel_server
