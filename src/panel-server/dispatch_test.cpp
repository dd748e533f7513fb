/*
 * Drives dispatch_core with one command at a time against a fake back end, and checks what is
 * handed back, what is replied and in which order things happen. A command is built around the
 * reply of an Inbox, run_dispatch runs it to its end on an event loop of its own, and the test
 * then reads the Inbox. The fake back end and the Inboxes append to one shared Log, so its order
 * tells whether an answer came before or after the operation's work. The log must therefore
 * outlive both, and an Inbox must outlive the command that holds its reply.
 */
#include "panel-server/dispatch.hpp"

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace panel_server {
namespace {

namespace net = boost::asio;

using Log = std::vector<std::string>;

// Yields once to the executor, so that work queued meanwhile can run.
net::awaitable<void> yield() {
  auto ex = co_await net::this_coro::executor;
  // post never resumes inline: the rest of the coroutine goes to the back of the queue, which
  // makes the caller really suspend. Without it an operation would run from start to end in one
  // go, and a dispatcher that failed to wait for it would be harder to notice.
  co_await net::post(ex, net::use_awaitable);
}

// Every operation logs its start and end around one yield; navigation and refresh fail.
class FakeBackend final : public PanelBackend {
 public:
  explicit FakeBackend(Log& log) : log_(log) {}

  Async<void> go_to_level(PanelSide, std::uint64_t level) override {
    return fail("go_to_level " + std::to_string(level));
  }
  Async<void> enter(PanelSide, std::string name) override { return fail("enter " + name); }
  Async<void> go_up(PanelSide) override { return fail("go_up"); }
  Async<void> go_back(PanelSide) override { return fail("go_back"); }
  Async<void> go_forward(PanelSide) override { return fail("go_forward"); }
  Async<void> add_tab(PanelSide) override { return ok("add_tab"); }
  Async<void> close_tab(PanelSide, std::uint32_t id) override {
    return ok("close_tab " + std::to_string(id));
  }
  Async<void> switch_tab(PanelSide, std::uint32_t id) override {
    return ok("switch_tab " + std::to_string(id));
  }
  // A synchronous operation: it returns a plain value instead of an Async, which takes the last
  // branch of serve() in dispatch.cpp.
  std::vector<ApiDrive> get_drives() override {
    log_.push_back("get_drives");
    return {ApiDrive{"/", "root", "/", "computer.svg", "root", "", false, true}};
  }
  Async<void> activate_source(PanelSide, std::string key) override {
    return fail("activate_source " + key);
  }
  Async<void> delete_entries(PanelSide, std::vector<std::string> paths) override {
    // Needs at least one path: at() throws on an empty list, and does so while the operation is
    // being built, before ok is answered.
    return fail("delete " + paths.at(0));
  }
  Async<void> mkdir(PanelSide, std::string name) override { return fail("mkdir " + name); }
  Async<void> rename(PanelSide, std::string old_path, std::string new_name) override {
    return fail("rename " + old_path + " " + new_name);
  }
  Async<void> copy(PanelSide src, PanelSide dst, std::vector<std::string>) override {
    // Both sides go into the text in the order source>destination, so swapped arguments would show
    // up as "copy left>right" instead of "copy right>left".
    return fail("copy " + std::string(side_name(src)) + ">" + std::string(side_name(dst)));
  }
  Async<void> move_entries(PanelSide src, PanelSide dst, std::vector<std::string>) override {
    return fail("move " + std::string(side_name(src)) + ">" + std::string(side_name(dst)));
  }
  ApiPanelState get_panel_state(PanelSide side) override {
    ApiPanelState s;
    // The path depends on the side, so a test can tell that the side of the command reached the
    // back end.
    s.path = side == PanelSide::left ? "/left" : "/right";
    return s;
  }
  std::vector<ApiConnection> get_connections() override { return {}; }
  Async<void> save_connection(ApiConnection c) override {
    log_.push_back("save " + c.name);
    co_await yield();
    co_return CmdResult<void>{};
  }
  // Finishes without yielding, so an operation that completes at its first resumption is covered
  // too.
  Async<void> delete_connection(std::string name) override {
    co_return tl::unexpected("no saved connection named \"" + name + "\"");
  }
  Async<void> connect_to(PanelSide, ApiConnection c) override {
    return fail("connect_to " + c.name);
  }
  CmdResult<std::string> export_connections(std::optional<std::string>) override {
    return tl::unexpected(std::string("no saved connections to export"));
  }
  Async<std::uint64_t> import_connections(std::string, std::optional<std::string>) override {
    // A fixed count, whatever the data, that the test can recognise in the reply.
    co_return 3;
  }
  Async<void> refresh_panel(PanelSide) override { return fail("refresh"); }
  Async<void> go_home(PanelSide) override { return ok("go_home"); }
  CmdResult<nlohmann::json> get_settings() override { return nlohmann::json{{"k", 1}}; }
  Async<void> set_settings(nlohmann::json value) override {
    log_.push_back("set_settings " + value.dump());
    co_await yield();
    co_return CmdResult<void>{};
  }
  Async<ApiFileContent> read_file(PanelSide, std::string path) override {
    log_.push_back("read_file " + path);
    co_await yield();
    co_return ApiFileContent{path, "text", false};
  }
  Async<StreamContent> stream_file(PanelSide, std::string path) override {
    co_await yield();
    co_return StreamContent(Bytes("bytes of " + path));
  }
  Async<void> write_file(PanelSide, std::string path, std::string) override {
    return ok("write_file " + path);
  }
  Async<std::shared_ptr<BodySink>> open_upload(PanelSide, std::string path) override {
    log_.push_back("open_upload " + path);
    co_return std::shared_ptr<BodySink>();
  }
  Async<void> upload_file(PanelSide, std::string path, std::shared_ptr<BodySink>) override {
    return ok("upload_file " + path);
  }
  void operation_failed(PanelSide side, const std::string& message) override {
    log_.push_back("operation_failed " + std::string(side_name(side)) + ": " + message);
  }

 private:
  Async<void> ok(std::string what) { return run(std::move(what), false); }
  Async<void> fail(std::string what) { return run(std::move(what), true); }
  // The common body of the scripted operations. Asio coroutines start lazily, so "start" is logged
  // when the dispatcher awaits the operation, not when it creates it; the ok-first test depends on
  // this. The text is taken by value because the coroutine frame has to keep it across the yield.
  Async<void> run(std::string what, bool failing) {
    log_.push_back(what + " start");
    co_await yield();
    log_.push_back(what + " end");
    // The error repeats the operation's text, so "enter x" fails with "enter x failed" and a reply
    // can be matched to the call that caused it.
    if (failing) co_return tl::unexpected(what + " failed");
    co_return CmdResult<void>();
  }

  // A reference to the test's own log: clearing that log between cases keeps the two connected.
  Log& log_;
};

// Records what arrives on a reply: a value, or "closed" when dropped unanswered.
template <class T>
struct Inbox {
  explicit Inbox(Log& l) : log(l) {}
  Inbox(const Inbox&) = delete;  // the reply points at it

  Log& log;
  std::optional<CmdResult<T>> value;
  bool closed = false;
  // What the reply function reports back to the sender; false plays a client that left before its
  // answer came.
  bool receiver_alive = true;

  // The function captures this Inbox by address, so the Inbox has to stay in place until the
  // command holding the reply is gone. An empty optional means the reply was dropped unanswered.
  Reply<T> reply() {
    return Reply<T>([this](std::optional<CmdResult<T>> v) {
      if (v) {
        log.push_back(v->has_value() ? "reply ok" : "reply error: " + v->error());
        value = std::move(v);
      } else {
        log.push_back("reply closed");
        closed = true;
      }
      return receiver_alive;
    });
  }
};

// Runs one command to its very end: run() returns only when no work is left, so operations that go
// on after their answer have finished too. get() then does not block, and it rethrows an exception
// that escaped the dispatcher. The result is the command itself when it was handed back, otherwise
// nothing.
std::optional<ApiCmd> run_dispatch(ApiCmd cmd, PanelBackend& backend) {
  net::io_context ioc;
  auto fut = net::co_spawn(ioc, backend::dispatch_core(std::move(cmd), backend), net::use_future);
  ioc.run();
  return fut.get();
}

TEST(Dispatch, NavigationWaitsThenAnswersItsFailure) {
  Log log;
  FakeBackend b(log);
  struct Case {
    std::string_view name;
    // A factory rather than a ready command, because the command must carry the reply of the Inbox
    // created for that case.
    std::function<ApiCmd(Reply<void>)> make;
    std::string op;
  };
  const Case kCases[] = {
      {"enter",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::Enter{PanelSide::left, "x", std::move(r)});
       },
       "enter x"},
      {"up",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::GoUp{PanelSide::left, std::move(r)});
       },
       "go_up"},
      {"back",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::GoBack{PanelSide::left, std::move(r)});
       },
       "go_back"},
      {"forward",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::GoForward{PanelSide::left, std::move(r)});
       },
       "go_forward"},
      {"level",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::GoToLevel{PanelSide::right, 9, std::move(r)});
       },
       "go_to_level 9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Inbox<void> inbox{log};
    EXPECT_FALSE(run_dispatch(c.make(inbox.reply()), b).has_value());
    // The reply comes last, which proves that the operation was awaited. For "level" the log reads
    // "go_to_level 9 start", "go_to_level 9 end", "reply error: go_to_level 9 failed".
    EXPECT_EQ(log, (Log{c.op + " start", c.op + " end", "reply error: " + c.op + " failed"}));
  }
}

TEST(Dispatch, FileOperationsAnswerOkFirstThenReportTheirFailureForTheRoutesSide) {
  Log log;
  FakeBackend b(log);
  struct Case {
    std::string_view name;
    std::function<ApiCmd(Reply<void>)> make;
    std::string op;
    std::string route_side;  // a copy or move is routed to its destination
  };
  const Case kCases[] = {
      {"delete",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::Delete{PanelSide::left, {"/nope"}, std::move(r)});
       },
       "delete /nope", "left"},
      {"mkdir",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::Mkdir{PanelSide::left, "d", std::move(r)});
       },
       "mkdir d", "left"},
      {"rename",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::Rename{PanelSide::right, "/a", "b", std::move(r)});
       },
       "rename /a b", "right"},
      {"copy",
       [](Reply<void> r) {
         return ApiCmd(ApiCmd::Copy{PanelSide::right, PanelSide::left, {"/a"}, std::move(r)});
       },
       "copy right>left", "left"},
      {"move",
       [](Reply<void> r) {
         return ApiCmd(
             ApiCmd::MoveEntries{PanelSide::left, PanelSide::right, {"/a"}, std::move(r)});
       },
       "move left>right", "right"},
  };
  // The second pass repeats the cases with a reply that reports nobody is listening; the operation
  // must still run to its end and its failure must still be reported.
  for (bool receiver_alive : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (receiver_alive ? "" : " (client gone)"));
      log.clear();
      Inbox<void> inbox{log};
      inbox.receiver_alive = receiver_alive;
      EXPECT_FALSE(run_dispatch(c.make(inbox.reply()), b).has_value());
      // Here the reply comes before the start. For copy from right to left: "reply ok", "copy
      // right>left start", "copy right>left end", then "operation_failed left: copy right>left
      // failed", with left being the destination.
      EXPECT_EQ(log, (Log{"reply ok", c.op + " start", c.op + " end",
                          "operation_failed " + c.route_side + ": " + c.op + " failed"}));
    }
  }
}

TEST(Dispatch, PassesResultsOn) {
  Log log;
  FakeBackend b(log);

  Inbox<void> refresh{log};
  run_dispatch(ApiCmd::RefreshPanel{PanelSide::left, refresh.reply()}, b);
  EXPECT_EQ(refresh.value->error(), "refresh failed");

  Inbox<void> activate{log};
  run_dispatch(ApiCmd::ActivateSource{PanelSide::left, "net:x", activate.reply()}, b);
  EXPECT_EQ(activate.value->error(), "activate_source net:x failed");

  Inbox<void> tab{log};
  run_dispatch(ApiCmd::CloseTab{PanelSide::left, 7, tab.reply()}, b);
  EXPECT_TRUE(tab.value->has_value());

  Inbox<ApiFileContent> file{log};
  run_dispatch(ApiCmd::ReadFile{PanelSide::left, "/f", file.reply()}, b);
  // The first * opens the optional (a reply arrived), the second the result (it was a success).
  EXPECT_EQ(**file.value, (ApiFileContent{"/f", "text", false}));

  Inbox<StreamContent> stream{log};
  run_dispatch(ApiCmd::StreamFile{PanelSide::left, "/v", stream.reply()}, b);
  EXPECT_EQ(std::get<Bytes>(**stream.value), "bytes of /v");

  Inbox<void> conn{log};
  ApiConnection c;
  c.name = "srv";
  run_dispatch(ApiCmd::ConnectTo{PanelSide::right, c, conn.reply()}, b);
  EXPECT_EQ(conn.value->error(), "connect_to srv failed");

  Inbox<ApiPanelState> state{log};
  run_dispatch(ApiCmd::GetPanelState{PanelSide::right, state.reply()}, b);
  // The command is served through read_panel_state, which the fake does not override; "/right"
  // shows that the call ends up in the fake's get_panel_state with the right side.
  EXPECT_EQ((*state.value)->path, "/right");

  Inbox<std::vector<ApiDrive>> drives{log};
  run_dispatch(ApiCmd::GetDrives{drives.reply()}, b);
  EXPECT_EQ((*drives.value)->at(0).key, "root");

  Inbox<void> del{log};
  run_dispatch(ApiCmd::DeleteConnection{"x", del.reply()}, b);
  EXPECT_EQ(del.value->error(), "no saved connection named \"x\"");

  Inbox<std::uint64_t> imported{log};
  run_dispatch(ApiCmd::ImportConnections{"data", std::nullopt, imported.reply()}, b);
  EXPECT_EQ(**imported.value, 3u);

  Inbox<void> set{log};
  // The nested braces make a JSON object from one key and value pair, which dumps as {"a":true}.
  run_dispatch(ApiCmd::SetSettings{nlohmann::json{{"a", true}}, set.reply()}, b);
  EXPECT_TRUE(set.value->has_value());
  // The last entry is "reply ok", so the operation's own entry is the one before it.
  EXPECT_EQ(log.at(log.size() - 2), R"(set_settings {"a":true})");
}

// FakeBackend overrides none of the operations used here, so the answers come from PanelBackend
// itself.
TEST(Dispatch, DefaultOperationsGiveFixedAnswers) {
  Log log;
  FakeBackend b(log);
  Inbox<std::optional<ViewerTriple>> viewer{log};
  run_dispatch(ApiCmd::ViewerContent{viewer.reply()}, b);
  ASSERT_TRUE(viewer.value && viewer.value->has_value());
  // Two layers: the operation succeeded, and the value it delivered is an empty optional, meaning
  // there is no viewer content.
  EXPECT_FALSE(viewer.value->value().has_value());

  Inbox<bool> only{log};
  run_dispatch(ApiCmd::GetFavoritesOnly{only.reply()}, b);
  EXPECT_EQ(**only.value, false);

  Inbox<void> toggle{log}, set_only{log}, dialog{log};
  run_dispatch(ApiCmd::ToggleFavorite{"/x", toggle.reply()}, b);
  run_dispatch(ApiCmd::SetFavoritesOnly{true, set_only.reply()}, b);
  run_dispatch(ApiCmd::SetConnectionsDialog{true, dialog.reply()}, b);
  EXPECT_TRUE(toggle.value->has_value());
  EXPECT_TRUE(set_only.value->has_value());
  EXPECT_TRUE(dialog.value->has_value());
}

TEST(Dispatch, HandsBackUnservedCommandsWhoseRepliesCloseWhenDropped) {
  Log log;
  FakeBackend b(log);
  Inbox<void> view_mode{log}, sort{log}, native{log};
  Inbox<std::vector<std::string>> windows{log};
  Inbox<std::uint64_t> closed{log};

  std::vector<ApiCmd> cmds;
  cmds.emplace_back(ApiCmd::SetViewMode{PanelSide::left, "grid", view_mode.reply()});
  cmds.emplace_back(ApiCmd::SetSort{PanelSide::left, "name", true, sort.reply()});
  cmds.emplace_back(ApiCmd::OpenNative{PanelSide::left, "/f", native.reply()});
  cmds.emplace_back(ApiCmd::ListWindows{windows.reply()});
  cmds.emplace_back(ApiCmd::CloseExtraWindows{closed.reply()});
  cmds.emplace_back(ApiCmd::TerminalOpen{PanelSide::right});
  cmds.emplace_back(ApiCmd::TerminalInput{PanelSide::right, "ls\r"});
  cmds.emplace_back(ApiCmd::TerminalResize{PanelSide::right, 24, 80});
  cmds.emplace_back(ApiCmd::SetTerminalExpanded{PanelSide::right, true});

  // Keeps the returned commands alive, and with them their replies, so that the moment of closing
  // is under the test's control.
  std::vector<ApiCmd> handed_back;
  for (auto& cmd : cmds) {
    const std::size_t index = cmd.index();
    SCOPED_TRACE(index);
    auto back = run_dispatch(std::move(cmd), b);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->index(), index);
    // The payload is checked as well as the index: a command has to come back with its fields
    // intact.
    if (auto* r = back->get_if<ApiCmd::TerminalResize>()) {
      EXPECT_EQ(r->rows, 24);
      EXPECT_EQ(r->cols, 80);
    }
    if (auto* s = back->get_if<ApiCmd::SetSort>()) {
      EXPECT_FALSE(sort.closed);  // untouched until its taker drops it
      EXPECT_EQ(s->column, "name");
    }
    handed_back.push_back(std::move(*back));
  }
  // Must be checked before the clear below, because each reply closed there adds "reply closed" to
  // the log.
  EXPECT_EQ(log, Log{});  // nothing answered, nothing called
  handed_back.clear();
  EXPECT_TRUE(view_mode.closed && sort.closed && native.closed && windows.closed && closed.closed);
  EXPECT_FALSE(view_mode.value.has_value());
}

// Pins the positions of some commands in the variant, counted from 0. Inserting a command before
// GoToLevel would move it from 3 to 4 and shift the later ones as well; one appended after SetSort
// changes none of these numbers.
TEST(Dispatch, VariantOrder) {
  EXPECT_EQ(ApiCmd(ApiCmd::OpenNative{}).index(), 0u);
  EXPECT_EQ(ApiCmd(ApiCmd::GoToLevel{}).index(), 3u);
  EXPECT_EQ(ApiCmd(ApiCmd::GetDrives{}).index(), 11u);
  EXPECT_EQ(ApiCmd(ApiCmd::GetPanelState{}).index(), 18u);
  EXPECT_EQ(ApiCmd(ApiCmd::RefreshPanel{}).index(), 24u);
  EXPECT_EQ(ApiCmd(ApiCmd::GoHome{}).index(), 30u);
  EXPECT_EQ(ApiCmd(ApiCmd::TerminalOpen{}).index(), 38u);
  EXPECT_EQ(ApiCmd(ApiCmd::SetSort{}).index(), 43u);
}

}  // namespace
}  // namespace panel_server
