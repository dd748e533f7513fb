#pragma once
// The panel engine behind the API: every panel command the dispatcher receives is carried out
// here, on the main thread, through the panels' providers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "panel-core/router_state.hpp"
#include "panel-server/api_records.hpp"
#include "panel-server/panel_backend.hpp"
#include "settings/app_config.hpp"

namespace omb_webserver {

namespace net = boost::asio;
using panel_server::PanelSide;
using panel_core::state::RouterState;

template <class T>
using Reply = tl::expected<T, std::string>;
using Done = Reply<void>;

// Builds the panel's state record from its levels and the active level's listing.
panel_server::ApiPanelState read_state(const RouterState& panel);

// "%Y-%m-%d %H:%M:%S" in local time; none for 0 or a time the calendar cannot hold.
std::optional<std::string> format_local_time(std::int64_t unix_seconds);

// REQUIRES: every operation is called on the main thread.
class ConsoleBackend {
 public:
  ConsoleBackend(std::shared_ptr<RouterState> left, std::shared_ptr<RouterState> right,
                 std::shared_ptr<settings::AppConfig> config);

  // Navigation.
  net::awaitable<Done> enter(PanelSide side, std::string name);
  net::awaitable<Done> go_up(PanelSide side);
  net::awaitable<Done> go_back(PanelSide side);
  net::awaitable<Done> go_forward(PanelSide side);
  net::awaitable<Done> go_to_level(PanelSide side, std::size_t level);
  net::awaitable<Done> go_home(PanelSide side);
  net::awaitable<Done> refresh_panel(PanelSide side);
  net::awaitable<Done> activate_source(PanelSide side, std::string key);
  net::awaitable<Done> add_tab(PanelSide side);
  net::awaitable<Done> close_tab(PanelSide side, std::uint32_t id);
  net::awaitable<Done> switch_tab(PanelSide side, std::uint32_t id);
  panel_server::ApiPanelState get_panel_state(PanelSide side) const;

  // File operations.
  net::awaitable<Done> copy(PanelSide source, PanelSide destination,
                            std::vector<std::string> paths);
  net::awaitable<Done> move_entries(PanelSide source, PanelSide destination,
                                    std::vector<std::string> paths);
  net::awaitable<Done> mkdir(PanelSide side, std::string name);
  net::awaitable<Done> delete_entries(PanelSide side, std::vector<std::string> paths);
  net::awaitable<Done> rename(PanelSide side, std::string old_path, std::string new_name);
  net::awaitable<Reply<panel_server::ApiFileContent>> read_file(PanelSide side, std::string path);
  net::awaitable<Reply<fm_core::Bytes>> stream_file(PanelSide side, std::string path);
  net::awaitable<Done> write_file(PanelSide side, std::string path, std::string content);
  net::awaitable<Done> upload_file(PanelSide side, std::string path, fm_core::Bytes data);

  // Sources and settings.
  std::vector<panel_server::ApiDrive> get_drives() const;
  Reply<nlohmann::json> get_settings() const;
  Done set_settings(nlohmann::json value);

  RouterState& panel(PanelSide side) const { return side == PanelSide::left ? *left_ : *right_; }
  const std::shared_ptr<settings::AppConfig>& config() const { return config_; }

 private:
  // The path inside the active level's provider for a path the browser sent: entry paths run
  // through an archive's own name (the panel's absolute path), the provider wants its own.
  std::string provider_path(const RouterState& panel, const std::string& path) const;
  net::awaitable<Done> show_and_record(RouterState& panel);

  std::shared_ptr<RouterState> left_;
  std::shared_ptr<RouterState> right_;
  std::shared_ptr<settings::AppConfig> config_;
};

}  // namespace omb_webserver
