#pragma once
// Request bodies: the content-encoding decoders (gzip, deflate, br, zstd) and the checks made
// before a body is read. The limit counts decoded bytes and is checked while decoding, so a
// small compressed body cannot expand past it in memory.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "panel-server/http_types.hpp"
#include "panel-server/router.hpp"

namespace panel_server {

enum class Encoding { identity, gzip, deflate, br, zstd };

// The decoder for a Content-Encoding value; absent, "identity" and unknown values read as is.
Encoding encoding_from_header(const std::string* content_encoding);

class BodyDecoder {
 public:
  enum class Status { ok, over_limit, broken };

  BodyDecoder(Encoding encoding, std::size_t limit);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Decodes `in` and appends to `out`; stops with over_limit as soon as `out` would pass the
  // limit, and with broken when the encoding is not valid (error() tells why).
  Status feed(std::string_view in, std::string& out);
  // The end of the body: an encoded stream that stopped half-way is broken.
  Status finish(std::string& out);
  const std::string& error() const { return error_; }
  // The caller moved `n` decoded bytes out of `out` (to a sink); they still count against
  // the limit.
  void taken(std::size_t n) { taken_ += n; }
  // While set, decoded bytes go to `sink` as they are made, a piece at a time, instead of
  // piling up in `out`; a sink failure ends the feed as broken with the sink's text.
  void drain_to(BodySink* sink) { sink_ = sink; }
  bool sink_failed() const { return sink_failed_; }

 private:
  struct Codec;
  Encoding encoding_;
  std::size_t limit_;
  std::unique_ptr<Codec> codec_;
  std::string error_;
  std::size_t taken_ = 0;
  BodySink* sink_ = nullptr;
  bool sink_failed_ = false;
  bool drain(std::string& out);
};

// Decodes `in` straight into `sink`, holding at most one piece of decoded bytes at a time
// whatever the compression ratio. `status` is the decoder's; the sink's failure text when it
// could not keep the bytes.
std::optional<std::string> feed_sink(BodyDecoder& decoder, std::string_view in, BodySink& sink,
                                     BodyDecoder::Status& status);

// How a body is read for a route: the limit and the answers when it is passed or broken.
struct BodyPlan {
  BodyKind kind = BodyKind::none;
  Encoding encoding = Encoding::identity;
  std::size_t limit = 0;
  Response over_limit;  // when more decoded bytes arrive than the limit
};

// Checks made from the headers alone, before any body byte is read: the JSON content type
// and a declared Content-Length above the limit. Gives the plan or the refusal.
std::variant<BodyPlan, Response> plan_body(BodyKind kind, const Request& request);

// The refusal of a body that could not be read (broken encoding, connection error).
Response body_read_error(const BodyPlan& plan, std::string_view error);

// Whether a Content-Type value is JSON: subtype "json" or suffix "+json", parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace panel_server
