// The tar scanner, plain and behind the gzip and bzip2 decoders (chosen by the first byte).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "archives/tar_reader.hpp"

using namespace client_archives;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<ByteSource> src = memory_source(bytes);
  if (data[0] == 1) src = gzip_source(std::move(src), 64);
  if (data[0] == 2) src = bzip2_source(std::move(src), 64);
  TarReader tar(*src);
  for (int members = 0; members < 1000; ++members) {
    auto next = tar.next();
    if (!next || !*next) break;
    // The member's data, bounded so that a small input that decodes to a lot stays quick.
    char buf[65536];
    bool failed = false;
    for (std::size_t seen = 0; seen < (1u << 20);) {
      auto got = tar.read_data(buf, sizeof buf);
      if (!got) failed = true;
      if (!got || *got == 0) break;
      seen += *got;
    }
    if (failed) break;
  }
  return 0;
}
