/*
 * Runs the HTTP server on a detached thread and reports its end through a future. The thread
 * starts the terminal mirrors, moves the options into the shared state, and blocks in run_server
 * until the server stops. As nothing can join the thread, the future is the way to wait for it.
 */
#include "panel-server/api_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "panel-server/routes.hpp"
#include "panel-server/server_core.hpp"

namespace panel_server {

std::future<ApiServerExit> start_api_server(ApiServerOptions options) {
  std::promise<ApiServerExit> done;
  auto result = done.get_future();
  try {
    std::thread([options = std::move(options), done = std::move(done)]() mutable {
      ApiServerExit exit = ApiServerExit::stopped;
      {
        // The mirrors run until this scope ends, after the server has stopped.
        auto mirrors = start_term_mirrors(std::move(options.term_left_output),
                                          std::move(options.term_right_output));
        auto state = make_api_state(std::move(options.tx), std::move(options.registry),
                                    std::move(options.bundle_js), std::move(options.style_css),
                                    mirrors.left, mirrors.right, std::move(options.local_streams));
        ServerSetup setup;
        setup.host = options.host;
        setup.port = options.port;
        setup.serve_webui = options.serve_webui;
        const bool serve_webui = options.serve_webui;
        setup.make_router = [state, serve_webui] { return build_api_routes(state, serve_webui); };
        // From here only the router factory in setup holds the state, so it does not outlive the
        // server because of this scope.
        state.reset();
        exit = run_server(std::move(setup)) == ServerExit::bind_failed ? ApiServerExit::bind_failed
                                                                       : ApiServerExit::stopped;
        // Leaving this scope releases the shared state, and with it the command sender.
      }
      // Set after the inner scope has closed, so whoever waits on the future finds the command
      // sender released.
      done.set_value(exit);
    }).detach();
  } catch (const std::system_error& e) {
    // Reached when the thread cannot be created; exceptions thrown inside the running thread do
    // not arrive here.
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::exit(1);
  }
  return result;
}

}  // namespace panel_server
