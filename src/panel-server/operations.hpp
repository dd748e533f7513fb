#pragma once
// The process-wide table of long-running operations and their progress. The HTTP workers list
// it and flag cancellations directly; the code that performs an operation registers it, updates
// its progress and polls its cancel flag (shared, atomic, no lock needed).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "panel-server/api_records.hpp"
#include "panel-server/http_types.hpp"

namespace panel_server {

struct OpEntry {
  ApiOperation progress;  // id, kind, current file, counters, speed
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

struct OpsState {
  std::map<std::uint64_t, OpEntry> ops;
  std::uint64_t next_id = 0;
};

struct OpsCell {
  std::mutex mutex;  // guards `state`; held only for copies and flag stores
  OpsState state;
};

// Created empty on first use, once even when threads race; never emptied.
OpsCell& ops_state();

// Registers an operation of `kind` and gives its id and cancel flag.
std::pair<std::uint64_t, std::shared_ptr<std::atomic<bool>>> register_operation(std::string kind);
void finish_operation(std::uint64_t id);

// GET /api/operations: the entries as an array, ordered by id.
Response get_operations();
// POST /api/operations/{id}/cancel: flags the entry; 404 "no operation {id}" when unknown.
Response cancel_operation(std::uint64_t id);

}  // namespace panel_server
