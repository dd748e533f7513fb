#include "panel-server/operations.hpp"

#include <algorithm>
#include <vector>

#include "panel-server/api_records.hpp"

namespace panel_server {

OpsRegistry& ops_state() {
  static OpsRegistry registry;  // initialised once, even with concurrent first callers
  return registry;
}

Response get_operations() {
  OpsRegistry& reg = ops_state();
  std::lock_guard lock(reg.mu);
  std::vector<ApiOperation> list;
  list.reserve(reg.state.ops.size());
  for (const auto& [key, e] : reg.state.ops) {
    (void)key;
    list.push_back(ApiOperation{e.id, e.kind, e.current_file, e.done_bytes, e.total_bytes,
                                e.done_files, e.total_files, e.speed_bps});
  }
  // The entry's own id decides the order, not the key it was filed under.
  std::stable_sort(list.begin(), list.end(),
                   [](const ApiOperation& a, const ApiOperation& b) { return a.id < b.id; });
  return json_response(200, to_json_text(list));
}

Response cancel_operation(std::uint64_t id) {
  OpsRegistry& reg = ops_state();
  std::lock_guard lock(reg.mu);
  const auto it = reg.state.ops.find(id);
  if (it == reg.state.ops.end()) return error_response(404, "no operation " + std::to_string(id));
  it->second.cancel->store(true);
  return ok_response();
}

}  // namespace panel_server
