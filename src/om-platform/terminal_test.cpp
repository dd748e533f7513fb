#include "om-platform/terminal.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"

namespace om_platform::terminal {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using om_platform::testing::TempDir;

// Runs `task` on `ioc` until it has finished (the terminal's own tasks may go on).
template <class T>
T run(net::io_context& ioc, net::awaitable<T> task) {
  auto done = net::co_spawn(ioc, std::move(task), net::use_future);
  while (done.wait_for(0s) != std::future_status::ready) {
    ioc.run_one_for(20ms);
    if (ioc.stopped()) ioc.restart();
  }
  return done.get();
}

// Runs the io_context until its work is done (every terminal task ended) or `limit` passes.
bool drain(net::io_context& ioc, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ioc.restart();
  while (std::chrono::steady_clock::now() < end) {
    ioc.run_one_for(20ms);
    if (ioc.stopped()) return true;
  }
  return false;
}

// Output read so far, and whether the channel ended.
struct Reader {
  explicit Reader(common::Receiver<Bytes>* o) : output(o) {}
  common::Receiver<Bytes>* output;
  std::string seen;
  std::size_t largest_chunk = 0;
  bool ended = false;

  // Reads until `needle` has been seen (or the output ends, or `limit` passes).
  net::awaitable<bool> until(std::string needle, std::chrono::milliseconds limit = 5000ms) {
    auto ex = co_await net::this_coro::executor;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen.find(needle) == std::string::npos) {
      if (ended || std::chrono::steady_clock::now() >= end) co_return false;
      net::steady_timer timer(ex, end - std::chrono::steady_clock::now());
      auto got = co_await (output->recv() || timer.async_wait(net::use_awaitable));
      if (got.index() == 1) co_return false;
      auto chunk = std::get<0>(std::move(got));
      if (!chunk) {
        ended = true;
        co_return seen.find(needle) != std::string::npos;
      }
      largest_chunk = std::max(largest_chunk, chunk->size());
      seen += *chunk;
    }
    co_return true;
  }

  net::awaitable<bool> until_end(std::chrono::milliseconds limit = 5000ms) {
    co_await until("\x01never\x01", limit);
    co_return ended;
  }
};

net::awaitable<void> type(const PtyChannels& pty, std::string text) {
  co_await pty.input.send(std::move(text));
}

// The shell's process id, from a line "PID:<n>;".
pid_t read_pid(const std::string& seen) {
  const auto at = seen.rfind("PID:");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atoi(seen.c_str() + at + 4));
}

bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SpawnPty, EmptyArgumentsStartNothing) {
  net::io_context ioc;
  auto r = spawn_pty_command(ioc.get_executor(), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Command args cannot be empty");
}

TEST(SpawnPty, BashRunsInTheFolderWithTheTerminalVariables) {
  TempDir dir;
  ScopedEnv term("TERM", "dumb");
  ScopedEnv colorterm("COLORTERM", "no");
  net::io_context ioc;
  auto pty = spawn_pty_session(ioc.get_executor(), dir.path());
  ASSERT_TRUE(pty) << pty.error().text();
  Reader out{&pty->output};
  run(ioc, type(*pty, "echo \"at:$(pwd):$TERM:$COLORTERM:$((40+2))\"\r"));
  EXPECT_TRUE(run(ioc, out.until("at:" + dir.path() + ":xterm-256color:truecolor:42"))) << out.seen;
  pty->input.reset();
  EXPECT_TRUE(run(ioc, out.until_end()));
  EXPECT_TRUE(drain(ioc));
}

TEST(SpawnPty, MissingOrFileFolderStartsAtHome) {
  TempDir home;
  TempDir dir;
  om_platform::testing::write_text(dir / "file", "x");
  ScopedEnv env_home("HOME", home.path().c_str());
  for (const std::string& cwd : {dir / "missing", dir / "file"}) {
    SCOPED_TRACE(cwd);
    net::io_context ioc;
    auto pty = spawn_pty_session(ioc.get_executor(), cwd);
    ASSERT_TRUE(pty) << pty.error().text();
    Reader out{&pty->output};
    run(ioc, type(*pty, "echo \"at:$(pwd):$((1+1))\"\r"));
    EXPECT_TRUE(run(ioc, out.until("at:" + home.path() + ":2"))) << out.seen;
    pty->input.reset();
    EXPECT_TRUE(drain(ioc));
  }
}

TEST(SpawnPty, ResizeReachesTheTerminal) {
  net::io_context ioc;
  auto pty = spawn_pty_session(ioc.get_executor(), "/");
  ASSERT_TRUE(pty) << pty.error().text();
  Reader out{&pty->output};
  run(ioc, type(*pty, "echo \"size:$(stty size)\"\r"));
  EXPECT_TRUE(run(ioc, out.until("size:24 80"))) << out.seen;
  auto resize = [&]() -> net::awaitable<bool> { co_return co_await pty->resize.send({40, 120}); };
  EXPECT_TRUE(run(ioc, resize()));
  run(ioc, type(*pty, "echo \"size:$(stty size)\"\r"));
  EXPECT_TRUE(run(ioc, out.until("size:40 120"))) << out.seen;
  pty->input.reset();
  EXPECT_TRUE(drain(ioc));
}

TEST(SpawnPty, ChildSeesOnlyTheTerminal) {
  // Descriptors of ours, deliberately inheritable, must not reach the shell.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  net::io_context ioc;
  auto pty = spawn_pty_session(ioc.get_executor(), "/");
  ASSERT_TRUE(pty) << pty.error().text();
  Reader out{&pty->output};
  run(ioc, type(*pty, "echo \"PID:$$;tty:$(tty)\"\r"));
  ASSERT_TRUE(run(ioc, out.until("tty:/dev/pts/"))) << out.seen;
  const pid_t pid = read_pid(out.seen);
  ASSERT_GT(pid, 0);
  const auto tty_at = out.seen.rfind("tty:") + 4;
  const std::string tty = out.seen.substr(tty_at, out.seen.find_first_of("\r\n", tty_at) - tty_at);

  struct stat pipe_st {};
  ASSERT_EQ(::fstat(leaked_pipe[0], &pipe_st), 0);
  const std::string leaked_pipe_link = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";
  // The shell may hold a short-lived descriptor of its own (a prompt command's pipe): look
  // until every descriptor is the terminal, and never one of ours.
  bool only_tty = false;
  for (int attempt = 0; attempt < 50 && !only_tty; ++attempt) {
    std::vector<std::string> links;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto link = std::filesystem::read_symlink(fd.path(), ec);
      if (!ec) links.push_back(link.string());
    }
    for (const auto& l : links) {
      EXPECT_NE(l, "/dev/null");
      EXPECT_NE(l, leaked_pipe_link);
    }
    only_tty = links.size() >= 3 &&
               std::all_of(links.begin(), links.end(), [&](const auto& l) { return l == tty; });
    if (!only_tty) ::usleep(20000);
  }
  EXPECT_TRUE(only_tty);
  pty->input.reset();
  EXPECT_TRUE(drain(ioc));
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

TEST(SpawnPty, DroppingInputEndsAndReapsTheChild) {
  net::io_context ioc;
  auto pty = spawn_pty_session(ioc.get_executor(), "/");
  ASSERT_TRUE(pty) << pty.error().text();
  Reader out{&pty->output};
  // A shell that ignores the hang-up still goes, by the kill signal.
  run(ioc, type(*pty, "trap '' HUP; echo \"PID:$$;re\"ady\r"));
  ASSERT_TRUE(run(ioc, out.until(";ready"))) << out.seen;
  const pid_t pid = read_pid(out.seen);
  ASSERT_GT(pid, 0);
  pty->input.reset();
  EXPECT_TRUE(run(ioc, out.until_end()));
  EXPECT_TRUE(drain(ioc));
  EXPECT_FALSE(process_exists(pid)) << "the shell is left as a process or zombie";
  EXPECT_FALSE(pty->resize.try_send({1, 1}));
}

TEST(SpawnPty, ChildExitClosesTheChannels) {
  net::io_context ioc;
  auto pty = spawn_pty_session(ioc.get_executor(), "/");
  ASSERT_TRUE(pty) << pty.error().text();
  Reader out{&pty->output};
  run(ioc, type(*pty, "echo \"PID:$$;b\"ye; exit\r"));
  EXPECT_TRUE(run(ioc, out.until_end())) << out.seen;
  EXPECT_NE(out.seen.find(";bye"), std::string::npos);
  const pid_t pid = read_pid(out.seen);
  EXPECT_TRUE(drain(ioc));
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(pty->input.try_send("late"));
  EXPECT_FALSE(pty->resize.try_send({1, 1}));
}

TEST(SpawnPty, DroppingOutputLeavesTheChildRunning) {
  net::io_context ioc;
  auto pty = spawn_pty_session(ioc.get_executor(), "/");
  ASSERT_TRUE(pty) << pty.error().text();
  Reader out{&pty->output};
  run(ioc, type(*pty, "echo \"PID:$$;re\"ady\r"));
  ASSERT_TRUE(run(ioc, out.until(";ready")));
  const pid_t pid = read_pid(out.seen);
  pty->output.reset();
  run(ioc, type(*pty, "echo more output\r"));
  auto pause = []() -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor, 400ms);
    co_await t.async_wait(net::use_awaitable);
  };
  run(ioc, pause());
  EXPECT_TRUE(process_exists(pid));
  EXPECT_TRUE(pty->input.try_send("x"));
  pty->input.reset();
  EXPECT_TRUE(drain(ioc));
  EXPECT_FALSE(process_exists(pid));
}

TEST(SpawnPty, BurstArrivesInChunksOfAtMost2048Bytes) {
  net::io_context ioc;
  auto pty = spawn_pty_session(ioc.get_executor(), "/");
  ASSERT_TRUE(pty) << pty.error().text();
  Reader out{&pty->output};
  run(ioc, type(*pty, "head -c 20000 /dev/zero | tr '\\0' a; echo; echo \"end:$((2+3))\"\r"));
  EXPECT_TRUE(run(ioc, out.until("end:5")));
  EXPECT_GE(std::count(out.seen.begin(), out.seen.end(), 'a'), 20000);
  EXPECT_LE(out.largest_chunk, kReadChunk);
  pty->input.reset();
  EXPECT_TRUE(drain(ioc));
}

TEST(SpawnPty, UnknownProgramFailsWithTheLookupNotes) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  net::io_context ioc;
  auto r = spawn_pty_session(ioc.get_executor(), "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "Unable to spawn bash because:\nNo viable candidates found in PATH \"" + dir.path() + "\"");
}

TEST(ResolveProgram, NotesExplainEveryRefusedCandidate) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/tool");
  std::filesystem::create_directories(dir / "b");
  om_platform::testing::write_text(dir / "b/tool", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(dir / "c");
  om_platform::testing::write_text(dir / "c/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(dir / "rel");
  om_platform::testing::write_text(dir / "rel/tool", "#!/bin/sh\n", 0755);

  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string want;  // a path, or the failure text
    bool ok;
  };
  const std::string a = dir / "a", b = dir / "b", c = dir / "c";
  const Case cases[] = {
      {"folder and non-executable skipped", a + ":" + b + ":" + c, c + "/tool", true},
      {"relative entry counts from the working folder", "rel", dir / "rel/tool", true},
      {"nothing viable", a + ":" + b,
       "Unable to spawn tool because:\n" + a + "/tool exists but is a directory.\n" + b +
           "/tool exists but is not executable.\nNo viable candidates found in PATH \"" + a + ":" +
           b + "\"",
       false},
      {"no PATH", std::nullopt, "Unable to spawn tool because:\nUnable to resolve the PATH", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = resolve_program("tool", k.path, dir.path());
    if (k.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, k.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), k.want);
    }
  }
}

}  // namespace
}  // namespace om_platform::terminal
