#include "virtualfs/ftp/ftp_provider.hpp"

#include <chrono>
#include <locale.h>
#include <memory>
#include <mutex>
#include <optional>
#include <time.h>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/calendar.hpp"
#include "common/run_blocking.hpp"
#include "common/thread_check.hpp"
#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/remote/remote_jobs.hpp"

namespace virtualfs::fs_ftp {

namespace {

// Month names are English in every listing, whatever the process's locale.
locale_t c_locale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// `text` read whole with `pattern`.
std::optional<std::tm> read_pattern(const std::string& text, const char* pattern) {
  std::tm tm{};
  const char* end = ::strptime_l(text.c_str(), pattern, &tm, c_locale());
  if (end == nullptr || *end != '\0') return std::nullopt;
  return tm;
}

std::optional<std::int64_t> local_seconds(const std::tm& fields) {
  return common::local_seconds(common::civil_of(fields));
}

}  // namespace

std::int64_t parse_date_str(std::string_view text) {
  return parse_date_str(text, std::time(nullptr));
}

std::int64_t parse_date_str(std::string_view text, std::time_t now) {
  const std::string t(text);
  for (const char* pattern : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"}) {
    if (auto tm = read_pattern(t, pattern))
      if (auto s = local_seconds(*tm)) return *s;
  }
  std::tm today{};
  ::localtime_r(&now, &today);
  const int year = today.tm_year + 1900;
  if (auto tm = read_pattern(std::to_string(year) + " " + t, "%Y %b %e %H:%M")) {
    // A listing shows the time instead of the year for recent files, so a date that would lie
    // ahead belongs to the previous year. A day of grace allows for the server's time zone.
    if (auto s = local_seconds(*tm); s && *s <= static_cast<std::int64_t>(now) + 86400) return *s;
    if (auto prev = read_pattern(std::to_string(year - 1) + " " + t, "%Y %b %e %H:%M"))
      if (auto s = local_seconds(*prev)) return *s;
  }
  if (auto tm = read_pattern(t, "%b %e %Y")) {
    tm->tm_hour = tm->tm_min = tm->tm_sec = 0;
    if (auto s = local_seconds(*tm)) return *s;
  }
  return 0;
}

namespace {

using common::Result;
using fm_core::Bytes;
using fm_core::ProgressCallback;
using fm_core::RemoteFileEntry;
using fs_ftp::Expected;
using fs_ftp::Login;
using fs_ftp::SessionSlot;
using remote::ChunkChannel;
using remote::ChunkSender;
namespace net = boost::asio;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr std::size_t kUploadPiece = 8192;

class LocalFtpRpc final : public remote::RemoteProviderFrame {
 public:
  explicit LocalFtpRpc(const fs_ftp::FtpParams& p)
      : RemoteProviderFrame(
            remote::display_name(p.name, p.host),
            "ftp://" + p.user + "@" + p.host + ":" + std::to_string(static_cast<unsigned>(p.port)),
            remote::kFtpIcon),
        login_{p.host, p.port, p.user, p.pass},
        session_(fs_ftp::make_session_slot()) {}

  Task<std::vector<RemoteFileEntry>> list_dir(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [login = login_, slot = session_, path = std::move(path)] {
      return fs_ftp::list_ftp_directory_cached(slot, login, path);
    };
    auto listing = co_await remote::run_remote(std::move(job));
    if (!listing) co_return common::unexpected(listing.error());
    std::vector<RemoteFileEntry> out;
    out.reserve(listing->folders.size() + listing->files.size());
    for (auto& d : listing->folders)
      out.push_back({std::move(d.name), true, 0, parse_date_str(d.date), std::nullopt});
    for (auto& f : listing->files)
      out.push_back({std::move(f.name), false, f.size, parse_date_str(f.date), std::nullopt});
    co_return out;
  }

  Task<void> create_directory(std::string parent, std::string name,
                              std::optional<std::uint32_t> /*mode*/) override {
    OM_ASSERT_ON_OWNER_THREAD();
    std::string path;
    if (!name.empty() && name.front() == '/') {
      path = name;
    } else if (parent.empty()) {
      path = name;
    } else if (parent.back() == '/') {
      path = parent + name;
    } else {
      path = parent + "/" + name;
    }
    auto job = [login = login_, slot = session_, path = std::move(path)] {
      return fs_ftp::create_ftp_directory_cached(slot, login, path);
    };
    co_return co_await remote::run_remote(std::move(job));
  }

  Task<void> delete_entries(std::vector<std::string> paths) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [login = login_, slot = session_, paths = std::move(paths)] {
      return fs_ftp::delete_ftp_entries_cached(slot, login, paths);
    };
    co_return co_await remote::run_remote(std::move(job));
  }

  Task<void> rename_entry(std::string old_path, std::string new_path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto job = [login = login_, slot = session_, from = std::move(old_path),
                to = std::move(new_path)] {
      return fs_ftp::rename_ftp_entry_cached(slot, login, from, to);
    };
    co_return co_await remote::run_remote(std::move(job));
  }

  // The file comes over a connection of its own, in chunks through a bounded channel; it
  // counts only once the server has confirmed the whole transfer.
  Task<std::unique_ptr<fm_core::rpc::FileReader>> open_read(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto channel = ChunkChannel::make();
    auto start = [login = login_, path = std::move(path), sender = ChunkSender(channel)]() mutable {
      return fs_ftp::start_ftp_download(login.host, login.port, login.user, login.password, path,
                                        std::move(sender));
    };
    auto started = co_await remote::run_remote(std::move(start));
    if (!started) {
      channel->close_receiver();
      co_return common::unexpected(started.error());
    }
    co_return std::make_unique<remote::ChannelReader>(
        channel, *started, "Transfer ended before the server confirmed it");
  }

  Task<std::unique_ptr<fm_core::rpc::FileWriter>> open_write(
      std::string path, std::optional<std::uint32_t> mode,
      std::optional<std::uint64_t> size_hint) override;

  Task<void> write_file(std::string path, Bytes data, std::optional<std::uint32_t> /*mode*/,
                        ProgressCallback progress) override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (path.find_first_of("\r\n") != std::string::npos)
      co_return common::unexpected(common::remote(std::string(fs_ftp::kLineBreakRefused)));
    auto executor = co_await net::this_coro::executor;
    auto report = progress ? std::make_shared<ProgressCallback>(std::move(progress)) : nullptr;
    auto job = [login = login_, slot = session_, path = std::move(path), data = std::move(data),
                report, executor]() {
      std::function<Expected<void>(fs_ftp::FtpSession&)> upload =
          [&](fs_ftp::FtpSession& session) -> Expected<void> {
        // Every attempt sends the whole data again, its totals starting from 0; the first
        // piece is reported at once.
        std::size_t position = 0;
        std::uint64_t total = 0;
        auto last = std::chrono::steady_clock::now() - std::chrono::milliseconds(200);
        auto next = [&]() -> Expected<std::string> {
          const std::size_t n = std::min(kUploadPiece, data.size() - position);
          if (n == 0) return std::string();
          std::string piece = data.substr(position, n);
          position += n;
          total += n;
          const auto now = std::chrono::steady_clock::now();
          if (now - last >= kProgressInterval) {
            last = now;
            // Posted behind nothing but earlier reports: the operation's own completion
            // reaches the main thread after them, so no report follows the answer.
            if (report) net::post(executor, [report, total] { (*report)(total); });
          }
          return piece;
        };
        auto rewind = [&] {
          position = 0;
          total = 0;
        };
        return fs_ftp::store_replacing(session, path, next, rewind);
      };
      return fs_ftp::with_cached_session<void>(slot, login, upload);
    };
    co_return co_await remote::run_remote(std::move(job));
  }

  void request_file_download(std::string path) override {
    OM_ASSERT_ON_OWNER_THREAD();
    auto target = remote::download_folder() / remote::download_file_name(path);
    remote::start_ftp_download_job(login_, std::move(path), std::move(target));
  }

  void trigger_file_upload(std::string folder, std::string name,
                           std::string local_source) override {
    OM_ASSERT_ON_OWNER_THREAD();
    remote::start_ftp_upload_job(login_, remote::join_remote_path(folder, name),
                                      std::move(local_source));
  }

 private:
  const Login login_;
  const SessionSlot session_;
};

// One new content on a connection of its own, held open from open_write to commit: the
// STOR to the temporary name stays open while chunks come in.
struct UploadState {
  std::mutex mutex;  // one job at a time, the clean-up of a dropped writer included
  Login login;
  std::optional<fs_ftp::FtpSession> session;
  std::string target;
  std::string temp;
  bool direct = false;  // the server refused the temporary name: writing onto the target
  bool broken = false;
  bool data_open = false;  // the STOR's data connection, whose final reply is still due
};

class FtpWriter final : public fm_core::rpc::FileWriter {
 public:
  explicit FtpWriter(std::shared_ptr<UploadState> state) : state_(std::move(state)) {}
  FtpWriter(const FtpWriter&) = delete;
  FtpWriter& operator=(const FtpWriter&) = delete;

  // Not committed: end the transfer and remove the temporary file, on the pool.
  ~FtpWriter() override {
    if (done_) return;
    auto cleanup = [state = state_] {
      std::lock_guard lock(state->mutex);
      if (!state->session) return;
      if (state->data_open) (void)state->session->finish_data();
      if (state->direct) return;
      fs_ftp::remove_temp(*state->session, state->temp);
      if (state->session->is_alive()) return;
      // A new connection removes it at once (connecting tidies the account's leftovers).
      const Login& l = state->login;
      if (auto fresh = fs_ftp::FtpSession::connect(l.host, l.port, l.user, l.password)) {
        (void)fresh->quit();
      }
    };
    net::post(common::blocking_pool(), std::move(cleanup));
  }

  Task<void> write(Bytes chunk) override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (done_) co_return common::unexpected(common::remote("Upload already finished"));
    auto job = [state = state_, chunk = std::move(chunk)]() -> Expected<void> {
      std::lock_guard lock(state->mutex);
      if (state->broken) return fs_ftp::unexpected(std::string("Upload already failed"));
      auto written = state->session->write_data(chunk);
      if (!written) state->broken = true;
      return written;
    };
    co_return co_await remote::run_remote(std::move(job));
  }

  Task<void> commit() override {
    OM_ASSERT_ON_OWNER_THREAD();
    if (done_) co_return common::unexpected(common::remote("Upload already finished"));
    auto job = [state = state_]() -> Expected<void> {
      std::lock_guard lock(state->mutex);
      if (state->broken) return fs_ftp::unexpected(std::string("Upload already failed"));
      auto& session = *state->session;
      state->data_open = false;
      if (auto confirmed = session.finish_data(); !confirmed) return confirmed;
      if (state->direct) {
        (void)session.quit();
        state->session.reset();
        return {};
      }
      // Where a rename would split the file's names or change its owner, the content goes
      // onto the target in place, copied on the server.
      Expected<void> renamed =
          fs_ftp::prepare_replacement(session, state->target, state->temp)
              ? fs_ftp::copy_on_server(session, state->login, state->temp, state->target)
              : session.rename(state->temp, state->target);
      if (!renamed && session.is_alive())
        renamed = fs_ftp::copy_on_server(session, state->login, state->temp, state->target);
      if (!renamed) return renamed;
      (void)session.quit();
      state->session.reset();
      return {};
    };
    auto committed = co_await remote::run_remote(std::move(job));
    // A successful commit needs no clean-up; a failed one leaves it to the destructor.
    if (committed) done_ = true;
    co_return committed;
  }

 private:
  std::shared_ptr<UploadState> state_;
  bool done_ = false;
  OM_THREAD_CHECKER();
};

LocalFtpRpc::Task<std::unique_ptr<fm_core::rpc::FileWriter>> LocalFtpRpc::open_write(
    std::string path, std::optional<std::uint32_t> /*mode*/,
    std::optional<std::uint64_t> /*size_hint*/) {
  OM_ASSERT_ON_OWNER_THREAD();
  if (path.find_first_of("\r\n") != std::string::npos)
    co_return common::unexpected(common::remote(std::string(fs_ftp::kLineBreakRefused)));
  auto state = std::make_shared<UploadState>();
  state->login = login_;
  state->target = std::move(path);
  state->temp = remote::part_path_beside(state->target);
  auto job = [state]() -> Expected<void> {
    std::lock_guard lock(state->mutex);
    const Login& l = state->login;
    auto session = fs_ftp::FtpSession::connect(l.host, l.port, l.user, l.password);
    if (!session) return fs_ftp::unexpected(session.error());
    if (auto opened = session->open_data("STOR", state->temp); !opened) {
      // Refused by a server that still answers: write onto the target itself.
      if (!session->is_alive()) return opened;
      if (auto direct = session->open_data("STOR", state->target); !direct) return direct;
      state->direct = true;
    }
    state->data_open = true;
    state->session.emplace(std::move(*session));
    return {};
  };
  auto opened = co_await remote::run_remote(std::move(job));
  if (!opened) co_return common::unexpected(std::move(opened.error()));
  co_return std::make_unique<FtpWriter>(std::move(state));
}

}  // namespace
}  // namespace virtualfs::fs_ftp

namespace virtualfs::fs_ftp {

fm_core::rpc::ProviderPtr connect_ftp(const FtpParams& params) {
  return std::make_shared<fs_ftp::LocalFtpRpc>(params);
}

}  // namespace virtualfs::fs_ftp
