#pragma once
// Requests and answers as the route handlers see them, the same for HTTP/1.1 and HTTP/2.
// No Beast or nghttp2 type appears here, so handler files stay cheap to compile.

#include <string>
#include <string_view>
#include <vector>

namespace panel_server {

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string path;    // the target before "?", still percent-encoded
  std::string query;   // the target after the first "?", without it; empty when absent
  std::vector<Header> headers;
  std::vector<std::string> params;  // decoded path captures, in pattern order
  std::string body;                 // decoded body of JSON and raw routes; empty otherwise

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<Header> headers;
  std::string body;
};

// "application/json", no charset.
Response json_response(unsigned status, std::string body);
// "text/plain; charset=utf-8": the refusals of input that cannot be extracted.
Response text_response(unsigned status, std::string body);
// No body and no content type (503, not found).
Response empty_response(unsigned status);
// {"ok":true}
Response ok_response();
// {"error":message} with the given status.
Response error_response(unsigned status, std::string_view message);

bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace panel_server
