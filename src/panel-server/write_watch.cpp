#include "panel-server/write_watch.hpp"

#include <algorithm>
#include <system_error>

namespace panel_server {

std::chrono::milliseconds check_interval(std::chrono::milliseconds limit) {
  return std::max(std::chrono::milliseconds(1), limit / 4);
}

void WriteWatch::begin(int fd) {
  fd_ = fd;
  pending_ = true;
  // Most writes end before the first look: the kernel is asked only then.
  acked_known_ = false;
  progress_ = std::chrono::steady_clock::now();
  if (!armed_) arm();
}

void WriteWatch::arm() {
  armed_ = true;
  timer_.expires_after(check_interval(limit_));
  // The handler touches the watch only while its owner, which holds it, still lives.
  timer_.async_wait([this, owner = owner_](const std::error_code& ec) {
    if (ec) return;
    auto alive = owner.lock();
    if (!alive) return;
    check();
  });
}

void WriteWatch::check() {
  armed_ = false;
  if (!pending_) return;  // nothing to watch until the next write
  const auto now = std::chrono::steady_clock::now();
  const std::optional<std::uint64_t> acked = acknowledged_bytes(fd_);
  // A first count, or none to be had, counts as progress: a stall is never called early.
  if (!acked || !acked_known_ || *acked != acked_) {
    acked_ = acked.value_or(acked_);
    acked_known_ = acked.has_value();
    progress_ = now;
  }
  if (now - progress_ >= limit_) {
    pending_ = false;
    if (on_stall_) on_stall_();
    return;
  }
  arm();
}

}  // namespace panel_server
