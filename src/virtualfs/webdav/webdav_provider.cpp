#include "virtualfs/webdav/webdav_provider.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/thread_check.hpp"
#include "common/unique_fd.hpp"
#include "om-platform/local_disk.hpp"
#include "virtualfs/local/local_provider.hpp"
#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/remote/remote_jobs.hpp"
#include "virtualfs/webdav/webdav_client.hpp"

namespace virtualfs {

namespace {

namespace net = boost::asio;
using common::Result;
using common::unexpected;
using fm_core::Bytes;
using fm_core::ProgressCallback;
using fm_core::RemoteFileEntry;
using fs_webdav::ProgressChannel;
using fs_webdav::WebDAVConfig;
template <class T>
using Task = fm_core::rpc::FileSystemRpc::Task<T>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kProgressRoom = 100;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

using OutcomeChannel = net::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  fs_webdav::Outcome<void>)>;

// Closes a channel when its reader stops reading, so a transfer still feeding it stops too.
template <class Channel>
struct CloseOnExit {
  std::shared_ptr<Channel> channel;
  ~CloseOnExit() {
    if (channel) channel->close();
  }
};

constexpr common::LogFailure kLogFailure("webdav transfer");

net::awaitable<void> download_job(WebDAVConfig config, std::string path, std::string target) {
  auto channel = remote::ChunkChannel::make();
  remote::ChunkSender sender(channel);
  auto started = co_await fs_webdav::start_webdav_download(std::move(config), std::move(path),
                                                           std::move(sender));
  if (!started) {
    channel->close_receiver();
    remote::report_download_error(std::cerr, started.error());
    co_return;
  }
  // The writer blocks on the disk and on the transfer, so it gets a thread of its own; this
  // coroutine waits for its outcome on the job's executor.
  auto done = std::make_shared<OutcomeChannel>(fs_webdav::channel_executor(), 1);
  auto write = [channel, target, done] {
    done->try_send(boost::system::error_code{}, remote::write_download(target, *channel));
  };
  std::thread(std::move(write)).detach();
  auto [ec, written] = co_await done->async_receive(net::as_tuple(net::use_awaitable));
  if (ec) {
    remote::report_download_error(std::cerr, ec.message());
    co_return;
  }
  if (!written) {
    remote::report_download_error(std::cerr, written.error());
    co_return;
  }
  remote::report_download_success(std::cerr, target);
  dialogs::open_downloaded_file(target);
}

net::awaitable<void> put_with_progress(WebDAVConfig config, std::string path, Bytes data,
                                       std::shared_ptr<ProgressChannel> progress,
                                       std::shared_ptr<OutcomeChannel> done) {
  auto r = co_await fs_webdav::upload_webdav_file_with_progress(
      std::move(config), std::move(path), std::move(data), std::move(progress));
  done->try_send(boost::system::error_code{}, std::move(r));
}

// A new content PUT to a temporary name beside its target as its chunks come, and moved
// onto the target at commit. The PUT runs on a thread of its own, taking the chunks from a
// bounded channel; each write waits for room on the pool, never on the main thread.
class WebDavWriter final : public fm_core::rpc::FileWriter {
 public:
  WebDavWriter(WebDAVConfig config, std::string target)
      : config_(std::move(config)),
        target_(std::move(target)),
        temp_(remote::part_path_beside(target_)),
        body_(remote::ChunkChannel::make()),
        done_(std::make_shared<OutcomeChannel>(fs_webdav::channel_executor(), 1)) {
    std::thread([config = config_, temp = temp_, body = body_, done = done_] {
      auto put = fs_webdav::put_from_channel(config, temp, *body);
      done->try_send(boost::system::error_code{}, std::move(put));
    }).detach();
  }
  WebDavWriter(const WebDavWriter&) = delete;
  WebDavWriter& operator=(const WebDavWriter&) = delete;

  // Not committed: the PUT sees its body end without the end marker and gives up.
  ~WebDavWriter() override {
    body_->close_sender();
  }

  Task<void> write(Bytes chunk) override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (finished_) co_return unexpected(common::remote("Upload already finished"));
    auto send = [body = body_, chunk = std::move(chunk)]() mutable {
      return body->send(remote::ChunkMessage::chunk(std::move(chunk)));
    };
    auto sent = co_await common::run_blocking(std::move(send));
    if (!sent) co_return give_up(sent.error());
    if (*sent) co_return Result<void>{};
    // The PUT ended early: its outcome says why.
    finished_ = true;
    co_return co_await put_outcome();
  }

  Task<void> commit() override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (finished_) co_return unexpected(common::remote("Upload already finished"));
    finished_ = true;
    auto send = [body = body_] { return body->send(remote::ChunkMessage::end()); };
    auto sent = co_await common::run_blocking(std::move(send));
    if (!sent) co_return give_up(sent.error());
    auto put = co_await put_outcome();
    if (!put) co_return put;
    auto cfg = config_;
    auto moved = co_await fs_webdav::rename_webdav_entry(std::move(cfg), temp_, target_);
    if (moved) co_return Result<void>{};
    auto again = config_;
    auto removed = co_await fs_webdav::delete_webdav_entry(std::move(again), temp_);
    (void)removed;
    co_return unexpected(common::remote(std::move(moved.error())));
  }

 private:
  // The pool could not run a step: the PUT is told the body will not be finished.
  Result<void> give_up(common::AppError why) {
    finished_ = true;
    body_->close_sender();
    return unexpected(std::move(why));
  }

  Task<void> put_outcome() {
    auto [ec, put] = co_await done_->async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return unexpected(common::remote(ec.message()));
    if (!put) co_return unexpected(common::remote(std::move(put.error())));
    co_return Result<void>{};
  }

  WebDAVConfig config_;
  std::string target_;
  std::string temp_;
  std::shared_ptr<remote::ChunkChannel> body_;
  std::shared_ptr<OutcomeChannel> done_;
  bool finished_ = false;
  OM_THREAD_CHECKER();
};

// The local file goes up chunk by chunk through a writer, so memory does not grow with it; a
// failure leaves the remote file as it was.
net::awaitable<void> upload_job(WebDAVConfig config, std::string remote_target,
                                std::string local_path) {
  auto open = [local_path = std::move(local_path)]() -> Result<int> {
    const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(common::io(common::os_error_text(errno)));
    return fd;
  };
  auto opened = co_await common::run_blocking(std::move(open));
  if (!opened) {
    remote::report_upload_error(std::cerr, opened.error().text());
    co_return;
  }
  auto fd = std::make_shared<common::UniqueFd>(*opened);
  WebDavWriter writer(std::move(config), std::move(remote_target));
  for (;;) {
    auto read = [fd]() -> Result<Bytes> {
      Bytes chunk(fm_core::rpc::kTransferChunk, '\0');
      for (;;) {
        const ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
        if (n >= 0) {
          chunk.resize(static_cast<std::size_t>(n));
          return chunk;
        }
        if (errno != EINTR) return unexpected(common::io(common::os_error_text(errno)));
      }
    };
    auto chunk = co_await common::run_blocking(std::move(read));
    if (!chunk) {
      remote::report_upload_error(std::cerr, chunk.error().text());
      co_return;
    }
    if (chunk->empty()) break;
    auto written = co_await writer.write(std::move(*chunk));
    if (!written) {
      remote::report_upload_error(std::cerr, written.error().text());
      co_return;
    }
  }
  auto committed = co_await writer.commit();
  if (!committed) remote::report_upload_error(std::cerr, committed.error().text());
}

std::optional<std::string> user_of(const fs_webdav::WebdavParams& p) {
  return p.user && !p.user->empty() ? p.user : std::nullopt;
}

class LocalWebDavRpc final : public remote::RemoteProviderFrame {
 public:
  LocalWebDavRpc(const fs_webdav::WebdavParams& p, std::optional<net::any_io_executor> executor)
      : RemoteProviderFrame(remote::display_name(p.name, p.host),
                            "webdav://" + user_of(p).value_or("") + "@" + p.host,
                            remote::kNetDriveIcon),
        host_(p.host),
        user_(user_of(p)),
        pass_(p.pass),
        remote_path_(p.remote_path),
        executor_(std::move(executor)) {}

  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_await remember_executor();
    auto cfg = config();
    auto listing = co_await fs_webdav::list_webdav_directory(std::move(cfg), std::move(path));
    if (!listing) co_return unexpected(common::remote(std::move(listing.error())));
    std::vector<RemoteFileEntry> out;
    out.reserve(listing->folders.size() + listing->files.size());
    auto time_of = [](const fs_webdav::ListedEntry& e) {
      return e.modified_unix ? *e.modified_unix : fs_webdav::parse_date_str(e.modified);
    };
    for (auto& f : listing->folders) {
      out.push_back(RemoteFileEntry{std::move(f.name), true, 0, time_of(f), std::nullopt});
    }
    for (auto& f : listing->files) {
      out.push_back(RemoteFileEntry{std::move(f.name), false, f.size, time_of(f), std::nullopt});
    }
    co_return out;
  }

  Task<void> create_directory(std::string parent, std::string name,
                              std::optional<std::uint32_t>) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_await remember_executor();
    auto cfg = config();
    std::string path = remote::join_remote_path(parent, name);
    auto r = co_await fs_webdav::create_webdav_directory(std::move(cfg), std::move(path));
    if (!r) co_return unexpected(common::remote(std::move(r.error())));
    co_return Result<void>{};
  }

  Task<void> delete_entries(std::vector<std::string> paths) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_await remember_executor();
    for (auto& p : paths) {
      auto cfg = config();
      auto r = co_await fs_webdav::delete_webdav_entry(std::move(cfg), std::move(p));
      if (!r) co_return unexpected(common::remote(std::move(r.error())));
    }
    co_return Result<void>{};
  }

  Task<void> rename_entry(std::string old_path, std::string new_path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_await remember_executor();
    auto cfg = config();
    auto r = co_await fs_webdav::rename_webdav_entry(std::move(cfg), std::move(old_path),
                                                     std::move(new_path));
    if (!r) co_return unexpected(common::remote(std::move(r.error())));
    co_return Result<void>{};
  }

  // The size is the reply's Content-Length; the body stops arriving once the reader is gone.
  Task<std::unique_ptr<fm_core::rpc::FileReader>> open_read(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_await remember_executor();
    auto channel = remote::ChunkChannel::make();
    auto cfg = config();
    remote::ChunkSender sender(channel);
    auto started = co_await fs_webdav::start_webdav_download(std::move(cfg), std::move(path),
                                                             std::move(sender));
    if (!started) {
      channel->close_receiver();
      co_return unexpected(common::remote(std::move(started.error())));
    }
    co_return std::make_unique<remote::ChannelReader>(
        channel, *started, "Transfer ended before the end of the file");
  }

  Task<void> write_file(std::string path, Bytes data, std::optional<std::uint32_t>,
                        ProgressCallback progress) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_await remember_executor();
    auto ex = co_await net::this_coro::executor;
    auto counts = std::make_shared<ProgressChannel>(fs_webdav::channel_executor(), kProgressRoom);
    CloseOnExit<ProgressChannel> closer{counts};
    auto done = std::make_shared<OutcomeChannel>(fs_webdav::channel_executor(), 1);
    auto cfg = config();
    net::co_spawn(ex,
                  put_with_progress(std::move(cfg), std::move(path), std::move(data), counts, done),
                  kLogFailure);
    // The first count passes at once, later ones at most every 100 ms.
    auto last_relay = Clock::now() - 2 * kProgressEvery;
    for (;;) {
      auto [ec, count] = co_await counts->async_receive(net::as_tuple(net::use_awaitable));
      if (ec) break;
      const auto now = Clock::now();
      if (now - last_relay >= kProgressEvery) {
        last_relay = now;
        if (progress) progress(count);
      }
    }
    auto [ec, r] = co_await done->async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return unexpected(common::remote(ec.message()));
    if (!r) co_return unexpected(common::remote(std::move(r.error())));
    co_return Result<void>{};
  }

  Task<std::unique_ptr<fm_core::rpc::FileWriter>> open_write(
      std::string path, std::optional<std::uint32_t> /*mode*/,
      std::optional<std::uint64_t> /*size_hint*/) override {
    OM_ASSERT_ON_OWNER_THREAD();
    co_await remember_executor();
    co_return std::make_unique<WebDavWriter>(config(), std::move(path));
  }

  void request_file_download(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (!executor_) return;
    std::string target =
        (remote::download_folder() / remote::download_file_name(path)).string();
    net::co_spawn(*executor_, download_job(config(), std::move(path), std::move(target)),
                  kLogFailure);
  }

  void trigger_file_upload(std::string remote_dir, std::string file_name,
                           std::string local_path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (!executor_) return;
    std::string target = remote::join_remote_path(remote_dir, file_name);
    net::co_spawn(*executor_, upload_job(config(), std::move(target), std::move(local_path)),
                  kLogFailure);
  }

 private:
  WebDAVConfig config() const { return WebDAVConfig{host_, user_, pass_, remote_path_}; }

  net::awaitable<void> remember_executor() {
    if (!executor_) executor_ = co_await net::this_coro::executor;
  }

  const std::string host_;
  const std::optional<std::string> user_;
  const std::optional<std::string> pass_;
  const std::optional<std::string> remote_path_;
  std::optional<net::any_io_executor> executor_;
};

}  // namespace

namespace fs_webdav {

fm_core::rpc::ProviderPtr connect_webdav(const WebdavParams& params,
                                         std::optional<boost::asio::any_io_executor> executor) {
  return std::make_shared<LocalWebDavRpc>(params, std::move(executor));
}

}  // namespace fs_webdav
}  // namespace virtualfs
