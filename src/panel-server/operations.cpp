/*
 * Keeps the running operations in one mutex-guarded map: registering adds an entry, finishing
 * erases it, and listing and cancelling look it up. Those four each hold the lock until they
 * return. Cancelling only raises a flag shared with the running work, so the entry stays listed
 * until finish_operation.
 */
#include "panel-server/operations.hpp"

#include <algorithm>
#include <vector>

namespace panel_server {

OpsCell& ops_state() {
  static OpsCell cell;
  return cell;
}

std::pair<std::uint64_t, std::shared_ptr<std::atomic<bool>>> register_operation(std::string kind) {
  OpsCell& cell = ops_state();
  std::lock_guard lock(cell.mutex);
  const std::uint64_t id = cell.state.next_id++;
  OpEntry entry;
  entry.progress.id = id;
  entry.progress.kind = std::move(kind);
  // Copied before the entry is moved into the map; shared ownership keeps the flag valid after the
  // entry is erased.
  auto flag = entry.cancel;
  cell.state.ops.emplace(id, std::move(entry));
  return {id, flag};
}

void finish_operation(std::uint64_t id) {
  OpsCell& cell = ops_state();
  std::lock_guard lock(cell.mutex);
  cell.state.ops.erase(id);
}

Response get_operations() {
  OpsCell& cell = ops_state();
  std::lock_guard lock(cell.mutex);
  std::vector<ApiOperation> list;
  list.reserve(cell.state.ops.size());
  for (const auto& [id, e] : cell.state.ops) list.push_back(e.progress);
  // The map is ordered by key, which need not equal the id inside the record.
  std::stable_sort(list.begin(), list.end(),
                   [](const ApiOperation& a, const ApiOperation& b) { return a.id < b.id; });
  return json_response(200, to_json_text(list));
}

Response cancel_operation(std::uint64_t id) {
  OpsCell& cell = ops_state();
  std::lock_guard lock(cell.mutex);
  auto it = cell.state.ops.find(id);
  if (it == cell.state.ops.end()) return error_response(404, "no operation " + std::to_string(id));
  it->second.cancel->store(true);
  return ok_response();
}

}  // namespace panel_server
