/*
 * Decides from the headers how a request body may be read, then decodes it piece by piece under a
 * limit on decoded bytes. plan_body gives the encoding and limit, or a refusal; a BodyDecoder
 * built from them takes the pieces through feed in order of arrival, and finish then tells whether
 * the encoded stream was complete. Codec state carries over between feed calls, so one decoder
 * serves one body. With a sink set, drain passes decoded bytes on and counts them in taken_;
 * otherwise they gather in the caller's string. The limit covers the sum of both.
 */
#include "panel-server/body_decode.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace panel_server {

namespace {

// The most output space offered to a codec per call, which also bounds what is held when a sink
// takes its output.
constexpr std::size_t kChunk = 64 * 1024;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Only the member for the chosen encoding is set up; the destructor skips the others by their
// defaults. z is zeroed because inflateInit2 reads its allocator fields, where null selects zlib's
// own.
struct BodyDecoder::Codec {
  z_stream z{};
  bool z_ready = false;
  bool z_done = false;
  BrotliDecoderState* br = nullptr;
  bool br_done = false;
  ZSTD_DStream* zs = nullptr;
  // Starts at 0, so a zstd body that was never fed passes finish, whereas the other codecs need
  // their done flag.
  std::size_t zs_last = 0;  // last ZSTD_decompressStream hint: 0 at a frame end

  ~Codec() {
    if (z_ready) inflateEnd(&z);
    if (br != nullptr) BrotliDecoderDestroyInstance(br);
    if (zs != nullptr) ZSTD_freeDStream(zs);
  }
};

// The whole trimmed value is compared, so a list such as "gzip, br" matches nothing and is read as
// identity.
Encoding encoding_from_header(const std::string* content_encoding) {
  if (content_encoding == nullptr) return Encoding::identity;
  const std::string v = lower_ascii(trim_ows(*content_encoding));
  if (v == "gzip" || v == "x-gzip") return Encoding::gzip;
  if (v == "deflate") return Encoding::deflate;
  if (v == "br") return Encoding::br;
  if (v == "zstd") return Encoding::zstd;
  return Encoding::identity;
}

// A codec that could not be created is not reported here; z_ready stays false or the pointer null,
// and feed then answers broken.
BodyDecoder::BodyDecoder(Encoding encoding, std::size_t limit)
    : encoding_(encoding), limit_(limit), codec_(std::make_unique<Codec>()) {
  switch (encoding_) {
    case Encoding::gzip:
    case Encoding::deflate:
      // 16 + MAX_WBITS reads the gzip wrapper; MAX_WBITS the zlib wrapper of "deflate".
      if (inflateInit2(&codec_->z, encoding_ == Encoding::gzip ? 16 + MAX_WBITS : MAX_WBITS) ==
          Z_OK) {
        codec_->z_ready = true;
      }
      break;
    case Encoding::br:
      codec_->br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      break;
    case Encoding::zstd:
      codec_->zs = ZSTD_createDStream();
      if (codec_->zs != nullptr) ZSTD_initDStream(codec_->zs);
      break;
    case Encoding::identity:
      break;
  }
}

BodyDecoder::~BodyDecoder() = default;

// Hands the decoded bytes to the sink and empties out for the next piece. The size is added to
// taken_ before the clear, so the total checked against the limit stays the same. sink_failed_
// lets feed_sink tell a sink failure from a bad stream, since feed returns broken for both.
bool BodyDecoder::drain(std::string& out) {
  if (sink_ == nullptr || out.empty()) return true;
  if (auto failed = sink_->write(out)) {
    error_ = std::move(*failed);
    sink_failed_ = true;
    return false;
  }
  taken_ += out.size();
  out.clear();
  return true;
}

BodyDecoder::Status BodyDecoder::feed(std::string_view in, std::string& out) {
  // With a limit of 10 and 8 bytes decoded this gives 3: filling all 3 makes 11, which is over the
  // limit, while a total of exactly 10 passes.
  auto room = [&]() -> std::size_t {
    // One byte past the limit is allowed to show that the limit was passed.
    return taken_ + out.size() > limit_ ? 0 : limit_ + 1 - (taken_ + out.size());
  };
  // Lengthens out and returns the new tail for the codec to write into. The codec may not fill it,
  // so out must be cut back before drain, or the padding would go on as body bytes.
  auto grow = [&](std::size_t want) {
    const std::size_t n = std::min(want, room());
    const std::size_t old = out.size();
    out.resize(old + n);
    return std::pair<char*, std::size_t>(out.data() + old, n);
  };

  switch (encoding_) {
    case Encoding::identity:
      if (in.size() > room()) {
        out.append(in.substr(0, room()));
        return Status::over_limit;
      }
      out.append(in);
      if (!drain(out)) return Status::broken;
      return taken_ + out.size() > limit_ ? Status::over_limit : Status::ok;

    case Encoding::gzip:
    case Encoding::deflate: {
      auto& z = codec_->z;
      if (!codec_->z_ready) {
        error_ = "decoder could not be created";
        return Status::broken;
      }
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      // Once the stream has ended the loop is skipped, so later input is dropped without an error.
      while (!codec_->z_done) {
        auto [buf, n] = grow(kChunk);
        if (n == 0) return Status::over_limit;
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = static_cast<uInt>(n);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const uInt left = z.avail_out;
        out.resize(out.size() - left);
        if (!drain(out)) return Status::broken;
        // Z_BUF_ERROR only means that no progress was possible, as when the previous call had
        // filled its piece exactly and nothing was left; decoding can go on with the next input.
        if (rc == Z_STREAM_END) {
          codec_->z_done = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          error_ = std::string(encoding_ == Encoding::gzip ? "gzip" : "deflate") +
                   " stream: " + (z.msg != nullptr ? z.msg : "invalid data");
          return Status::broken;
        }
        if (taken_ + out.size() > limit_) return Status::over_limit;
        // Output space left over means zlib took all the input it could.
        if (left != 0) break;
      }
      return Status::ok;
    }

    case Encoding::br: {
      if (codec_->br == nullptr) {
        error_ = "decoder could not be created";
        return Status::broken;
      }
      const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
      std::size_t avail_in = in.size();
      while (!codec_->br_done) {
        auto [buf, n] = grow(kChunk);
        if (n == 0) return Status::over_limit;
        auto* next_out = reinterpret_cast<uint8_t*>(buf);
        std::size_t avail_out = n;
        const auto rc = BrotliDecoderDecompressStream(codec_->br, &avail_in, &next_in, &avail_out,
                                                      &next_out, nullptr);
        out.resize(out.size() - avail_out);
        if (!drain(out)) return Status::broken;
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
          error_ = std::string("brotli stream: ") +
                   BrotliDecoderErrorString(BrotliDecoderGetErrorCode(codec_->br));
          return Status::broken;
        }
        if (taken_ + out.size() > limit_) return Status::over_limit;
        // A result asking for more output matches neither case, so the loop runs again with a
        // fresh piece.
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) codec_->br_done = true;
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
      }
      return Status::ok;
    }

    case Encoding::zstd: {
      if (codec_->zs == nullptr) {
        error_ = "decoder could not be created";
        return Status::broken;
      }
      ZSTD_inBuffer zin{in.data(), in.size(), 0};
      // There is no done flag here: input left after a frame ends is decoded as a further frame of
      // the same body.
      while (true) {
        auto [buf, n] = grow(kChunk);
        if (n == 0) return Status::over_limit;
        ZSTD_outBuffer zout{buf, n, 0};
        const std::size_t rc = ZSTD_decompressStream(codec_->zs, &zout, &zin);
        out.resize(out.size() - (n - zout.pos));
        if (!drain(out)) return Status::broken;
        if (ZSTD_isError(rc)) {
          error_ = std::string("zstd stream: ") + ZSTD_getErrorName(rc);
          return Status::broken;
        }
        codec_->zs_last = rc;
        if (taken_ + out.size() > limit_) return Status::over_limit;
        // Done with this input once it is consumed and the output was not filled, or the
        // frame ended (another call would begin the next frame and forget that it did).
        if (zin.pos == zin.size && (rc == 0 || zout.pos < zout.size)) break;
      }
      return Status::ok;
    }
  }
  return Status::ok;
}

// Writes nothing, since feed has already drawn the output its input allowed. An identity body has
// no end mark, so a short one goes unnoticed here.
BodyDecoder::Status BodyDecoder::finish(std::string& out) {
  (void)out;
  switch (encoding_) {
    case Encoding::identity:
      return Status::ok;
    case Encoding::gzip:
    case Encoding::deflate:
      if (codec_->z_done) return Status::ok;
      error_ =
          std::string(encoding_ == Encoding::gzip ? "gzip" : "deflate") + " stream ended early";
      return Status::broken;
    case Encoding::br:
      if (codec_->br_done) return Status::ok;
      error_ = "brotli stream ended early";
      return Status::broken;
    case Encoding::zstd:
      if (codec_->zs_last == 0) return Status::ok;
      error_ = "zstd stream ended early";
      return Status::broken;
  }
  return Status::ok;
}

// A bad stream or a passed limit shows in status alone; the returned text is for sink failures.
// The sink is unset before returning so that the decoder keeps no pointer to it.
std::optional<std::string> feed_sink(BodyDecoder& decoder, std::string_view in, BodySink& sink,
                                     BodyDecoder::Status& status) {
  std::string out;
  decoder.drain_to(&sink);
  status = decoder.feed(in, out);
  decoder.drain_to(nullptr);
  if (decoder.sink_failed()) return decoder.error();
  return std::nullopt;
}

// For "application/vnd.api+json; charset=utf-8" the subtype is "vnd.api+json", which passes by its
// suffix. The part before the slash must not be empty but is otherwise ignored, and a bare "+json"
// subtype is refused.
bool is_json_content_type(std::string_view value) {
  std::string_view media = value.substr(0, value.find(';'));
  media = trim_ows(media);
  const auto slash = media.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) return false;
  const std::string subtype = lower_ascii(media.substr(slash + 1));
  if (subtype == "json") return true;
  return subtype.size() > 5 && subtype.compare(subtype.size() - 5, 5, "+json") == 0;
}

std::variant<BodyPlan, Response> plan_body(BodyKind kind, const Request& request) {
  BodyPlan plan;
  plan.kind = kind;
  plan.encoding = encoding_from_header(request.header("content-encoding"));
  // Stays empty when the header is absent or does not parse. The declared length counts encoded
  // bytes, so a compressed body can pass this check and still exceed the limit while it is
  // decoded.
  std::optional<std::uint64_t> declared;
  if (const std::string* cl = request.header("content-length")) {
    declared = common::parse_unsigned<std::uint64_t>(trim_ows(*cl));
  }
  switch (kind) {
    case BodyKind::none:
      plan.limit = 0;
      return plan;
    case BodyKind::json: {
      const std::string* ct = request.header("content-type");
      if (ct == nullptr || !is_json_content_type(*ct))
        return text_response(400, "Content type error");
      if (declared && *declared > kJsonLimit) {
        return text_response(413, "JSON payload (" + std::to_string(*declared) +
                                      " bytes) is larger than allowed (limit: " +
                                      std::to_string(kJsonLimit) + " bytes).");
      }
      plan.limit = kJsonLimit;
      plan.over_limit = text_response(
          413, "JSON payload has exceeded limit (" + std::to_string(kJsonLimit) + " bytes).");
      return plan;
    }
    case BodyKind::raw:
      plan.limit = kRawLimit;
      plan.over_limit = text_response(413, "payload reached size limit");
      if (declared && *declared > kRawLimit) return plan.over_limit;
      return plan;
  }
  return plan;
}

Response body_read_error(const BodyPlan& plan, std::string_view error) {
  if (plan.kind == BodyKind::json) {
    return text_response(400, "Error that occur during reading payload: " + std::string(error));
  }
  return text_response(400, std::string(error));
}

}  // namespace panel_server
