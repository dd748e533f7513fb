/*
 * Drives the event queues, the client registry and the notifier in memory, without a socket: a
 * queue is registered like a browser's connection, events are pushed, and the text it received is
 * compared byte for byte. Registering a client already queues three greeting frames, so tests that
 * look only at later events drain the queue first. The notifier test with a state built in the
 * background uses a promise to hold the writer, which makes the order of events observable. The
 * last test depends on process-wide state and needs a process in which no notifier was installed
 * before it.
 */
#include "panel-server/events.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace panel_server {
namespace {

// Pops until the queue returns null, so it takes what is queued at that moment and never waits for
// more. An empty result means that nothing has arrived yet, not that nothing will.
std::vector<std::string> drain(EventQueue& q) {
  std::vector<std::string> out;
  while (auto f = q.pop()) out.push_back(*f);
  return out;
}

// The greeting with default flags: both terminals closed and an empty expanded side. Keys stand in
// ascending order because the comparison is on the exact text.
const char* kGreetingFresh[] = {
    R"({"event":"terminal_state","open":false,"side":"left"})",
    R"({"event":"terminal_state","open":false,"side":"right"})",
    R"({"event":"terminal_expanded","expanded":false,"side":""})",
};

TEST(EventQueueTest, OverflowClosesOnlyThatQueue) {
  int wakes = 0;
  // The capacity is 3 frames, so the fourth push is the one that overflows.
  EventQueue q([&] { ++wakes; }, 3);
  EXPECT_TRUE(q.push("a"));
  EXPECT_TRUE(q.push("b"));
  EXPECT_TRUE(q.push("c"));
  EXPECT_FALSE(q.push("d"));  // full: the client is closed rather than waited for
  EXPECT_TRUE(q.closed());
  EXPECT_TRUE(q.overflowed());
  EXPECT_FALSE(q.push("e"));
  // Three accepted pushes and the closing overflow each call the callback, which makes 4. The
  // bound is a minimum, so a further call for the refused "e" would also pass.
  EXPECT_GE(wakes, 4);

  EventQueue ended(nullptr, 3);
  EXPECT_TRUE(ended.push("a"));
  ended.close();
  EXPECT_FALSE(ended.push("b"));
  EXPECT_FALSE(ended.overflowed());
  // Closing stops new frames but keeps those already queued, so the writer can still send them.
  EXPECT_EQ(drain(ended), std::vector<std::string>{"a"});
}

TEST(EventQueueTest, BoundedByBytesTooAndFramesAreShared) {
  // The count limit of 256 is out of reach here, so only the limit of 10 bytes can refuse a frame.
  EventQueue q(nullptr, 256, 10);
  EXPECT_TRUE(q.push(std::string(25, 'a')));  // larger than the bound, into an empty queue
  // Popping has to give the 25 bytes back to the budget; otherwise the next push of 6 would
  // already overflow. After it, 6 + 4 = 10 fits and one more byte makes 11.
  EXPECT_EQ(q.pop()->size(), 25u);
  EXPECT_TRUE(q.push(std::string(6, 'b')));
  EXPECT_TRUE(q.push(std::string(4, 'c')));   // exactly at the bound
  EXPECT_FALSE(q.push(std::string(1, 'd')));  // one byte past it
  EXPECT_TRUE(q.overflowed());

  // One broadcast: every client's queue holds the same copy.
  auto registry = std::make_shared<WsRegistry>();
  auto a = std::make_shared<EventQueue>(nullptr);
  auto b = std::make_shared<EventQueue>(nullptr);
  registry->add_client(a);
  registry->add_client(b);
  drain(*a);
  drain(*b);
  ws_broadcast_text(registry, std::string(1000, 'x'));
  const EventFrame fa = a->pop();
  const EventFrame fb = b->pop();
  // Stops the test on a missing frame, since two null pointers would compare equal below and pass.
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa.get(), fb.get());
}

TEST(WsRegistryTest, GreetingAndIds) {
  auto registry = std::make_shared<WsRegistry>();
  auto a = std::make_shared<EventQueue>(nullptr);
  auto b = std::make_shared<EventQueue>(nullptr);
  EXPECT_EQ(registry->add_client(a), 0u);
  EXPECT_EQ(drain(*a),
            std::vector<std::string>(std::begin(kGreetingFresh), std::end(kGreetingFresh)));

  // The notifier both stores the flags in the registry and broadcasts the events; the checks below
  // cover the two effects separately.
  Notifier n(registry);
  n.terminal_expanded("right", true);
  n.terminal_state("left", true);
  n.terminal_state("middle", true);  // stored nowhere, still sent
  EXPECT_EQ(drain(*a), (std::vector<std::string>{
                           R"({"event":"terminal_expanded","expanded":true,"side":"right"})",
                           R"({"event":"terminal_state","open":true,"side":"left"})",
                           R"({"event":"terminal_state","open":true,"side":"middle"})",
                       }));
  const auto flags = registry->flags();
  EXPECT_TRUE(flags.left_open);
  EXPECT_FALSE(flags.right_open);
  EXPECT_EQ(flags.expanded_side, "right");
  EXPECT_TRUE(flags.expanded);

  // The late client's greeting is built from the flags changed above, so it learns the current
  // state without having seen the events.
  EXPECT_EQ(registry->add_client(b), 1u);
  EXPECT_EQ(drain(*b), (std::vector<std::string>{
                           R"({"event":"terminal_state","open":true,"side":"left"})",
                           R"({"event":"terminal_state","open":false,"side":"right"})",
                           R"({"event":"terminal_expanded","expanded":true,"side":"right"})",
                       }));

  // Removed clients' ids are not given again.
  a->close();
  // Closing a queue does not unregister it. The broadcast finds that the queue refuses the frame
  // and removes the client, which leaves only the second one.
  ws_broadcast_json(registry, nlohmann::json{{"event", "x"}});
  EXPECT_EQ(registry->client_count(), 1u);
  EXPECT_EQ(registry->add_client(std::make_shared<EventQueue>(nullptr)), 2u);
}

TEST(WsRegistryTest, SlowClientIsDroppedOthersKeepReceiving) {
  auto registry = std::make_shared<WsRegistry>();
  auto slow = std::make_shared<EventQueue>(nullptr);
  auto fast = std::make_shared<EventQueue>(nullptr);
  registry->add_client(slow);
  registry->add_client(fast);
  Notifier n(registry);
  std::size_t fast_got = 0;
  // The slow queue is never drained: 3 greeting frames and 253 updates fill its 256 places, and
  // the update with i = 253 overflows it. The fast one is emptied each round and never comes near
  // the limit.
  for (int i = 0; i < 1000; ++i) {
    n.panel_updated("left", nlohmann::json{{"i", i}});
    fast_got += drain(*fast).size();
  }
  // The 3 are the greeting frames, which the first drain returns together with the first update.
  EXPECT_EQ(fast_got, 3u + 1000u);
  EXPECT_TRUE(slow->overflowed());
  EXPECT_EQ(registry->client_count(), 1u);
}

TEST(WsRegistryTest, ViewerEventOnlyWithClients) {
  auto registry = std::make_shared<WsRegistry>();
  Notifier n(registry);
  EXPECT_FALSE(n.has_clients());
  n.viewer_opened("left", "/tmp/a.txt", "view");  // nobody to tell; nothing kept
  auto q = std::make_shared<EventQueue>(nullptr);
  registry->add_client(q);
  drain(*q);
  n.viewer_opened("left", "/tmp/a.txt", "edit");
  // The exact match with one "edit" event also shows that the earlier "view" event was not kept
  // for a client that connects later.
  EXPECT_EQ(drain(*q),
            std::vector<std::string>{
                R"({"event":"open_viewer","mode":"edit","path":"/tmp/a.txt","side":"left"})"});
}

TEST(WsRegistryTest, PanelUpdatedStateKeysSorted) {
  auto registry = std::make_shared<WsRegistry>();
  auto q = std::make_shared<EventQueue>(nullptr);
  registry->add_client(q);
  drain(*q);
  // The keys are set out of order on purpose; the expected text has them sorted at the top level,
  // in the state and inside the level object.
  nlohmann::json state;
  state["side"] = "left";
  state["levels"] = nlohmann::json::array({{{"name", "/"}, {"kind", "local"}}});
  state["current_path"] = "/";
  Notifier(registry).panel_updated("left", state);
  EXPECT_EQ(
      drain(*q),
      std::vector<std::string>{
          R"({"event":"panel_updated","side":"left","state":{"current_path":"/","levels":[{"kind":"local","name":"/"}],"side":"left"}})"});
}

// A state still being built holds back the events handed over after it, not those before.
TEST(NotifierTest, EventsLeaveInHandOverOrderWhileAStateIsBuilt) {
  auto registry = std::make_shared<WsRegistry>();
  auto q = std::make_shared<EventQueue>(nullptr);
  registry->add_client(q);
  drain(*q);
  Notifier n(registry);
  std::promise<void> release;
  // StateWriter is a std::function and needs a copyable callable; a shared_future can be captured
  // by copy, a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> built;
  n.viewer_opened("left", "/a", "view");
  n.panel_updated_later("right", [released, &built](std::string& out) {
    released.wait();
    ApiPanelState state;
    state.path = "/big";
    append_json_value_text(out, state);
    built.set_value();
  });
  n.terminal_state("left", true);
  // Only the viewer event is out. The terminal event was handed over while the panel state was
  // still blocked on the promise, so it waits behind it.
  const std::vector<std::string> first = drain(*q);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("open_viewer"), std::string::npos);
  EXPECT_TRUE(registry->flags().left_open);  // the flag itself is set at once

  release.set_value();
  // The writer sets this promise before it returns, so its event may not be broadcast yet. That is
  // why the loop below polls until both held events have arrived.
  built.get_future().wait();
  std::vector<std::string> rest;
  while (rest.size() < 2) {
    for (auto& text : drain(*q)) rest.push_back(std::move(text));
    std::this_thread::yield();
  }
  EXPECT_NE(rest[0].find(R"("event":"panel_updated","side":"right")"), std::string::npos);
  EXPECT_NE(rest[0].find(R"("path":"/big")"), std::string::npos);
  EXPECT_NE(rest[1].find("terminal_state"), std::string::npos);
  n.terminal_state("left", false);  // nothing waits any more: out at once
  EXPECT_EQ(drain(*q).size(), 1u);
}

// The notifier is installed once per process and cannot be reset, so the null check holds only if
// nothing in the same process called init_notifier earlier.
TEST(NotifierTest, NothingBeforeInitAndOnlyTheFirstInit) {
  notify_terminal_opened("left");
  notify_terminal_expanded("right", true);
  notify_panel_state("left", nlohmann::json::object());
  EXPECT_EQ(notifier(), nullptr);

  auto first = std::make_shared<WsRegistry>();
  auto second = std::make_shared<WsRegistry>();
  init_notifier(first);
  init_notifier(second);
  notify_terminal_opened("left");
  EXPECT_TRUE(first->flags().left_open);
  EXPECT_FALSE(second->flags().left_open);
  // A count of 1 shows that the refused second registry was not kept by anyone else.
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace panel_server
