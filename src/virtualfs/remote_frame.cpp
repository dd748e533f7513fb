#include "virtualfs/remote_frame.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/timeouts.hpp"
#include "virtualfs/fs_local.hpp"

namespace virtualfs::remote_frame {

std::string icon_for(std::string_view path, std::string_view protocol_icon) {
  if (path.empty() || path == "/" || path == "\\") return std::string(protocol_icon);
  return std::string(kFolderIcon);
}

std::string display_name(std::string_view name, std::string_view host) {
  return std::string(name.empty() ? host : name);
}

// The length alone picks the format: "2024-05-01 10:30" has 16 characters and gets ":00" appended,
// so both forms share one parser.
std::int64_t parse_date_str(std::string_view text) {
  if (text.size() == 19) return local_rpc::parse_date_str(text);
  if (text.size() == 16) return local_rpc::parse_date_str(std::string(text) + ":00");
  return 0;
}

std::optional<std::chrono::seconds> RemoteProviderFrame::content_wait() const {
  return common::request_timeout();
}

bool ChunkChannel::send(ChunkMessage message) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return receiver_closed_ || queue_.size() < kCapacity; });
  if (receiver_closed_) return false;
  queue_.push_back(std::move(message));
  changed_.notify_all();
  if (waiting_timer_ != nullptr) {
    // The timer lives in the sleeping receiver's frame, which stays suspended on it until this
    // cancel runs on the receiver's executor.
    net::post(*waiting_executor_, [timer = waiting_timer_] { timer->cancel(); });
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

std::optional<ChunkMessage> ChunkChannel::take_locked() {
  if (queue_.empty()) return std::nullopt;
  ChunkMessage m = std::move(queue_.front());
  queue_.pop_front();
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
  // Declared after the timer, so it is destroyed first and the slot is cleared while the timer
  // still exists.
  WaitRegistration registration{mutex_, waiting_timer_};
  for (;;) {
    std::optional<ChunkMessage> message;
    bool ended = false;
    {
      // Looking at the queue and registering the timer happen under one lock, so a message cannot
      // arrive unnoticed between the two.
      std::lock_guard lock(mutex_);
      message = take_locked();
      ended = !message && sender_closed_;
      if (!message && !ended) {
        timer.expires_at(net::steady_timer::time_point::max());
        waiting_timer_ = &timer;
        waiting_executor_ = executor;
      }
    }
    if (message) co_return message;
    if (ended) co_return std::nullopt;
    boost::system::error_code ec;
    // The expiry is the largest time point, so a cancel is what ends this wait. Its error code is
    // ignored and the loop looks at the queue again.
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

void ChunkChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
  changed_.notify_all();
}

}  // namespace virtualfs::remote_frame
