#pragma once
// The process-wide table of long-running operations with their progress. The browser lists it
// and flags an entry to be cancelled; the code that performs an operation keeps its entry up to
// date and reads the shared `cancel` flag whenever it likes, without the table's lock.
// The lock is held only for copies, insertions, removals and the flag store.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "panel-server/http_types.hpp"

namespace panel_server {

struct OpEntry {
  std::uint64_t id = 0;
  std::string kind;
  std::string current_file;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t speed_bps = 0;
  // Set to true to ask the operation to stop; shared with the code that performs it.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct OpsState {
  std::map<std::uint64_t, OpEntry> ops;
  std::uint64_t next_id = 0;
};

struct OpsRegistry {
  std::mutex mu;
  OpsState state;  // guarded by mu
};

// The one registry of the process, created empty on first use (thread-safe).
OpsRegistry& ops_state();

// GET /api/operations: 200 with the entries as ApiOperation records, by id ascending.
Response get_operations();

// POST /api/operations/{id}/cancel: sets the entry's cancel flag and answers {"ok":true}, or 404
// with "no operation {id}". The entry stays listed.
Response cancel_operation(std::uint64_t id);

}  // namespace panel_server
