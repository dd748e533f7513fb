#pragma once
// The visited paths of a panel, for back and forward.

#include <cstddef>
#include <optional>
#include <vector>

#include "panel-core/nav_path.hpp"

namespace panel_core::state {

// Snapshots of the levels (texts copied, providers and listings shared). Every position is
// kept, without limit, but only the snapshots within kKeptAround of the current one hold their
// listings and the archive providers they opened (so their descriptors and spool files); a
// snapshot further away keeps its names, paths, selections and root provider only. Going to
// such a snapshot opens its archives again, unlisted, so that it is listed anew.
class History {
 public:
  // How many snapshots on either side of the current one keep what they hold.
  static constexpr std::size_t kKeptAround = 2;

  // Replaces the current snapshot when it names the same place (absolute_path, providers not
  // compared), keeping the later ones; otherwise drops the later snapshots (and what they
  // held) and appends.
  void record(nav::NavPath levels);
  // A copy of the previous / next snapshot, moving the index; none (nothing changed) at the
  // end. A snapshot that had let go of its resources comes back with its archives opened
  // again and no level loaded: an archive of `shown` (the levels the panel shows now) reached
  // by the same levels from the same root is shared instead of opened twice.
  std::optional<nav::NavPath> back(const nav::NavPath* shown = nullptr);
  std::optional<nav::NavPath> forward(const nav::NavPath* shown = nullptr);

  std::size_t size() const { return entries_.size(); }
  // The snapshot at `i` as stored: one that does not hold its resources has no listings, and
  // no provider past its root level.
  const nav::NavPath& at(std::size_t i) const { return entries_[i].levels; }
  // Whether the snapshot at `i` keeps its listings and archive providers.
  bool holds(std::size_t i) const { return entries_[i].held; }
  // Position of the current snapshot; 0 while there are none.
  std::size_t index() const { return index_; }

 private:
  struct Snapshot {
    nav::NavPath levels;
    bool held = true;
    // While not held: which levels opened an archive inside the level before them.
    std::vector<bool> opens_archive;
  };

  // The current snapshot, held again if it had let go.
  nav::NavPath current_levels(const nav::NavPath* shown);
  // Lets go of what the snapshots of the window around `before` (where the index was) hold
  // when they are outside the window around index_ now.
  void release_outside(std::size_t before);
  static void release(Snapshot& s);

  std::vector<Snapshot> entries_;
  std::size_t index_ = 0;
};

}  // namespace panel_core::state
