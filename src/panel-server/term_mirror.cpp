#include "panel-server/term_mirror.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace panel_server {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::uint64_t TermScrollback::append(std::shared_ptr<const Bytes> chunk) {
  const std::uint64_t seq = next_seq_++;
  total_bytes_ += chunk->size();
  chunks_.push_back(NumberedChunk{seq, std::move(chunk)});
  // With the default limit, 128 chunks of 2048 bytes fill it exactly; the 129th makes 264,192 and
  // drops one. A chunk larger than the limit would drop everything, itself included, yet its
  // number stays used.
  while (total_bytes_ > limit_ && !chunks_.empty()) {
    total_bytes_ -= chunks_.front().bytes->size();
    chunks_.pop_front();
  }
  return seq;
}

Bytes TermScrollback::snapshot() const {
  Bytes out;
  out.reserve(total_bytes_);
  for (const auto& c : chunks_) out += *c.bytes;
  return out;
}

void TermMirror::append_and_send(Bytes chunk) {
  auto bytes = std::make_shared<const Bytes>(std::move(chunk));
  NumberedChunk numbered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    numbered.seq = scrollback_.append(bytes);
  }
  numbered.bytes = std::move(bytes);
  // Sent after the unlock; one task per side keeps the order of the numbers.
  (void)tx_.send(std::move(numbered));
}

TermAttach TermMirror::attach() const {
  TermAttach out;
  std::lock_guard<std::mutex> lock(mutex_);
  // A chunk may be appended but not yet sent when the lock is taken here. If that is number 7,
  // start_seq is 8 and 7 still arrives on `live`, which is why receivers must drop lower numbers.
  out.live = tx_.subscribe();
  out.snapshot = scrollback_.snapshot();
  out.start_seq = scrollback_.next_seq();
  return out;
}

struct MirrorTask {
  // While a socket has all its chunks unread the mirror reads no more output, and so the shell
  // waits; a socket that reads nothing for `grace` is taken for one whose client stopped
  // reading, and let go.
  static net::awaitable<void> run(std::shared_ptr<TermMirror> mirror,
                                  common::BroadcastReceiver<Bytes> output,
                                  std::chrono::steady_clock::duration grace) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
      auto got = co_await output.recv();
      if (got) {
        if (!mirror->tx_.has_room()) co_await wait_for_room(mirror->tx_, timer, grace);
        mirror->append_and_send(std::move(*got));
      } else if (got.error().is_closed()) {
        co_return;
      }
      // Lagged: the missed chunks are gone for good; go on with the oldest still held.
    }
  }

  static net::awaitable<void> wait_for_room(const common::Broadcast<NumberedChunk>& tx,
                                            net::steady_timer& timer,
                                            std::chrono::steady_clock::duration grace) {
    tx.mark_progress();
    for (;;) {
      timer.expires_after(grace);
      auto room = tx.room();
      auto tick = timer.async_wait(net::use_awaitable);
      auto either = std::move(room) || std::move(tick);
      const auto woke = co_await std::move(either);
      if (woke.index() == 0) co_return;
      (void)tx.let_go_stalled();
    }
  }
};

namespace {
constexpr common::LogFailure kLogFailure("[API] terminal mirror");
}  // namespace

std::shared_ptr<TermMirror> TermMirror::start(Output output, net::any_io_executor executor,
                                              std::chrono::steady_clock::duration stall_grace) {
  auto mirror = std::make_shared<TermMirror>();
  auto rx = output.subscribe();
  output.reset();
  net::co_spawn(executor, MirrorTask::run(mirror, std::move(rx), stall_grace), kLogFailure);
  return mirror;
}

struct TermMirrorRuntime::Impl {
  net::io_context ioc{1};
  // Keeps run() from returning while no handler is pending; optional so that the destructor can
  // release it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{
      net::make_work_guard(ioc)};
  std::thread thread;
};

TermMirrorRuntime::TermMirrorRuntime() : impl_(std::make_unique<Impl>()) {}

TermMirrorRuntime::~TermMirrorRuntime() {
  impl_->work.reset();
  // The mirror tasks may wait forever for output, so run() is made to return with them unfinished.
  // The join must follow before Impl, which the thread uses, is destroyed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

net::any_io_executor TermMirrorRuntime::executor() { return impl_->ioc.get_executor(); }

void TermMirrorRuntime::run() {
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (...) {
        common::log_exception("[API] terminal mirror", std::current_exception());
      }
    }
  });
}

TermMirrors start_term_mirrors(TermMirror::Output left, TermMirror::Output right) {
  TermMirrors out;
  out.runtime = std::make_unique<TermMirrorRuntime>();
  out.left = TermMirror::start(std::move(left), out.runtime->executor());
  out.right = TermMirror::start(std::move(right), out.runtime->executor());
  // Started last, when both subscriptions already exist.
  out.runtime->run();
  return out;
}

}  // namespace panel_server
