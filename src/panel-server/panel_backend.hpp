#pragma once
// PanelBackend: the panel engine's interface, called by backend::dispatch_core on the main
// thread. The program's one implementation is ConsoleBackend (webserver-app); tests use fakes.
//
// Asynchronous operations are coroutines on the main thread's executor; they yield while they
// wait on a provider or the blocking pool, so other commands run meanwhile. Synchronous ones run
// to completion. Failures are message texts, shown to the client as they are.
// REQUIRES: every call on the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "panel-server/api_cmd.hpp"
#include "panel-server/api_records.hpp"

namespace panel_server {

class PanelBackend {
 public:
  template <class T>
  using Async = boost::asio::awaitable<CmdResult<T>>;

  virtual ~PanelBackend() = default;

  // Navigation: a failure is the listing's error text, and dispatch passes it on.
  virtual Async<void> go_to_level(PanelSide side, std::uint64_t level) = 0;
  virtual Async<void> enter(PanelSide side, std::string name) = 0;
  virtual Async<void> go_up(PanelSide side) = 0;
  virtual Async<void> go_back(PanelSide side) = 0;
  virtual Async<void> go_forward(PanelSide side) = 0;

  virtual Async<void> add_tab(PanelSide side) = 0;
  virtual Async<void> close_tab(PanelSide side, std::uint32_t id) = 0;
  virtual Async<void> switch_tab(PanelSide side, std::uint32_t id) = 0;

  virtual std::vector<ApiDrive> get_drives() = 0;
  virtual Async<void> activate_source(PanelSide side, std::string key) = 0;

  // File operations. Dispatch answers ok before it starts these; a failure they end with
  // (the first refusal's text, then " (and N more)" for the further ones) goes to
  // operation_failed.
  virtual Async<void> delete_entries(PanelSide side, std::vector<std::string> paths) = 0;
  virtual Async<void> mkdir(PanelSide side, std::string name) = 0;
  virtual Async<void> rename(PanelSide side, std::string old_path, std::string new_name) = 0;
  virtual Async<void> copy(PanelSide src_side, PanelSide dst_side,
                           std::vector<std::string> paths) = 0;
  virtual Async<void> move_entries(PanelSide src_side, PanelSide dst_side,
                                   std::vector<std::string> paths) = 0;

  virtual ApiPanelState get_panel_state(PanelSide side) = 0;
  // What a state request answers: get_panel_state, unless the back end builds big states off
  // its thread.
  virtual Async<ApiPanelState> read_panel_state(PanelSide side) { co_return get_panel_state(side); }

  // Saved connections. Those that change the list answer once the settings file is written.
  virtual std::vector<ApiConnection> get_connections() = 0;
  virtual Async<void> save_connection(ApiConnection connection) = 0;
  virtual Async<void> delete_connection(std::string name) = 0;
  virtual Async<void> connect_to(PanelSide side, ApiConnection connection) = 0;
  virtual CmdResult<std::string> export_connections(std::optional<std::string> password) = 0;
  virtual Async<std::uint64_t> import_connections(std::string data,
                                                  std::optional<std::string> password) = 0;

  virtual Async<void> refresh_panel(PanelSide side) = 0;
  virtual Async<void> go_home(PanelSide side) = 0;

  virtual CmdResult<nlohmann::json> get_settings() = 0;
  // Answers once the settings file is written.
  virtual Async<void> set_settings(nlohmann::json value) = 0;

  // Files for the viewer, the stream route, the editor and uploads.
  virtual Async<ApiFileContent> read_file(PanelSide side, std::string path) = 0;
  virtual Async<StreamContent> stream_file(PanelSide side, std::string path) = 0;
  virtual Async<void> write_file(PanelSide side, std::string path, std::string content) = 0;
  // An upload in two steps: where its body is kept while it arrives (opened before the first
  // body byte is read), then that body taking the file's place. A sink dropped without the
  // second step leaves the old file as it was.
  virtual Async<std::shared_ptr<BodySink>> open_upload(PanelSide side, std::string path) = 0;
  virtual Async<void> upload_file(PanelSide side, std::string path,
                                  std::shared_ptr<BodySink> body) = 0;

  // Called just before each answer is sent. A back end that marks LocalStreams does it here, so
  // the marks are never older than what a client has been told of the panels.
  virtual void before_answer() {}

  // A file operation failed after its ok answer; `side` is the one its route named. Sends the
  // operation_failed event (notify_operation_failed).
  virtual void operation_failed(PanelSide side, const std::string& message);

  // Fixed answers; the console back end keeps them.
  virtual CmdResult<std::optional<ViewerTriple>> viewer_content() {
    return std::optional<ViewerTriple>();
  }
  virtual CmdResult<void> set_connections_dialog(bool /*open*/) { return {}; }
  virtual CmdResult<void> toggle_favorite(std::string /*path*/) { return {}; }
  virtual CmdResult<bool> get_favorites_only() { return false; }
  virtual CmdResult<void> set_favorites_only(bool /*value*/) { return {}; }
};

}  // namespace panel_server
