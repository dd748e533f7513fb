#pragma once
// Closing a connection whose pending write makes no progress: a peer that stops reading (or
// never opens its window) must not hold a connection, its buffers and its worker's attention
// for ever.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace panel_server {

// The bytes of `fd`'s output that its TCP peer has acknowledged so far; none when the kernel
// does not tell (not a TCP socket, or a closed one).
std::optional<std::uint64_t> acknowledged_bytes(int fd);

// How often a pending write is looked at for progress: a few times per `limit`, so that a stall
// is noticed between the limit and a quarter more.
std::chrono::milliseconds check_interval(std::chrono::milliseconds limit);

// Watches the writes of one connection. While a write is pending, the bytes its peer has
// acknowledged are looked at a few times per `limit`; once none has been taken for `limit`,
// `on_stall` runs, which closes the connection and so ends the write with an error. The
// start of every write counts as progress: the one before it completed.
// REQUIRES: used on the connection's executor only. `owner` (the connection) keeps the checks
// from running after it has gone.
class WriteWatch {
 public:
  WriteWatch(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit)
      : timer_(executor), limit_(limit) {}
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  void attach(std::weak_ptr<void> owner, std::function<void()> on_stall) {
    owner_ = std::move(owner);
    on_stall_ = std::move(on_stall);
  }

  // A write to `fd` is pending from begin() to end().
  void begin(int fd);
  void end() { pending_ = false; }

  // begin() and end() around one scope.
  class Scope {
   public:
    Scope(WriteWatch& watch, int fd) : watch_(&watch) { watch.begin(fd); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { watch_->end(); }

   private:
    WriteWatch* watch_;
  };

 private:
  void arm();
  void check();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::weak_ptr<void> owner_;
  std::function<void()> on_stall_;
  int fd_ = -1;
  bool pending_ = false;
  bool armed_ = false;
  bool acked_known_ = false;
  std::uint64_t acked_ = 0;
  std::chrono::steady_clock::time_point progress_{};
};

}  // namespace panel_server
