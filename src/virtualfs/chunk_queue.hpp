#pragma once
// A bounded queue between two blocking threads: the transfer side pushes, waiting while it is
// full; the receiving side pops, waiting while it is empty. Either side may close it: a
// closed receiver makes every push fail at once, a closed sender lets the receiver drain what
// is queued and then see the end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace virtualfs {

template <class T>
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  // False once the receiver is gone.
  bool push(T value) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return receiver_closed_ || items_.size() < capacity_; });
    if (receiver_closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  // None once the sender is gone and the queue is drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return sender_closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return value;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    ready_.notify_all();
  }

  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// Closes the queue's sending side when the last copy of it goes.
template <class T>
struct SenderCloser {
  std::shared_ptr<ChunkQueue<T>> queue;
  SenderCloser(const SenderCloser&) = delete;
  SenderCloser& operator=(const SenderCloser&) = delete;
  explicit SenderCloser(std::shared_ptr<ChunkQueue<T>> q) : queue(std::move(q)) {}
  ~SenderCloser() { queue->close_sender(); }
};

// Closes the queue's receiving side when it goes out of scope.
template <class T>
struct ReceiverCloser {
  std::shared_ptr<ChunkQueue<T>> queue;
  ReceiverCloser(const ReceiverCloser&) = delete;
  ReceiverCloser& operator=(const ReceiverCloser&) = delete;
  explicit ReceiverCloser(std::shared_ptr<ChunkQueue<T>> q) : queue(std::move(q)) {}
  ~ReceiverCloser() { queue->close_receiver(); }
};

}  // namespace virtualfs
