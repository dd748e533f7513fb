// The query-string reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "panel-server/query_reader.hpp"

using namespace panel_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries its own length; the input has no terminating NUL, so the readers must stop at
  // size.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)parse_form_urlencoded(raw);
  (void)read_query<FileQuery>(raw);
  (void)read_query<UploadQuery>(raw);
  return 0;
}
