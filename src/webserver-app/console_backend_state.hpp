#pragma once
// The panel engine's state snapshot: the record the browser is sent for a panel, built from
// its levels and the active level's listing.

#include <string>

#include "panel-core/router_state.hpp"
#include "panel-server/api_records.hpp"

namespace omb_webserver {

using panel_core::state::RouterState;

// Builds the panel's state record from its levels and the active level's listing.
panel_server::ApiPanelState read_state(const RouterState& panel);

// read_state in two steps, so that a big listing's entries can be written off the main thread:
// what the panel shows now, its entries not yet written (cheap; main thread), then the record
// (any thread: the listing is shared and never changed).
struct StateSnapshot {
  panel_server::ApiPanelState state;  // everything but `entries`
  std::string prefix;                 // the active folder's absolute path ending in "/"
  panel_core::nav::Listing entries;
};
StateSnapshot snapshot_state(const RouterState& panel);
panel_server::ApiPanelState build_state(StateSnapshot snapshot);
// The value text of build_state(snapshot) (panel_server::append_json_value_text), its entries
// written straight from the listing: no record per entry is made.
void append_state_text(std::string& out, const StateSnapshot& snapshot);

}  // namespace omb_webserver
