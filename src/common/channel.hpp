#pragma once
// Channels between coroutines, also across threads and io_contexts:
//  - make_channel<T>(capacity): a bounded multi-producer, single-consumer queue;
//  - oneshot<T>(): a reply of at most one value;
//  - Broadcast<T>(capacity): every receiver sees every later value, or is told what it missed;
//    a sender may instead wait for its receivers (send_when_room) until it lets a stalled one go.
//
// Every handle may live on any thread; the shared state is guarded by a mutex held only for
// short bookkeeping (no value is destroyed and no handler runs under it). A waiting coroutine
// is always resumed on its own executor, never inline in the thread that woke it, and while it
// waits it counts as outstanding work of that executor (io_context::run does not return).
// If the waiter's execution context is destroyed first (a server thread stopped while a
// request waits for its reply), the waiting coroutine is destroyed with it and a later value is
// dropped, instead of being posted into freed memory.
//
// Waits support Asio's per-operation cancellation (e.g. the loser of `recv() || timer`): a
// cancelled wait throws boost::system::system_error(operation_aborted), as Asio's own
// operations do, and consumes nothing. The executor of a waiting coroutine must not run its
// handlers in parallel (an io_context with one thread, or a strand), as for any Asio object.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace common {

namespace net = boost::asio;

namespace detail {

class WaiterBase;

// The waiters still pending on one execution context.
struct WaitRegistry {
  std::mutex mutex;
  bool shut_down = false;
  std::list<std::shared_ptr<WaiterBase>> live;
};

// One per execution context that has ever had a waiter. Its shutdown (the first step of the
// context's destruction, before queued handlers are destroyed) destroys the handlers of every
// pending waiter, and with them the waiting coroutines.
class WaitService final : public net::execution_context::service {
 public:
  inline static net::execution_context::id id;

  explicit WaitService(net::execution_context& ctx)
      : net::execution_context::service(ctx), registry_(std::make_shared<WaitRegistry>()) {}

  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override;

  std::shared_ptr<WaitRegistry> registry_;
};

class WaiterBase {
 public:
  virtual ~WaiterBase() = default;

  // Adds the waiter to its context's registry, unless that context is shutting down.
  void enroll(std::shared_ptr<WaiterBase> self) {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    if (registry_->shut_down) return;
    registry_->live.push_front(std::move(self));
    position_ = registry_->live.begin();
    registered_ = true;
  }

 protected:
  friend class WaitService;

  // Destroys the handler without running it. Called once, after registered_ was cleared.
  virtual void drop_handler() = 0;

  // Guarded by registry_->mutex: true until completed or orphaned.
  std::shared_ptr<WaitRegistry> registry_;
  std::list<std::shared_ptr<WaiterBase>>::iterator position_;
  bool registered_ = false;
};

inline void WaitService::shutdown() {
  std::list<std::shared_ptr<WaiterBase>> orphans;
  {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    registry_->shut_down = true;
    orphans.swap(registry_->live);
    for (auto& w : orphans) w->registered_ = false;
  }
  // Outside the lock: destroying a coroutine may release channel handles, which wake others.
  for (auto& w : orphans) w->drop_handler();
}

// A suspended coroutine waiting for a V.
template <class V>
class Waiter : public WaiterBase {
 public:
  // Resumes the waiter on its own executor with (ec, value). Only the first call counts; a
  // value given later, or after the waiter's context was shut down, is dropped.
  // REQUIRES: the caller holds a shared_ptr to this waiter and no channel lock.
  virtual void complete(boost::system::error_code ec, V value) = 0;

  net::cancellation_slot slot() const { return slot_; }

 protected:
  net::cancellation_slot slot_;
};

template <class V, class Handler>
class HandlerWaiter final : public Waiter<V> {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(net::prefer(net::get_associated_executor(*handler_),
                          net::execution::outstanding_work.tracked)) {
    this->slot_ = net::get_associated_cancellation_slot(*handler_);
    net::execution_context& ctx = net::query(*work_, net::execution::context);
    this->registry_ = net::use_service<WaitService>(ctx).registry();
  }

  void complete(boost::system::error_code ec, V value) override {
    std::lock_guard<std::mutex> lock(this->registry_->mutex);
    if (!this->registered_) return;
    this->registered_ = false;
    this->registry_->live.erase(this->position_);  // the caller still holds *this
    auto resume = [handler = std::move(*handler_), slot = this->slot_, ec,
                   value = std::move(value)]() mutable {
      slot.clear();  // our cancellation handler must go before the coroutine goes on
      std::move(handler)(ec, std::move(value));
    };
    handler_.reset();
    // Posting under the registry lock: the context cannot finish its shutdown meanwhile, and
    // a posted function it has not run is destroyed by its scheduler, coroutine included.
    net::post(*work_, std::move(resume));
    work_.reset();
  }

 private:
  void drop_handler() override {
    handler_.reset();
    work_.reset();
  }

  using WorkExecutor =
      std::decay_t<decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                                        net::execution::outstanding_work.tracked))>;

  std::optional<Handler> handler_;
  std::optional<WorkExecutor> work_;
};

template <class V, class Handler>
std::shared_ptr<Waiter<V>> make_waiter(Handler handler) {
  auto w = std::make_shared<HandlerWaiter<V, Handler>>(std::move(handler));
  w->enroll(w);
  return w;
}

// Installed in a waiter's cancellation slot: asks the channel to give the wait up.
template <class State>
struct CancelWait {
  std::shared_ptr<State> state;
  // Weak: the waiter may be completed and freed before this handler is cleared. Locking it
  // also keeps its address from being reused by another waiter while the state searches.
  std::weak_ptr<WaiterBase> waiter;

  void operator()(net::cancellation_type type) {
    if (type == net::cancellation_type::none) return;
    if (auto w = waiter.lock()) state->cancel(w.get());
  }
};

template <class State, class V>
void install_cancel(const std::shared_ptr<State>& state, const std::shared_ptr<Waiter<V>>& w) {
  auto slot = w->slot();
  if (slot.is_connected()) {
    slot.template emplace<CancelWait<State>>(state, std::weak_ptr<WaiterBase>(w));
  }
}

template <class V>
void abort_wait(const std::shared_ptr<Waiter<V>>& w) {
  if (w) w->complete(net::error::operation_aborted, V{});
}

template <class V, class Init>
auto wait_for(Init init) {
  return net::async_initiate<const net::use_awaitable_t<>&, void(boost::system::error_code, V)>(
      std::move(init), net::use_awaitable);
}

// ---- bounded channel ----

template <class T>
class ChannelState {
 public:
  using RecvWaiter = std::shared_ptr<Waiter<std::optional<T>>>;
  using SendWaiter = std::shared_ptr<Waiter<bool>>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++senders_;
  }

  void release_sender() {
    std::deque<RecvWaiter> closed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--senders_ == 0) closed.swap(recv_waiters_);  // any waiter means an empty buffer
    }
    for (auto& w : closed) w->complete({}, std::nullopt);
  }

  void release_receiver() {
    std::deque<T> dropped;
    std::deque<PendingSend> refused;
    std::deque<RecvWaiter> receivers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(buffer_);
      refused.swap(send_waiters_);
      receivers.swap(recv_waiters_);
    }
    for (auto& p : refused) p.waiter->complete({}, false);
    for (auto& w : receivers) w->complete({}, std::nullopt);
  }

  // Sends without waiting when it can: none = full, the caller must wait.
  std::optional<bool> try_send(T& value) {
    RecvWaiter taker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!receiver_alive_) return false;
      if (recv_waiters_.empty()) {
        if (buffer_.size() >= capacity_) return std::nullopt;
        buffer_.push_back(std::move(value));
        return true;
      }
      taker = pop(recv_waiters_);
    }
    taker->complete({}, std::optional<T>(std::move(value)));
    return true;
  }

  // Receives without waiting when it can: none = empty with a sender left.
  std::optional<std::optional<T>> try_recv() {
    SendWaiter unblocked;
    std::optional<std::optional<T>> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out = take_locked(unblocked);
    }
    if (unblocked) unblocked->complete({}, true);
    return out;
  }

  struct SendInit {
    std::shared_ptr<ChannelState> state;

    template <class Handler>
    void operator()(Handler handler, T value) {
      auto w = make_waiter<bool>(std::move(handler));
      install_cancel(state, w);
      std::optional<bool> done;
      RecvWaiter taker;
      {
        std::lock_guard<std::mutex> lock(state->mutex_);
        if (!state->receiver_alive_) {
          done = false;
        } else if (!state->recv_waiters_.empty()) {
          taker = pop(state->recv_waiters_);
          done = true;
        } else if (state->buffer_.size() < state->capacity_) {
          state->buffer_.push_back(std::move(value));
          done = true;
        } else {
          state->send_waiters_.push_back({w, std::move(value)});
        }
      }
      if (taker) taker->complete({}, std::optional<T>(std::move(value)));
      if (done) w->complete({}, *done);
    }
  };

  struct RecvInit {
    std::shared_ptr<ChannelState> state;

    template <class Handler>
    void operator()(Handler handler) {
      auto w = make_waiter<std::optional<T>>(std::move(handler));
      install_cancel(state, w);
      SendWaiter unblocked;
      std::optional<std::optional<T>> out;
      {
        std::lock_guard<std::mutex> lock(state->mutex_);
        out = state->take_locked(unblocked);
        if (!out) state->recv_waiters_.push_back(w);
      }
      if (unblocked) unblocked->complete({}, true);
      if (out) w->complete({}, std::move(*out));
    }
  };

  void cancel(WaiterBase* target) {
    std::shared_ptr<Waiter<bool>> send;
    std::shared_ptr<Waiter<std::optional<T>>> recv;
    std::optional<T> dropped;  // a cancelled send is not delivered
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
        if (it->waiter.get() == target) {
          send = std::move(it->waiter);
          dropped.emplace(std::move(it->value));
          send_waiters_.erase(it);
          break;
        }
      }
      for (auto it = recv_waiters_.begin(); !send && it != recv_waiters_.end(); ++it) {
        if (it->get() == target) {
          recv = std::move(*it);
          recv_waiters_.erase(it);
          break;
        }
      }
    }
    abort_wait(send);
    abort_wait(recv);
  }

 private:
  struct PendingSend {
    SendWaiter waiter;
    T value;
  };

  template <class Q>
  static auto pop(Q& q) {
    auto front = std::move(q.front());
    q.pop_front();
    return front;
  }

  // REQUIRES: mutex_ held.
  std::optional<std::optional<T>> take_locked(SendWaiter& unblocked) {
    if (!buffer_.empty()) {
      std::optional<T> value(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!send_waiters_.empty()) {
        PendingSend p = pop(send_waiters_);
        buffer_.push_back(std::move(p.value));
        unblocked = std::move(p.waiter);
      }
      return value;
    }
    if (senders_ == 0) return std::optional<std::optional<T>>(std::in_place);  // closed
    return std::nullopt;
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::deque<PendingSend> send_waiters_;  // non-empty only while the buffer is full
  std::deque<RecvWaiter> recv_waiters_;   // non-empty only while the buffer is empty
};

template <class T>
net::awaitable<bool> channel_send(std::shared_ptr<ChannelState<T>> state, T value) {
  if (!state) co_return false;
  if (auto done = state->try_send(value)) co_return *done;
  typename ChannelState<T>::SendInit init{state};
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&,
                                         void(boost::system::error_code, bool)>(
      std::move(init), net::use_awaitable, std::move(value));
}

template <class T>
net::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> state) {
  if (!state) co_return std::nullopt;
  if (auto out = state->try_recv()) co_return std::move(*out);
  typename ChannelState<T>::RecvInit init{state};
  co_return co_await wait_for<std::optional<T>>(std::move(init));
}

// ---- one-shot ----

template <class T>
class OneshotState {
 public:
  using RecvWaiter = std::shared_ptr<Waiter<std::optional<T>>>;

  bool send(T value) {
    RecvWaiter taker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sender_alive_ || !receiver_alive_) return false;
      sender_alive_ = false;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return true;
      }
      taker = std::move(waiter_);
    }
    taker->complete({}, std::optional<T>(std::move(value)));
    return true;
  }

  void release_sender() {
    RecvWaiter closed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sender_alive_) return;
      sender_alive_ = false;
      closed = std::move(waiter_);
    }
    if (closed) closed->complete({}, std::nullopt);
  }

  void release_receiver() {
    std::optional<T> dropped;
    RecvWaiter pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(value_);
      pending = std::move(waiter_);
    }
    if (pending) pending->complete({}, std::nullopt);
  }

  std::optional<std::optional<T>> try_recv() {
    std::lock_guard<std::mutex> lock(mutex_);
    return take_locked();
  }

  struct RecvInit {
    std::shared_ptr<OneshotState> state;

    template <class Handler>
    void operator()(Handler handler) {
      auto w = make_waiter<std::optional<T>>(std::move(handler));
      install_cancel(state, w);
      RecvWaiter displaced;  // a second concurrent wait on one receiver is a misuse
      std::optional<std::optional<T>> out;
      {
        std::lock_guard<std::mutex> lock(state->mutex_);
        out = state->take_locked();
        if (!out) {
          displaced = std::move(state->waiter_);
          state->waiter_ = w;
        }
      }
      assert(!displaced);
      if (displaced) displaced->complete({}, std::nullopt);
      if (out) w->complete({}, std::move(*out));
    }
  };

  void cancel(WaiterBase* target) {
    RecvWaiter cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiter_.get() == target) cancelled = std::move(waiter_);
    }
    abort_wait(cancelled);
  }

 private:
  // REQUIRES: mutex_ held.
  std::optional<std::optional<T>> take_locked() {
    if (value_) {
      std::optional<T> out(std::move(*value_));
      value_.reset();
      return out;
    }
    if (!sender_alive_) return std::optional<std::optional<T>>(std::in_place);  // closed
    return std::nullopt;
  }

  std::mutex mutex_;
  std::optional<T> value_;
  bool sender_alive_ = true;  // false once sent or destroyed
  bool receiver_alive_ = true;
  RecvWaiter waiter_;
};

template <class T>
net::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> state) {
  if (!state) co_return std::nullopt;
  if (auto out = state->try_recv()) co_return std::move(*out);
  typename OneshotState<T>::RecvInit init{state};
  co_return co_await wait_for<std::optional<T>>(std::move(init));
}

}  // namespace detail

// ---- bounded channel: public handles ----

template <class T>
struct Channel;
template <class T>
Channel<T> make_channel(std::size_t capacity);

// The sending end of a bounded channel. Copies count as senders: the channel closes when the
// last copy is destroyed.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while the channel is full. False when the receiver is gone (the value is dropped).
  net::awaitable<bool> send(T value) const {
    return detail::channel_send(state_, std::move(value));
  }

  // Never waits. False when the channel is full or the receiver is gone (the value is dropped).
  bool try_send(T value) const {
    if (!state_) return false;
    const std::optional<bool> done = state_->try_send(value);
    return done.value_or(false);
  }

  // Releases this sender now, as its destruction would.
  void reset() {
    if (auto s = std::move(state_)) s->release_sender();
  }

 private:
  template <class U>
  friend Channel<U> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end of a bounded channel; only one exists. Destroying it drops what is
// buffered and makes every send fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // The next value; waits while the channel is empty and a sender remains. None only when
  // every sender is gone and nothing is buffered.
  net::awaitable<std::optional<T>> recv() { return detail::channel_recv(state_); }

  void reset() {
    if (auto s = std::move(state_)) s->release_receiver();
  }

 private:
  template <class U>
  friend Channel<U> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel that buffers up to `capacity` values (at least 1).
template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

// ---- one-shot: public handles ----

template <class T>
struct Oneshot;
template <class T>
Oneshot<T> oneshot();

// Sends at most one value. Destroyed without sending, it wakes the receiver with "closed".
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { reset(); }

  // Never waits. False when the receiver is gone or a value was already sent; the value is
  // then dropped.
  bool send(T value) {
    auto s = std::move(state_);
    return s && s->send(std::move(value));
  }

  // Closes without a value, as destruction does.
  void reset() {
    if (auto s = std::move(state_)) s->release_sender();
  }

 private:
  template <class U>
  friend Oneshot<U> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { reset(); }

  // The value, waiting until it is sent; none ("closed") when the sender was destroyed
  // without sending, or when the value was already received.
  net::awaitable<std::optional<T>> recv() { return detail::oneshot_recv(state_); }

  void reset() {
    if (auto s = std::move(state_)) s->release_receiver();
  }

 private:
  template <class U>
  friend Oneshot<U> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return Oneshot<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- broadcast ----

// Why a broadcast receive gave no value.
struct BroadcastRecvError {
  enum class Kind { lagged, closed };
  Kind kind;
  std::uint64_t missed = 0;  // lagged: how many values were skipped

  static BroadcastRecvError lagged(std::uint64_t n) { return {Kind::lagged, n}; }
  static BroadcastRecvError closed() { return {Kind::closed, 0}; }
  bool is_lagged() const { return kind == Kind::lagged; }
  bool is_closed() const { return kind == Kind::closed; }
  friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

template <class T>
using BroadcastResult = tl::expected<T, BroadcastRecvError>;

namespace detail {

template <class T>
class BroadcastState {
 public:
  // A receiver's place. Guarded by the state's mutex.
  struct Cursor {
    std::uint64_t next;
    bool subscribed = true;
    // Whether waiting senders wait for this receiver; let go by let_go_stalled, taken again
    // once the receiver has read everything sent.
    bool holds = true;
    std::uint64_t mark = 0;  // `next` when stalls were last looked at
  };
  using WakeWaiter = std::shared_ptr<Waiter<bool>>;

  explicit BroadcastState(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

  void add_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++senders_;
  }

  void release_sender() {
    std::deque<Waiting> woken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--senders_ == 0) woken.swap(waiters_);
    }
    for (auto& w : woken) w.waiter->complete({}, true);
  }

  std::size_t receiver_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return receivers_;
  }

  bool send(T value) {
    Effects fx;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (receivers_ == 0) return false;
      push_locked(std::move(value), fx);
    }
    fx.finish();
    return true;
  }

  // Sends at once when no holding receiver is full and no earlier waiting send is queued; none
  // when the caller must wait. `value` none: only asks whether there is room.
  std::optional<bool> try_send_when_room(std::optional<T>& value) {
    Effects fx;
    bool out = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pending_.empty() || full_locked()) return std::nullopt;
      if (value) out = push_or_drop_locked(std::move(*value), fx);
    }
    fx.finish();
    return out;
  }

  bool has_room() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.empty() && !full_locked();
  }

  // Remembers where every receiver is, for the next let_go_stalled.
  void mark_progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Cursor* c : cursors_) c->mark = c->next;
  }

  // Lets go every holding receiver that is full and has read nothing since the last look
  // (mark_progress or this), then sends what waited for them. How many were let go.
  std::size_t let_go_stalled() {
    Effects fx;
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Cursor* c : cursors_) {
        if (c->holds && is_full_locked(*c) && c->next == c->mark) {
          c->holds = false;
          ++n;
        }
        c->mark = c->next;
      }
      drain_locked(fx);
    }
    fx.finish();
    return n;
  }

  std::shared_ptr<Cursor> subscribe() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++receivers_;
    auto c = std::make_shared<Cursor>(Cursor{tail_});
    c->mark = tail_;
    cursors_.push_back(c.get());
    return c;
  }

  void unsubscribe(Cursor& c) {
    Effects fx;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!c.subscribed) return;
      c.subscribed = false;
      --receivers_;
      cursors_.erase(std::find(cursors_.begin(), cursors_.end(), &c));
      for (std::uint64_t seq = std::max(c.next, oldest_locked()); seq < tail_; ++seq) {
        Slot& slot = slots_[seq % slots_.size()];
        if (--slot.remaining == 0 && slot.value) {
          fx.dropped.push_back(std::move(*slot.value));
          slot.value.reset();
        }
      }
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->cursor == &c) {
          fx.woken.push_back(std::move(*it));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      drain_locked(fx);
    }
    fx.finish();
  }

  // A value, a lag or the end; none when the receiver must wait.
  std::optional<BroadcastResult<T>> poll(Cursor& c) {
    Effects fx;
    std::optional<BroadcastResult<T>> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out = take_locked(c);
      if (out && *out && !pending_.empty()) drain_locked(fx);
    }
    fx.finish();
    return out;
  }

  struct WaitInit {
    std::shared_ptr<BroadcastState> state;
    std::shared_ptr<Cursor> cursor;

    template <class Handler>
    void operator()(Handler handler) {
      auto w = make_waiter<bool>(std::move(handler));
      install_cancel(state, w);
      bool ready;
      {
        std::lock_guard<std::mutex> lock(state->mutex_);
        ready = !cursor->subscribed || cursor->next < state->tail_ || state->senders_ == 0;
        if (!ready) state->waiters_.push_back({cursor.get(), w});
      }
      if (ready) w->complete({}, true);
    }
  };

  struct SendInit {
    std::shared_ptr<BroadcastState> state;

    template <class Handler>
    void operator()(Handler handler, std::optional<T> value) {
      auto w = make_waiter<bool>(std::move(handler));
      install_cancel(state, w);
      Effects fx;
      std::optional<bool> done;
      {
        std::lock_guard<std::mutex> lock(state->mutex_);
        if (state->pending_.empty() && !state->full_locked()) {
          done = value ? state->push_or_drop_locked(std::move(*value), fx) : true;
        } else {
          state->pending_.push_back({w, std::move(value)});
        }
      }
      fx.finish();
      if (done) w->complete({}, *done);
    }
  };

  void cancel(WaiterBase* target) {
    WakeWaiter cancelled;
    std::optional<T> dropped;  // a cancelled send is not delivered
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->waiter.get() == target) {
          cancelled = std::move(it->waiter);
          waiters_.erase(it);
          break;
        }
      }
      for (auto it = pending_.begin(); !cancelled && it != pending_.end(); ++it) {
        if (it->waiter.get() == target) {
          cancelled = std::move(it->waiter);
          dropped = std::move(it->value);
          pending_.erase(it);
          break;
        }
      }
    }
    abort_wait(cancelled);
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that have not read it yet
  };
  struct Waiting {
    Cursor* cursor;
    WakeWaiter waiter;
  };
  struct PendingSend {
    WakeWaiter waiter;
    std::optional<T> value;  // none: a wait for room only
  };
  // What a locked step leaves to be done after the unlock: values to destroy, receivers to
  // wake, waiting senders to resume.
  struct Effects {
    std::vector<T> dropped;
    std::deque<Waiting> woken;
    std::vector<std::pair<WakeWaiter, bool>> sent;

    void finish() {
      for (auto& w : woken) w.waiter->complete({}, true);
      for (auto& [w, ok] : sent) w->complete({}, ok);
      dropped.clear();
    }
  };

  // REQUIRES: mutex_ held. The sequence number of the oldest value still held.
  std::uint64_t oldest_locked() const { return tail_ > slots_.size() ? tail_ - slots_.size() : 0; }

  // REQUIRES: mutex_ held. One more value would push out a value this receiver has not read.
  bool is_full_locked(const Cursor& c) const { return tail_ - c.next >= slots_.size(); }

  // REQUIRES: mutex_ held. Whether a holding receiver is full.
  bool full_locked() const {
    for (const Cursor* c : cursors_) {
      if (c->holds && is_full_locked(*c)) return true;
    }
    return false;
  }

  // REQUIRES: mutex_ held, a receiver exists.
  void push_locked(T value, Effects& fx) {
    Slot& slot = slots_[tail_ % slots_.size()];
    if (slot.value) fx.dropped.push_back(std::move(*slot.value));
    slot.value.emplace(std::move(value));
    slot.remaining = receivers_;
    ++tail_;
    if (fx.woken.empty()) {
      fx.woken.swap(waiters_);
    } else {
      for (auto& w : waiters_) fx.woken.push_back(std::move(w));
      waiters_.clear();
    }
  }

  // REQUIRES: mutex_ held. False when nobody listens: the value is dropped.
  bool push_or_drop_locked(T value, Effects& fx) {
    if (receivers_ == 0) {
      fx.dropped.push_back(std::move(value));
      return false;
    }
    push_locked(std::move(value), fx);
    return true;
  }

  // REQUIRES: mutex_ held. Resumes waiting senders, in order, while there is room.
  void drain_locked(Effects& fx) {
    while (!pending_.empty() && !full_locked()) {
      PendingSend p = std::move(pending_.front());
      pending_.pop_front();
      const bool ok = p.value ? push_or_drop_locked(std::move(*p.value), fx) : true;
      fx.sent.emplace_back(std::move(p.waiter), ok);
    }
  }

  // REQUIRES: mutex_ held.
  std::optional<BroadcastResult<T>> take_locked(Cursor& c) {
    if (!c.subscribed) return BroadcastResult<T>(tl::unexpect, BroadcastRecvError::closed());
    const std::uint64_t oldest = oldest_locked();
    if (c.next < oldest) {
      const std::uint64_t missed = oldest - c.next;
      c.next = oldest;
      return BroadcastResult<T>(tl::unexpect, BroadcastRecvError::lagged(missed));
    }
    if (c.next < tail_) {
      Slot& slot = slots_[c.next % slots_.size()];
      ++c.next;
      if (c.next == tail_) c.holds = true;  // caught up: waiting senders wait for it again
      assert(slot.value && slot.remaining > 0);
      if (--slot.remaining == 0) {
        BroadcastResult<T> out(std::move(*slot.value));
        slot.value.reset();
        return out;
      }
      return BroadcastResult<T>(*slot.value);
    }
    if (senders_ == 0) return BroadcastResult<T>(tl::unexpect, BroadcastRecvError::closed());
    return std::nullopt;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;  // value of sequence number n at n % capacity
  std::uint64_t tail_ = 0;   // sequence number of the next value sent
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::vector<Cursor*> cursors_;  // the subscribed receivers
  std::deque<Waiting> waiters_;
  std::deque<PendingSend> pending_;  // waiting senders, oldest first
};

template <class T>
net::awaitable<bool> broadcast_send_when_room(std::shared_ptr<BroadcastState<T>> state,
                                              std::optional<T> value) {
  if (!state) co_return false;
  if (auto done = state->try_send_when_room(value)) co_return *done;
  typename BroadcastState<T>::SendInit init{state};
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&,
                                         void(boost::system::error_code, bool)>(
      std::move(init), net::use_awaitable, std::move(value));
}

template <class T>
net::awaitable<void> broadcast_room(std::shared_ptr<BroadcastState<T>> state) {
  std::optional<T> none;
  (void)co_await broadcast_send_when_room(std::move(state), std::move(none));
}

template <class T>
net::awaitable<BroadcastResult<T>> broadcast_recv(
    std::shared_ptr<BroadcastState<T>> state,
    std::shared_ptr<typename BroadcastState<T>::Cursor> cursor) {
  if (!state) co_return BroadcastResult<T>(tl::unexpect, BroadcastRecvError::closed());
  for (;;) {
    if (auto out = state->poll(*cursor)) co_return std::move(*out);
    typename BroadcastState<T>::WaitInit init{state, cursor};
    co_await wait_for<bool>(std::move(init));
  }
}

}  // namespace detail

template <class T>
class Broadcast;

// One subscription to a broadcast channel; sees the values sent after it was made.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // The next value. A receiver that fell more than the capacity behind first gets
  // BroadcastRecvError::lagged(n) and then continues from the oldest value still held;
  // BroadcastRecvError::closed once every sender is gone and it has read everything.
  net::awaitable<BroadcastResult<T>> recv() { return detail::broadcast_recv(state_, cursor_); }

  // What recv would give now, without waiting; none when it would wait.
  std::optional<BroadcastResult<T>> try_recv() {
    if (!state_) return BroadcastResult<T>(tl::unexpect, BroadcastRecvError::closed());
    return state_->poll(*cursor_);
  }

  void reset() {
    if (auto s = std::move(state_)) s->unsubscribe(*cursor_);
    cursor_.reset();
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s,
                    std::shared_ptr<typename detail::BroadcastState<T>::Cursor> c)
      : state_(std::move(s)), cursor_(std::move(c)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<typename detail::BroadcastState<T>::Cursor> cursor_;
};

// The sending handle of a broadcast channel holding the last `capacity` values (at least 1).
// Copies count as senders; receivers see "closed" once the last copy is gone.
template <class T>
class Broadcast {
 public:
  Broadcast() = default;
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->add_sender();
  }
  Broadcast(const Broadcast& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) *this = Broadcast(other);
    return *this;
  }
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { reset(); }

  // Never waits. False when there is no receiver: the value is not kept. A receiver that has
  // not read the oldest value loses it. Not to be mixed with send_when_room on one channel:
  // it would pass the values still waiting.
  bool send(T value) const { return state_ && state_->send(std::move(value)); }

  // Waits while a holding receiver has `capacity` values unread, so that it loses none; waiting
  // sends go out in the order they began. False when there is no receiver (the value is
  // dropped). Every receiver holds until let_go_stalled lets it go.
  net::awaitable<bool> send_when_room(T value) const {
    return detail::broadcast_send_when_room(state_, std::optional<T>(std::move(value)));
  }

  // Waits until a send would push out no value a holding receiver has not read. For a channel
  // with one sender, whose next send then loses nothing.
  net::awaitable<void> room() const { return detail::broadcast_room(state_); }

  bool has_room() const { return !state_ || state_->has_room(); }

  // For a receiver that has stopped reading: mark_progress remembers where every receiver is;
  // let_go_stalled then lets go each one that is full and has read nothing since (or since the
  // previous let_go_stalled), so that senders stop waiting for it and it skips what it missed
  // (its next receive says how much). It holds again once it has read everything sent.
  // Returns how many were let go.
  void mark_progress() const {
    if (state_) state_->mark_progress();
  }
  std::size_t let_go_stalled() const { return state_ ? state_->let_go_stalled() : 0; }

  BroadcastReceiver<T> subscribe() const {
    if (!state_) return {};
    return BroadcastReceiver<T>(state_, state_->subscribe());
  }

  std::size_t receiver_count() const { return state_ ? state_->receiver_count() : 0; }

  void reset() {
    if (auto s = std::move(state_)) s->release_sender();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace common
