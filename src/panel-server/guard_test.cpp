/*
 * Runs the request check over a table of header sets and then checks the refusal response. Each
 * row is independent: it names its headers, the server's port and the expected verdict.
 */
#include "panel-server/guard.hpp"

#include <gtest/gtest.h>

namespace panel_server {
namespace {

// One row of the table; the name appears only in failure messages.
struct Case {
  const char* name;
  std::vector<Header> headers;
  std::uint16_t port;
  bool allowed;
};

TEST(GuardTest, HostOriginAndFetchSite) {
  // Most rows change one thing from an accepted request. Rows without a host header test the
  // origin or fetch-site rule alone, because a missing header is not a reason to refuse. The row
  // with two hosts puts the good one first, so a check that stopped at the first match would fail
  // it.
  const Case kCases[] = {
      {"no headers", {}, 8090, true},
      {"loopback host", {{"host", "127.0.0.1:8090"}}, 8090, true},
      {"localhost any case", {{"host", "LocalHost:8090"}}, 8090, true},
      {"ipv6 loopback", {{"host", "[::1]:8090"}}, 8090, true},
      {"h2 authority", {{":authority", "127.0.0.1:8090"}}, 8090, true},
      {"h2 foreign authority", {{":authority", "evil.example:8090"}}, 8090, false},
      {"wrong port", {{"host", "127.0.0.1:8091"}}, 8090, false},
      {"bare name needs port 80", {{"host", "localhost"}}, 8090, false},
      {"bare name on port 80", {{"host", "localhost"}}, 80, true},
      {"rebinding name", {{"host", "attacker.example:8090"}}, 8090, false},
      {"suffix trick", {{"host", "127.0.0.1:8090.evil"}}, 8090, false},
      {"empty host", {{"host", ""}}, 8090, false},
      {"second host bad", {{"host", "127.0.0.1:8090"}, {"host", "evil:8090"}}, 8090, false},
      {"same origin",
       {{"host", "127.0.0.1:8090"}, {"origin", "http://127.0.0.1:8090"}},
       8090,
       true},
      {"origin other loopback name", {{"origin", "http://localhost:8090"}}, 8090, true},
      {"origin upper scheme", {{"origin", "HTTP://LOCALHOST:8090"}}, 8090, true},
      {"foreign origin", {{"origin", "http://evil.example"}}, 8090, false},
      {"https origin", {{"origin", "https://127.0.0.1:8090"}}, 8090, false},
      {"null origin", {{"origin", "null"}}, 8090, false},
      {"origin with path", {{"origin", "http://127.0.0.1:8090/x"}}, 8090, false},
      {"origin wrong port", {{"origin", "http://127.0.0.1:9999"}}, 8090, false},
      {"fetch same-origin", {{"sec-fetch-site", "same-origin"}}, 8090, true},
      {"fetch none", {{"sec-fetch-site", "none"}}, 8090, true},
      {"fetch cross-site", {{"sec-fetch-site", "cross-site"}}, 8090, false},
      {"fetch same-site", {{"sec-fetch-site", "same-site"}}, 8090, false},
      {"header names any case", {{"Host", "evil:8090"}}, 8090, false},
  };
  for (const auto& c : kCases) {
    // All rows share one expectation line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard_allows(c.headers, c.port), c.allowed);
  }
}

TEST(GuardTest, RefusalIsPlainForbidden) {
  // The content type is compared in full, including the charset that text_response adds.
  const Response r = forbidden_response();
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "forbidden");
}

}  // namespace
}  // namespace panel_server
