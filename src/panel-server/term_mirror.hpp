#pragma once
// The API side's copy of one panel side's terminal output: it numbers every chunk, keeps the
// most recent 262,144 bytes as the side's scrollback, and passes the numbered chunks on to the
// terminal sockets. A socket that attaches gets the scrollback and then exactly the chunks the
// scrollback did not hold, so a browser can reconnect without gaps or repeats.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/channel.hpp"

namespace panel_server {

using Bytes = std::string;

inline constexpr std::size_t kScrollbackLimit = 262'144;
inline constexpr std::size_t kMirrorCapacity = 256;
// How long a terminal socket may read nothing while output waits for it before it is taken for
// one whose client has stopped reading.
inline constexpr std::chrono::seconds kStallGrace{5};

// One output chunk and its number; the bytes are shared by the scrollback and every socket.
struct NumberedChunk {
  std::uint64_t seq = 0;
  std::shared_ptr<const Bytes> bytes;
};

// Recent output, whole chunks only, oldest first. Not locked itself.
class TermScrollback {
 public:
  explicit TermScrollback(std::size_t limit = kScrollbackLimit) : limit_(limit) {}

  // Numbers the chunk, keeps it, then drops the oldest chunks while more than the limit is kept
  // (chunks are far smaller than the limit, so the newest stays). Returns the chunk's number.
  std::uint64_t append(std::shared_ptr<const Bytes> chunk);
  // Every kept chunk, concatenated in order.
  Bytes snapshot() const;
  std::uint64_t next_seq() const { return next_seq_; }
  std::size_t total_bytes() const { return total_bytes_; }
  // The number of the oldest kept chunk (next_seq() when none is kept).
  std::uint64_t first_seq() const { return chunks_.empty() ? next_seq_ : chunks_.front().seq; }

 private:
  std::size_t limit_;
  std::deque<NumberedChunk> chunks_;
  std::uint64_t next_seq_ = 0;
  std::size_t total_bytes_ = 0;
};

// What a new terminal socket starts from.
struct TermAttach {
  Bytes snapshot;
  // Chunks numbered below this are in the snapshot (or were trimmed): drop them from `live`.
  std::uint64_t start_seq = 0;
  common::BroadcastReceiver<NumberedChunk> live;
};

class TermMirror {
 public:
  // The side's terminal output channel (the terminal hub sends into it).
  using Output = common::Broadcast<Bytes>;

  // Subscribes to `output`, releases the given sender, and starts the mirror task on `executor`
  // (not awaited). The task ends once every sender of `output` is gone. Its subscription holds
  // the terminal's senders back (they send with send_when_room) rather than skip output.
  //
  // No socket that keeps reading loses a chunk: while one has kMirrorCapacity chunks unread,
  // the mirror waits, and with it the terminal. A socket that reads nothing for `stall_grace`
  // meanwhile is let go: the mirror goes on without it, and it skips the chunks pushed out
  // before it reads again (told by a lag), until it has caught up.
  // REQUIRES: `executor` runs its handlers one at a time.
  static std::shared_ptr<TermMirror> start(
      Output output, boost::asio::any_io_executor executor,
      std::chrono::steady_clock::duration stall_grace = kStallGrace);

  // The scrollback, its next number, and a subscription made under the same lock as every
  // append, so that snapshot plus live stream miss and repeat nothing. Any thread.
  TermAttach attach() const;

  TermMirror() : tx_(kMirrorCapacity) {}

 private:
  friend struct MirrorTask;
  void append_and_send(Bytes chunk);

  mutable std::mutex mutex_;
  TermScrollback scrollback_;  // guarded by mutex_
  common::Broadcast<NumberedChunk> tx_;
};

// The runtime of the two mirrors: one thread of its own, stopped and joined when this goes.
class TermMirrorRuntime {
 public:
  TermMirrorRuntime();
  ~TermMirrorRuntime();
  TermMirrorRuntime(const TermMirrorRuntime&) = delete;
  TermMirrorRuntime& operator=(const TermMirrorRuntime&) = delete;

  boost::asio::any_io_executor executor();
  // Starts the thread; mirrors may be started before or after.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct TermMirrors {
  std::shared_ptr<TermMirror> left;
  std::shared_ptr<TermMirror> right;
  std::unique_ptr<TermMirrorRuntime> runtime;  // keep it while the mirrors should run
};

// The left mirror, then the right one, on a runtime of their own.
TermMirrors start_term_mirrors(TermMirror::Output left, TermMirror::Output right);

}  // namespace panel_server
