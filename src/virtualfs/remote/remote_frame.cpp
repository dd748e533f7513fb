/*
 * Moves the bytes of a remote file from a blocking sending thread to one receiver, and keeps a
 * per-account record of what broken replacements left on a server. The sender pushes messages into
 * ChunkChannel; ChannelReader::read regroups them into chunks of bounded size, and collect_whole
 * joins such chunks into the single buffer that read_file returns. One mutex guards the channel's
 * queue, flags and timer slot. Blocked threads on either end share one condition variable, while a
 * sleeping coroutine is woken through its timer. Leftovers sit in a process-wide map under a lock
 * of its own.
 */
#include "virtualfs/remote/remote_frame.hpp"

#include <random>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/timeouts.hpp"
#include "virtualfs/local/local_provider.hpp"

namespace virtualfs::remote {

std::string icon_for(std::string_view path, std::string_view protocol_icon) {
  if (path.empty() || path == "/" || path == "\\") return std::string(protocol_icon);
  return std::string(kFolderIcon);
}

std::string display_name(std::string_view name, std::string_view host) {
  return std::string(name.empty() ? host : name);
}

std::int64_t parse_local_ymd_hms_or_hm(std::string_view text) {
  // The length alone picks the form: "2024-05-01 12:30" has 16 characters and gains ":00" to reach
  // the 19 of the full form.
  if (text.size() == 19) return local_rpc::parse_date_str(text);
  if (text.size() == 16) return local_rpc::parse_date_str(std::string(text) + ":00");
  return 0;
}

std::optional<std::chrono::seconds> RemoteProviderFrame::content_wait() const {
  return common::request_timeout();
}

RemoteProviderFrame::Task<fm_core::Bytes> RemoteProviderFrame::read_file(
    std::string path, fm_core::ProgressCallback progress) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto reader = co_await open_read(std::move(path));
  if (!reader) co_return common::unexpected(std::move(reader.error()));
  co_return co_await collect_whole(std::move(*reader), std::move(progress));
}

bool ChunkChannel::send(ChunkMessage message) {
  std::unique_lock lock(mutex_);
  // Taken before the message is moved into the queue, which would leave its size unknown.
  const std::size_t bytes = message.data.size();
  // With 3 MiB queued, a chunk of 1 MiB just fits and one of 2 MiB waits; an empty queue admits a
  // message of any size, or an oversized one would wait forever.
  changed_.wait(lock, [&] {
    return receiver_closed_ || queue_.empty() ||
           (queue_.size() < kCapacity && queued_bytes_ + bytes <= kCapacityBytes);
  });
  if (receiver_closed_) return false;
  queued_bytes_ += bytes;
  queue_.push_back(std::move(message));
  changed_.notify_all();
  if (waiting_timer_ != nullptr) {
    // The timer lives in the sleeping receiver's frame, which stays suspended on it until this
    // cancel runs on the receiver's executor.
    net::post(*waiting_executor_, [timer = waiting_timer_] { timer->cancel(); });
    // Cleared so that a second send before the receiver wakes posts no further cancel, which could
    // run after the receiver's frame and its timer are gone.
    waiting_timer_ = nullptr;
  }
  return true;
}

void ChunkChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  changed_.notify_all();
  if (waiting_timer_ != nullptr) {
    net::post(*waiting_executor_, [timer = waiting_timer_] { timer->cancel(); });
    waiting_timer_ = nullptr;
  }
}

// The caller must hold mutex_. Taking a message frees room, so blocked senders are woken to test
// their condition again.
std::optional<ChunkMessage> ChunkChannel::take_locked() {
  if (queue_.empty()) return std::nullopt;
  ChunkMessage m = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= m.data.size();
  changed_.notify_all();
  return m;
}

std::optional<ChunkMessage> ChunkChannel::receive_blocking() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
  return take_locked();
}

namespace {
// Unregisters the receiver's timer however its frame ends, so no sender posts to it later.
struct WaitRegistration {
  std::mutex& mutex;
  net::steady_timer*& slot;
  ~WaitRegistration() {
    std::lock_guard lock(mutex);
    slot = nullptr;
  }
};
}  // namespace

net::awaitable<std::optional<ChunkMessage>> ChunkChannel::receive() {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  // Declared after the timer and so destroyed before it: the slot is emptied while the timer still
  // exists.
  WaitRegistration registration{mutex_, waiting_timer_};
  for (;;) {
    std::optional<ChunkMessage> message;
    bool ended = false;
    {
      std::lock_guard lock(mutex_);
      message = take_locked();
      ended = !message && sender_closed_;
      if (!message && !ended) {
        // The timer never expires by itself; only a cancel ends the wait. Its slot is filled under
        // the same lock that found the queue empty, so no message can slip in unnoticed between
        // the look and the registration.
        timer.expires_at(net::steady_timer::time_point::max());
        waiting_timer_ = &timer;
        waiting_executor_ = executor;
      }
    }
    if (message) co_return message;
    if (ended) co_return std::nullopt;
    // A cancelled wait reports an error code, which is ignored: the loop looks at the queue again
    // instead.
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

void ChunkChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  changed_.notify_all();
}

ChannelReader::Task<fm_core::Bytes> ChannelReader::read() {
  OM_ASSERT_ON_OWNER_THREAD();
  // A failure is final, and any bytes gathered by the read that met it are dropped. With a chunk
  // limit N and messages of 0.6 N, the first read gathers 1.2 N, returns N and keeps 0.2 N for the
  // next.
  if (failed_) co_return common::unexpected(*failed_);
  fm_core::Bytes out = std::move(pending_);
  pending_.clear();
  while (!ended_ && out.size() < fm_core::rpc::kTransferChunk) {
    auto message = co_await channel_->receive();
    if (!message || message->is_error) {
      failed_ = common::remote(message ? std::move(message->data) : cut_off_text_);
      channel_->close_receiver();
      co_return common::unexpected(*failed_);
    }
    if (message->data.empty()) {
      // Bytes gathered so far are still returned; the next read finds nothing pending and returns
      // an empty chunk, which is the caller's end of file.
      ended_ = true;
      break;
    }
    out += message->data;
  }
  if (out.size() > fm_core::rpc::kTransferChunk) {
    pending_ = out.substr(fm_core::rpc::kTransferChunk);
    out.resize(fm_core::rpc::kTransferChunk);
  }
  co_return out;
}

net::awaitable<common::Result<fm_core::Bytes>> collect_whole(
    std::unique_ptr<fm_core::rpc::FileReader> reader, fm_core::ProgressCallback progress) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kReportEvery = std::chrono::milliseconds(100);
  fm_core::Bytes data;
  auto last_report = Clock::now();
  for (;;) {
    auto chunk = co_await reader->read();
    if (!chunk) co_return common::unexpected(std::move(chunk.error()));
    if (chunk->empty()) break;
    // Tested before appending, so exactly kWholeReadLimit bytes still pass and the buffer never
    // grows beyond it.
    if (data.size() + chunk->size() > kWholeReadLimit) {
      reader.reset();
      co_return common::unexpected(common::remote(std::string(kWholeReadTooLarge)));
    }
    data += *chunk;
    const auto now = Clock::now();
    if (progress && now - last_report >= kReportEvery) {
      last_report = now;
      progress(data.size());
    }
  }
  co_return data;
}

namespace {

struct LeftoverBook {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<Leftover>> by_account;
};

LeftoverBook& leftover_book() {
  // Never destroyed, like the blocking pool whose jobs use it: the process does not wait for
  // them at exit, and one may still remember a leftover while it ends.
  static auto& book = *new LeftoverBook;
  return book;
}

}  // namespace

void remember_leftover(const std::string& account, Leftover leftover) {
  auto& book = leftover_book();
  std::lock_guard lock(book.mutex);
  book.by_account[account].push_back(std::move(leftover));
}

std::vector<Leftover> take_leftovers(const std::string& account) {
  auto& book = leftover_book();
  std::lock_guard lock(book.mutex);
  auto it = book.by_account.find(account);
  if (it == book.by_account.end()) return {};
  auto out = std::move(it->second);
  book.by_account.erase(it);
  return out;
}

void tidy_leftovers(const std::string& account, const std::function<bool(const Leftover&)>& tidy) {
  auto leftovers = take_leftovers(account);
  // The book's lock is not held while tidy runs. If the second of three leftovers meets a broken
  // connection, the second and third are put back and the first stays forgotten.
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    if (tidy(leftovers[i])) continue;
    for (std::size_t j = i; j < leftovers.size(); ++j)
      remember_leftover(account, std::move(leftovers[j]));
    return;
  }
}

std::string part_name(std::string_view file_name) {
  // One generator per thread, so no lock is needed. "a.txt" becomes ".a.txt.part-" followed by up
  // to 12 digits.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + std::string(file_name) + ".part-" + std::to_string(random() % 1'000'000'000'000ULL);
}

std::string part_path_beside(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return part_name(path);
  return std::string(path.substr(0, slash + 1)) + part_name(path.substr(slash + 1));
}

}  // namespace virtualfs::remote
