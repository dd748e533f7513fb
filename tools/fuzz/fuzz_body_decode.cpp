// The body decoders: the encoding and the piece size come from the first two bytes, the rest
// is the body, fed piece by piece under a 1 MiB limit as the server does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "panel-server/body_decode.hpp"

using namespace panel_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr Encoding kEncodings[] = {Encoding::identity, Encoding::gzip, Encoding::deflate,
                                     Encoding::br, Encoding::zstd};
  const Encoding encoding = kEncodings[data[0] % 5];
  const std::size_t piece = 1 + data[1];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  BodyDecoder decoder(encoding, 1 << 20);
  std::string out;
  while (!body.empty()) {
    const std::size_t n = std::min(piece, body.size());
    if (decoder.feed(body.substr(0, n), out) != BodyDecoder::Status::ok) return 0;
    body.remove_prefix(n);
  }
  (void)decoder.finish(out);
  return 0;
}
