/*
 * Turns panel, viewer and terminal events into JSON text and fans them out to the connected
 * event-socket clients. An event passes from a notify function to the installed notifier, which
 * gives it a slot in hand-over order; a flush then sends the ready slots at the front through the
 * registry into each client's queue, where the connection's writer pops them. Locks nest in one
 * direction: the notifier's order lock, then the registry's or a queue's. A queue's ready callback
 * can run with the outer locks held, so it must not call back into the registry or the notifier.
 * Events are dropped until init_notifier has run.
 */
#include "panel-server/events.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "common/run_blocking.hpp"

namespace panel_server {

namespace {

std::string dump(const nlohmann::json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, such as a file name in another
  // encoding; the default handler would throw instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Set once and not deleted afterwards, so a pointer obtained from notifier() stays valid for the
// rest of the process.
std::atomic<Notifier*> g_notifier{nullptr};

}  // namespace

EventQueue::EventQueue(std::function<void()> on_ready, std::size_t capacity,
                       std::size_t byte_capacity)
    : capacity_(capacity), byte_capacity_(byte_capacity), on_ready_(std::move(on_ready)) {}

bool EventQueue::push(EventFrame frame) {
  // The frames leave this function's lock before they are released: the last copy of a large
  // frame is freed without the lock held.
  std::deque<EventFrame> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const std::size_t size = frame->size();
    // Subtracting from the capacity avoids overflow in bytes_ + size, and the min keeps the
    // subtraction from wrapping. With a 64 MiB limit, an 80 MiB frame enters an empty queue; the
    // room left is then 64 - min(80, 64) = 0, so the next non-empty frame overflows unless the
    // large one was popped first.
    const bool over_bytes =
        !frames_.empty() && size > byte_capacity_ - std::min(bytes_, byte_capacity_);
    // With the default capacity, 256 frames may wait and the 257th closes the queue. The waiting
    // frames are discarded too, so the writer finds nothing left to pop.
    if (frames_.size() >= capacity_ || over_bytes) {
      closed_ = true;
      overflowed_ = true;
      dropped.swap(frames_);
      bytes_ = 0;
    } else {
      bytes_ += size;
      frames_.push_back(std::move(frame));
    }
  }
  // Runs after an overflow as well, so that the writer wakes and sees the closed queue. The lock
  // is released first because the callback may use this queue, whose mutex is not recursive.
  if (on_ready_) on_ready_();
  std::lock_guard lock(mu_);
  return !overflowed_;
}

bool EventQueue::push(std::string text) {
  return push(std::make_shared<const std::string>(std::move(text)));
}

// Does not look at closed_: frames queued before close() can still be drained. Null therefore
// means only that nothing is waiting, and closed() tells whether more can come.
EventFrame EventQueue::pop() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return nullptr;
  EventFrame f = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= f->size();
  return f;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (on_ready_) on_ready_();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool EventQueue::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

// The results of the pushes are not checked: a handle that is already closed is still registered,
// and the next broadcast removes it.
std::uint64_t WsRegistry::add_client(SessionHandle handle) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  // Queued under the lock so that the greeting precedes every later broadcast; queuing only
  // copies text and never waits for the connection.
  handle->push(dump(terminal_state_event("left", flags_.left_open)));
  handle->push(dump(terminal_state_event("right", flags_.right_open)));
  handle->push(dump(terminal_expanded_event(flags_.expanded_side, flags_.expanded)));
  sessions_.emplace(id, std::move(handle));
  return id;
}

// Copies the handles so that a broadcast pushes without holding mu_; the shared pointers keep a
// queue alive even if its client is removed meanwhile.
std::vector<std::pair<std::uint64_t, SessionHandle>> WsRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return {sessions_.begin(), sessions_.end()};
}

void WsRegistry::remove(const std::vector<std::uint64_t>& ids) {
  std::lock_guard lock(mu_);
  for (auto id : ids) sessions_.erase(id);
}

bool WsRegistry::has_clients() const {
  std::lock_guard lock(mu_);
  return !sessions_.empty();
}

std::size_t WsRegistry::client_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

WsRegistry::TerminalFlags WsRegistry::flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

void WsRegistry::set_terminal_open(std::string_view side, bool open) {
  std::lock_guard lock(mu_);
  if (side == "left") flags_.left_open = open;
  if (side == "right") flags_.right_open = open;
}

// Only the latest call is remembered: (left, true) followed by (right, false) leaves a greeting
// that speaks of right alone.
void WsRegistry::set_expanded(std::string side, bool expanded) {
  std::lock_guard lock(mu_);
  flags_.expanded_side = std::move(side);
  flags_.expanded = expanded;
}

nlohmann::json panel_updated_event(std::string_view side, nlohmann::json state) {
  nlohmann::json j;
  j["event"] = "panel_updated";
  j["side"] = std::string(side);
  j["state"] = std::move(state);
  return j;
}

nlohmann::json open_viewer_event(std::string_view side, std::string_view path,
                                 std::string_view mode) {
  return {{"event", "open_viewer"},
          {"mode", std::string(mode)},
          {"path", std::string(path)},
          {"side", std::string(side)}};
}

nlohmann::json terminal_state_event(std::string_view side, bool open) {
  return {{"event", "terminal_state"}, {"open", open}, {"side", std::string(side)}};
}

nlohmann::json terminal_expanded_event(std::string_view side, bool expanded) {
  return {{"event", "terminal_expanded"}, {"expanded", expanded}, {"side", std::string(side)}};
}

nlohmann::json operation_failed_event(std::string_view side, std::string_view message) {
  return {{"event", "operation_failed"},
          {"message", std::string(message)},
          {"side", std::string(side)}};
}

void ws_broadcast_json(const std::shared_ptr<WsRegistry>& registry, const nlohmann::json& value) {
  ws_broadcast_text(registry, dump(value));
}

void ws_broadcast_text(const std::shared_ptr<WsRegistry>& registry, std::string text) {
  const EventFrame frame = std::make_shared<const std::string>(std::move(text));
  std::vector<std::uint64_t> failed;
  // A client that registers after the snapshot misses this frame. Refused ids are collected and
  // removed in one go after the loop.
  for (auto& [id, handle] : registry->snapshot()) {
    if (!handle->push(frame)) failed.push_back(id);
  }
  if (!failed.empty()) registry->remove(failed);
}

std::shared_ptr<Notifier::Slot> Notifier::enqueue(std::string text, bool ready) const {
  auto slot = std::make_shared<Slot>();
  slot->text = std::move(text);
  slot->ready = ready;
  {
    std::lock_guard lock(order_mu_);
    pending_.push_back(slot);
  }
  // Called after order_mu_ is released, since flush() takes it again. If an earlier slot is still
  // being built, this sends nothing and the slot waits for that job's flush.
  if (ready) flush();
  return slot;
}

void Notifier::flush() const {
  // Under the lock, so that two threads flushing cannot interleave their broadcasts; a
  // broadcast only queues frames.
  std::lock_guard lock(order_mu_);
  // With A unready and B ready, nothing goes out; once A is ready, one flush sends A and then B.
  while (!pending_.empty() && pending_.front()->ready) {
    ws_broadcast_text(registry_, std::move(pending_.front()->text));
    pending_.pop_front();
  }
}

void Notifier::panel_updated(std::string_view side, nlohmann::json state) const {
  enqueue(dump(panel_updated_event(side, std::move(state))), true);
}

namespace {

// The same bytes as panel_updated_event(side, state value), written directly.
std::string panel_updated_text(std::string_view side, const Notifier::StateWriter& write_state) {
  std::string text = "{\"event\":\"panel_updated\",\"side\":";
  append_json_string(text, side);
  text += ",\"state\":";
  write_state(text);
  text += '}';
  return text;
}

std::string panel_updated_text(std::string_view side, const ApiPanelState& state) {
  return panel_updated_text(side,
                            [&state](std::string& out) { append_json_value_text(out, state); });
}

}  // namespace

// The text is built before a slot exists, so an exception here reaches the caller and leaves no
// unready slot to block later events.
void Notifier::panel_updated(std::string_view side, const ApiPanelState& state) const {
  enqueue(panel_updated_text(side, state), true);
}

void Notifier::panel_updated_later(std::string side, StateWriter write_state) const {
  // The empty slot reserves this event's place before the job is posted. The job keeps a plain
  // `this`, so the notifier must outlive it.
  auto slot = enqueue({}, false);
  auto job = [this, slot, side = std::move(side), write_state = std::move(write_state)]() mutable {
    std::string text;
    try {
      text = panel_updated_text(side, write_state);
    } catch (const std::exception&) {
      text.clear();
      common::log_exception("[API] panel state", std::current_exception());
    }
    write_state = nullptr;  // what it held goes now, on this thread
    {
      std::lock_guard lock(order_mu_);
      // Empty text can mark failure because a finished event has at least its fixed JSON prefix.
      if (text.empty()) {
        // A state that could not be built is dropped; the events after it still go out.
        std::erase(pending_, slot);
      } else {
        slot->text = std::move(text);
        slot->ready = true;
      }
    }
    // Needed after a failure too: removing the slot may free ready events queued behind it.
    flush();
  };
  boost::asio::post(common::blocking_pool(), std::move(job));
}

void Notifier::viewer_opened(std::string_view side, std::string_view path,
                             std::string_view mode) const {
  if (!has_clients()) return;
  enqueue(dump(open_viewer_event(side, path, mode)), true);
}

void Notifier::terminal_state(std::string_view side, bool open) const {
  // The flag is stored before the event is sent. A client registering in between gets the new
  // value in its greeting and again as an event; in the opposite order it could miss the change
  // entirely.
  registry_->set_terminal_open(side, open);
  enqueue(dump(terminal_state_event(side, open)), true);
}

void Notifier::terminal_expanded(std::string_view side, bool expanded) const {
  registry_->set_expanded(std::string(side), expanded);
  enqueue(dump(terminal_expanded_event(side, expanded)), true);
}

void Notifier::operation_failed(std::string_view side, std::string_view message) const {
  enqueue(dump(operation_failed_event(side, message)), true);
}

void init_notifier(std::shared_ptr<WsRegistry> registry) {
  if (g_notifier.load(std::memory_order_acquire) != nullptr) return;
  auto* fresh = new Notifier(std::move(registry));
  Notifier* expected = nullptr;
  // Two threads can both pass the check above; the exchange lets one install its object and the
  // other deletes its own. The release half publishes the constructed notifier to the acquire load
  // in notifier().
  if (!g_notifier.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
  }
}

const Notifier* notifier() { return g_notifier.load(std::memory_order_acquire); }

void notify_panel_state(std::string_view side, nlohmann::json state) {
  if (const Notifier* n = notifier()) n->panel_updated(side, std::move(state));
}

// Without a notifier, `write_state` is destroyed without being run.
void notify_panel_state_later(std::string side, Notifier::StateWriter write_state) {
  if (const Notifier* n = notifier()) {
    n->panel_updated_later(std::move(side), std::move(write_state));
  }
}

void notify_panel_state(std::string_view side, const ApiPanelState& state) {
  if (const Notifier* n = notifier()) n->panel_updated(side, state);
}

// Before init_notifier the open flag is not recorded either, so later greetings do not reflect
// this call.
void notify_terminal_opened(std::string_view side) {
  if (const Notifier* n = notifier()) n->terminal_state(side, true);
}

void notify_terminal_expanded(std::string_view side, bool expanded) {
  if (const Notifier* n = notifier()) n->terminal_expanded(side, expanded);
}

void notify_operation_failed(std::string_view side, std::string_view message) {
  if (const Notifier* n = notifier()) n->operation_failed(side, message);
}

}  // namespace panel_server
