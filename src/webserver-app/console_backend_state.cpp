/*
 * Turns what a panel shows into the record a client receives, in two steps. The first copies
 * levels, path, tab and selection out of the live panel and takes a handle on its listing; the
 * second turns that listing into entry records or straight into JSON text. The second step reads
 * the snapshot alone, so read_panel_state can hand it to the blocking pool, while get_panel_state
 * runs both steps on the owner thread.
 */
#include "webserver-app/console_backend_state.hpp"

#include <utility>

#include "common/run_blocking.hpp"
#include "panel-core/nav_path.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/local_time.hpp"

namespace omb_webserver {

using panel_core::nav::PathLevel;

StateSnapshot snapshot_state(const RouterState& panel) {
  StateSnapshot snap;
  panel_server::ApiPanelState& state = snap.state;
  const auto& nav = panel.nav();
  const auto& levels = nav.levels();
  state.levels.reserve(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const PathLevel& level = levels[i];
    panel_server::ApiLevel out;
    out.name = level.name;
    // Level 0 is the source itself, so a name that looks like an archive counts from level 1 on.
    out.is_archive = i > 0 && panel_core::nav::is_archive(level.name);
    if (i == 0) {
      if (auto label = level.provider->display_name()) {
        out.label = *label;
        std::string icon = level.provider->get_icon("/");
        const auto slash = icon.rfind('/');
        out.icon = slash == std::string::npos ? icon : icon.substr(slash + 1);
      }
    }
    state.levels.push_back(std::move(out));
  }
  const PathLevel& active = nav.active();
  state.path = active.path;
  const std::string absolute = nav.absolute_path();
  // The prefix must end in a slash because entry names are appended to it directly: "/a" becomes
  // "/a/", while the root stays "/" and does not become "//".
  snap.prefix = absolute == "/" ? std::string("/") : absolute + "/";
  snap.entries = active.entries;
  state.showing_selector = panel.showing_selector();
  state.view_mode = "list";
  state.selected = active.selected;
  panel_server::ApiTab tab;
  tab.id = 0;
  tab.title = !state.showing_selector && !levels.back().name.empty() ? levels.back().name
                                                                       : std::string("/");
  state.tabs.push_back(std::move(tab));
  state.active_tab = 0;
  return snap;
}

panel_server::ApiPanelState build_state(StateSnapshot snap) {
  panel_server::ApiPanelState state = std::move(snap.state);
  state.entries.reserve(snap.entries->size());
  LocalTimeFormatter format_time;
  for (const auto& e : *snap.entries) {
    if (!e.name.empty() && e.name.front() == '.') continue;
    panel_server::ApiFileEntry entry;
    entry.name = e.name;
    entry.path.reserve(snap.prefix.size() + e.name.size());
    entry.path = snap.prefix;
    entry.path += e.name;
    entry.is_dir = e.is_dir;
    if (!e.is_dir) entry.size = e.size;
    entry.modified = format_time(e.modified);
    state.entries.push_back(std::move(entry));
  }
  return state;
}

void append_state_text(std::string& out, const StateSnapshot& snap) {
  std::size_t entries_size = 0;
  // A rough size for the text: a name counts twice because it appears alone and again inside the
  // path. Prefix "/a/" with name "x.txt" gives 96 + 3 + 10 = 109.
  for (const auto& e : *snap.entries) entries_size += 96 + snap.prefix.size() + 2 * e.name.size();
  LocalTimeFormatter format_time;
  auto write_entries = [&snap, &format_time](panel_server::ApiEntryWriter& w) {
    for (const auto& e : *snap.entries) {
      // Must skip the same entries as build_state, or the two forms of one snapshot would differ.
      if (!e.name.empty() && e.name.front() == '.') continue;
      const std::optional<std::uint64_t> size =
          e.is_dir ? std::nullopt : std::optional<std::uint64_t>(e.size);
      w.add(snap.prefix, e.name, e.is_dir, size, format_time(e.modified));
    }
  };
  panel_server::append_json_value_text(out, snap.state, entries_size, write_entries);
}

panel_server::ApiPanelState read_state(const RouterState& panel) {
  return build_state(snapshot_state(panel));
}

panel_server::ApiPanelState ConsoleBackend::get_panel_state(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  return read_state(panel(side));
}

net::awaitable<Reply<panel_server::ApiPanelState>> ConsoleBackend::read_panel_state(
    PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  // Taken before the co_await, so navigation during the pool's work cannot mix into this answer.
  StateSnapshot snap = snapshot_state(panel(side));
  // A few entries cost less than the trip to the pool.
  constexpr std::size_t kBuildInPool = 1000;
  // Hidden entries count here: a listing of 999 is built on this thread, one of 1000 in the pool.
  if (snap.entries->size() < kBuildInPool) co_return build_state(std::move(snap));
  auto job = [snap = std::move(snap)]() mutable { return build_state(std::move(snap)); };
  auto state = co_await common::run_blocking(std::move(job));
  if (!state) co_return tl::unexpected(state.error().text());
  co_return std::move(*state);
}

}  // namespace omb_webserver
