#pragma once
// The panel engine behind the API: every panel command the dispatcher receives is carried out
// here, on the main thread, through the panels' providers. Its files, by concern:
//   console_backend.cpp           construction, panel navigation, tabs, the local-disk marks
//   console_backend_files.cpp     mkdir, delete, rename, reading, streaming, writing, uploads
//   console_backend_transfer.cpp  copy and move between the panels, and the pump between providers
//   console_backend_settings.cpp  settings, saved connections, connecting, drives
//   console_backend_state.{hpp,cpp}  the panel state snapshot and the state commands
//   local_time.{hpp,cpp}          modification times as listings show them
//   console_backend_internal.hpp  helpers these files share

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/thread_check.hpp"
#include "panel-core/router_state.hpp"
#include "panel-server/api_cmd.hpp"
#include "panel-server/api_records.hpp"
#include "panel-server/local_streams.hpp"
#include "panel-server/panel_backend.hpp"
#include "settings/app_config.hpp"

namespace omb_webserver {

namespace net = boost::asio;
using panel_server::PanelSide;
using panel_core::state::RouterState;

template <class T>
using Reply = panel_server::CmdResult<T>;
using Done = Reply<void>;

// Whether the panel's active folder is on the local disk, where a panel path names the file
// itself (not inside an archive, not remote).
bool shows_local_disk(const RouterState& panel);

// Opens a local file to stream: a regular file (opened without blocking on what it is) of at
// most 100 MB. Any thread.
panel_server::CmdResult<panel_server::LocalFile> open_local_stream(const std::string& path);

// REQUIRES: every operation is called on the main thread (a debug build checks it).
class ConsoleBackend final : public panel_server::PanelBackend {
 public:
  // With `local_streams`, marks there before each answer which sides show the local disk.
  ConsoleBackend(std::shared_ptr<RouterState> left, std::shared_ptr<RouterState> right,
                 std::shared_ptr<settings::AppConfig> config,
                 std::shared_ptr<panel_server::LocalStreams> local_streams = {});

  void before_answer() override;

  // Navigation.
  net::awaitable<Done> enter(PanelSide side, std::string name) override;
  net::awaitable<Done> go_up(PanelSide side) override;
  net::awaitable<Done> go_back(PanelSide side) override;
  net::awaitable<Done> go_forward(PanelSide side) override;
  net::awaitable<Done> go_to_level(PanelSide side, std::uint64_t level) override;
  net::awaitable<Done> go_home(PanelSide side) override;
  net::awaitable<Done> refresh_panel(PanelSide side) override;
  net::awaitable<Done> activate_source(PanelSide side, std::string key) override;
  net::awaitable<Done> add_tab(PanelSide side) override;
  net::awaitable<Done> close_tab(PanelSide side, std::uint32_t id) override;
  net::awaitable<Done> switch_tab(PanelSide side, std::uint32_t id) override;
  panel_server::ApiPanelState get_panel_state(PanelSide side) override;
  // The records of a big folder are built on the blocking pool.
  net::awaitable<Reply<panel_server::ApiPanelState>> read_panel_state(PanelSide side) override;

  // File operations. Copy, move, mkdir, delete and rename end with the failure's text when
  // something was refused (the dispatcher has answered ok already and sends it as an event).
  net::awaitable<Done> copy(PanelSide source, PanelSide destination,
                            std::vector<std::string> paths) override;
  net::awaitable<Done> move_entries(PanelSide source, PanelSide destination,
                                    std::vector<std::string> paths) override;
  net::awaitable<Done> mkdir(PanelSide side, std::string name) override;
  net::awaitable<Done> delete_entries(PanelSide side, std::vector<std::string> paths) override;
  net::awaitable<Done> rename(PanelSide side, std::string old_path, std::string new_name) override;
  net::awaitable<Reply<panel_server::ApiFileContent>> read_file(PanelSide side,
                                                              std::string path) override;
  net::awaitable<Reply<panel_server::StreamContent>> stream_file(PanelSide side,
                                                               std::string path) override;
  net::awaitable<Done> write_file(PanelSide side, std::string path, std::string content) override;
  net::awaitable<Reply<std::shared_ptr<panel_server::BodySink>>> open_upload(
      PanelSide side, std::string path) override;
  net::awaitable<Done> upload_file(PanelSide side, std::string path,
                                   std::shared_ptr<panel_server::BodySink> body) override;

  // Sources and settings.
  std::vector<panel_server::ApiDrive> get_drives() override;
  Reply<nlohmann::json> get_settings() override;
  net::awaitable<Done> set_settings(nlohmann::json value) override;

  // Saved connections.
  std::vector<panel_server::ApiConnection> get_connections() override;
  net::awaitable<Done> save_connection(panel_server::ApiConnection connection) override;
  net::awaitable<Done> delete_connection(std::string name) override;
  Reply<std::string> export_connections(std::optional<std::string> password) override;
  net::awaitable<Reply<std::uint64_t>> import_connections(
      std::string data, std::optional<std::string> password) override;
  net::awaitable<Done> connect_to(PanelSide side, panel_server::ApiConnection connection) override;
  // Opens a saved connection (secrets still sealed) as the side's source and lists it.
  net::awaitable<Done> connect_provider(PanelSide side, panel_server::ApiConnection connection);

  RouterState& panel(PanelSide side) const { return side == PanelSide::left ? *left_ : *right_; }
  const std::shared_ptr<settings::AppConfig>& config() const { return config_; }

 private:
  // The path inside the active level's provider for a path the browser sent: entry paths run
  // through an archive's own name (the panel's absolute path), the provider wants its own.
  std::string provider_path(const RouterState& panel, const std::string& path) const;
  // Shows the active level the caller just made (listing it when needed) and records it in
  // the history; when it cannot be listed, puts back `before` and the selector flag and
  // answers the listing's error. Does neither when the panel moved on meanwhile.
  net::awaitable<Done> show_and_record(RouterState& panel, panel_core::nav::NavPath before,
                                       bool before_selector);
  // Copies (or moves) each file into the destination panel's folder, passing over folders and
  // special files; an entry that fails is left and counted, and the result names the first
  // failure and how many more there were. Lists the destination, then for a move the source.
  net::awaitable<Done> transfer(PanelSide source, PanelSide destination,
                                std::vector<std::string> paths, bool remove_source);

  std::shared_ptr<RouterState> left_;
  std::shared_ptr<RouterState> right_;
  std::shared_ptr<settings::AppConfig> config_;
  std::shared_ptr<panel_server::LocalStreams> local_streams_;
  OM_THREAD_CHECKER();
};

// Builds the provider of an opened saved connection (its secrets in the clear); none for a
// protocol it cannot build. Installed once by main; unset, no protocol is known.
// `executor` is the main thread's, for the provider's detached jobs.
using RemoteProviderFactory = std::function<fm_core::rpc::ProviderPtr(
    const panel_server::ApiConnection& opened, const net::any_io_executor& executor)>;
void set_remote_provider_factory(RemoteProviderFactory factory);

}  // namespace omb_webserver
