/*
 * Carries out panel navigation by changing a panel's stack of levels first and listing the new
 * active level afterwards. The listing suspends and other commands can run meanwhile, so commands
 * that open a level keep a copy of the old stack and selector flag, remember the id of the level
 * they opened, and put the copy back only if that level is still active. Browser paths run through
 * archive names and are turned into paths inside the archive's own provider. Which sides show the
 * local disk is published at construction and again through before_answer.
 */
#include "webserver-app/console_backend.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "panel-core/nav_path.hpp"
#include "secret-store/saved_connections.hpp"
#include "webserver-app/console_backend_internal.hpp"

namespace omb_webserver {

namespace detail {

std::optional<std::string> home_folder() {
  auto home = common::paths::home_folder();
  if (!home) return std::nullopt;
  return common::lossy_utf8(*home);
}

// The root slash goes too: "/dir//" becomes "/dir" and "/" becomes empty, so a caller can append
// "/" and a name without doubling the slash.
std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace detail

namespace {

using detail::connection_from_json;
using detail::home_folder;
using detail::stored_connections;
using panel_core::nav::PathLevel;

}  // namespace

ConsoleBackend::ConsoleBackend(std::shared_ptr<RouterState> left,
                               std::shared_ptr<RouterState> right,
                               std::shared_ptr<settings::AppConfig> config,
                               std::shared_ptr<panel_server::LocalStreams> local_streams)
    : left_(std::move(left)),
      right_(std::move(right)),
      config_(std::move(config)),
      local_streams_(std::move(local_streams)) {
  // Sets the first marks before any command has run. The call passes through the owner-thread
  // check on the constructing thread, so the detach below has to come after it.
  before_answer();
  // Made on one thread and handed to the one that runs the commands: the first command binds
  // the owner-thread check.
  OM_DETACH_FROM_THREAD();
}

namespace {

// The panel path of the archive the active level is inside ("/dir/a.zip", through each archive
// entered on the way), or none when the active level is not inside an archive.
std::optional<std::string> archive_prefix(const RouterState& panel) {
  const auto& levels = panel.nav().levels();
  // The deepest archive level whose provider serves the active level.
  const auto& active_provider = levels.back().provider;
  // Zero stands for "not inside an archive". It cannot clash with a real result, because the loop
  // stops at index 1 and never examines the base level.
  std::size_t archive_level = 0;
  for (std::size_t i = levels.size(); i-- > 1;) {
    if (levels[i].provider != active_provider) break;
    // An archive's own level has path "/" and a provider that differs from the level above it.
    // With the base, "dir", "a.zip" (path "/") and "sub" (path "/sub"), the walk starts at index
    // 3, passes "sub" and stops at index 2, which gives "/dir/a.zip". For an archive within an
    // archive the inner one is found, and the names joined below include the outer one.
    if (levels[i].path == "/" && levels[i - 1].provider != active_provider) {
      archive_level = i;
      break;
    }
  }
  if (archive_level == 0) return std::nullopt;
  std::string prefix;
  for (std::size_t i = 1; i <= archive_level; ++i) prefix += "/" + levels[i].name;
  return prefix;
}

}  // namespace

bool shows_local_disk(const RouterState& panel) {
  // A panel without a provider counts as not local.
  const auto& provider = panel.active_provider();
  return provider && provider->is_local() && !archive_prefix(panel);
}

std::string ConsoleBackend::provider_path(const RouterState& panel, const std::string& path) const {
  const std::optional<std::string> found = archive_prefix(panel);
  if (!found) return path;
  const std::string& prefix = *found;
  if (path == prefix) return "/";
  // The slash check keeps siblings apart. With prefix "/dir/a.zip", "/dir/a.zip/sub/x.txt" becomes
  // "/sub/x.txt", while "/dir/a.zip2" only shares the leading characters and is returned
  // unchanged.
  if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
      path[prefix.size()] == '/') {
    return path.substr(prefix.size());
  }
  return path;
}

void ConsoleBackend::before_answer() {
  OM_ASSERT_ON_OWNER_THREAD();
  // The marks are optional; without them there is nothing to publish. Otherwise both sides are
  // worked out afresh from their current levels.
  if (!local_streams_) return;
  local_streams_->mark(PanelSide::left, shows_local_disk(*left_));
  local_streams_->mark(PanelSide::right, shows_local_disk(*right_));
}

net::awaitable<Done> ConsoleBackend::enter(PanelSide side, std::string name) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  p.set_selected(name);
  auto saved_nav = p.nav();
  const bool saved_selector = p.showing_selector();
  {
    auto& nav = p.nav();
    const PathLevel& active = nav.active();
    // The root is a special case so that entering "etc" gives "/etc" and not "//etc"; from "/home"
    // it gives "/home/etc". The path and provider are copied out before the push, since the active
    // level may sit in the very stack that the push changes.
    std::string child = active.path == "/" ? "/" + name : active.path + "/" + name;
    auto provider = active.provider;
    if (panel_core::nav::is_archive(name)) {
      auto archive = panel_core::nav::open_archive(std::move(child), provider);
      // The level keeps the archive's file name but starts at "/" in the new provider.
      // archive_prefix relies on exactly this pair to find where the archive begins.
      nav.push(PathLevel(name, "/", std::move(archive)));
    } else {
      nav.push(PathLevel(name, std::move(child), std::move(provider)));
    }
  }
  co_return co_await show_and_record(p, std::move(saved_nav), saved_selector);
}

net::awaitable<Done> ConsoleBackend::show_and_record(RouterState& p, panel_core::nav::NavPath before,
                                                     bool before_selector) {
  // Only the level this command made active is recorded or restored: a listing that comes
  // back after the user moved on belongs to nobody and is dropped.
  const std::uint64_t shown = p.nav().active().id;
  auto listed = co_await p.show_active();
  // Checked before the result is looked at, so a late failure is dropped as well and the command
  // still answers success.
  if (p.nav().active().id != shown) co_return Done{};
  if (!listed) {
    p.nav() = std::move(before);
    p.set_showing_selector(before_selector);
    co_return tl::unexpected(listed.error().text());
  }
  // Comes after the listing has succeeded, so a level that could not be listed does not enter the
  // history from here.
  p.record_history_snapshot();
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::go_up(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto before = p.nav();
  // When there is no level to pop, the command succeeds without listing or recording anything.
  if (!p.nav().pop()) co_return Done{};
  co_return co_await show_and_record(p, std::move(before), p.showing_selector());
}

net::awaitable<Done> ConsoleBackend::go_back(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  // Moves through the history the panel keeps itself, so no new snapshot is recorded here; doing
  // so would add an entry for merely stepping back.
  auto shown = co_await panel(side).go_back();
  if (!shown) co_return tl::unexpected(shown.error().text());
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::go_forward(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto shown = co_await panel(side).go_forward();
  if (!shown) co_return tl::unexpected(shown.error().text());
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::go_to_level(PanelSide side, std::uint64_t level) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  // Copied before the cut, because the levels dropped by it are needed again if the listing fails.
  auto before = p.nav();
  p.nav().truncate_to(static_cast<std::size_t>(level));
  co_return co_await show_and_record(p, std::move(before), p.showing_selector());
}

net::awaitable<Done> ConsoleBackend::go_home(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  auto before = p.nav();
  const bool before_selector = p.showing_selector();
  p.reset_to_base();
  p.set_showing_selector(true);
  const std::uint64_t opened = p.nav().active().id;
  auto listed = co_await p.list_active();
  // A failure that arrives after the panel has moved on is neither restored nor reported. Unlike
  // show_and_record, this path takes no history snapshot.
  if (!listed && p.nav().active().id == opened) {
    p.nav() = std::move(before);
    p.set_showing_selector(before_selector);
    co_return tl::unexpected(listed.error().text());
  }
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::refresh_panel(PanelSide side) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  const std::uint64_t asked = p.nav().active().id;
  auto listed = co_await p.list_active();
  // A failed refresh leaves the stack as it is, and its error is answered only while the level
  // that was asked for is still active.
  if (!listed && p.nav().active().id == asked) co_return tl::unexpected(listed.error().text());
  co_return Done{};
}

// Accepts the keys that get_drives hands out: "net:" with a connection name, "root", "home" or an
// absolute path. For example, "net:office" looks up the saved connection "office". Other keys are
// refused before the panel is touched.
net::awaitable<Done> ConsoleBackend::activate_source(PanelSide side, std::string key) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  std::string path;
  if (key.starts_with("net:")) {
    const std::string name = key.substr(4);
    auto saved = secret_store::find_saved_connection(stored_connections(*config_), name);
    if (!saved) {
      co_return tl::unexpected("no saved connection named " + common::quoted_literal(name));
    }
    auto connection = connection_from_json(*saved);
    co_return co_await connect_provider(side, std::move(connection));
  } else if (key == "root") {
    path = "/";
  } else if (key == "home") {
    path = home_folder().value_or("/");
  } else if (key.starts_with("/")) {
    path = key;
  } else {
    co_return tl::unexpected("unknown source key: " + key);
  }
  auto segments = panel_core::parse_path_to_segments(path);
  // Taken from the panel's local provider and not the active one, which may be a remote server or
  // an archive at this point.
  auto local = p.local_provider();
  auto levels = panel_core::nav::build_levels(segments, local);
  // A failed listing puts the panel back where the user saw it.
  auto saved_nav = p.nav();
  const bool saved_selector = p.showing_selector();
  p.nav() = panel_core::nav::NavPath::from_levels(std::move(levels), local);
  p.set_showing_selector(false);
  const std::uint64_t opened = p.nav().active().id;
  auto listed = co_await p.list_active();
  if (!listed) {
    // Only the restore depends on the level still being active; the error is answered in both
    // cases.
    if (p.nav().active().id == opened) {
      p.nav() = std::move(saved_nav);
      p.set_showing_selector(saved_selector);
    }
    co_return tl::unexpected(listed.error().text());
  }
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::add_tab(PanelSide) { co_return Done{}; }
net::awaitable<Done> ConsoleBackend::close_tab(PanelSide, std::uint32_t) { co_return Done{}; }
net::awaitable<Done> ConsoleBackend::switch_tab(PanelSide, std::uint32_t) { co_return Done{}; }

}  // namespace omb_webserver
