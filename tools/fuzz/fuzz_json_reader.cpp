// The JSON request reader: every body record and the free-form value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "panel-server/json_reader.hpp"

using namespace panel_server;

// One input runs through all the record readers in turn, each starting from the same untouched
// bytes. Results are dropped, as a rejected body is a normal outcome here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)read_json_body<EnterBody>(body);
  (void)read_json_body<BreadcrumbBody>(body);
  (void)read_json_body<DeleteBody>(body);
  (void)read_json_body<RenameBody>(body);
  (void)read_json_body<TransferBody>(body);
  (void)read_json_body<WriteFileBody>(body);
  (void)read_json_body<ConnectToBody>(body);
  (void)read_json_body<ImportBody>(body);
  (void)read_json_body<SortBody>(body);
  (void)read_json_body<OpenViewerBody>(body);
  (void)read_json_body<ApiConnection>(body);
  // The connection reader takes a parsed value, so it is reached only when the body parses.
  if (auto value = read_json_value(body)) (void)read_connection_value(*value);
  return 0;
}
