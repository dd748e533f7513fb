/*
 * Tests the back and forward history with paths built on a test provider. The at helper turns a
 * path text into levels, and paths lists what the history holds, so a test can compare the whole
 * sequence with the index. Two providers with equal names show what counts as the same place.
 */
#include "panel-core/history.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel-core/test_provider.hpp"

namespace panel_core::state {
namespace {

using nav::NavPath;
using nav::PathLevel;
using testing::TestProvider;

// Levels named by a path text on one provider.
NavPath at(const nav::ProviderPtr& p, std::string_view path) {
  // Starts from the root and adds one level per segment, so "/a/b" gives levels with the paths "/"
  // then "/a" then "/a/b".
  NavPath out(nav::root_level(p));
  std::string so_far;
  for (const auto& s : parse_path_to_segments(path)) {
    so_far += "/" + s.name;
    out.push(PathLevel(s.name, so_far, p));
  }
  return out;
}

std::vector<std::string> paths(const History& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries()) out.push_back(e.absolute_path());
  return out;
}

TEST(History, EmptyAndSingleSnapshotGoNowhere) {
  History h;
  EXPECT_EQ(h.index(), 0u);
  EXPECT_FALSE(h.back());
  EXPECT_FALSE(h.forward());
  auto p = std::make_shared<TestProvider>();
  h.record(at(p, "/a"));
  EXPECT_EQ(h.index(), 0u);
  EXPECT_FALSE(h.back());
  EXPECT_FALSE(h.forward());
  EXPECT_EQ(h.index(), 0u);
}

TEST(History, BackForwardAndRecordingAfterBackDropsForwardSnapshots) {
  auto p = std::make_shared<TestProvider>();
  History h;
  h.record(at(p, "/a"));
  h.record(at(p, "/a/b"));
  h.record(at(p, "/a/b/c"));
  EXPECT_EQ(h.index(), 2u);

  auto back = h.back();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->absolute_path(), "/a/b");
  // Reads through the optional directly; the index is 1 here, so a snapshot is there.
  EXPECT_EQ(h.back()->absolute_path(), "/a");
  EXPECT_FALSE(h.back());
  EXPECT_EQ(h.forward()->absolute_path(), "/a/b");
  EXPECT_EQ(h.index(), 1u);

  // With the index at 1, "/a/b/c" is dropped and "/x" takes position 2.
  h.record(at(p, "/x"));
  EXPECT_EQ(paths(h), (std::vector<std::string>{"/a", "/a/b", "/x"}));
  EXPECT_EQ(h.index(), 2u);
  EXPECT_FALSE(h.forward());
}

TEST(History, SamePlaceByNamesReplacesAndKeepsForwardSnapshots) {
  auto p = std::make_shared<TestProvider>();
  auto other = std::make_shared<TestProvider>();
  History h;
  h.record(at(p, "/a"));
  h.record(at(p, "/a/b"));
  (void)h.back();
  // Same names on another provider count as the same place.
  h.record(at(other, "/a"));
  // The index was back at 0, so only the first snapshot was replaced and "/a/b" can still be
  // reached.
  EXPECT_EQ(paths(h), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_EQ(h.index(), 0u);
  EXPECT_EQ(h.entries()[0].active().provider, other);
  EXPECT_EQ(h.forward()->absolute_path(), "/a/b");
}

TEST(History, SnapshotsShareListingsAndKeepTheirOwn) {
  auto p = std::make_shared<TestProvider>();
  NavPath nav = at(p, "/a");
  nav.active_mut().entries =
      std::make_shared<const std::vector<fm_core::RemoteFileEntry>>(testing::entries({"one"}));
  History h;
  h.record(nav);
  EXPECT_EQ(h.entries()[0].active().entries, nav.active().entries);  // shared, not copied
  // Puts a new listing into the live path instead of changing the shared one, so the recorded
  // snapshot still points to the first.
  nav.active_mut().entries =
      std::make_shared<const std::vector<fm_core::RemoteFileEntry>>(testing::entries({"two"}));
  EXPECT_EQ(h.entries()[0].active().entries->at(0).name, "one");
}

}  // namespace
}  // namespace panel_core::state
