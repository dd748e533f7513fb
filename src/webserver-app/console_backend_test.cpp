/*
 * Drives ConsoleBackend over real temporary folders, zip archives and in-memory providers, and
 * checks its answers, error texts, change events and the files left on disk. Most commands go
 * through run(), which gives back the finished answer; tests about ordering spawn the coroutine on
 * an io_context of their own and poll it while the pool threads or one listing are held back.
 * BackendTest supplies two panels on the local disk, ConnectionsTest adds a key folder to it, and
 * NavigationTest puts the left panel on a disk whose listings can be made to fail. Further tests
 * compare the directly written entry text and the time text with slower references.
 */
#include "webserver-app/console_backend.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/run_blocking.hpp"
#include "panel-core/nav_path.hpp"
#include "panel-server/dispatch.hpp"
#include "provider/testing/failing_provider.hpp"
#include "provider/testing/memory_provider.hpp"
#include "provider/testing/run_task.hpp"
#include "secret-store/keyring.hpp"
#include "virtualfs/archive/archive_provider.hpp"
#include "virtualfs/local/local_provider.hpp"
#include "webserver-app/console_backend_state.hpp"
#include "webserver-app/local_time.hpp"

namespace omb_webserver {
namespace {

namespace fs = std::filesystem;
using panel_server::PanelSide;
using fm_core::testing::run;

// Creates missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of its statement, so the data can be read back as soon as this returns.
void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two panels on the local disk, working in a folder that is emptied before each test and removed
// after it.
class BackendTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("ombrel-backend-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    // The tests that enter a.zip depend on this: it is how a panel gets a provider for an archive.
    panel_core::nav::set_archive_factory(virtualfs::archive_rpc::make_archive_provider);
    config_ = settings::AppConfig::create_in(root_ / "config", "ombrel");
    left_ = RouterState::create(virtualfs::local_rpc::make_local_provider(config_),
                                virtualfs::local_rpc::make_local_provider(config_));
    right_ = RouterState::create(virtualfs::local_rpc::make_local_provider(config_),
                                 virtualfs::local_rpc::make_local_provider(config_));
    left_->set_on_changed([this] { ++left_events_; });
    // The backend works on the same RouterState objects that the fixture holds, so a test can
    // inspect or change a panel behind its back.
    backend_ = std::make_unique<ConsoleBackend>(left_, right_, config_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opens `folder` in a panel through the source selector's path key.
  void open(PanelSide side, const fs::path& folder) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // the panel where it was.
    ASSERT_TRUE(run(backend_->activate_source(side, folder.string())));
  }
  // Sorted, so that a comparison does not depend on the order in which the disk lists its files.
  // Hidden entries are missing because the state record leaves them out.
  std::vector<std::string> names(PanelSide side) {
    std::vector<std::string> out;
    for (const auto& e : backend_->get_panel_state(side).entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  std::shared_ptr<settings::AppConfig> config_;
  std::shared_ptr<RouterState> left_, right_;
  std::unique_ptr<ConsoleBackend> backend_;
  // Counts the left panel's change events. Opening a folder can raise it too, so tests compare it
  // with a value taken earlier and not with zero.
  int left_events_ = 0;
};

TEST_F(BackendTest, EnterFolderThenUpShowsStoredListing) {
  write(root_ / "a" / "sub" / "f.txt", "x");
  open(PanelSide::left, root_ / "a");
  ASSERT_TRUE(run(backend_->enter(PanelSide::left, "sub")));
  auto state = backend_->get_panel_state(PanelSide::left);
  EXPECT_EQ(state.path, (root_ / "a" / "sub").string());
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_EQ(state.entries[0].path, (root_ / "a" / "sub" / "f.txt").string());
  EXPECT_EQ(state.entries[0].size, 1u);

  ASSERT_TRUE(run(backend_->go_up(PanelSide::left)));
  state = backend_->get_panel_state(PanelSide::left);
  EXPECT_EQ(state.path, (root_ / "a").string());
  // Going up puts the selection on the folder just left.
  EXPECT_EQ(state.selected, "sub");
}

// A failed enter keeps levels and path and sends no event, yet the selection does move to the name
// that was tried.
TEST_F(BackendTest, EnterUnlistableNameKeepsPanelWhereItWas) {
  write(root_ / "a" / "plain.txt", "x");
  open(PanelSide::left, root_ / "a");
  const auto before = backend_->get_panel_state(PanelSide::left);
  const int events = left_events_;
  auto r = run(backend_->enter(PanelSide::left, "plain.txt"));
  ASSERT_FALSE(r);
  // The number is the system's errno; on Linux 20 is ENOTDIR.
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  auto after = backend_->get_panel_state(PanelSide::left);
  EXPECT_EQ(after.levels.size(), before.levels.size());
  EXPECT_EQ(after.path, before.path);
  EXPECT_EQ(after.selected, "plain.txt");
  EXPECT_EQ(left_events_, events);
}

// With no level above, going up is a success that changes nothing, so it must not make the browser
// redraw.
TEST_F(BackendTest, GoUpAtRootSendsNoEvent) {
  const int events = left_events_;
  EXPECT_TRUE(run(backend_->go_up(PanelSide::left)));
  EXPECT_EQ(left_events_, events);
}

// The places visited are the root folder, a and a/b. Home is shown but does not become a fourth,
// so one step back from it leads to a; had home been recorded, the same step would lead to a/b.
TEST_F(BackendTest, HomeResetIsNotRecorded) {
  write(root_ / "a" / "b" / "x", "1");
  open(PanelSide::left, root_);
  ASSERT_TRUE(run(backend_->enter(PanelSide::left, "a")));
  ASSERT_TRUE(run(backend_->enter(PanelSide::left, "b")));
  ASSERT_TRUE(run(backend_->go_home(PanelSide::left)));
  auto state = backend_->get_panel_state(PanelSide::left);
  EXPECT_TRUE(state.showing_selector);
  ASSERT_EQ(state.tabs.size(), 1u);
  // While the selector shows, the tab title is "/" whatever the last level is called.
  EXPECT_EQ(state.tabs[0].title, "/");
  ASSERT_TRUE(run(backend_->go_back(PanelSide::left)));
  state = backend_->get_panel_state(PanelSide::left);
  EXPECT_EQ(state.path, (root_ / "a").string());
  // Going back restores the folder but does not clear the selector flag, so both hold at once
  // here.
  EXPECT_TRUE(state.showing_selector);
}

TEST_F(BackendTest, SourceKeys) {
  struct Case {
    std::string key;
    std::string want_error;
  };
  // Keys are case sensitive, so "ROOT" is not "root". After "net:" whatever follows is looked up
  // as a name, even an empty one, and a quote inside the name is escaped in the message.
  const Case cases[] = {
      {"ROOT", "unknown source key: ROOT"},
      {"", "unknown source key: "},
      {"net:", "no saved connection named \"\""},
      {"net:a\"b", "no saved connection named \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = run(backend_->activate_source(PanelSide::left, c.key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want_error);
  }
  ASSERT_TRUE(run(backend_->activate_source(PanelSide::left, "root")));
  auto state = backend_->get_panel_state(PanelSide::left);
  EXPECT_EQ(state.path, "/");
  EXPECT_FALSE(state.showing_selector);
  ASSERT_EQ(state.levels.size(), 1u);
  // The provider's icon may come with a folder in front; the state carries the bare file name.
  EXPECT_EQ(state.levels[0].icon, "home.svg");
}

TEST_F(BackendTest, FailedSourceListingRestoresPanel) {
  open(PanelSide::left, root_);
  // Activating a source hides the selector, so starting from the selector shows whether a failure
  // brings it back.
  ASSERT_TRUE(run(backend_->go_home(PanelSide::left)));
  auto r = run(backend_->activate_source(PanelSide::left, (root_ / "missing").string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  auto state = backend_->get_panel_state(PanelSide::left);
  EXPECT_TRUE(state.showing_selector);
}

TEST_F(BackendTest, HiddenEntriesAreLeftOut) {
  write(root_ / "d" / ".profile", "");
  write(root_ / "d" / "seen", "");
  open(PanelSide::left, root_ / "d");
  // The leading dot alone decides: both files are empty and lie in the same folder.
  EXPECT_EQ(names(PanelSide::left), std::vector<std::string>{"seen"});
}

TEST_F(BackendTest, ArchivePathsRunThroughTheArchiveName) {
  write(root_ / "src" / "docs" / "x.txt", "inside");
  // Zipping from inside src stores names relative to it, so the archive holds docs/x.txt and not
  // the temporary folder's path. The zip program must be installed.
  ASSERT_EQ(std::system(("cd '" + (root_ / "src").string() + "' && zip -qr ../a.zip docs").c_str()), 0);
  open(PanelSide::left, root_);
  ASSERT_TRUE(run(backend_->enter(PanelSide::left, "a.zip")));
  ASSERT_TRUE(run(backend_->enter(PanelSide::left, "docs")));
  auto state = backend_->get_panel_state(PanelSide::left);
  // The panel's path counts from the root of the archive, while an entry's path starts at the root
  // of the disk and runs on through a.zip.
  EXPECT_EQ(state.path, "/docs");
  ASSERT_EQ(state.entries.size(), 1u);
  const std::string entry_path = state.entries[0].path;
  EXPECT_EQ(entry_path, (root_ / "a.zip" / "docs" / "x.txt").string());
  // The last two levels are a.zip and docs, so the archive is the one before the last.
  EXPECT_TRUE(state.levels[state.levels.size() - 2].is_archive);

  auto content = run(backend_->read_file(PanelSide::left, entry_path));
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->content, "inside");
  // The answer repeats the path that was asked for, not the shorter one inside the archive.
  EXPECT_EQ(content->path, entry_path);

  // Copy out of the archive into the other panel.
  fs::create_directories(root_ / "out");
  open(PanelSide::right, root_ / "out");
  ASSERT_TRUE(run(backend_->copy(PanelSide::left, PanelSide::right, {entry_path})));
  // The file lands directly in the right panel's folder under its own name; docs/ is not
  // recreated.
  EXPECT_EQ(slurp(root_ / "out" / "x.txt"), "inside");
}

// The stream route opens a side's files itself only while that side shows the local disk; the
// mark must be set by the time each answer is delivered, or a stream sent right after entering
// an archive would be opened as a local path.
TEST_F(BackendTest, StreamMarksAreSetBeforeEachAnswer) {
  write(root_ / "src" / "d" / "x.txt", "inside");
  ASSERT_EQ(std::system(("cd '" + (root_ / "src").string() + "' && zip -qr ../a.zip d").c_str()),
            0);
  // A second backend on the same two panels. Its construction alone must set both marks, since no
  // command has run when they are first checked.
  auto streams = std::make_shared<panel_server::LocalStreams>(open_local_stream);
  ConsoleBackend backend(left_, right_, config_, streams);
  EXPECT_TRUE(streams->is_local(PanelSide::left));
  EXPECT_TRUE(streams->is_local(PanelSide::right));

  using panel_server::ApiCmd;
  using Make = std::function<ApiCmd(panel_server::Reply<void>)>;
  const auto enter = [](std::string name) -> Make {
    // The name is captured by value: enter's own parameter is gone by the time the step is made.
    return [name](panel_server::Reply<void> r) {
      return ApiCmd(ApiCmd::Enter{PanelSide::left, name, std::move(r)});
    };
  };
  const Make up = [](panel_server::Reply<void> r) {
    return ApiCmd(ApiCmd::GoUp{PanelSide::left, std::move(r)});
  };
  const Make activate = [this](panel_server::Reply<void> r) {
    return ApiCmd(ApiCmd::ActivateSource{PanelSide::left, root_.string(), std::move(r)});
  };
  struct Step {
    const char* what;
    Make make;
    bool local;  // the left mark when the answer arrives
  };
  // The steps share one panel, so each starts where the one before ended: root folder, a.zip,
  // a.zip/d, a.zip, root folder, src, root folder, a.zip. This crosses the archive's border in
  // both directions and also moves on either side of it without crossing.
  const Step kSteps[] = {{"activate", activate, true},
                         {"enter a.zip", enter("a.zip"), false},
                         {"enter d", enter("d"), false},
                         {"up to the archive root", up, false},
                         {"up out of the archive", up, true},
                         {"enter src", enter("src"), true},
                         {"up", up, true},
                         {"enter a.zip again", enter("a.zip"), false}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    std::optional<bool> mark_at_answer;
    bool ok = false;
    panel_server::Reply<void> reply([&](std::optional<panel_server::CmdResult<void>> v) {
      // Read inside the reply, at the moment the client would have its answer. A check after run()
      // would also pass if the mark were set too late.
      mark_at_answer = streams->is_local(PanelSide::left);
      ok = v && v->has_value();
      return true;
    });
    auto handed_back =
        run(panel_server::backend::dispatch_core(step.make(std::move(reply)), backend));
    EXPECT_FALSE(handed_back);
    EXPECT_TRUE(ok);
    // An empty optional equals neither true nor false, so a reply that never came fails here as
    // well.
    EXPECT_EQ(mark_at_answer, step.local);
    // The right panel does not move, so the left panel's steps must not touch its mark.
    EXPECT_TRUE(streams->is_local(PanelSide::right));
  }

  // A folder of a provider that is not the local disk is never streamed by the HTTP side.
  auto memory = std::make_shared<fm_core::testing::MemoryProvider>();
  EXPECT_FALSE(shows_local_disk(*RouterState::create(memory, memory)));
}

TEST_F(BackendTest, CopySkipsFoldersAndTheFileItself) {
  write(root_ / "a" / "x.txt", "data");
  fs::create_directories(root_ / "a" / "sub");
  fs::create_directories(root_ / "b");
  open(PanelSide::left, root_ / "a");
  open(PanelSide::right, root_ / "b");
  const std::string x = (root_ / "a" / "x.txt").string();
  // A folder among the paths is passed over and does not turn the answer into an error.
  ASSERT_TRUE(run(backend_->copy(PanelSide::left, PanelSide::right,
                                 {x, (root_ / "a" / "sub").string()})));
  EXPECT_EQ(slurp(root_ / "b" / "x.txt"), "data");
  EXPECT_FALSE(fs::exists(root_ / "b" / "sub"));
  // The right panel was opened while b was still empty, so seeing x.txt proves that the copy
  // listed the destination again.
  EXPECT_EQ(names(PanelSide::right), std::vector<std::string>{"x.txt"});

  // Both panels on one folder: moving a file onto itself must not lose it.
  open(PanelSide::right, root_ / "a");
  ASSERT_TRUE(run(backend_->move_entries(PanelSide::left, PanelSide::right, {x})));
  // Source and destination are one path here, so writing and then deleting would leave no file at
  // all.
  EXPECT_EQ(slurp(x), "data");
}

TEST_F(BackendTest, MoveDeletesOnlyAfterWrite) {
  write(root_ / "a" / "x.txt", "data");
  fs::create_directories(root_ / "b");
  open(PanelSide::left, root_ / "a");
  open(PanelSide::right, root_ / "b");
  const std::string x = (root_ / "a" / "x.txt").string();
  ASSERT_TRUE(run(backend_->move_entries(PanelSide::left, PanelSide::right, {x})));
  EXPECT_FALSE(fs::exists(x));
  EXPECT_EQ(slurp(root_ / "b" / "x.txt"), "data");

  // A destination that cannot be written keeps the source, and the move says why.
  write(x, "again");
  // The right panel still shows b, so the move goes ahead and fails at the write.
  fs::remove_all(root_ / "b");
  auto failed = run(backend_->move_entries(PanelSide::left, PanelSide::right, {x}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(x), "again");
}

// A source whose server answers a folder's read in words of its own: the folder is known from
// the panel's listing and passed over without a word; each file that fails counts.
TEST_F(BackendTest, CopyCountsFailedFilesAndPassesOverListedFolders) {
  auto memory = std::make_shared<fm_core::testing::MemoryProvider>();
  memory->add_dir("/sub");
  memory->add_file("/a.txt", "a");
  memory->add_file("/b.txt", "b");
  memory->add_file("/c.txt", "c");
  // Answers the chosen error for an operation on a chosen path and passes other calls on to the
  // memory provider, so b.txt is read normally.
  auto remote = std::make_shared<fm_core::testing::FailingProvider>(memory);
  remote->fail_path("read_file", "/sub", common::remote("550 Failed to open file."));
  remote->fail_path("read_file", "/a.txt", common::remote("550 a.txt: Permission denied."));
  remote->fail_path("read_file", "/c.txt", common::remote("550 c.txt: Permission denied."));
  left_ = RouterState::create(remote, virtualfs::local_rpc::make_local_provider(config_));
  // The backend made in SetUp still holds the old left panel, so it has to be built anew. The new
  // panel has no change hook, and left_events_ no longer counts for it.
  backend_ = std::make_unique<ConsoleBackend>(left_, right_, config_);
  // This panel was not opened through open(), so it has to be listed by hand; copy needs the
  // listing to recognise /sub as a folder.
  ASSERT_TRUE(run(left_->list_active()));
  fs::create_directories(root_ / "out");
  open(PanelSide::right, root_ / "out");

  auto copied = run(backend_->copy(PanelSide::left, PanelSide::right,
                                   {"/sub", "/a.txt", "/b.txt", "/c.txt"}));
  ASSERT_FALSE(copied);
  // Two files fail, a.txt and c.txt. The text is that of the first in the order requested, and the
  // count covers the rest: 2 - 1 = 1.
  EXPECT_EQ(copied.error(), "550 a.txt: Permission denied. (and 1 more)");
  // b.txt comes after the failing a.txt in the request, so its arrival shows that one failure does
  // not stop the rest.
  EXPECT_EQ(names(PanelSide::right), std::vector<std::string>{"b.txt"});
  // The folder was never asked for.
  const auto& calls = remote->log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read_file /sub"), 0);

  // A lone failure has no count; a folder alone is no failure.
  auto one = run(backend_->copy(PanelSide::left, PanelSide::right, {"/c.txt"}));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "550 c.txt: Permission denied.");
  EXPECT_TRUE(run(backend_->copy(PanelSide::left, PanelSide::right, {"/sub"})));
}

TEST_F(BackendTest, RenameBuildsPathFromParent) {
  write(root_ / "docs" / "a.txt", "1");
  open(PanelSide::left, root_ / "docs");
  // The file is given by its full path but the new name stands alone; the folder part is taken
  // over from the old path.
  ASSERT_TRUE(run(backend_->rename(PanelSide::left, (root_ / "docs" / "a.txt").string(), "b.txt")));
  EXPECT_TRUE(fs::exists(root_ / "docs" / "b.txt"));
  // No refresh was asked for: the rename itself lists the folder again.
  EXPECT_EQ(names(PanelSide::left), std::vector<std::string>{"b.txt"});
}

TEST_F(BackendTest, ReadFileLimits) {
  open(PanelSide::left, root_);
  const std::string exact = (root_ / "exact.txt").string();
  const std::string over = (root_ / "over.txt").string();
  const std::string bad = (root_ / "bad.txt").string();
  // The limit is 2 * 1024 * 1024 = 2,097,152 bytes and is itself still allowed; the next file is
  // one byte longer.
  write(exact, std::string(2'097'152, 'a'));
  write(over, std::string(2'097'153, 'a'));
  // The byte 0xff cannot occur in valid UTF-8, so this short file is refused for its content and
  // not its size.
  write(bad, "a\xff");
  auto r = run(backend_->read_file(PanelSide::left, exact));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_binary);
  EXPECT_EQ(r->content.size(), 2'097'152u);
  // Too long and not UTF-8 are answered alike: a success marked binary, with no text, and not an
  // error.
  for (const auto& path : {over, bad}) {
    SCOPED_TRACE(path);
    r = run(backend_->read_file(PanelSide::left, path));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_binary);
    EXPECT_TRUE(r->content.empty());
  }
  r = run(backend_->read_file(PanelSide::left, (root_ / "none").string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(BackendTest, StreamLimitCheckedFromSize) {
  open(PanelSide::left, root_);
  const std::string big = (root_ / "big.bin").string();
  {
    std::ofstream(big, std::ios::binary).put('x');
  }
  // One byte over 100 * 1024 * 1024 = 104,857,600. Growing the file sets its size without writing
  // data, so on most file systems it takes hardly any disk space.
  fs::resize_file(big, 104'857'601);
  const std::string limit = (root_ / "limit.bin").string();
  {
    std::ofstream(limit, std::ios::binary).put('x');
  }
  fs::resize_file(limit, 104'857'600);
  const std::string fifo = (root_ / "pipe").string();
  // Nothing ever writes to this pipe, so an open that waited for a writer would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A local file is opened by the HTTP side; opening applies the checks (a FIFO without
  // waiting for a writer). A file whose size is not its content is read at once, so that its
  // answer can announce its length; an empty one reads as no bytes.
  const std::string empty = (root_ / "empty.bin").string();
  std::ofstream(empty, std::ios::binary).flush();
  struct Case {
    std::string path;
    std::string error;    // empty: opens
    std::string starts;   // read whole: its first bytes; empty: left open
    bool read = false;
  };
  const std::string sys_file = "/sys/devices/system/cpu/online";
  // One case for each way an open can end: refused for size, left open at exactly the limit,
  // refused for kind, and read whole for two kernel files and an empty one.
  for (const Case& c : {Case{big, "file too large to stream (100 MB max)", "", false},
                        Case{limit, "", "", false}, Case{fifo, "not a regular file", "", false}, Case{"/proc/self/status", "", "Name:", true},
                        Case{sys_file, "", "0", true}, Case{empty, "", "", true}}) {
    SCOPED_TRACE(c.path);
    auto r = run(backend_->stream_file(PanelSide::left, c.path));
    // The command succeeds even for the files that are refused; their errors appear when the
    // opener is run.
    ASSERT_TRUE(r);
    auto* opener = std::get_if<panel_server::LocalFileOpener>(&*r);
    ASSERT_NE(opener, nullptr);
    auto opened = opener->open();
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
    } else if (c.read) {
      ASSERT_TRUE(opened) << opened.error();
      auto* bytes = std::get_if<panel_server::Bytes>(&*opened);
      ASSERT_NE(bytes, nullptr);
      EXPECT_TRUE(bytes->starts_with(c.starts)) << *bytes;
      if (c.path == sys_file) {
        // The kernel gives such a file a nominal size of a page, commonly 4096 bytes, though its
        // text is far shorter. A smaller result shows that the real content was measured.
        EXPECT_LT(bytes->size(), 4096u);
      }
    } else {
      ASSERT_TRUE(opened) << opened.error();
      auto* file = std::get_if<panel_server::OpenFile>(&*opened);
      ASSERT_NE(file, nullptr);
      // Of the cases above only limit.bin is left open, so its size can be written out here.
      EXPECT_EQ(file->size(), 104'857'600u);
    }
  }
}

TEST_F(BackendTest, WriteFileFailureListsNothing) {
  open(PanelSide::left, root_);
  const int events = left_events_;
  // The folder "no" does not exist and is not created, so the write fails; with nothing changed,
  // the panel is not listed again.
  auto r = run(backend_->write_file(PanelSide::left, (root_ / "no" / "x.txt").string(), "t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(left_events_, events);
  ASSERT_TRUE(run(backend_->write_file(PanelSide::left, (root_ / "x.txt").string(), "t")));
  EXPECT_EQ(slurp(root_ / "x.txt"), "t");
  // Greater, not exactly one more: the test asks that the panel reports the new file, not in how
  // many events.
  EXPECT_GT(left_events_, events);
}

TEST_F(BackendTest, Settings) {
  EXPECT_EQ(backend_->get_settings().value(), nlohmann::json::object());
  struct Case {
    nlohmann::json value;
    std::string want_error;
  };
  const Case cases[] = {
      {nlohmann::json::array(), "settings must be a JSON object"},
      {42, "settings must be a JSON object"},
      {{{"ui.language", "de"}, {"ui.zoom", 2}}, "\"ui.zoom\" is not a settable setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = run(backend_->set_settings(c.value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want_error);
  }
  // The last refused object also held ui.language. Nothing of it is stored, so one bad key refuses
  // the whole request.
  EXPECT_EQ(backend_->get_settings().value(), nlohmann::json::object());
  ASSERT_TRUE(run(backend_->set_settings({{"ui.theme_index", 3}})));
  EXPECT_EQ(backend_->get_settings().value(), (nlohmann::json{{"ui.theme_index", 3}}));
  // The value must have reached the file too, not just memory. The search relies on the writer
  // putting a space after the colon.
  EXPECT_NE(slurp(config_->config_path()).find("\"ui.theme_index\": 3"), std::string::npos);
}

// Editor saves and settings saves end in an fsync, which waits on the disk: they run on the
// blocking pool. While every pool thread is held, each has not written yet and this thread
// still runs other work; once the pool is free, each completes and has written.
TEST_F(BackendTest, SavesWaitOnThePoolNotOnThisThread) {
  open(PanelSide::left, root_);
  const fs::path saved = root_ / "saved.txt";
  const fs::path settings_file = config_->config_path();
  panel_server::ApiConnection connection;
  connection.name = "box";
  connection.protocol = "ftp";
  connection.host = "h.example";
  connection.port = 21;
  connection.user = "ann";
  // written looks at the file itself, so it can tell a save that has not happened from one that
  // merely has not answered.
  struct Case {
    const char* name;
    std::function<net::awaitable<bool>()> save;
    std::function<bool()> written;
  };
  const Case cases[] = {
      {"editor save",
       [&]() -> net::awaitable<bool> {
         std::string path = saved.string();
         std::string text = "text";
         auto r = co_await backend_->write_file(PanelSide::left, std::move(path), std::move(text));
         co_return static_cast<bool>(r);
       },
       [&] { return slurp(saved) == "text"; }},
      {"settings",
       [&]() -> net::awaitable<bool> {
         nlohmann::json value = {{"ui.theme_index", 2}};
         auto r = co_await backend_->set_settings(std::move(value));
         co_return static_cast<bool>(r);
       },
       [&] { return slurp(settings_file).find("\"ui.theme_index\": 2") != std::string::npos; }},
      {"saved connection",
       [&]() -> net::awaitable<bool> {
         panel_server::ApiConnection copy = connection;
         auto r = co_await backend_->save_connection(std::move(copy));
         co_return static_cast<bool>(r);
       },
       [&] { return slurp(settings_file).find("h.example") != std::string::npos; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the held jobs: they may still be leaving it when this case has ended.
    struct Hold {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t held = 0;
      bool release = false;
    };
    auto hold = std::make_shared<Hold>();
    const std::size_t threads = common::blocking_pool_threads();
    // One job for each pool thread; with a single job fewer, a free thread could carry out the
    // save at once.
    for (std::size_t i = 0; i < threads; ++i) {
      boost::asio::post(common::blocking_pool(), [hold] {
        std::unique_lock lock(hold->mu);
        ++hold->held;
        hold->cv.notify_all();
        // Waiting gives up the lock, so the other jobs can enter and count themselves while this
        // one is held.
        hold->cv.wait(lock, [&hold] { return hold->release; });
      });
    }
    {
      std::unique_lock lock(hold->mu);
      // Posted is not yet running. Without this wait the save could reach a thread before the last
      // holding job does.
      hold->cv.wait(lock, [&] { return hold->held == threads; });
    }
    boost::asio::io_context ioc;
    // This only queues the coroutine; nothing of it runs before poll().
    auto done = boost::asio::co_spawn(ioc, c.save(), boost::asio::use_future);
    bool other_work_ran = false;
    boost::asio::post(ioc, [&] { other_work_ran = true; });
    // Runs what is ready and returns. run() would wait here for ever, as the save cannot finish
    // until the pool is released below.
    ioc.poll();
    EXPECT_TRUE(other_work_ran);
    // A timeout means that the save is still pending. If it wrote on this thread, poll() would
    // have finished it by now.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(c.written());
    {
      std::lock_guard lock(hold->mu);
      hold->release = true;
    }
    hold->cv.notify_all();
    // Returns once the pool has done the write and the coroutine has resumed here and ended.
    ioc.run();
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(c.written());
  }
}

TEST_F(BackendTest, DrivesStartWithRootAndHome) {
  ::setenv("HOME", "/home/ann", 1);
  auto rows = backend_->get_drives();
  // At least two: mounted drives and saved connections may follow, but root and home come first,
  // in this order.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "root");
  EXPECT_EQ(rows[0].icon, "home.svg");
  EXPECT_EQ(rows[1].key, "home");
  EXPECT_EQ(rows[1].path, "/home/ann");
  EXPECT_EQ(rows[1].icon, "at-home.svg");

  // Without HOME the account's home folder from the password database, for the row and for
  // the "home" source alike.
  ::unsetenv("HOME");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The rows are worked out anew on each call, so the changed environment shows without a new
  // backend.
  rows = backend_->get_drives();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1].key, "home");
  EXPECT_EQ(rows[1].path, pw->pw_dir);
  ASSERT_TRUE(run(backend_->activate_source(PanelSide::left, "home")));
  EXPECT_EQ(backend_->get_panel_state(PanelSide::left).path, pw->pw_dir);
}

// Keeps every blocking-pool thread busy until released, so jobs posted meanwhile wait in the
// queue.
class PoolHold {
 public:
  // Returns only when each pool thread has started its job, so whatever is posted afterwards is
  // sure to queue.
  PoolHold() {
    const std::size_t threads = common::blocking_pool_threads();
    for (std::size_t i = 0; i < threads; ++i) {
      // The future is copied into the job because the job may still be returning from its wait
      // when the PoolHold is gone. Through this it touches only started_, before the constructor
      // can return.
      boost::asio::post(common::blocking_pool(), [this, released = released_] {
        ++started_;
        released.wait();
      });
    }
    while (started_.load() < threads) std::this_thread::yield();
  }
  // A failed ASSERT leaves the test early; without this release the pool would stay blocked for
  // the tests that follow.
  ~PoolHold() { release(); }
  void release() {
    // A promise throws when it is set twice. The flag lets a test release by hand and the
    // destructor call this again.
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  // Must be declared after release_: members are initialised in order of declaration, and this one
  // takes its future from the promise.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<std::size_t> started_{0};
  bool done_ = false;
};

TEST_F(BackendTest, OtherPanelAnswersWhileAListingIsHeldInThePool) {
  write(root_ / "a" / "sub" / "f.txt", "x");
  write(root_ / "b" / "c" / "g.txt", "y");
  open(PanelSide::left, root_ / "a");
  open(PanelSide::right, root_ / "b");
  // Puts the right panel one level down. b has been listed by open(), so the later step up can
  // show that stored listing and needs no pool thread.
  ASSERT_TRUE(run(backend_->enter(PanelSide::right, "c")));
  const int events_before = left_events_;

  // Every pool thread waits, so the left listing stays queued inside the pool.
  PoolHold hold;

  boost::asio::io_context ioc;
  auto left_enter = boost::asio::co_spawn(ioc, backend_->enter(PanelSide::left, "sub"),
                                          boost::asio::use_future);
  auto right_up = boost::asio::co_spawn(ioc, backend_->go_up(PanelSide::right),
                                        boost::asio::use_future);
  // One poll carries both commands as far as they get: the right one to its end, the left one to
  // its queued listing.
  ioc.poll();
  ASSERT_EQ(right_up.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(right_up.get());
  EXPECT_EQ(backend_->get_panel_state(PanelSide::right).path, (root_ / "b").string());
  EXPECT_EQ(names(PanelSide::right), std::vector<std::string>{"c"});
  EXPECT_NE(left_enter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The event belongs to the finished listing; the mere start of an enter sends none.
  EXPECT_EQ(left_events_, events_before);

  hold.release();
  ioc.run();
  EXPECT_TRUE(left_enter.get());
  EXPECT_EQ(backend_->get_panel_state(PanelSide::left).path, (root_ / "a" / "sub").string());
  EXPECT_EQ(names(PanelSide::left), std::vector<std::string>{"f.txt"});
  // Exactly one more: a whole navigation, however long it waited, is a single event.
  EXPECT_EQ(left_events_, events_before + 1);
}

// The records of a big folder's state are built in the pool; a small one's answer does not
// wait for them.
TEST_F(BackendTest, ABigFolderStateIsBuiltInThePool) {
  // 1000 entries is the smallest listing that read_panel_state hands to the pool; with 999 it
  // would be answered at once and the check below would fail.
  for (int i = 0; i < 1000; ++i) write(root_ / "big" / ("f" + std::to_string(i)), "");
  write(root_ / "small" / "one.txt", "x");
  open(PanelSide::left, root_ / "big");
  open(PanelSide::right, root_ / "small");
  PoolHold hold;
  boost::asio::io_context ioc;
  auto big = boost::asio::co_spawn(ioc, backend_->read_panel_state(PanelSide::left),
                                   boost::asio::use_future);
  auto small = boost::asio::co_spawn(ioc, backend_->read_panel_state(PanelSide::right),
                                     boost::asio::use_future);
  ioc.poll();
  ASSERT_EQ(small.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(small.get()->entries.size(), 1u);
  EXPECT_NE(big.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  hold.release();
  ioc.run();
  auto state = big.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->entries.size(), 1000u);
  // The record built in the pool must equal the one built here on the owner thread, field by
  // field.
  EXPECT_EQ(*state, backend_->get_panel_state(PanelSide::left));
}

// Panels over an in-memory disk whose listings can fail or be held back.
class NavigationTest : public testing::Test {
 protected:
  // Also called by hand, once per case, so it empties the folder and replaces the disk, the panels
  // and the backend each time.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ombrel-nav-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    config_ = settings::AppConfig::create_in(root_, "ombrel");
    disk_ = std::make_shared<fm_core::testing::MemoryProvider>();
    disk_->add_file("/a/b/c/f.txt", "x");
    disk_->add_dir("/other");
    failing_ = std::make_shared<fm_core::testing::FailingProvider>(disk_);
    left_ = RouterState::create(failing_, failing_);
    left_->set_on_changed([this] { ++events_; });
    // Only the left panel goes through failing_; the right one reads the same disk directly and is
    // not affected by the failures set.
    backend_ = std::make_unique<ConsoleBackend>(
        left_, RouterState::create(disk_, disk_), config_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path() { return backend_->get_panel_state(PanelSide::left).path; }

  fs::path root_;
  std::shared_ptr<settings::AppConfig> config_;
  std::shared_ptr<fm_core::testing::MemoryProvider> disk_;
  std::shared_ptr<fm_core::testing::FailingProvider> failing_;
  std::shared_ptr<RouterState> left_;
  std::unique_ptr<ConsoleBackend> backend_;
  // SetUp does not reset this, so tests compare it with a value taken earlier.
  int events_ = 0;
};

// Every navigation whose listing fails answers the listing's text and leaves the panel, its
// selector flag and its history as they were.
TEST_F(NavigationTest, FailedListingAnswersItsErrorAndLeavesThePanel) {
  struct Case {
    std::string_view name;
    std::string failing_path;
    std::function<net::awaitable<Done>(ConsoleBackend&)> command;
  };
  // Each path is the folder its command has to list, starting from /a/b/c. Level 0 is the root, so
  // the breadcrumb's level 1 is /a.
  const Case cases[] = {
      {"enter", "/a/b/c/d", [](ConsoleBackend& b) { return b.enter(PanelSide::left, "d"); }},
      {"up", "/a/b", [](ConsoleBackend& b) { return b.go_up(PanelSide::left); }},
      {"breadcrumb", "/a", [](ConsoleBackend& b) { return b.go_to_level(PanelSide::left, 1); }},
      {"home", "/", [](ConsoleBackend& b) { return b.go_home(PanelSide::left); }},
      {"refresh", "/a/b/c", [](ConsoleBackend& b) { return b.refresh_panel(PanelSide::left); }},
      {"back", "/other", [](ConsoleBackend& b) { return b.go_back(PanelSide::left); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run this once; running it again gives each case a fresh panel and
    // an empty history.
    SetUp();
    disk_->add_dir("/a/b/c/d");
    // History: /other (its listing forgotten, so back lists it again), then /a/b/c.
    ASSERT_TRUE(run(backend_->activate_source(PanelSide::left, "/other")));
    // Done before the snapshot is recorded, so that the history holds the unlisted state.
    // Otherwise going back would show the stored entries and never meet the failing listing.
    left_->nav().active_mut().loaded = false;
    left_->record_history_snapshot();
    ASSERT_TRUE(run(backend_->activate_source(PanelSide::left, "/a/b/c")));
    left_->record_history_snapshot();
    const auto before = backend_->get_panel_state(PanelSide::left);
    const auto history = left_->history().index();
    const int events = events_;

    // Set only now: the steps above have to list /other and /a/b/c with success.
    failing_->fail_path("list_dir", c.failing_path, common::remote("listing refused"));
    auto answer = run(c.command(*backend_));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "listing refused");
    const auto after = backend_->get_panel_state(PanelSide::left);
    EXPECT_EQ(after.path, "/a/b/c");
    EXPECT_EQ(after.levels.size(), before.levels.size());
    // These are f.txt from SetUp and the folder d added above.
    EXPECT_EQ(after.entries.size(), 2u);
    EXPECT_FALSE(after.showing_selector);
    // This matters most for back, which must not stay at the earlier place when that place could
    // not be listed.
    EXPECT_EQ(left_->history().index(), history);
    EXPECT_EQ(events_, events);
    // The framework calls this once more after the last case; removing a folder that is already
    // gone does no harm.
    TearDown();
  }
}

// A listing that comes back after the user moved on is dropped: it records no history and
// restores nothing.
TEST_F(NavigationTest, LateListingRecordsNoHistory) {
  // The late listing may end in success or in failure, and neither may show in the panel.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "listing");
    SetUp();
    auto [release_tx, release_rx] = common::oneshot<bool>();
    // Held through a shared pointer, so copies of the hook wait on the same receiver.
    auto gate = std::make_shared<common::OneshotReceiver<bool>>(std::move(release_rx));
    // Holds back the listing of /other/a alone; other operations, and so the setup and the way
    // home, pass without waiting.
    disk_->set_before_hook([gate](std::string op, std::string path) -> net::awaitable<void> {
      if (op == "list_dir" && path == "/other/a") co_await gate->recv();
    });
    disk_->add_dir("/other/a");
    ASSERT_TRUE(run(backend_->activate_source(PanelSide::left, "/other")));
    left_->record_history_snapshot();
    const auto recorded = left_->history().size();

    net::io_context ioc;
    auto entered = net::co_spawn(ioc, backend_->enter(PanelSide::left, "a"), net::use_future);
    // Carries the enter up to the gate, where it stays suspended; the check after it makes sure
    // that it really is waiting.
    ioc.poll();
    ASSERT_NE(entered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The user goes home while /a is still being listed; home is not a visited place.
    auto home = net::co_spawn(ioc, backend_->go_home(PanelSide::left), net::use_future);
    ioc.poll();
    ASSERT_EQ(home.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(home.get());
    // A file takes the folder's place while its listing is held, so the released listing fails.
    if (fails) disk_->add_file("/other/a", "no longer a folder");
    // Sent only after home has been answered; that order is what makes the listing late.
    release_tx.send(true);
    ioc.run();
    EXPECT_TRUE(entered.get());  // dropped, not failed
    // Neither home nor the abandoned folder adds a place to the history.
    EXPECT_EQ(left_->history().size(), recorded);
    EXPECT_TRUE(backend_->get_panel_state(PanelSide::left).showing_selector);
    EXPECT_EQ(path(), "/");
    TearDown();
  }
}

// A panel event's entries are written straight from the listing; they must read exactly as the
// records the state answer is built from.
TEST(StateText, MatchesTheRecordsOfTheSameSnapshot) {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  using fm_core::RemoteFileEntry;
  // Each entry tests one rule: a folder has no size, a leading dot drops the entry, time 0 gives
  // no text, and quotes, control characters and invalid UTF-8 need care in JSON. 1711846800 is the
  // second at which Paris moved to summer time in 2024, and the largest 64-bit size must not lose
  // digits.
  const std::vector<RemoteFileEntry> entries = {
      {"plain.txt", false, 12, 1700000000, std::nullopt},
      {"folder", true, 0, 1700000000, std::nullopt},
      {".hidden", false, 1, 1700000000, std::nullopt},
      {"no time", false, 0, 0, std::nullopt},
      {"quote\"back\\slash\ttab\x01", false, 3, 1711846800, std::nullopt},
      {"bad \xff\xfe utf-8", false, 4, 1711846800, std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac", false, 5, -1, std::nullopt},
      {"big", false, 18446744073709551615ull, 4102444800, std::nullopt},
  };
  // The prefix goes through the same escaping as the names, so it too is tried with accented
  // letters and with an invalid byte.
  for (const std::string prefix : {"/", "/home/u/\xc3\xa9t\xc3\xa9/", "/bad\xff/"}) {
    SCOPED_TRACE(prefix);
    StateSnapshot snap;
    snap.state.levels.push_back({"", false, std::string("Root"), std::string("disk.svg")});
    snap.state.path = "/x";
    snap.state.view_mode = "list";
    snap.state.selected = "plain.txt";
    snap.state.tabs.push_back({0, "x", std::nullopt});
    snap.prefix = prefix;
    snap.entries = std::make_shared<const std::vector<RemoteFileEntry>>(entries);
    // Text already in the string must survive, since both writers append to it.
    std::string direct = "head:";
    append_state_text(direct, snap);
    std::string from_records = "head:";
    // build_state takes its snapshot by value, so snap stays whole for the checks.
    panel_server::append_json_value_text(from_records, build_state(snap));
    EXPECT_EQ(direct, from_records);
    // Drops the five characters of "head:" and parses the rest, which proves that it is valid
    // JSON. One entry fewer than given, because .hidden is left out.
    EXPECT_EQ(nlohmann::json::parse(direct.substr(5))["entries"].size(), entries.size() - 1);
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(FormatLocalTime, ZeroAndOrdinaryTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Zero stands for an unknown time and not for the first second of 1970; one day later is an
  // ordinary time.
  EXPECT_EQ(format_local_time(0), std::nullopt);
  EXPECT_EQ(format_local_time(86400), "1970-01-02 00:00:00");
}

// The hand-written text against the C library's own, in zones with daylight saving, half-hour
// offsets and steps, and leap seconds; through one formatter as a listing uses it.
TEST(FormatLocalTime, MatchesStrftimeAcrossZones) {
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned; afterwards old_tz serves
  // only to tell whether the variable was set.
  const std::string saved = old_tz ? old_tz : "";
  for (const char* zone : {"UTC", "America/New_York", "Europe/London", "Asia/Kolkata",
                           "Australia/Lord_Howe", "right/Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Made after the zone has been switched, so that it starts out in the new one.
    LocalTimeFormatter format;
    // The edges: the seconds around 1970, a date before it, the last second of the year 9999 in
    // UTC and the one after it, where the year grows to five digits, and a year far below zero.
    std::vector<std::int64_t> times = {1, -1, -86400 * 400, 253402300799, 253402300800, 1 - 2000000000000LL};
    // The step of 7 h 13 min 7 s is 25,987 seconds, so the samples drift through all hours of the
    // day over more than a year.
    for (std::int64_t t = 1700000000; t < 1700000000 + 400 * 86400; t += 7 * 3600 + 13 * 60 + 7) {
      times.push_back(t);
    }
    // Every minute around the spring and autumn changes of 2024 (either hemisphere).
    for (std::int64_t start : {1710000000LL, 1712000000LL, 1727500000LL, 1730000000LL}) {
      // A step of 59 seconds touches each minute while the seconds change as well: 0:00, 0:59,
      // 1:58.
      for (std::int64_t t = start; t < start + 4 * 86400; t += 59) times.push_back(t);
    }
    for (std::int64_t t : times) {
      const std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      std::optional<std::string> want;
      char buf[64];
      // When the C library cannot convert the time, want stays empty and the formatter has to give
      // nothing too.
      if (::localtime_r(&tt, &tm) != nullptr &&
          std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) != 0) {
        want = buf;
      }
      ASSERT_EQ(format(t), want) << t;
    }
  }
  // Unset and empty are different: an empty TZ means UTC, an unset one the system's own zone, so
  // each is restored in its own way.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace omb_webserver

namespace omb_webserver {
namespace {

// BackendTest with the secret store pointed at a temporary folder, so that saving a password does
// not touch the user's own keys.
class ConnectionsTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A static initialiser runs once in a process, so these tests share one key folder, although
    // each has its own root_ and configuration.
    static const bool once = secret_store::set_store_dir_override(
        (fs::temp_directory_path() / ("ombrel-keys-" + std::to_string(::getpid()))).string());
    (void)once;
  }
  // A pass of nullopt stands for a form sent without a secret; saving it over an existing
  // connection keeps the stored one.
  static panel_server::ApiConnection conn(std::string name, std::string protocol,
                                          std::optional<std::string> pass) {
    panel_server::ApiConnection c;
    c.name = std::move(name);
    c.protocol = std::move(protocol);
    c.host = "h.example";
    c.port = 21;
    c.user = "ann";
    c.pass = std::move(pass);
    return c;
  }
};

TEST_F(ConnectionsTest, SavedSecretsAreSealedAndNeverListed) {
  ASSERT_TRUE(run(backend_->save_connection(conn("box", "ftp", "hunter2"))));
  auto listed = backend_->get_connections();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "box");
  EXPECT_EQ(listed[0].protocol, "ftp");
  EXPECT_EQ(listed[0].pass, std::nullopt);
  const std::string file = slurp(config_->config_path());
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  // Together with the check before it, this shows that the secret was stored in sealed form and
  // not simply dropped.
  EXPECT_NE(file.find("omv2:"), std::string::npos);

  // Saving again without the secret keeps the stored one.
  ASSERT_TRUE(run(backend_->save_connection(conn("box", "ftp", std::nullopt))));
  EXPECT_NE(slurp(config_->config_path()).find("omv2:"), std::string::npos);

  auto rows = backend_->get_drives();
  ASSERT_FALSE(rows.empty());
  // Saved connections come after the drives, and the key is the very text that activate_source
  // accepts.
  EXPECT_EQ(rows.back().key, "net:box");
  EXPECT_EQ(rows.back().icon, "ftp.svg");
  EXPECT_EQ(rows.back().subtitle, "ann@h.example");
}

TEST_F(ConnectionsTest, DeleteExportImport) {
  auto missing = run(backend_->delete_connection("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no saved connection named \"nope\"");
  // With nothing saved, an export is an error and not an empty file.
  auto empty = backend_->export_connections(std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no saved connections to export");

  ASSERT_TRUE(run(backend_->save_connection(conn("a", "sftp", "pw-a"))));
  auto exported = backend_->export_connections(std::string("secret"));
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->find("pw-a"), std::string::npos);
  // Deleted first, so that the connection found at the end can only have come from the import.
  ASSERT_TRUE(run(backend_->delete_connection("a")));
  EXPECT_TRUE(backend_->get_connections().empty());

  // An empty password counts as none given and has its own answer, so a client can tell when to
  // ask for one from when to report a wrong one.
  auto needs = run(backend_->import_connections(*exported, std::string()));
  ASSERT_FALSE(needs);
  EXPECT_EQ(needs.error(), "needs-password");
  auto wrong = run(backend_->import_connections(*exported, std::string("bad")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "wrong password");
  // Valid JSON is not enough; the text must also be recognisable as an export.
  auto junk = run(backend_->import_connections("{}", std::nullopt));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "not an ombrel connections file");
  auto count = run(backend_->import_connections(*exported, std::string("secret")));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(backend_->get_connections().at(0).name, "a");
}

TEST_F(ConnectionsTest, UnknownProtocolLeavesPanelAlone) {
  open(PanelSide::left, root_);
  const auto before = backend_->get_panel_state(PanelSide::left);
  // The message shows the protocol in capitals, however it was written.
  auto r = run(backend_->connect_to(PanelSide::left, conn("x", "gopher", std::nullopt)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown protocol: GOPHER");
  // Compares the whole record, so levels, entries, selection and selector flag must all be as they
  // were.
  EXPECT_EQ(backend_->get_panel_state(PanelSide::left), before);

  // Saving does not ask whether the protocol can be connected to; that is found out when the
  // source is activated.
  ASSERT_TRUE(run(backend_->save_connection(conn("s", "sftp", std::nullopt))));
  r = run(backend_->activate_source(PanelSide::left, "net:s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown protocol: SFTP");
}

}  // namespace
}  // namespace omb_webserver
