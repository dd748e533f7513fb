#include "om-platform/terminal.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace om_platform::terminal {

namespace net = boost::asio;

namespace {

constexpr auto kExitCheckPeriod = std::chrono::milliseconds(100);
constexpr auto kKillCheckPause = std::chrono::milliseconds(50);
constexpr int kKillChecks = 5;
constexpr std::uint16_t kInitialRows = 24;
constexpr std::uint16_t kInitialCols = 80;

using Fd = common::UniqueFd;

common::AppError errno_error(const char* what, int err) {
  return common::other(std::string(what) + ": " + common::os_error_text(err));
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

struct UserEntry {
  bool found = false;
  std::string dir;
  std::string shell;
};

UserEntry user_entry() {
  UserEntry out;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return out;
  out.found = true;
  out.dir = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  return out;
}

common::Result<std::string> home_dir(const UserEntry& user) {
  if (auto home = env_text("HOME"); home && common::is_valid_utf8(*home)) return *home;
  if (!user.found) return std::string("/");
  if (!common::is_valid_utf8(user.dir))
    return tl::unexpected(common::other("failed to resolve home dir"));
  return user.dir;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string shell_value(const UserEntry& user) {
  if (auto shell = env_text("SHELL")) return *shell;
  if (user.found && !user.shell.empty() && common::is_valid_utf8(user.shell) &&
      ::access(user.shell.c_str(), X_OK) == 0) {
    return user.shell;
  }
  return "/bin/sh";
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i != 0) out += ".\n";
    out += notes[i];
  }
  return out;
}

// Adds the note for one candidate; true when it may be run.
bool check_candidate(const std::string& candidate, std::vector<std::string>& notes) {
  if (is_directory(candidate)) {
    notes.push_back(candidate + " exists but is a directory");
    return false;
  }
  if (!exists(candidate)) return false;
  if (::access(candidate.c_str(), X_OK) == 0) return true;
  notes.push_back(candidate + " exists but is not executable");
  return false;
}

// The child's environment: ours, with the terminal's two variables replaced and SHELL added
// when we have none.
std::vector<std::string> child_environment(const UserEntry& user) {
  std::vector<std::string> env;
  bool has_shell = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
    if (entry.starts_with("SHELL=")) has_shell = true;
    env.emplace_back(entry);
  }
  if (!has_shell) env.push_back("SHELL=" + shell_value(user));
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct PtyPair {
  Fd master;
  Fd slave;
};

common::Result<PtyPair> open_pty() {
  PtyPair p;
  p.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return tl::unexpected(errno_error("failed to open a pseudo-terminal", errno));
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) {
    return tl::unexpected(errno_error("failed to unlock the pseudo-terminal", errno));
  }
  char name[128];
  if (::ptsname_r(p.master.get(), name, sizeof name) != 0) {
    return tl::unexpected(errno_error("failed to name the pseudo-terminal", errno));
  }
  p.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return tl::unexpected(errno_error("failed to open the pseudo-terminal", errno));
  winsize ws{};
  ws.ws_row = kInitialRows;
  ws.ws_col = kInitialCols;
  if (::ioctl(p.master.get(), TIOCSWINSZ, &ws) != 0) {
    return tl::unexpected(errno_error("failed to size the pseudo-terminal", errno));
  }
  return p;
}

// Closes every descriptor from `from` on except `keep`. Async-signal-safe.
void close_from(int from, int keep) {
  if (keep > from) {
    if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0) != 0) {
      for (int fd = from; fd < keep; ++fd) ::close(fd);
    }
  }
  const int after = keep >= from ? keep + 1 : from;
  if (::close_range(static_cast<unsigned>(after), ~0U, 0) != 0) {
    rlimit rl{};
    const int limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(rl.rlim_cur)
                          : 65536;
    for (int fd = after; fd < limit; ++fd) ::close(fd);
  }
}

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void child_exec(int slave, int report, const char* dir, const char* program,
                             char* const* argv, char* const* envp) {
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ::dup2(slave, 2);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGCHLD, SIGPIPE, SIGXFSZ}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  close_from(3, report);
  if (::chdir(dir) != 0) {
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  const int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The started child. Every signal and wait goes through here, under one lock, so a signal can
// never reach another process that has reused the number after the child was reaped.
class Child {
 public:
  enum class Poll { running, gone, failed };

  explicit Child(pid_t pid) : pid_(pid) {}

  Poll poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return Poll::gone;
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == 0) return Poll::running;
    if (r == pid_ || errno == ECHILD) {
      reaped_ = true;
      return Poll::gone;
    }
    return Poll::failed;
  }

  void wait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return;
    reap(pid_);
    reaped_ = true;
  }

  // Without waiting: for a child whose supervisor is gone before it could end it (the
  // program is exiting).
  void hang_up() { signal(SIGHUP); }

  // Hang-up first so a shell can save its history; the kill signal if it lingers.
  void kill_and_wait() {
    signal(SIGHUP);
    for (int i = 0; i < kKillChecks; ++i) {
      if (i != 0) std::this_thread::sleep_for(kKillCheckPause);
      if (poll() == Poll::gone) return;
    }
    signal(SIGKILL);
    wait();
  }

 private:
  void signal(int sig) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) ::kill(pid_, sig);
  }

  std::mutex mutex_;
  const pid_t pid_;
  bool reaped_ = false;
};

// The master end, shared by the supervisor and its write jobs, so it is never closed while a
// write is running.
struct Master {
  explicit Master(Fd f) : fd(std::move(f)) {}
  Fd fd;
  std::mutex write_mutex;
  bool broken = false;  // guarded by write_mutex: an earlier write failed for good
};

void write_all(Master& m, const Bytes& data) {
  std::lock_guard<std::mutex> lock(m.write_mutex);
  if (m.broken) return;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(m.fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      m.broken = true;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// What releasing the writer does: a newline and the terminal's end-of-file character, when it
// can be written without waiting.
void write_goodbye(Master& m, int eof_char) {
  std::lock_guard<std::mutex> lock(m.write_mutex);
  if (m.broken || !m.fd) return;
  std::string bytes = "\n";
  if (eof_char >= 0) bytes.push_back(static_cast<char>(eof_char));
  pollfd p{m.fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
    (void)!::write(m.fd.get(), bytes.data(), bytes.size());
  }
}

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(const net::any_io_executor& ex, std::shared_ptr<Child> child,
             std::shared_ptr<Master> master, Fd slave, common::Receiver<Bytes> input,
             common::Receiver<TermSize> resize)
      : child_(std::move(child)),
        master_(std::move(master)),
        slave_(std::move(slave)),
        input_(std::move(input)),
        resize_(std::move(resize)),
        timer_(ex) {}

  // Normally the child is reaped by then; when the runtime is torn down first it is told to go.
  ~Supervisor() {
    if (!ended_ && child_) child_->hang_up();
  }

  void start(const net::any_io_executor& ex) {
    constexpr common::LogFailure kLogFailure("terminal supervisor");
    net::co_spawn(ex, input_loop(shared_from_this()), kLogFailure);
    net::co_spawn(ex, resize_loop(shared_from_this()), kLogFailure);
    net::co_spawn(ex, exit_watch(shared_from_this()), kLogFailure);
  }

 private:
  // Keystrokes, one write at a time and in order. The end of `input` ends the terminal.
  net::awaitable<void> input_loop(std::shared_ptr<Supervisor> self) {
    (void)self;
    for (;;) {
      auto data = co_await input_.recv();
      if (!data || ended_) break;
      auto job = [master = master_, bytes = std::move(*data)] { write_all(*master, bytes); };
      auto written = co_await common::run_blocking(std::move(job));
      (void)written;
    }
    if (ended_) co_return;
    auto finish = release(true);
    auto done = co_await common::run_blocking(std::move(finish));
    (void)done;
  }

  net::awaitable<void> resize_loop(std::shared_ptr<Supervisor> self) {
    (void)self;
    while (auto size = co_await resize_.recv()) {
      if (!master_) continue;
      winsize ws{};
      ws.ws_row = size->rows;
      ws.ws_col = size->cols;
      ::ioctl(master_->fd.get(), TIOCSWINSZ, &ws);  // a failure changes nothing
    }
  }

  // Independent of the keystrokes, so a steady stream of input does not hide the child's end.
  net::awaitable<void> exit_watch(std::shared_ptr<Supervisor> self) {
    (void)self;
    for (;;) {
      timer_.expires_after(kExitCheckPeriod);
      auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
      (void)ec;
      if (ended_) co_return;
      auto poll = [child = child_] { return child->poll(); };
      auto polled = co_await common::run_blocking(std::move(poll));
      if (ended_) co_return;
      if (!polled) {
        // The pool could not run the check: give the child up without waiting.
        auto finish = release(false);
        finish.child.reset();
        auto done = co_await common::run_blocking(std::move(finish));
        (void)done;
        co_return;
      }
      if (*polled == Child::Poll::running) continue;
      auto finish = release(false);
      auto done = co_await common::run_blocking(std::move(finish));
      (void)done;
      co_return;
    }
  }

  // The last blocking work of a terminal: the writer's goodbye (a newline and end-of-file),
  // then the master end goes, then the child is killed (or only waited for) and reaped.
  struct Finish {
    std::shared_ptr<Master> master;
    std::shared_ptr<Child> child;
    int eof_char = -1;
    bool kill = false;

    void operator()() {
      write_goodbye(*master, eof_char);
      master.reset();
      if (!child) return;
      if (kill) {
        child->kill_and_wait();
      } else {
        child->wait();
      }
    }
  };

  // Ends the turns: the slave end goes (so the reader can see end of stream once the child's
  // descendants let it go), and the caller's sends fail from now on.
  Finish release(bool kill) {
    ended_ = true;
    Finish f;
    termios t{};
    if (slave_ && ::tcgetattr(slave_.get(), &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE) {
      f.eof_char = t.c_cc[VEOF];
    }
    slave_.reset();
    f.master = std::exchange(master_, nullptr);
    f.child = child_;
    f.kill = kill;
    input_.reset();
    resize_.reset();
    timer_.cancel();
    return f;
  }

  std::shared_ptr<Child> child_;
  std::shared_ptr<Master> master_;
  Fd slave_;
  common::Receiver<Bytes> input_;
  common::Receiver<TermSize> resize_;
  net::steady_timer timer_;
  bool ended_ = false;
};

// The reader thread's loop, on the thread's own io_context so it can wait on a full channel.
net::awaitable<void> read_loop(Fd reader, common::Sender<Bytes> output) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return;  // end of stream, or the hang-up once no process holds the slave
    Bytes chunk(buf, static_cast<std::size_t>(n));
    if (!co_await output.send(std::move(chunk))) co_return;
  }
}

bool start_reader(Fd reader, common::Sender<Bytes> output) {
  try {
    std::thread([reader = std::move(reader), output = std::move(output)]() mutable {
      net::io_context ctx(1);
      net::co_spawn(ctx, read_loop(std::move(reader), std::move(output)),
                    common::log_failure("terminal reader"));
      ctx.run();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

common::Result<std::string> resolve_program(const std::string& name,
                                            const std::optional<std::string>& path_var,
                                            const std::string& working_folder) {
  std::vector<std::string> notes;
  auto from_folder = [&](const std::string& p) {
    if (p.starts_with("/")) return p;
    if (p.empty()) return working_folder;
    return common::paths::join(working_folder, p);
  };
  if (name.find('/') != std::string::npos) {
    const std::string candidate = from_folder(name);
    if (check_candidate(candidate, notes)) return candidate;
    if (notes.empty()) notes.push_back(candidate + " does not exist");
  } else if (!path_var) {
    notes.emplace_back("Unable to resolve the PATH");
  } else {
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = path_var->find(':', start);
      const std::string entry =
          path_var->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      const std::string candidate = common::paths::join(from_folder(entry), name);
      if (check_candidate(candidate, notes)) return candidate;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    notes.push_back("No viable candidates found in PATH " + common::quoted_literal(*path_var));
  }
  return tl::unexpected(
      common::other("Unable to spawn " + name + " because:\n" + join_notes(notes)));
}

common::Result<PtyChannels> spawn_pty_command(net::any_io_executor executor,
                                              std::vector<std::string> args,
                                              std::optional<std::string> cwd) {
  if (args.empty()) return tl::unexpected(common::other("Command args cannot be empty"));

  auto pair = open_pty();
  if (!pair) return tl::unexpected(pair.error());

  const UserEntry user = user_entry();
  auto home = home_dir(user);
  if (!home) return tl::unexpected(home.error());
  const std::string folder = cwd && is_directory(*cwd) ? *cwd : *home;
  auto program = resolve_program(args[0], env_text("PATH"), folder);
  if (!program) return tl::unexpected(program.error());

  std::vector<std::string> env = child_environment(user);
  std::vector<char*> envp = c_strings(env);
  std::vector<char*> argv = c_strings(args);

  // Everything that can fail is made before the fork, so that a started child has only the
  // reader thread left to go wrong.
  Fd reader(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader) return tl::unexpected(errno_error("failed to duplicate the pseudo-terminal", errno));
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) {
    return tl::unexpected(errno_error("failed to spawn", errno));
  }
  Fd report_read(report_fds[0]);
  Fd report_write(report_fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(errno_error("failed to spawn", errno));
  if (pid == 0) {
    child_exec(pair->slave.get(), report_write.get(), folder.c_str(), program->c_str(), argv.data(),
               envp.data());
  }
  report_write.reset();
  auto child = std::make_shared<Child>(pid);

  // The report pipe closes on a successful exec; an errno arrives when it failed.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    child->wait();
    return tl::unexpected(
        common::other("Unable to spawn " + args[0] + ": " + common::os_error_text(child_errno)));
  }

  auto output = common::make_channel<Bytes>(kOutputCapacity);
  if (!start_reader(std::move(reader), std::move(output.sender))) {
    pair->slave.reset();
    pair->master.reset();
    child->kill_and_wait();
    return tl::unexpected(common::other("failed to start the terminal's reader thread"));
  }
  auto master = std::make_shared<Master>(std::move(pair->master));
  auto input = common::make_channel<Bytes>(kInputCapacity);
  auto resize = common::make_channel<TermSize>(kResizeCapacity);

  auto supervisor = std::make_shared<Supervisor>(executor, std::move(child), std::move(master),
                                                 std::move(pair->slave), std::move(input.receiver),
                                                 std::move(resize.receiver));
  supervisor->start(executor);
  return PtyChannels{std::move(input.sender), std::move(output.receiver), std::move(resize.sender)};
}

common::Result<PtyChannels> spawn_pty_session(net::any_io_executor executor,
                                              std::optional<std::string> cwd) {
  return spawn_pty_command(std::move(executor), {"bash"}, std::move(cwd));
}

}  // namespace om_platform::terminal
