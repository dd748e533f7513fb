#pragma once
// The event socket's registry and the notifier that the panel thread and the viewer route use
// to push events to every browser connected to /api/ws.
//
// Each client has its own bounded queue: a broadcast only queues the frame and never waits for a
// browser, and a client that falls 256 frames behind is closed (it reconnects) instead of
// holding up the others. A queue is bounded by bytes too, and every client holds the same one
// immutable copy of each frame. Every lock here guards copies, insertions and removals only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel-server/api_records.hpp"

namespace panel_server {

// One event's text, written once and shared by every client's queue.
using EventFrame = std::shared_ptr<const std::string>;

// The sending side of one event-socket connection; may be used from any thread.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 256;
  // Queued bytes at most: a few of the largest listings' frames.
  static constexpr std::size_t kByteCapacity = 64 * 1024 * 1024;

  // `on_ready` is called, from any thread and without a lock held, after a frame was queued
  // or the queue closed; the connection's writer then drains it on its own executor.
  explicit EventQueue(std::function<void()> on_ready, std::size_t capacity = kCapacity,
                      std::size_t byte_capacity = kByteCapacity);

  // Queues one text frame. False once the queue is closed; a frame that finds the queue full
  // (by count, or by bytes unless the queue is empty) closes it (overflowed() then tells the
  // writer why) and is refused too.
  bool push(EventFrame frame);
  bool push(std::string text);
  // Writer side: the oldest queued frame, or null.
  EventFrame pop();
  void close();
  bool closed() const;
  bool overflowed() const;

 private:
  mutable std::mutex mu_;
  std::deque<EventFrame> frames_;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
  std::size_t byte_capacity_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> on_ready_;
};

using SessionHandle = std::shared_ptr<EventQueue>;

// The connected event clients and the last reported terminal flags. One per process, shared
// by the HTTP workers (registration), the notifier and broadcasts.
class WsRegistry {
 public:
  struct TerminalFlags {
    bool left_open = false;
    bool right_open = false;
    std::string expanded_side;
    bool expanded = false;
  };

  // Registers a client under the next id (0, 1, ...; never reused) and queues its greeting:
  // terminal_state left, terminal_state right, terminal_expanded, from the flags as they are.
  std::uint64_t add_client(SessionHandle handle);
  std::vector<std::pair<std::uint64_t, SessionHandle>> snapshot() const;
  // Ids no longer registered are skipped.
  void remove(const std::vector<std::uint64_t>& ids);
  bool has_clients() const;
  std::size_t client_count() const;

  TerminalFlags flags() const;
  // Stores the flag only for "left" and "right".
  void set_terminal_open(std::string_view side, bool open);
  void set_expanded(std::string side, bool expanded);

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, SessionHandle> sessions_;
  std::uint64_t next_id_ = 0;
  TerminalFlags flags_;
};

// Event objects, keys in ascending order (nlohmann::json keeps them sorted).
nlohmann::json panel_updated_event(std::string_view side, nlohmann::json state);
nlohmann::json open_viewer_event(std::string_view side, std::string_view path,
                                 std::string_view mode);
nlohmann::json terminal_state_event(std::string_view side, bool open);
nlohmann::json terminal_expanded_event(std::string_view side, bool expanded);
nlohmann::json operation_failed_event(std::string_view side, std::string_view message);

// Writes `value` as compact JSON once and queues it for every registered client; clients whose
// queue refuses it (ended or overflowed) are removed. Never waits for a client.
void ws_broadcast_json(const std::shared_ptr<WsRegistry>& registry, const nlohmann::json& value);
void ws_broadcast_text(const std::shared_ptr<WsRegistry>& registry, std::string text);

// Events go out in the order they were handed over, also when one of them is still being built:
// later ones wait for it. Any thread.
class Notifier {
 public:
  explicit Notifier(std::shared_ptr<WsRegistry> registry) : registry_(std::move(registry)) {}
  bool has_clients() const { return registry_->has_clients(); }
  // `state`: the panel's state record with its keys sorted.
  void panel_updated(std::string_view side, nlohmann::json state) const;
  void panel_updated(std::string_view side, const ApiPanelState& state) const;
  // The panel_updated event of the state `write_state` appends (its value text, as
  // append_json_value_text writes it), written on the blocking pool so that a big folder's
  // state does not hold up the caller; events handed over later wait for it. `write_state`
  // owns what it reads.
  using StateWriter = std::function<void(std::string& out)>;
  void panel_updated_later(std::string side, StateWriter write_state) const;
  // Builds nothing when no client is registered.
  void viewer_opened(std::string_view side, std::string_view path, std::string_view mode) const;
  void terminal_state(std::string_view side, bool open) const;
  void terminal_expanded(std::string_view side, bool expanded) const;
  void operation_failed(std::string_view side, std::string_view message) const;

 private:
  // One event in hand-over order; its text is empty until it was built.
  struct Slot {
    std::string text;
    bool ready = false;
  };
  // Queues a slot; broadcasts it at once when it is ready and nothing before it waits.
  std::shared_ptr<Slot> enqueue(std::string text, bool ready) const;
  // Broadcasts the ready slots at the front, in order.
  void flush() const;

  std::shared_ptr<WsRegistry> registry_;
  mutable std::mutex order_mu_;  // guards pending_ and the ready flags; held while broadcasting
  mutable std::deque<std::shared_ptr<Slot>> pending_;
};

// Installs the process-wide notifier once; later calls change nothing.
void init_notifier(std::shared_ptr<WsRegistry> registry);
// The installed notifier, or nullptr before init_notifier.
const Notifier* notifier();

// Do nothing before init_notifier.
void notify_panel_state(std::string_view side, nlohmann::json state);
// The panel's change callback: `state` goes out in its value form (keys sorted).
void notify_panel_state(std::string_view side, const ApiPanelState& state);
// The panel's change callback for a state built later on the blocking pool (see
// Notifier::panel_updated_later).
void notify_panel_state_later(std::string side, Notifier::StateWriter write_state);
void notify_terminal_opened(std::string_view side);
void notify_terminal_expanded(std::string_view side, bool expanded);
// A file command that was answered ok failed afterwards.
void notify_operation_failed(std::string_view side, std::string_view message);

}  // namespace panel_server
