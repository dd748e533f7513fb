/*
 * Models a location as a stack of levels, from the root down to the active one, each with its own
 * provider. build_levels turns path segments into such a stack and switches to a new provider
 * whenever a name looks like an archive, using the factory installed through set_archive_factory.
 * That factory must be installed before the first archive is opened. A NavPath holds at least its
 * root, and members that depend on this abort if it is missing.
 */
#include "panel-core/nav_path.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/text.hpp"

namespace panel_core {

std::vector<fm_core::PathSegment> parse_path_to_segments(std::string_view text) {
  return fm_core::split_path_segments(text);
}

std::string build_segments_to_path(const std::vector<fm_core::PathSegment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s.name;
  }
  return out.empty() ? std::string("/") : out;
}

namespace nav {

namespace {

// Counts up before returning, so the first id is 1. The atomic lets levels be made on several
// threads without sharing an id.
std::uint64_t next_level_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

[[noreturn]] void never_empty() {
  std::fputs("NavPath is never empty\n", stderr);
  std::abort();
}

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}

// Must be used with factory_mutex held. Being a function-local static, it is built on first use,
// so it can be set during static initialisation as well.
ArchiveFactory& factory_slot() {
  static ArchiveFactory f;
  return f;
}

// New levels share this one empty listing, so their entries pointer is not null before anything is
// loaded.
const Listing& no_entries() {
  static const Listing empty = std::make_shared<const std::vector<fm_core::RemoteFileEntry>>();
  return empty;
}

}  // namespace

PathLevel::PathLevel(std::string level_name, std::string level_path, ProviderPtr level_provider)
    : name(std::move(level_name)),
      path(std::move(level_path)),
      provider(std::move(level_provider)),
      entries(no_entries()),
      id(next_level_id()) {}

PathLevel root_level(const ProviderPtr& provider) {
  return PathLevel(provider->display_name().value_or(std::string()), "/", provider);
}

NavPath::NavPath(PathLevel root) { levels_.push_back(std::move(root)); }

NavPath NavPath::from_levels(std::vector<PathLevel> levels, const ProviderPtr& provider) {
  if (levels.empty()) return NavPath(root_level(provider));
  NavPath out(std::move(levels.front()));
  for (std::size_t i = 1; i < levels.size(); ++i) out.levels_.push_back(std::move(levels[i]));
  return out;
}

void NavPath::push(PathLevel level) { levels_.push_back(std::move(level)); }

bool NavPath::pop() {
  if (levels_.empty()) never_empty();
  if (levels_.size() < 2) return false;
  levels_.pop_back();
  return true;
}

// The level at i becomes the last one: with four levels and i = 1, the last two go. An i at or
// past the end changes nothing.
void NavPath::truncate_to(std::size_t i) {
  if (levels_.empty()) never_empty();
  // Compared without i + 1, which wraps to 0 for the largest level a request can name.
  if (i < levels_.size() - 1)
    levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(i) + 1, levels_.end());
}

std::string NavPath::absolute_path() const {
  if (levels_.empty()) never_empty();
  std::string out;
  // Starts at 1 because the root's name is a display name and not part of the path.
  for (std::size_t i = 1; i < levels_.size(); ++i) {
    out += '/';
    out += levels_[i].name;
  }
  return out.empty() ? std::string("/") : out;
}

const PathLevel& NavPath::active() const {
  if (levels_.empty()) never_empty();
  return levels_.back();
}

PathLevel& NavPath::active_mut() {
  if (levels_.empty()) never_empty();
  return levels_.back();
}

bool is_archive(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {".zip",     ".tar",  ".tar.gz", ".tgz",
                                                   ".tar.bz2", ".tbz2", ".tbz"};
  const std::string lower = common::to_lower(name);
  const std::string_view l = lower;
  for (auto suffix : kSuffixes) {
    // A full suffix is needed, so "a.tar.gz" matches but "a.gz" does not.
    if (l.size() >= suffix.size() && l.substr(l.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

void set_archive_factory(ArchiveFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

ProviderPtr open_archive(std::string archive_path, ProviderPtr parent) {
  ArchiveFactory factory;
  {
    std::lock_guard lock(factory_mutex());
    // Copies the factory so that it is called without the lock; a factory that itself opens an
    // archive or installs another would otherwise deadlock.
    factory = factory_slot();
  }
  if (!factory) {
    std::fputs("no archive provider installed (set_archive_factory)\n", stderr);
    std::abort();
  }
  return factory(std::move(archive_path), std::move(parent));
}

// Paths restart inside each archive. For /docs/a.zip/in the levels are the root, "/docs" on the
// given provider, a.zip with path "/" on the archive's provider, and "/in" on that same provider.
std::vector<PathLevel> build_levels(const std::vector<fm_core::PathSegment>& segments,
                                    const ProviderPtr& provider) {
  std::vector<PathLevel> levels;
  levels.push_back(root_level(provider));
  ProviderPtr current = provider;
  std::vector<fm_core::PathSegment> since_current;  // segments since the current provider began
  for (const auto& segment : segments) {
    since_current.push_back(segment);
    if (is_archive(segment.name)) {
      // The path is relative to the current provider, which becomes the parent, so nested archives
      // chain. The segments are cleared only after the path has been built from them.
      current = open_archive(build_segments_to_path(since_current), current);
      levels.emplace_back(segment.name, "/", current);
      since_current.clear();
    } else {
      levels.emplace_back(segment.name, build_segments_to_path(since_current), current);
    }
  }
  return levels;
}

}  // namespace nav
}  // namespace panel_core
