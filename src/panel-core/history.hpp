#pragma once
// The visited paths of a panel, for back and forward.

#include <cstddef>
#include <optional>
#include <vector>

#include "panel-core/nav_path.hpp"

namespace panel_core::state {

// Snapshots of the levels (texts copied, providers and listings shared). No limit, never
// cleared.
class History {
 public:
  // Replaces the current snapshot when it names the same place (absolute_path, providers not
  // compared), keeping the later ones; otherwise drops the later snapshots and appends.
  void record(nav::NavPath levels);
  // A copy of the previous / next snapshot, moving the index; none (nothing changed) at the end.
  std::optional<nav::NavPath> back();
  std::optional<nav::NavPath> forward();

  const std::vector<nav::NavPath>& entries() const { return entries_; }
  // Position of the current snapshot; 0 while there are none.
  std::size_t index() const { return index_; }

 private:
  std::vector<nav::NavPath> entries_;
  std::size_t index_ = 0;
};

}  // namespace panel_core::state
