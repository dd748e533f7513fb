#include "virtualfs/sftp/sftp_provider.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/thread_check.hpp"
#include "common/timeouts.hpp"
#include "virtualfs/local/local_provider.hpp"
#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/remote/remote_jobs.hpp"
#include "virtualfs/sftp/sftp_jobs.hpp"
#include "virtualfs/sftp/sftp_session.hpp"
#include "virtualfs/sftp/sftp_tunnel.hpp"
#include "virtualfs/sftp/ssh_command.hpp"
#include "virtualfs/ssh/ssh_support.hpp"

namespace virtualfs {

namespace net = boost::asio;
using common::Result;
using common::unexpected;
using fm_core::Bytes;
using fm_core::ProgressCallback;
using fm_core::RemoteFileEntry;
template <class T>
using Task = fm_core::rpc::FileSystemRpc::Task<T>;

namespace fs_sftp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportEvery = std::chrono::milliseconds(100);

// Progress reports from blocking work to the caller's callback on the main thread. A report
// is dropped when `limit` are still waiting to be delivered, and none is delivered after the
// operation has answered.
class ProgressRelay {
 public:
  ProgressRelay(net::any_io_executor ex, ProgressCallback cb, int limit)
      : state_(std::make_shared<State>()), ex_(std::move(ex)), limit_(limit) {
    state_->cb = std::move(cb);
  }
  ProgressRelay(const ProgressRelay&) = default;

  bool wanted() const { return static_cast<bool>(state_->cb); }

  // REQUIRES: called from the blocking work.
  void offer(std::uint64_t n) const {
    if (state_->waiting.fetch_add(1) >= limit_) {
      state_->waiting.fetch_sub(1);
      return;
    }
    net::post(ex_, [s = state_, n] {
      s->waiting.fetch_sub(1);
      if (s->open && s->cb) s->cb(n);
    });
  }

  // REQUIRES: called on the main thread when the operation answers.
  void finish() const {
    state_->open = false;
    state_->cb = nullptr;
  }

 private:
  struct State {
    ProgressCallback cb;  // touched on the main thread only
    bool open = true;     // main thread only
    std::atomic<int> waiting{0};
  };
  std::shared_ptr<State> state_;
  net::any_io_executor ex_;
  int limit_;
};

// Reports at most every 100 ms, the first one 100 ms after `start`.
class Throttle {
 public:
  explicit Throttle(Clock::time_point start) : last_(start) {}
  bool due() {
    const auto now = Clock::now();
    if (now - last_ < kReportEvery) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
};

std::string identity(const fs_sftp::SftpParams& p) {
  return "sftp://" + p.user + "@" + p.host + ":" + std::to_string(p.port);
}

class LocalSftpRpc final : public remote::RemoteProviderFrame {
 public:
  explicit LocalSftpRpc(const fs_sftp::SftpParams& p)
      : RemoteProviderFrame(remote::display_name(p.name, p.host), identity(p),
                            remote::kFtpIcon),
        p_(p),
        auth_type_(p.auth_type.value_or("password")),
        session_(std::make_shared<fs_sftp::SessionSlot>()),
        tunnel_(make_tunnel_slot()) {}

  // The cached connection and tunnel say goodbye over the network; let the pool do that
  // rather than the main thread.
  ~LocalSftpRpc() override {
    auto release = [s = std::move(session_), t = std::move(tunnel_)]() mutable {
      s.reset();
      t.reset();
    };
    net::post(common::blocking_pool(), std::move(release));
  }

  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto op = [path = std::move(path)](fs_sftp::SessionSlot& slot,
                                       const fs_sftp::SftpLogin& login) {
      return fs_sftp::list_sftp_directory_cached(slot, login, path);
    };
    auto listing = co_await on_cached<fs_sftp::SftpListing>(std::move(op));
    if (!listing) co_return unexpected(listing.error());
    std::vector<RemoteFileEntry> out;
    out.reserve(listing->folders.size() + listing->files.size());
    for (auto& d : listing->folders) {
      out.push_back({std::move(d.name), true, 0, d.modified.value_or(0), d.permissions});
    }
    for (auto& f : listing->files) {
      out.push_back({std::move(f.name), false, f.size, f.modified.value_or(0), f.permissions});
    }
    co_return out;
  }

  Task<void> create_directory(std::string parent, std::string name,
                              std::optional<std::uint32_t> mode) override {
    OM_ASSERT_ON_OWNER_THREAD();
    std::string path = remote::join_remote_path(parent, name);
    auto op = [path = std::move(path), mode](fs_sftp::SessionSlot& slot,
                                             const fs_sftp::SftpLogin& login) {
      auto made = fs_sftp::create_sftp_directory_cached(slot, login, path);
      if (made && mode) {
        std::lock_guard lock(slot.mutex);
        if (slot.session) (void)slot.session->set_permissions(path, *mode);
      }
      return made;
    };
    co_return co_await on_cached<void>(std::move(op));
  }

  Task<void> delete_entries(std::vector<std::string> paths) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto op = [paths = std::move(paths)](fs_sftp::SessionSlot& slot,
                                         const fs_sftp::SftpLogin& login) {
      return fs_sftp::delete_sftp_entries_cached(slot, login, paths);
    };
    co_return co_await on_cached<void>(std::move(op));
  }

  Task<void> rename_entry(std::string old_path, std::string new_path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto op = [old_path = std::move(old_path), new_path = std::move(new_path)](
                  fs_sftp::SessionSlot& slot, const fs_sftp::SftpLogin& login) {
      return fs_sftp::rename_sftp_entry_cached(slot, login, old_path, new_path);
    };
    co_return co_await on_cached<void>(std::move(op));
  }

  Task<std::uint32_t> get_permissions(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto op = [path = std::move(path)](fs_sftp::SessionSlot& slot,
                                       const fs_sftp::SftpLogin& login) {
      return fs_sftp::run_cached<std::uint32_t>(
          slot, login, [&path](fs_sftp::SftpSession& s) -> Result<std::uint32_t> {
            auto a = s.stat(path);
            if (!a) return unexpected(a.error());
            return a->permissions.value_or(0644);
          });
    };
    co_return co_await on_cached<std::uint32_t>(std::move(op));
  }

  Task<void> set_permissions(std::string path, std::uint32_t mode) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto op = [path = std::move(path), mode](fs_sftp::SessionSlot& slot,
                                             const fs_sftp::SftpLogin& login) {
      return fs_sftp::run_cached<void>(slot, login, [&path, mode](fs_sftp::SftpSession& s) {
        return s.set_permissions(path, mode);
      });
    };
    co_return co_await on_cached<void>(std::move(op));
  }

  // A connection of its own; the cached one is not used. Its reader thread stops as soon as
  // the reader is dropped.
  Task<std::unique_ptr<fm_core::rpc::FileReader>> open_read(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto channel = remote::ChunkChannel::make();
    auto ep = endpoint();
    auto cred = credentials();
    auto body = [ep = std::move(ep), cred = std::move(cred), path = std::move(path),
                 sender = remote::ChunkSender(channel)]() mutable
        -> Result<std::optional<std::uint64_t>> {
      auto login = resolve_login(ep, cred);
      if (!login) return unexpected(login.error());
      return fs_sftp::start_sftp_download_ext(*login, path, std::move(sender));
    };
    auto started = co_await common::run_blocking(std::move(body));
    if (!started) {
      channel->close_receiver();
      co_return unexpected(std::move(started.error()));
    }
    co_return std::make_unique<remote::ChannelReader>(
        channel, *started, "SFTP download ended before the end of the file");
  }

  // On the cached connection, through a temporary file renamed onto the target; opening is
  // retried once on a new connection, the write not.
  Task<void> write_file(std::string path, Bytes data, std::optional<std::uint32_t> mode,
                        ProgressCallback progress) override {
    OM_ASSERT_ON_OWNER_THREAD();
    ProgressRelay relay(co_await net::this_coro::executor, std::move(progress), 100);
    auto ep = endpoint();
    auto cred = credentials();
    auto slot = session_;
    auto body = [ep = std::move(ep), cred = std::move(cred), slot = std::move(slot),
                 path = std::move(path), data = std::move(data), mode, relay]() -> Result<void> {
      for (int attempt = 0;; ++attempt) {
        std::unique_lock lock(slot->mutex);
        if (slot->session && !slot->session->probe()) slot->session.reset();
        if (!slot->session) {
          auto login = resolve_login(ep, cred);
          if (!login) return unexpected(login.error());
          auto s = fs_sftp::connect_sftp(*login);
          if (!s) return unexpected(s.error());
          slot->session.emplace(std::move(*s));
        }
        auto replacing = fs_sftp::begin_replace(*slot->session, path);
        if (!replacing) {
          if (attempt == 1) return unexpected(replacing.error());
          slot->session.reset();
          continue;
        }
        // The measure starts 200 ms early, so the first piece is always reported.
        Throttle throttle(Clock::now() - std::chrono::milliseconds(200));
        std::string_view rest = data;
        std::uint64_t written = 0;
        while (!rest.empty()) {
          const auto piece = rest.substr(0, fs_sftp::kTransferPiece);
          if (auto w = replacing->file->write_all(piece); !w) {
            fs_sftp::abandon_replace(*slot->session, *replacing);
            return w;
          }
          rest.remove_prefix(piece.size());
          written += piece.size();
          if (relay.wanted() && throttle.due()) relay.offer(written);
        }
        return fs_sftp::finish_replace(*slot->session, *replacing, mode);
      }
    };
    auto result = co_await common::run_blocking(std::move(body));
    relay.finish();
    co_return result;
  }

  Task<std::unique_ptr<fm_core::rpc::FileWriter>> open_write(
      std::string path, std::optional<std::uint32_t> mode,
      std::optional<std::uint64_t> size_hint) override;

  void request_file_download(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    start_sftp_download_job(endpoint(), credentials(), std::move(path));
  }

  void trigger_file_upload(std::string folder, std::string name,
                           std::string local_source) override {
    OM_ASSERT_ON_OWNER_THREAD();
    start_sftp_upload_job(endpoint(), credentials(), remote::join_remote_path(folder, name),
                          std::move(local_source));
  }

  std::optional<std::vector<std::string>> get_ssh_connection_command(
      std::string_view working_folder) const override {
    OM_ASSERT_ON_OWNER_THREAD();
    // The files the panel's connection uses: its known_hosts and its keys as it expands them.
    auto expanded = [](const std::optional<std::string>& path) -> std::optional<std::string> {
      if (!path) return std::nullopt;
      return fs_sftp::expand_key_path(*path);
    };
    SshCommandSettings s{p_.host,
                         p_.port,
                         p_.user,
                         expanded(p_.key_path),
                         p_.use_tunnel,
                         p_.tunnel_host,
                         p_.tunnel_port,
                         p_.tunnel_user,
                         p_.tunnel_auth_type,
                         expanded(p_.tunnel_key_path),
                         ssh::known_hosts_path()};
    std::optional<std::uint16_t> live;
    if (p_.use_tunnel == true) live = live_tunnel_port(*tunnel_);
    return build_ssh_command(s, live, working_folder);
  }

 private:
  SftpEndpoint endpoint() const {
    return SftpEndpoint{p_.host,
                        p_.port,
                        p_.use_tunnel,
                        p_.tunnel_host,
                        p_.tunnel_port,
                        p_.tunnel_user,
                        p_.tunnel_auth_type,
                        p_.tunnel_pass,
                        p_.tunnel_key_path,
                        p_.tunnel_passphrase,
                        tunnel_};
  }

  SftpCredentials credentials() const { return {p_.user, p_.pass, p_.key_path, p_.passphrase}; }

  // Runs `op(slot, login)` on the blocking pool with the cached connection's slot, once the
  // endpoint (and its tunnel) resolves to a login.
  template <class T, class Op>
  Task<T> on_cached(Op op) {
    auto body = [ep = endpoint(), cred = credentials(), slot = session_,
                 op = std::move(op)]() -> Result<T> {
      auto login = resolve_login(ep, cred);
      if (!login) return unexpected(login.error());
      return op(*slot, *login);
    };
    co_return co_await common::run_blocking(std::move(body));
  }

  fs_sftp::SftpParams p_;
  std::string auth_type_;
  fs_sftp::SessionSlotPtr session_;
  TunnelSlotPtr tunnel_;
};

// A new content on a connection of its own, open from open_write to commit.
struct UploadState {
  std::mutex mutex;  // one job at a time, the clean-up of a dropped writer included
  std::optional<fs_sftp::SftpSession> session;
  std::optional<fs_sftp::Replacement> replacing;  // declared after the session it needs
  std::optional<std::uint32_t> mode;
  bool broken = false;

  ~UploadState() {
    replacing.reset();
    session.reset();
  }
};

class SftpWriter final : public fm_core::rpc::FileWriter {
 public:
  explicit SftpWriter(std::shared_ptr<UploadState> state) : state_(std::move(state)) {}
  SftpWriter(const SftpWriter&) = delete;
  SftpWriter& operator=(const SftpWriter&) = delete;

  // Not committed: remove the temporary file and say goodbye, on the pool.
  ~SftpWriter() override {
    if (done_) return;
    auto cleanup = [state = state_] {
      std::lock_guard lock(state->mutex);
      if (state->session && state->replacing)
        fs_sftp::abandon_replace(*state->session, *state->replacing);
      state->replacing.reset();
      state->session.reset();
    };
    net::post(common::blocking_pool(), std::move(cleanup));
  }

  Task<void> write(Bytes chunk) override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (done_) co_return unexpected(common::remote("Upload already finished"));
    auto job = [state = state_, chunk = std::move(chunk)]() -> Result<void> {
      std::lock_guard lock(state->mutex);
      if (state->broken || !state->replacing)
        return unexpected(common::remote("Upload already failed"));
      auto written = state->replacing->file->write_queued(chunk);
      if (!written) state->broken = true;
      return written;
    };
    co_return co_await common::run_blocking(std::move(job));
  }

  Task<void> commit() override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (done_) co_return unexpected(common::remote("Upload already finished"));
    auto job = [state = state_]() -> Result<void> {
      std::lock_guard lock(state->mutex);
      if (state->broken || !state->replacing)
        return unexpected(common::remote("Upload already failed"));
      auto finished = fs_sftp::finish_replace(*state->session, *state->replacing, state->mode);
      // Finished either way: a failure has removed the temporary file already.
      state->replacing.reset();
      state->session.reset();
      return finished;
    };
    auto committed = co_await common::run_blocking(std::move(job));
    done_ = true;
    co_return committed;
  }

 private:
  std::shared_ptr<UploadState> state_;
  bool done_ = false;
  OM_THREAD_CHECKER();
};

Task<std::unique_ptr<fm_core::rpc::FileWriter>> LocalSftpRpc::open_write(
    std::string path, std::optional<std::uint32_t> mode,
    std::optional<std::uint64_t> /*size_hint*/) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto state = std::make_shared<UploadState>();
  state->mode = mode;
  auto ep = endpoint();
  auto cred = credentials();
  auto body = [ep = std::move(ep), cred = std::move(cred), path = std::move(path),
               state]() -> Result<void> {
    std::lock_guard lock(state->mutex);
    auto login = resolve_login(ep, cred);
    if (!login) return unexpected(login.error());
    auto s = fs_sftp::connect_sftp(*login);
    if (!s) return unexpected(s.error());
    state->session.emplace(std::move(*s));
    auto replacing = fs_sftp::begin_replace(*state->session, path);
    if (!replacing) {
      state->session.reset();
      return unexpected(replacing.error());
    }
    state->replacing.emplace(std::move(*replacing));
    return {};
  };
  auto opened = co_await common::run_blocking(std::move(body));
  if (!opened) {
    // The connection says goodbye on the pool, not here.
    net::post(common::blocking_pool(), [state = std::move(state)]() mutable { state.reset(); });
    co_return unexpected(std::move(opened.error()));
  }
  co_return std::make_unique<SftpWriter>(std::move(state));
}

}  // namespace
}  // namespace fs_sftp

fm_core::rpc::ProviderPtr fs_sftp::connect_sftp(const SftpParams& params) {
  return std::make_shared<fs_sftp::LocalSftpRpc>(params);
}

}  // namespace virtualfs
