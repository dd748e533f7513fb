/*
 * Keeps visited paths in a vector with an index at the current one; recording edits at that index,
 * while back and forward only move it.
 */
#include "panel-core/history.hpp"

#include <utility>

namespace panel_core::state {

void History::record(nav::NavPath levels) {
  if (index_ < entries_.size()) {
    if (entries_[index_].absolute_path() == levels.absolute_path()) {
      entries_[index_] = std::move(levels);
      return;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index_ + 1), entries_.end());
  }
  entries_.push_back(std::move(levels));
  index_ = entries_.size() - 1;
}

std::optional<nav::NavPath> History::back() {
  if (entries_.empty() || index_ == 0) return std::nullopt;
  --index_;
  return entries_[index_];
}

std::optional<nav::NavPath> History::forward() {
  // Adding to the index avoids size() - 1, which would wrap when empty.
  if (index_ + 1 >= entries_.size()) return std::nullopt;
  ++index_;
  return entries_[index_];
}

}  // namespace panel_core::state
