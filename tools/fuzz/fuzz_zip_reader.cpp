// The zip scanner: the central directory, then every member read to its end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archives/zip_reader.hpp"

using namespace client_archives;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto access = memory_access(bytes);
  auto zip = ZipReader::open(*access);
  if (!zip) return 0;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    (void)zip->data_offset(i);
    auto member = zip->open_member(i);
    if (!member) continue;
    // Bounded so that a small input that decodes to a lot stays quick.
    (void)read_all(**member, 1 << 20);
  }
  return 0;
}
