#pragma once
// Which panels the HTTP side streams from without asking the panel thread.
//
// A stream request on a panel whose active folder is on the local disk needs only that fact of
// the panel: the path names the file itself, and the worker opens it anyway. Asking the panel
// thread costs two cross-thread wake-ups per request, most of the time a short range takes. So
// the panel thread marks each side before every answer and every panel event it sends: whatever
// a client has seen of a panel, the mark is at least as new. A side not marked local goes
// through the command channel like every other request.
// Thread-safe: marked on the panel thread, read on the workers; `open` is called on workers.

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "panel-server/api_cmd.hpp"

namespace panel_server {

class LocalStreams {
 public:
  // Opens a local file to stream, with the checks and error texts of the back end's own.
  using Open = std::function<CmdResult<LocalFile>(const std::string& path)>;

  explicit LocalStreams(Open open) : open_(std::move(open)) {}
  LocalStreams(const LocalStreams&) = delete;
  LocalStreams& operator=(const LocalStreams&) = delete;

  void mark(PanelSide side, bool local) { flag(side).store(local, std::memory_order_release); }
  bool is_local(PanelSide side) const { return flag(side).load(std::memory_order_acquire); }
  CmdResult<LocalFile> open(const std::string& path) const { return open_(path); }

 private:
  std::atomic<bool>& flag(PanelSide side) { return local_[side == PanelSide::left ? 0 : 1]; }
  const std::atomic<bool>& flag(PanelSide side) const {
    return local_[side == PanelSide::left ? 0 : 1];
  }

  const Open open_;
  std::array<std::atomic<bool>, 2> local_{};  // both unmarked until the panel thread says
};

}  // namespace panel_server
