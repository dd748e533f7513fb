#include "panel-core/history.hpp"

#include <utility>

namespace panel_core::state {

namespace {

// Where the back end's enter and build_levels open an archive named `name` in `folder`.
std::string archive_path(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

void History::record(nav::NavPath levels) {
  const std::size_t before = index_;
  if (index_ < entries_.size()) {
    if (entries_[index_].levels.absolute_path() == levels.absolute_path()) {
      entries_[index_] = Snapshot{std::move(levels), true, {}};
      return;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index_ + 1), entries_.end());
  }
  entries_.push_back(Snapshot{std::move(levels), true, {}});
  index_ = entries_.size() - 1;
  release_outside(before);
}

std::optional<nav::NavPath> History::back(const nav::NavPath* shown) {
  if (entries_.empty() || index_ == 0) return std::nullopt;
  const std::size_t before = index_;
  --index_;
  auto out = current_levels(shown);
  release_outside(before);
  return out;
}

std::optional<nav::NavPath> History::forward(const nav::NavPath* shown) {
  if (index_ + 1 >= entries_.size()) return std::nullopt;
  const std::size_t before = index_;
  ++index_;
  auto out = current_levels(shown);
  release_outside(before);
  return out;
}

nav::NavPath History::current_levels(const nav::NavPath* shown) {
  Snapshot& s = entries_[index_];
  if (s.held) return s.levels;
  auto& levels = s.levels.levels_mut();
  nav::ProviderPtr current = levels.front().provider;
  bool shared = shown != nullptr && shown->levels().front().provider == current;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    const bool opens = s.opens_archive[i];
    if (shared) {
      const auto& theirs = shown->levels();
      shared = i < theirs.size() && theirs[i].name == levels[i].name &&
               theirs[i].path == levels[i].path &&
               (theirs[i].provider != theirs[i - 1].provider) == opens;
    }
    if (shared) {
      current = shown->levels()[i].provider;
    } else if (opens) {
      current = nav::open_archive(archive_path(levels[i - 1].path, levels[i].name), current);
    }
    levels[i].provider = current;
  }
  s.held = true;
  s.opens_archive.clear();
  return s.levels;
}

void History::release_outside(std::size_t before) {
  const std::size_t from = before > kKeptAround ? before - kKeptAround : 0;
  for (std::size_t i = from; i <= before + kKeptAround && i < entries_.size(); ++i) {
    const std::size_t distance = i > index_ ? i - index_ : index_ - i;
    if (distance > kKeptAround && entries_[i].held) release(entries_[i]);
  }
}

void History::release(Snapshot& s) {
  auto& levels = s.levels.levels_mut();
  s.opens_archive.assign(levels.size(), false);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    s.opens_archive[i] = levels[i].provider != levels[i - 1].provider;
  }
  // Fresh levels: no listing, not loaded, and only the root keeps its provider.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    nav::PathLevel bare(levels[i].name, levels[i].path, i == 0 ? levels[i].provider : nullptr);
    bare.selected = levels[i].selected;
    levels[i] = std::move(bare);
  }
  s.held = false;
}

}  // namespace panel_core::state
