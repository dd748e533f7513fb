// Serves the real route table on 127.0.0.1 with a stand-in panel thread that answers the panel
// state of a small folder at once and streams local files, so that run.sh can load /api/health,
// /api/panel/left/state and /api/panel/{left,right}/file/stream. The left side is marked as
// showing the local disk, so its streams open the file on the worker as the program's do; the
// right side's go through the stand-in panel thread. Serves until SIGINT or SIGTERM.

#include <cstdio>
#include <string>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "panel-server/routes.hpp"
#include "panel-server/server_core.hpp"

namespace net = boost::asio;
using namespace panel_server;

namespace {

ApiPanelState small_folder() {
  ApiPanelState s;
  s.levels.push_back(ApiLevel{"/", false, std::nullopt, std::nullopt});
  s.path = "/srv/small";
  for (int i = 0; i < 20; ++i) {
    s.entries.push_back(ApiFileEntry{"file" + std::to_string(i) + ".txt",
                                     "/srv/small/file" + std::to_string(i) + ".txt", false,
                                     1000u + i, "2024-01-02 03:04:05"});
  }
  s.view_mode = "list";
  return s;
}

CmdResult<LocalFile> open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return tl::unexpected<std::string>("cannot open");
  }
  return LocalFile(OpenFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

net::awaitable<void> panel_loop(common::Receiver<ApiCmd> rx) {
  const ApiPanelState state = small_folder();
  for (;;) {
    std::optional<ApiCmd> cmd = co_await rx.recv();
    if (!cmd) co_return;
    if (auto* get = cmd->get_if<ApiCmd::GetPanelState>()) get->reply.send(state);
    // The stream route on a local file: an open descriptor, of which only the range is read.
    if (auto* stream = cmd->get_if<ApiCmd::StreamFile>()) {
      CmdResult<LocalFile> opened = open_file(stream->path);
      if (opened) {
        stream->reply.send(StreamContent(std::move(std::get<OpenFile>(*opened))));
      } else {
        stream->reply.send(tl::unexpected(opened.error()));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned port = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 0;
  auto channel = common::make_channel<ApiCmd>(64);
  net::io_context panel_ioc{1};
  net::co_spawn(panel_ioc, panel_loop(std::move(channel.receiver)), net::detached);
  std::thread panel([&] { panel_ioc.run(); });

  auto streams = std::make_shared<LocalStreams>(open_file);
  streams->mark(PanelSide::left, true);
  auto state = make_api_state(std::move(channel.sender), std::make_shared<WsRegistry>(), "", "", {},
                              {}, streams);
  ServerSetup setup;
  setup.port = static_cast<std::uint16_t>(port);
  setup.make_router = [state] { return build_api_routes(state, false); };
  state.reset();
  run_server(std::move(setup));
  panel.join();
  return 0;
}
