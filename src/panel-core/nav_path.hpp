#pragma once
// The levels of a panel's path: from a provider's root to the shown folder, crossing into
// archives (and archives inside archives) on the way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/file_system_rpc.hpp"

namespace panel_core {

// The named steps of a path text: split at every "/" and "\", empty pieces dropped; each
// step's path is "/" followed by the pieces up to it. "/a//b\c/" -> a (/a), b (/a/b), c (/a/b/c).
std::vector<fm_core::PathSegment> parse_path_to_segments(std::string_view text);

// "/" followed by the segments' names joined with "/" ("/" for none); their paths are unused.
std::string build_segments_to_path(const std::vector<fm_core::PathSegment>& segments);

namespace nav {

using fm_core::rpc::ProviderPtr;
// A listing is shared between a level, its history snapshots and the levels built from them;
// it is replaced as a whole, never edited.
using Listing = std::shared_ptr<const std::vector<fm_core::RemoteFileEntry>>;

// One step of a panel's path. Copies (history snapshots) are the same level: they keep its id.
struct PathLevel {
  // A level with no selection, an empty listing, not loaded, and an id of its own.
  PathLevel(std::string name, std::string path, ProviderPtr provider);

  std::string name;  // level 0: the provider's display name or ""; later: the entered name
  std::string path;  // inside `provider`: "/" at its root and at the top of an archive
  std::optional<std::string> selected;  // the name last entered from this folder
  ProviderPtr provider;
  Listing entries;  // never null
  bool loaded = false;
  // Identity of the level: a listing finished after its level was left is recognised by it.
  std::uint64_t id;
  // Order of the listing request whose answer `entries` holds (0: none), so that a slow
  // answer never replaces one asked for later.
  std::uint64_t listing_ticket = 0;
};

// The root level of a provider: its display name (or ""), path "/".
PathLevel root_level(const ProviderPtr& provider);

// The levels of a panel, level 0 first; never empty. The last level is the active one.
class NavPath {
 public:
  explicit NavPath(PathLevel root);
  // `levels`, or the root level of `provider` when the list is empty.
  static NavPath from_levels(std::vector<PathLevel> levels, const ProviderPtr& provider);

  void push(PathLevel level);
  // Removes the last level when there are two or more; false (nothing changed) at the root.
  bool pop();
  // Keeps levels [0, i]; nothing when i is the last level or past it.
  void truncate_to(std::size_t i);
  // "/" with only level 0; else "/" + names of levels 1.. joined with "/".
  std::string absolute_path() const;

  const PathLevel& active() const;
  PathLevel& active_mut();
  const std::vector<PathLevel>& levels() const { return levels_; }
  std::vector<PathLevel>& levels_mut() { return levels_; }
  std::size_t size() const { return levels_.size(); }

 private:
  std::vector<PathLevel> levels_;
};

// Whether a name opens as an archive: it ends (Unicode lower-cased) with .zip, .tar, .tar.gz,
// .tgz, .tar.bz2, .tbz2 or .tbz; the bare suffix counts too.
bool is_archive(std::string_view name);

// Opens the archive at `archive_path` inside `parent`. Creating it must read nothing.
using ArchiveFactory = std::function<ProviderPtr(std::string archive_path, ProviderPtr parent)>;

// Installs the process-wide factory that build_levels (and the back end's enter) use; main
// sets it once at start-up, before any panel is built.
void set_archive_factory(ArchiveFactory factory);
// The archive provider through the installed factory. Stops the program when none is installed.
ProviderPtr open_archive(std::string archive_path, ProviderPtr parent);

// The levels for `segments` on `provider`: a root level, then one level per segment; a segment
// that is_archive opens the archive (on the current provider, at the path of the segments since
// that provider's first one) and later segments live in it. Nothing is listed or checked.
std::vector<PathLevel> build_levels(const std::vector<fm_core::PathSegment>& segments,
                                    const ProviderPtr& provider);

}  // namespace nav
}  // namespace panel_core
