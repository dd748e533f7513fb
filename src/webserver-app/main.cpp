// The program's entry: settings, two panels over the local disk, the API server on its own
// thread, and the command loop on the main thread until the server has ended.

#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numbers.hpp"
#include "common/run_blocking.hpp"
#include "panel-core/nav_path.hpp"
#include "panel-core/router_state.hpp"
#include "panel-server/api_server.hpp"
#include "panel-server/events.hpp"
#include "secret-store/private_file.hpp"
#include "settings/app_config.hpp"
#include "virtualfs/archive/archive_provider.hpp"
#include "virtualfs/i18n/i18n.hpp"
#include "virtualfs/local/local_provider.hpp"
#include "webserver-app/command_loop.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/console_backend_state.hpp"
#include "webserver-app/remote_factory.hpp"
#include "webserver-app/terminal_hub.hpp"
#include "webui/embedded.hpp"

namespace omb_webserver {
namespace {

constexpr std::uint16_t kDefaultPort = 8090;
constexpr std::size_t kCommandCapacity = 64;
constexpr std::size_t kTerminalOutputCapacity = 1024;

using panel_core::state::RouterState;

std::uint16_t parse_port(int argc, char** argv) {
  if (argc < 2) return kDefaultPort;
  return common::parse_unsigned<std::uint16_t>(argv[1]).value_or(kDefaultPort);
}

// A listing this long leaves megabytes of freed heap behind once its panel moves on.
constexpr std::size_t kBigListing = 10'000;

// Broadcasts the panel's state; does nothing once the panel is gone. Only a snapshot is taken
// here: the entries are written on the blocking pool, in event order. When the panel leaves a
// big listing, the memory it and its state took is handed back there too. The side's stream
// mark is set first, so that it is never older than an event a client has received.
void install_change_callback(const std::shared_ptr<RouterState>& panel, PanelSide side_id,
                             std::shared_ptr<panel_server::LocalStreams> streams) {
  const char* side = side_id == PanelSide::left ? "left" : "right";
  std::weak_ptr<RouterState> weak = panel;
  auto was_big = std::make_shared<bool>(false);
  panel->set_on_changed([weak, side, side_id, streams, was_big] {
    auto p = weak.lock();
    if (!p) return;
    streams->mark(side_id, shows_local_disk(*p));
    const bool big = p->nav().active().entries->size() >= kBigListing;
    const bool give_back = *was_big && !big;
    *was_big = big;
    // Building the state of a large folder costs; nobody listening, nothing to build.
    const panel_server::Notifier* notifier = panel_server::notifier();
    if (notifier != nullptr && notifier->has_clients()) {
      auto write = [snapshot = snapshot_state(*p), give_back](std::string& out) mutable {
        append_state_text(out, snapshot);
        snapshot = StateSnapshot{};
        if (give_back) common::give_back_memory();
      };
      panel_server::notify_panel_state_later(side, std::move(write));
    } else if (give_back) {
      boost::asio::post(common::blocking_pool(), [] { common::give_back_memory(); });
    }
  });
}

net::awaitable<int> start_up(std::uint16_t port) {
  auto config = settings::AppConfig::create("ombrel");
  secret_store::harden_file_permissions(config->config_path().string());

  panel_core::nav::set_archive_factory(virtualfs::archive_rpc::make_archive_provider);
  set_remote_provider_factory(make_remote_provider);
  virtualfs::i18n::ensure();

  auto left_local = virtualfs::local_rpc::make_local_provider(config);
  auto left = RouterState::create(left_local, left_local);
  auto right_local = virtualfs::local_rpc::make_local_provider(config);
  auto right = RouterState::create(right_local, right_local);

  auto commands = common::make_channel<panel_server::ApiCmd>(kCommandCapacity);
  auto registry = std::make_shared<panel_server::WsRegistry>();
  panel_server::init_notifier(registry);
  TerminalHub::Output left_output(kTerminalOutputCapacity);
  TerminalHub::Output right_output(kTerminalOutputCapacity);

  panel_server::ApiServerOptions options;
  options.port = port;
  options.serve_webui = true;
  options.host = "127.0.0.1";
  options.tx = std::move(commands.sender);  // main keeps no sender of its own
  options.registry = registry;
  options.term_left_output = left_output;  // the hub keeps its own senders for good
  options.term_right_output = right_output;
  options.bundle_js = std::string(webui::bundle_js());
  options.style_css = std::string(webui::style_css());
  auto local_streams = std::make_shared<panel_server::LocalStreams>(open_local_stream);
  options.local_streams = local_streams;
  auto server = panel_server::start_api_server(std::move(options));

  install_change_callback(left, PanelSide::left, local_streams);
  install_change_callback(right, PanelSide::right, local_streams);
  // A first listing that fails leaves the panel as it was made, silently.
  auto left_listed = co_await left->list_active();
  auto right_listed = co_await right->list_active();
  (void)left_listed;
  (void)right_listed;

  auto backend = std::make_shared<ConsoleBackend>(left, right, config, local_streams);
  auto executor = co_await net::this_coro::executor;
  auto hub = std::make_shared<TerminalHub>(left, right, std::move(left_output),
                                           std::move(right_output), executor);
  std::printf("Ombrel console web-server \u2192 http://127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  co_await run_command_loop(std::move(commands.receiver), backend, hub);
  co_return panel_server::exit_code(server.get());
}

}  // namespace
}  // namespace omb_webserver

int main(int argc, char** argv) {
  common::map_big_blocks_apart();
  // Before any other thread: what a burst of requests, uploads or events took is handed back
  // within seconds instead of staying resident.
  common::keep_memory_given_back();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // A write past the file-size limit fails with its error (the old file kept) instead of
  // killing the server, and a write to a peer that has gone (a socket, sendfile, a pipe) fails
  // with EPIPE for that connection alone. Children set both back to the default.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint16_t port = omb_webserver::parse_port(argc, argv);
  // Never destroyed: a blocking job still running at exit (a slow remote call, a shell being
  // reaped) resumes into this context, which must still exist, stopped, when it does.
  static auto& main_context = *new boost::asio::io_context(1);
  int status = 0;
  boost::asio::co_spawn(main_context, omb_webserver::start_up(port),
                        [&status](std::exception_ptr e, int code) {
                          // Command tasks still waiting are dropped with the runtime.
                          main_context.stop();
                          if (e) {
                            common::log_exception("start-up", e);
                            status = 1;
                            return;
                          }
                          status = code;
                        });
  main_context.run();
  return status;
}
