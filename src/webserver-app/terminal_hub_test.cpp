#include "webserver-app/terminal_hub.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"
#include "panel-core/nav_path.hpp"
#include "panel-server/events.hpp"

namespace omb_webserver {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using fm_core::rpc::FileSystemRpc;
using panel_core::state::RouterState;
using panel_server::ApiCmd;
using panel_server::PanelSide;

// A provider that lists nothing and answers a chosen terminal command, like an SFTP panel.
class ShellProvider final : public FileSystemRpc {
 public:
  // Without a command the provider answers none, and the hub starts a local shell.
  explicit ShellProvider(std::optional<std::vector<std::string>> command = std::nullopt)
      : command_(std::move(command)) {}

  Task<std::vector<fm_core::RemoteFileEntry>> list_dir(std::string) override {
    co_return std::vector<fm_core::RemoteFileEntry>{};
  }
  Task<void> create_directory(std::string, std::string, std::optional<std::uint32_t>) override {
    co_return common::Result<void>{};
  }
  Task<void> delete_entries(std::vector<std::string>) override { co_return common::Result<void>{}; }
  Task<void> rename_entry(std::string, std::string) override { co_return common::Result<void>{}; }
  Task<fm_core::Bytes> read_file(std::string, fm_core::ProgressCallback) override {
    co_return fm_core::Bytes{};
  }
  Task<void> write_file(std::string, fm_core::Bytes, std::optional<std::uint32_t>,
                        fm_core::ProgressCallback) override {
    co_return common::Result<void>{};
  }
  void request_file_download(std::string) override {}
  void trigger_file_upload(std::string, std::string, std::string) override {}
  std::string get_icon(std::string_view) const override { return "folder.svg"; }
  std::optional<std::vector<std::string>> get_ssh_connection_command(
      std::string_view folder) const override {
    // Kept so a test can check which folder the hub asked about; mutable because the interface's
    // method is const.
    asked_with = std::string(folder);
    return command_;
  }

  mutable std::optional<std::string> asked_with;

 private:
  std::optional<std::vector<std::string>> command_;
};

// One registry serves the whole test process, and the notifier is set up once with it. Its flags
// are therefore shared by the tests and not reset between them.
std::shared_ptr<panel_server::WsRegistry> registry() {
  static auto r = [] {
    auto reg = std::make_shared<panel_server::WsRegistry>();
    panel_server::init_notifier(reg);
    return reg;
  }();
  return r;
}

net::io_context& lasting_context() {
  // Never destroyed either, so every context stays reachable and is not reported as a leak.
  static auto* contexts = new std::vector<net::io_context*>;
  contexts->push_back(new net::io_context());
  return *contexts->back();
}

struct Fixture {
  std::shared_ptr<ShellProvider> left_provider;
  std::shared_ptr<ShellProvider> right_provider;
  std::shared_ptr<RouterState> left;
  std::shared_ptr<RouterState> right;
  TerminalHub::Output left_output{1024};
  TerminalHub::Output right_output{1024};
  // Subscribed before the hub exists, so that no early output is missed. It must stay declared
  // below the outputs, since members are initialised in that order.
  common::BroadcastReceiver<panel_server::Bytes> left_seen = left_output.subscribe();
  common::BroadcastReceiver<panel_server::Bytes> right_seen = right_output.subscribe();
  // Never destroyed, as in the program: a pool job still reaping a shell after the test may
  // resume into it later and must find it there.
  net::io_context& ioc = lasting_context();
  // Optional, so that it can be built after the registry is in place and dropped before the
  // context's last run.
  std::optional<TerminalHub> hub;
  std::string left_text;

  explicit Fixture(std::optional<std::vector<std::string>> left_command = std::nullopt)
      : left_provider(std::make_shared<ShellProvider>(std::move(left_command))),
        right_provider(std::make_shared<ShellProvider>()),
        left(RouterState::create(left_provider, left_provider)),
        right(RouterState::create(right_provider, right_provider)) {
    registry();
    hub.emplace(left, right, left_output, right_output, ioc.get_executor());
  }
  ~Fixture() {
    // Ends the running shells (their input goes with the hub) and runs their last jobs.
    hub.reset();
    // A context that ran out of work stays stopped, and run_for() would return at once without
    // this.
    ioc.restart();
    ioc.run_for(3s);
  }

  // Only the path of the active level matters to the hub; nothing is listed, so the folder need
  // not exist.
  void enter_folder(const std::string& path) {
    left->nav().push(panel_core::nav::PathLevel("x", path, left_provider));
  }

  // Runs the main thread until the left output holds `needle` (or ended, or 5 s passed).
  bool left_until(const std::string& needle) {
    auto wait = [this, needle]() -> net::awaitable<bool> {
      // A liveness bound, not a timing: a loaded machine may start the shell slowly.
      const auto end = std::chrono::steady_clock::now() + 30s;
      // The whole text gathered so far is searched, as a needle may arrive split over two chunks.
      // Text from earlier calls counts too.
      while (left_text.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) co_return false;
        // Set to the time left, not a fresh period, so a steady trickle of output cannot extend
        // the wait.
        net::steady_timer timer(ioc, end - std::chrono::steady_clock::now());
        // Whichever finishes first cancels the other: index 0 is a chunk, index 1 the timer.
        auto got = co_await (left_seen.recv() || timer.async_wait(net::use_awaitable));
        if (got.index() == 1) co_return false;
        auto chunk = std::get<0>(std::move(got));
        if (!chunk) co_return false;
        left_text += *chunk;
      }
      co_return true;
    };
    // The future becomes ready only through the loop below, which runs the context on this thread;
    // calling get() right away would block for good.
    auto done = net::co_spawn(ioc, wait(), net::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
      ioc.run_one_for(20ms);
      // Running out of handlers stops the context, and later rounds would then do nothing.
      if (ioc.stopped()) ioc.restart();
    }
    return done.get();
  }

  void run_for(std::chrono::milliseconds d) {
    ioc.restart();
    ioc.run_for(d);
  }

  // Sent as keystrokes: the shell runs a line only when the text ends it with \r, as the Enter key
  // does.
  void type(const std::string& text) { hub->handle(ApiCmd::TerminalInput{PanelSide::left, text}); }
};

TEST(TerminalHub, OpensOneBashAtThePanelsFolder) {
  om_platform::testing::TempDir dir;
  Fixture f;
  f.enter_folder(dir.path());
  f.hub->handle(ApiCmd::TerminalOpen{PanelSide::left});
  ASSERT_TRUE(f.hub->is_running(PanelSide::left));
  // The provider is asked first even for a local shell; its empty answer leads to the shell in
  // this folder.
  EXPECT_EQ(f.left_provider->asked_with, dir.path());
  EXPECT_TRUE(registry()->flags().left_open);
  // A second open changes nothing: the same shell keeps its state.
  f.type("export MARK=one\r");
  f.hub->handle(ApiCmd::TerminalOpen{PanelSide::left});
  // The echoed line still reads $((6*7)), so only the shell's own output can contain 42. A fresh
  // shell would have an empty MARK and print "::42" instead of ":one:42".
  f.type("echo \"at:$(pwd):$MARK:$((6*7))\"\r");
  EXPECT_TRUE(f.left_until("at:" + dir.path() + ":one:42")) << f.left_text;

  // Rows come before columns, both here and in what stty prints: 40 rows and 120 columns give "40
  // 120".
  f.hub->handle(ApiCmd::TerminalResize{PanelSide::left, 40, 120});
  f.type("echo \"size:$(stty size)\"\r");
  EXPECT_TRUE(f.left_until("size:40 120")) << f.left_text;
  EXPECT_FALSE(f.hub->is_running(PanelSide::right));
}

TEST(TerminalHub, ShellEndFreesTheSideForANewOne) {
  Fixture f;
  f.hub->handle(ApiCmd::TerminalOpen{PanelSide::left});
  f.type("echo \"first:$((1+1))\"; exit\r");
  EXPECT_TRUE(f.left_until("first:2"));
  // The last text arrives before the output ends, and the slot is freed only by the pump after
  // that end. The context is therefore run on, for at most 100 rounds of 50 ms, or 5 s.
  for (int i = 0; i < 100 && f.hub->is_running(PanelSide::left); ++i) f.run_for(50ms);
  EXPECT_FALSE(f.hub->is_running(PanelSide::left));
  f.type("dropped\r");  // no terminal: nothing happens
  f.hub->handle(ApiCmd::TerminalOpen{PanelSide::left});
  EXPECT_TRUE(f.hub->is_running(PanelSide::left));
  f.type("echo \"second:$((2+2))\"\r");
  EXPECT_TRUE(f.left_until("second:4"));
}

TEST(TerminalHub, ProviderCommandRunsWithoutTheFolder) {
  // This command is run, not typed, so its text is not echoed and the output holds just the
  // printed line, ending in ":9".
  Fixture f(std::vector<std::string>{"sh", "-c", "echo \"remote:$(pwd):$((3*3))\""});
  f.enter_folder("/srv/remote/folder");
  f.hub->handle(ApiCmd::TerminalOpen{PanelSide::left});
  EXPECT_EQ(f.left_provider->asked_with, "/srv/remote/folder");
  // No working folder was given, so the command starts at home.
  EXPECT_TRUE(f.left_until(":9")) << f.left_text;
  // The hub asked with the remote folder but did not pass it on as the working folder.
  EXPECT_EQ(f.left_text.find("/srv/remote"), std::string::npos);
}

TEST(TerminalHub, StartFailureIsShownInTheOutputAndLeavesTheSideIdle) {
  // Starting fails within the handle() call itself, so the side can be checked as idle before the
  // context has run.
  Fixture f(std::vector<std::string>{"no-such-program-here"});
  f.hub->handle(ApiCmd::TerminalOpen{PanelSide::left});
  EXPECT_FALSE(f.hub->is_running(PanelSide::left));
  // The message was sent before anyone read, and waits in the subscription made by the fixture.
  EXPECT_TRUE(f.left_until("\r\n"));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this.
  EXPECT_EQ(f.left_text.rfind("failed to spawn shell: Unable to spawn no-such-program-here "
                              "because:\n",
                              0),
            0u)
      << f.left_text;
  EXPECT_TRUE(f.left_text.ends_with("\r\n"));
}

TEST(TerminalHub, ExpandedFlagIsReportedWithoutATerminal) {
  Fixture f;
  // The flag goes straight to the notifier; no slot is read or filled.
  f.hub->handle(ApiCmd::SetTerminalExpanded{PanelSide::right, true});
  EXPECT_EQ(registry()->flags().expanded_side, "right");
  EXPECT_TRUE(registry()->flags().expanded);
  EXPECT_FALSE(f.hub->is_running(PanelSide::right));
}

TEST(TerminalHub, OtherCommandsAreDroppedUnanswered) {
  Fixture f;
  bool closed = false;
  ApiCmd::ListWindows list;
  list.reply = panel_server::Reply<std::vector<std::string>>(
      [&](std::optional<panel_server::CmdResult<std::vector<std::string>>> v) {
        // An empty value means the reply was destroyed without an answer.
        closed = !v.has_value();
        return false;
      });
  // The command is moved into handle() and dies with the call, so the reply has closed before the
  // next line.
  f.hub->handle(std::move(list));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace omb_webserver
