#include "panel-core/router_state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "panel-core/testing/test_provider.hpp"

namespace panel_core::state {
namespace {

using nav::PathLevel;
using testing::entries;
using testing::run;
using testing::TestProvider;

std::vector<std::string> names(const nav::Listing& listing) {
  std::vector<std::string> out;
  for (const auto& e : *listing) out.push_back(e.name);
  return out;
}

class RouterStateTest : public ::testing::Test {
 protected:
  // base and local have initialisers of their own, so they exist before this body uses them. local
  // gets no listings here, as these tests only compare its identity.
  RouterStateTest() {
    base->listings["/"] = entries({"home", "etc"});
    base->listings["/home"] = entries({"u"});
    state = RouterState::create(base, local);
    state->set_on_changed([this] { ++notified; });
  }

  net::io_context ioc;
  std::shared_ptr<TestProvider> base = std::make_shared<TestProvider>("host");
  std::shared_ptr<TestProvider> local = std::make_shared<TestProvider>("local");
  std::shared_ptr<RouterState> state;
  int notified = 0;
};

TEST_F(RouterStateTest, StartsAtUnloadedRootOfBaseProvider) {
  EXPECT_EQ(state->nav().size(), 1u);
  EXPECT_EQ(state->nav().active().name, "host");
  EXPECT_EQ(state->nav().active().path, "/");
  EXPECT_FALSE(state->nav().active().loaded);
  EXPECT_EQ(state->active_provider(), base);
  EXPECT_EQ(state->local_provider(), local);
  EXPECT_FALSE(state->showing_selector());
  EXPECT_EQ(state->history().size(), 0u);
  EXPECT_EQ(notified, 0);

  auto unnamed = RouterState::create(std::make_shared<TestProvider>(), local);
  EXPECT_EQ(unnamed->nav().active().name, "");
}

TEST_F(RouterStateTest, ListActiveStoresListingAndNotifies) {
  auto result = run(ioc, state->list_active());
  ASSERT_TRUE(result);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(state->nav().active().loaded);
  EXPECT_EQ(names(state->nav().active().entries), (std::vector<std::string>{"home", "etc"}));
  EXPECT_EQ(base->listed, (std::vector<std::string>{"/"}));
}

TEST_F(RouterStateTest, FailedListingKeepsLevelAndNotifiesNothing) {
  ASSERT_TRUE(run(ioc, state->list_active()));
  // Keeps the shared pointer itself, so the check below shows that the old listing is still in
  // place and was not swapped for an equal one.
  auto before = state->nav().active().entries;
  // Error 13 stands in for a provider that listed the folder once and then refuses it.
  base->listings["/"] = common::Result<std::vector<fm_core::RemoteFileEntry>>(
      common::unexpected(common::from_errno(13)));
  auto result = run(ioc, state->list_active());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Permission denied (os error 13)");
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(state->nav().active().loaded);
  EXPECT_EQ(state->nav().active().entries, before);
}

TEST_F(RouterStateTest, ShowActiveListsOnlyWhenNeeded) {
  // The fixture has no listing for /missing, so showing this level fails with error 2 and must not
  // notify.
  state->nav().push(PathLevel("missing", "/missing", base));
  auto failed = run(ioc, state->show_active());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(notified, 0);

  EXPECT_TRUE(state->nav().pop());
  ASSERT_TRUE(run(ioc, state->show_active()));
  EXPECT_EQ(notified, 1);
  // The event still fires for a loaded level, which is why the count rises to 2 while the provider
  // has seen just "/missing" and "/".
  ASSERT_TRUE(run(ioc, state->show_active()));  // loaded now: no second listing
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(base->listed, (std::vector<std::string>{"/missing", "/"}));
}

TEST_F(RouterStateTest, RootLevelChangesKeepHistoryAndSelector) {
  state->nav().push(PathLevel("home", "/home", base));
  state->record_history_snapshot();
  state->set_showing_selector(true);
  state->set_selected("u");
  EXPECT_EQ(state->active_selected(), "u");

  auto remote = std::make_shared<TestProvider>("ftp");
  state->set_active_provider(remote);
  EXPECT_EQ(state->nav().size(), 1u);
  EXPECT_EQ(state->nav().active().name, "ftp");
  EXPECT_EQ(state->active_provider(), remote);
  EXPECT_FALSE(state->active_selected());
  EXPECT_TRUE(state->showing_selector());
  EXPECT_EQ(state->history().size(), 1u);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(remote->listed.empty());

  state->reset_to_base();
  EXPECT_EQ(state->active_provider(), base);
  EXPECT_EQ(state->nav().active().name, "host");
}

TEST_F(RouterStateTest, BackAndForwardShowSnapshotsWithTheirOwnProvidersAndListings) {
  ASSERT_TRUE(run(ioc, state->list_active()));
  state->record_history_snapshot();
  state->nav().push(PathLevel("home", "/home", base));
  ASSERT_TRUE(run(ioc, state->list_active()));
  state->record_history_snapshot();
  auto remote = std::make_shared<TestProvider>("ftp");
  remote->listings["/"] = entries({"pub"});
  state->set_active_provider(remote);
  ASSERT_TRUE(run(ioc, state->list_active()));
  state->record_history_snapshot();
  const auto listed_before = base->listed.size();
  notified = 0;

  EXPECT_TRUE(run(ioc, state->go_back()));
  EXPECT_EQ(state->nav().absolute_path(), "/home");
  EXPECT_EQ(state->active_provider(), base);
  EXPECT_EQ(names(state->nav().active().entries), (std::vector<std::string>{"u"}));
  EXPECT_TRUE(run(ioc, state->go_back()));
  EXPECT_EQ(state->nav().absolute_path(), "/");
  EXPECT_TRUE(run(ioc, state->go_back()));  // at the start: nothing
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(base->listed.size(), listed_before);  // loaded snapshots are not listed again

  EXPECT_TRUE(run(ioc, state->go_forward()));
  EXPECT_TRUE(run(ioc, state->go_forward()));
  EXPECT_EQ(state->active_provider(), remote);
  EXPECT_EQ(names(state->nav().active().entries), (std::vector<std::string>{"pub"}));
  EXPECT_TRUE(run(ioc, state->go_forward()));  // at the end: nothing
  EXPECT_EQ(notified, 4);
  EXPECT_EQ(state->history().size(), 3u);  // not recorded again
}

TEST_F(RouterStateTest, GoBackToUnlistableSnapshotStaysWhereThePanelWas) {
  state->record_history_snapshot();  // root, unloaded
  state->nav().push(PathLevel("home", "/home", base));
  state->record_history_snapshot();
  // The root snapshot was recorded unloaded, so going back must list "/", and without this entry
  // that fails.
  base->listings.erase("/");
  auto failed = run(ioc, state->go_back());
  EXPECT_FALSE(failed);
  EXPECT_EQ(state->nav().absolute_path(), "/home");
  // Index 1 is the /home snapshot. Going back had moved to 0 before the listing failed, so seeing
  // 1 proves that the position was restored along with the levels.
  EXPECT_EQ(state->history().index(), 1u);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(base->listed, (std::vector<std::string>{"/"}));

  base->listings["/"] = entries({"home"});
  EXPECT_TRUE(run(ioc, state->go_back()));  // the position was kept, so a retry works
  EXPECT_EQ(state->nav().absolute_path(), "/");
  EXPECT_EQ(state->history().index(), 0u);
  EXPECT_EQ(notified, 1);
}

// A snapshot further back than the history keeps listings for is listed again when the panel
// returns to it; when that fails, the panel stays and the position can be tried again.
TEST_F(RouterStateTest, BackToASnapshotThatLetGoListsItAgain) {
  auto visit = [&](const char* name) {
    state->nav() = nav::NavPath(nav::root_level(base));
    state->nav().push(PathLevel(name, std::string("/") + name, base));
    base->listings[std::string("/") + name] = entries({"old"});
    ASSERT_TRUE(run(ioc, state->list_active()));
    state->record_history_snapshot();
  };
  visit("home");
  for (const char* other : {"etc", "usr", "var"}) visit(other);
  ASSERT_FALSE(state->history().holds(0));
  base->listings["/home"] = entries({"fresh"});
  base->listings["/etc"] = entries({"fresh"});

  EXPECT_TRUE(run(ioc, state->go_back()));  // /usr and /etc are near: shown as they were
  EXPECT_TRUE(run(ioc, state->go_back()));
  EXPECT_EQ(names(state->nav().active().entries), (std::vector<std::string>{"old"}));
  base->listed.clear();
  base->listings.erase("/home");
  notified = 0;
  EXPECT_FALSE(run(ioc, state->go_back()));
  EXPECT_EQ(state->nav().absolute_path(), "/etc");
  EXPECT_EQ(state->history().index(), 1u);
  EXPECT_EQ(notified, 0);

  base->listings["/home"] = entries({"fresh"});
  EXPECT_TRUE(run(ioc, state->go_back()));
  EXPECT_EQ(state->nav().absolute_path(), "/home");
  EXPECT_EQ(names(state->nav().active().entries), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(base->listed, (std::vector<std::string>{"/home", "/home"}));
  EXPECT_EQ(notified, 1);
}

TEST_F(RouterStateTest, CallbackMayReadStateAndReplaceItself) {
  std::string seen;
  int second = 0;
  // Replacing the callback from inside itself drops the state's handle to the running closure; the
  // copy held by notify_changed keeps it alive until it returns.
  state->set_on_changed([&] {
    seen = state->nav().absolute_path();
    state->set_on_changed([&] { ++second; });
  });
  state->notify_changed();
  EXPECT_EQ(seen, "/");
  // Reaches the replacement, so second becomes 1. After the callback is cleared, the next
  // notification calls nothing and second stays at 1.
  state->notify_changed();
  EXPECT_EQ(second, 1);
  state->set_on_changed(nullptr);
  state->notify_changed();
  EXPECT_EQ(second, 1);
}

// A listing that the provider answers only after the panel moved on.
TEST_F(RouterStateTest, LateListingIsDroppedOnceItsLevelWasLeft) {
  struct Case {
    std::string_view name;
    std::function<void(RouterState&, TestProvider&)> move_on;
    bool stored;  // whether the late listing reaches the level it was asked for
  };
  const Case cases[] = {
      {"nothing changed", [](RouterState&, TestProvider&) {}, true},
      {"entered deeper",
       [](RouterState& s, TestProvider& p) {
         // The asked level stays in the path but is no longer the last one, so its listing is
         // dropped even though the level still exists.
         s.nav().push(PathLevel("u", "/home/u", s.active_provider()));
         (void)p;
       },
       false},
      {"went up", [](RouterState& s, TestProvider&) { EXPECT_TRUE(s.nav().pop()); }, false},
      {"reset to base", [](RouterState& s, TestProvider&) { s.reset_to_base(); }, false},
      {"same names, new level",
       [](RouterState& s, TestProvider&) {
         // The new level has the same name and path as the old one but a new id, so only a
         // comparison by id can tell that the answer is not meant for it.
         EXPECT_TRUE(s.nav().pop());
         s.nav().push(PathLevel("home", "/home", s.active_provider()));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<TestProvider>("host");
    p->listings["/home"] = entries({"late"});
    auto s = RouterState::create(p, p);
    int events = 0;
    s->set_on_changed([&] { ++events; });
    s->nav().push(PathLevel("home", "/home", p));
    // Remembered by value, because the level itself may be gone by the time the answer is checked.
    const std::uint64_t asked = s->nav().active().id;

    p->hold_next(ioc);
    std::optional<common::Result<void>> result;
    // The coroutine holds the state by value and fills result only when list_active returns, so an
    // empty result means that it is still waiting.
    net::co_spawn(
        ioc, [s, &result]() -> net::awaitable<void> { result = co_await s->list_active(); },
        net::detached);
    // A context that ran out of work stays stopped until restart, and poll would return at once.
    // poll runs what is ready without blocking, which leaves the coroutine waiting on the held
    // answer.
    ioc.restart();
    ioc.poll();
    ASSERT_FALSE(result);  // still waiting on the provider

    c.move_on(*s, *p);
    p->release();
    ioc.restart();
    ioc.run();
    ASSERT_TRUE(result);
    // A dropped listing is reported as ok, not as a failure, so the event count and the loaded
    // flags have to show the difference.
    EXPECT_TRUE(*result);
    EXPECT_EQ(events, c.stored ? 1 : 0);
    bool found = false;
    for (const auto& level : s->nav().levels()) {
      // Levels other than the asked one were never listed, so a loaded flag here would mean that
      // the answer landed on the wrong level.
      if (level.id != asked) {
        EXPECT_FALSE(level.loaded) << level.name;
        continue;
      }
      found = true;
      EXPECT_EQ(level.loaded, c.stored);
    }
    // The asked level is still in the path when nothing changed or when the panel went deeper; the
    // other moves removed it.
    EXPECT_EQ(found, c.stored || c.name == "entered deeper");
  }
}

TEST_F(RouterStateTest, LateListingNeverReplacesANewerOne) {
  // Back and forward return to a copy of the level; its fresh listing must win over the slow
  // one asked for before.
  state->record_history_snapshot();
  state->nav().push(PathLevel("home", "/home", base));
  // Recorded before any listing, so going forward later returns to an unloaded copy with the same
  // id and has to list it again.
  state->record_history_snapshot();
  base->listings["/home"] = entries({"old"});
  base->hold_next(ioc);
  std::optional<common::Result<void>> slow;
  auto s = state;
  net::co_spawn(
      ioc, [s, &slow]() -> net::awaitable<void> { slow = co_await s->list_active(); },
      net::detached);
  ioc.restart();
  ioc.poll();
  ASSERT_FALSE(slow);

  base->listings["/home"] = entries({"new"});
  // The slow request holds the lowest ticket. Going back lists the root and going forward lists
  // /home, each with a higher one, so the active level ends with a ticket above the slow one.
  EXPECT_TRUE(run(ioc, state->go_back()));
  EXPECT_TRUE(run(ioc, state->go_forward()));
  EXPECT_EQ(names(state->nav().active().entries), (std::vector<std::string>{"new"}));
  const int events = notified;

  // The id still matches when the slow answer arrives, because the snapshot copy kept it. Only the
  // ticket comparison can drop the answer here, and it must do so without an event.
  base->release();
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(slow);
  EXPECT_TRUE(*slow);
  EXPECT_EQ(names(state->nav().active().entries), (std::vector<std::string>{"new"}));
  EXPECT_EQ(notified, events);
}

}  // namespace
}  // namespace panel_core::state
