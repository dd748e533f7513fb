/*
 * Runs the body decoder and the header checks on bodies compressed here by zlib, brotli and zstd
 * themselves, so the decoder is not tested against its own idea of the formats. encode() makes one
 * whole body, and decode() feeds it to a fresh BodyDecoder in pieces, stopping at the first status
 * that is not ok and calling finish() only after the last piece. The streaming test goes through
 * feed_sink() instead, into a PieceSink that counts bytes and can fail on demand. The remaining
 * tests need no decoder: they give header values in and compare the encoding, plan or refusal that
 * comes out.
 */
#include "panel-server/body_decode.hpp"

#include <algorithm>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace panel_server {
namespace {

std::string zlib_encode(const std::string& in, bool gzip) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer. Without it the stream
  // gets the zlib wrapper, so "deflate" in these tests means zlib-wrapped data, not a raw deflate
  // stream.
  EXPECT_EQ(
      deflateInit2(&z, 6, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflate() is called once with Z_FINISH, which reaches Z_STREAM_END only if the whole output
  // fits, hence a buffer of the worst-case size.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The size must be read before deflateEnd() ends the stream state; the cut removes the unused
  // tail of the buffer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string encode(Encoding e, const std::string& in) {
  switch (e) {
    case Encoding::identity:
      return in;
    case Encoding::gzip:
      return zlib_encode(in, true);
    case Encoding::deflate:
      return zlib_encode(in, false);
    case Encoding::br: {
      // n goes in as the buffer's capacity and comes back as the number of bytes written, which
      // the resize below relies on.
      std::size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 64;
      std::string out(n, '\0');
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                                        reinterpret_cast<uint8_t*>(out.data())));
      out.resize(n);
      return out;
    }
    case Encoding::zstd: {
      std::string out(ZSTD_compressBound(in.size()), '\0');
      // The result is either a size or an error code in the same type, so it is checked before it
      // is used as a length.
      const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      EXPECT_FALSE(ZSTD_isError(n));
      out.resize(n);
      return out;
    }
  }
  return in;
}

// Feeds `encoded` in pieces of `piece` bytes, as it arrives from a socket.
BodyDecoder::Status decode(Encoding e, std::size_t limit, const std::string& encoded,
                           std::size_t piece, std::string& out, std::string* error = nullptr) {
  BodyDecoder d(e, limit);
  // A piece of 0 would never advance, so callers pass at least 1. The last piece may be shorter,
  // since substr stops at the end.
  for (std::size_t i = 0; i < encoded.size(); i += piece) {
    auto st = d.feed(std::string_view(encoded).substr(i, piece), out);
    if (st != BodyDecoder::Status::ok) {
      if (error) *error = d.error();
      return st;
    }
  }
  // A stream cut between two pieces can look fine to every feed(); finish() is what reports it, so
  // its error text is copied out as well.
  auto st = d.finish(out);
  if (error) *error = d.error();
  return st;
}

// The numbers come from a fixed seed and wrapping unsigned arithmetic, so each run gets the same
// text, varied enough not to compress to almost nothing. The last line is cut to give exactly n
// bytes.
std::string sample_text(std::size_t n) {
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + " of the body\n";
  }
  s.resize(n);
  return s;
}

constexpr Encoding kEncodings[] = {Encoding::identity, Encoding::gzip, Encoding::deflate,
                                   Encoding::br, Encoding::zstd};

TEST(BodyDecodeTest, EveryEncodingRoundTripsInAnyPieces) {
  const std::string text = sample_text(300'000);
  for (Encoding e : kEncodings) {
    const std::string encoded = encode(e, text);
    for (std::size_t piece : {std::size_t{1}, std::size_t{977}, encoded.size()}) {
      // Feeding single bytes is kept to encoded bodies of at most 20,000 bytes to save time. The
      // unencoded 300,000-byte text is therefore never fed that way.
      if (piece == 1 && encoded.size() > 20'000) continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(e)) + " piece " + std::to_string(piece));
      std::string out;
      // The limit equals the text's length, so this also proves that a body which just fills the
      // limit passes however it is split.
      EXPECT_EQ(decode(e, text.size(), encoded, piece, out), BodyDecoder::Status::ok);
      EXPECT_EQ(out, text);
    }
  }
}

TEST(BodyDecodeTest, LimitCountsDecodedBytesWhileDecoding) {
  // 64 MiB of zeros compresses to a few kilobytes: the decoder must stop just past the limit.
  const std::string zeros(64 << 20, '\0');
  for (Encoding e : kEncodings) {
    SCOPED_TRACE(static_cast<int>(e));
    const std::string encoded = encode(e, zeros);
    std::string out;
    // For identity the pieces themselves reach the limit: 24 of them give 98,304 bytes and the
    // 25th would make 102,400. For the compressed encodings one piece can expand far past it.
    EXPECT_EQ(decode(e, 100'000, encoded, 4096, out), BodyDecoder::Status::over_limit);
    // One byte beyond the limit is tolerated in the output, as a decoder may have to produce it to
    // learn that there is more.
    EXPECT_LE(out.size(), 100'001u);
    // Exactly at the limit is fine.
    const std::string small(100'000, 'a');
    std::string out2;
    EXPECT_EQ(decode(e, 100'000, encode(e, small), 4096, out2), BodyDecoder::Status::ok);
    EXPECT_EQ(out2.size(), 100'000u);
  }
}

// Where a streamed body goes: counts what arrives and the largest single piece, and can fail.
class PieceSink final : public BodySink {
 public:
  // The check comes before the counting, so a refused piece leaves size() unchanged. Reaching
  // fail_after exactly still succeeds; no value means the bytes were taken.
  std::optional<std::string> write(std::string_view bytes) override {
    if (fail_after && size_ + bytes.size() > *fail_after) return "No space left on device";
    size_ += bytes.size();
    largest = std::max(largest, bytes.size());
    return std::nullopt;
  }
  std::uint64_t size() const override { return size_; }
  std::size_t largest = 0;
  std::optional<std::uint64_t> fail_after;

 private:
  std::uint64_t size_ = 0;
};

TEST(BodyDecodeTest, StreamedIntoASinkAPieceAtATime) {
  // 64 MiB of zeros in one encoded piece never sits in memory whole on its way to the sink.
  const std::string zeros(64 << 20, '\0');
  for (Encoding e : kEncodings) {
    SCOPED_TRACE(static_cast<int>(e));
    const std::string encoded = encode(e, zeros);
    // The limit of 100 MiB lies above the 64 MiB body, so only the size of the pieces is under
    // test here.
    BodyDecoder decoder(e, 100u << 20);
    PieceSink sink;
    BodyDecoder::Status status;
    EXPECT_FALSE(feed_sink(decoder, encoded, sink, status));
    EXPECT_EQ(status, BodyDecoder::Status::ok);
    EXPECT_EQ(sink.size(), zeros.size());
    // The input itself is the one piece of an unencoded body.
    if (e != Encoding::identity) {
      EXPECT_LE(sink.largest, std::size_t{1} << 20);
    }
    std::string rest;
    EXPECT_EQ(decoder.finish(rest), BodyDecoder::Status::ok);

    // The limit still counts what went to the sink; a failing sink ends the feed.
    BodyDecoder limited(e, 100'000);
    PieceSink counted;
    // Passing the limit is not a sink failure: no text comes back, and only the status tells the
    // caller that the body was cut off.
    EXPECT_FALSE(feed_sink(limited, encoded, counted, status));
    EXPECT_EQ(status, BodyDecoder::Status::over_limit);
    BodyDecoder failing(e, 100u << 20);
    PieceSink full;
    // The sink accepts 1 MiB in total, so it refuses part-way through the 64 MiB and its own text
    // must come back unchanged.
    full.fail_after = 1 << 20;
    EXPECT_EQ(feed_sink(failing, encoded, full, status), "No space left on device");
  }
}

TEST(BodyDecodeTest, BrokenAndTruncatedStreams) {
  const std::string text = sample_text(10'000);
  // Identity is left out because any bytes are a valid unencoded body and no end can be missing.
  for (Encoding e : {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd}) {
    SCOPED_TRACE(static_cast<int>(e));
    std::string out, error;
    EXPECT_EQ(decode(e, 1 << 20, "this is not compressed at all", 7, out, &error),
              BodyDecoder::Status::broken);
    EXPECT_FALSE(error.empty());
    const std::string encoded = encode(e, text);
    out.clear();
    // Half of a valid stream starts correctly, so the fault may show only when finish() finds the
    // end missing.
    EXPECT_EQ(decode(e, 1 << 20, encoded.substr(0, encoded.size() / 2), 100, out, &error),
              BodyDecoder::Status::broken);
    EXPECT_FALSE(error.empty());
  }
}

TEST(BodyDecodeTest, EncodingNames) {
  const std::string gzip = "gzip", upper = " GZIP ", br = "br", zstd = "zstd", deflate = "deflate",
                    other = "compress";
  EXPECT_EQ(encoding_from_header(nullptr), Encoding::identity);
  EXPECT_EQ(encoding_from_header(&gzip), Encoding::gzip);
  // Capitals and surrounding spaces in the header value do not matter.
  EXPECT_EQ(encoding_from_header(&upper), Encoding::gzip);
  EXPECT_EQ(encoding_from_header(&br), Encoding::br);
  EXPECT_EQ(encoding_from_header(&zstd), Encoding::zstd);
  EXPECT_EQ(encoding_from_header(&deflate), Encoding::deflate);
  EXPECT_EQ(encoding_from_header(&other), Encoding::identity);
}

TEST(BodyDecodeTest, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  // The subtype must be exactly "json" or end in "+json", in any case and with parameters ignored.
  // A bare "json" has no type before a slash and is refused, as is "jsonx".
  const Case kCases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;x=1", true},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"json", false},
      {"application/jsonx", false},
      {"", false},
      {"application/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_json_content_type(c.value), c.json);
  }
}

TEST(BodyDecodeTest, RefusalsFromTheHeaders) {
  // Folds both outcomes of plan_body() into one string, "status body" for a refusal or "plan
  // limit" for a plan, so each case below is a single comparison.
  auto refusal = [](BodyKind kind, std::vector<Header> headers) -> std::string {
    Request r;
    r.headers = std::move(headers);
    auto p = plan_body(kind, r);
    if (auto* res = std::get_if<Response>(&p)) {
      EXPECT_EQ(res->content_type, "text/plain; charset=utf-8");
      return std::to_string(res->status) + " " + res->body;
    }
    return "plan " + std::to_string(std::get<BodyPlan>(p).limit);
  };
  EXPECT_EQ(refusal(BodyKind::json, {}), "400 Content type error");
  EXPECT_EQ(refusal(BodyKind::json, {{"content-type", "text/plain"}}), "400 Content type error");
  EXPECT_EQ(refusal(BodyKind::json, {{"content-type", "application/json"}}), "plan 2097152");
  // The limit is inclusive: 2097152 bytes, which is 2 MiB, gets a plan, and one byte more is
  // refused from the declared length alone.
  EXPECT_EQ(refusal(BodyKind::json,
                    {{"content-type", "application/json"}, {"content-length", "2097152"}}),
            "plan 2097152");
  EXPECT_EQ(refusal(BodyKind::json,
                    {{"content-type", "application/json"}, {"content-length", "2097153"}}),
            "413 JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  EXPECT_EQ(refusal(BodyKind::raw, {{"content-length", "536870912"}}), "plan 536870912");
  EXPECT_EQ(refusal(BodyKind::raw, {{"content-length", "536870913"}}),
            "413 payload reached size limit");
  // A route that takes no body ignores the declared length, however large, and its plan has limit
  // 0.
  EXPECT_EQ(refusal(BodyKind::none, {{"content-length", "999999999999"}}), "plan 0");

  Request r;
  r.headers = {{"content-type", "application/json"}};
  const BodyPlan plan = std::get<BodyPlan>(plan_body(BodyKind::json, r));
  EXPECT_EQ(plan.over_limit.status, 413u);
  // This prepared answer is for a body found too long while being read. Its text differs from the
  // refusal above because no total length is known then, only the limit.
  EXPECT_EQ(plan.over_limit.body, "JSON payload has exceeded limit (2097152 bytes).");
  EXPECT_EQ(body_read_error(plan, "gzip stream: bad").body,
            "Error that occur during reading payload: gzip stream: bad");
}

}  // namespace
}  // namespace panel_server
