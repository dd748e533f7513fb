/*
 * Checks the route table through match() alone: the handlers are placeholders that are stored but
 * not run. A small sample table is built for each test, and tag_of turns a match result into a
 * short string that the case tables compare.
 */
#include "panel-server/router.hpp"

#include <gtest/gtest.h>

namespace panel_server {
namespace {

namespace net = boost::asio;

Handler tagged(std::string tag) {
  return [tag](Request) -> net::awaitable<Response> { co_return text_response(200, tag); };
}

// The shape of the real table: shared paths with other methods, a DELETE capture beside
// literal POST routes, typed captures.
Router sample_router() {
  Router r;
  r.add("GET", "/api/connections", {}, BodyKind::none, tagged("list"));
  r.add("POST", "/api/connections", {}, BodyKind::json, tagged("save"));
  r.add("DELETE", "/api/connections/{name}", {Param::text}, BodyKind::none, tagged("delete"));
  r.add("POST", "/api/connections/dialog", {}, BodyKind::json, tagged("dialog"));
  r.add("POST", "/api/panel/{side}/enter", {Param::side}, BodyKind::json, tagged("enter"));
  r.add("POST", "/api/panel/{side}/activate", {Param::text}, BodyKind::json, tagged("activate"));
  r.add("POST", "/api/panel/{side}/tabs/{id}/close", {Param::side, Param::u32}, BodyKind::none,
        tagged("close"));
  r.add("POST", "/api/operations/{id}/cancel", {Param::u64}, BodyKind::none, tagged("cancel"));
  r.add("GET", "/", {}, BodyKind::none, tagged("index"));
  return r;
}

// Tells the three outcomes apart as text: "none", a refusal such as "404 ...", or the method and
// segment count of the chosen route, such as "POST 3". The route is read through a pointer into
// the router, so the router has to be alive here.
std::string tag_of(const Router& r, const MatchResult& m) {
  (void)r;
  if (std::holds_alternative<std::monostate>(m)) return "none";
  if (const auto* refusal = std::get_if<Response>(&m)) {
    return std::to_string(refusal->status) + " " + refusal->body;
  }
  const Route* route = std::get<RouteMatch>(m).route;
  return route->method + " " + std::to_string(route->segments.size());
}

// Covers the choice by method and by segment count. "/api/panel/left/enter/" has an extra empty
// segment and "/api/panel//enter" an empty capture, so neither matches; "/" matches as one empty
// segment, while an empty path has none.
TEST(RouterTest, FirstMatchWithMethod) {
  const Router r = sample_router();
  struct Case {
    const char* method;
    const char* path;
    std::string want_route;  // method and segment count, "none", or a refusal
  };
  const Case kCases[] = {
      {"GET", "/api/connections", "GET 2"},
      {"POST", "/api/connections", "POST 2"},
      {"PUT", "/api/connections", "none"},
      {"DELETE", "/api/connections/dialog", "DELETE 3"},
      {"POST", "/api/connections/dialog", "POST 3"},
      {"GET", "/api/panel/left/enter", "none"},
      {"POST", "/api/panel/left/enter/", "none"},
      {"POST", "/api/panel//enter", "none"},
      {"GET", "/", "GET 1"},
      {"GET", "/nothing", "none"},
      {"GET", "", "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(tag_of(r, r.match(c.method, c.path)), c.want_route);
  }
}

// 4294967296 and 18446744073709551616 are each one above the largest value of their type. With
// both captures wrong, as in "up" and "x", the refusal is for the first one.
TEST(RouterTest, TypedCapturesRefusedWithTheirTexts) {
  const Router r = sample_router();
  struct Case {
    const char* path;
    std::string want;
  };
  const Case kCases[] = {
      {"/api/panel/Left/enter", "404 unknown variant `Left`, expected `left` or `right`"},
      {"/api/panel/top/enter", "404 unknown variant `top`, expected `left` or `right`"},
      {"/api/panel/top/activate", "POST 4"},  // a side text is the handler's to check
      {"/api/panel/left/tabs/x/close", "404 can not parse \"x\" to a u32"},
      {"/api/panel/left/tabs/4294967296/close", "404 can not parse \"4294967296\" to a u32"},
      {"/api/panel/left/tabs/-1/close", "404 can not parse \"-1\" to a u32"},
      {"/api/panel/left/tabs/7/close", "POST 6"},
      {"/api/panel/up/tabs/x/close", "404 unknown variant `up`, expected `left` or `right`"},
      {"/api/operations/18446744073709551616/cancel",
       "404 can not parse \"18446744073709551616\" to a u64"},
      {"/api/operations/12/cancel", "POST 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tag_of(r, r.match("POST", c.path)), c.want);
  }
  const auto m = r.match("POST", "/api/panel/Left/enter");
  EXPECT_EQ(std::get<Response>(m).content_type, "text/plain; charset=utf-8");
}

// %2F must come back as a slash within the one captured name, which shows that the path is split
// before it is decoded. The direct calls cover malformed escapes, which stay as written, and a
// lone 0xFF byte, which becomes the three UTF-8 bytes of U+FFFD.
TEST(RouterTest, CapturesArePercentDecoded) {
  const Router r = sample_router();
  const auto m = r.match("DELETE", "/api/connections/my%20box%2Fone");
  ASSERT_TRUE(std::holds_alternative<RouteMatch>(m));
  EXPECT_EQ(std::get<RouteMatch>(m).params, std::vector<std::string>{"my box/one"});
  EXPECT_EQ(percent_decode_segment("a%zz%4"), "a%zz%4");
  EXPECT_EQ(percent_decode_segment("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_segment("%41%62"), "Ab");
}

}  // namespace
}  // namespace panel_server
