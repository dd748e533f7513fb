#include "panel-core/history.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel-core/testing/test_provider.hpp"

namespace panel_core::state {
namespace {

using nav::NavPath;
using nav::PathLevel;
using testing::FakeArchives;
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
  for (std::size_t i = 0; i < h.size(); ++i) out.push_back(h.at(i).absolute_path());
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
  EXPECT_EQ(paths(h), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_EQ(h.index(), 0u);
  EXPECT_EQ(h.at(0).active().provider, other);
  EXPECT_EQ(h.forward()->absolute_path(), "/a/b");
}

TEST(History, SnapshotsShareListingsAndKeepTheirOwn) {
  auto p = std::make_shared<TestProvider>();
  NavPath nav = at(p, "/a");
  nav.active_mut().entries =
      std::make_shared<const std::vector<fm_core::RemoteFileEntry>>(testing::entries({"one"}));
  History h;
  h.record(nav);
  EXPECT_EQ(h.at(0).active().entries, nav.active().entries);  // shared, not copied
  nav.active_mut().entries =
      std::make_shared<const std::vector<fm_core::RemoteFileEntry>>(testing::entries({"two"}));
  EXPECT_EQ(h.at(0).active().entries->at(0).name, "one");
}

// Levels for a path on `root`, archives opened on the way, every level listed.
NavPath listed_at(const nav::ProviderPtr& root, std::string_view path) {
  auto levels = nav::build_levels(parse_path_to_segments(path), root);
  for (auto& level : levels) {
    level.entries = std::make_shared<const std::vector<fm_core::RemoteFileEntry>>(
        testing::entries({"x"}));
    level.loaded = true;
  }
  return NavPath::from_levels(std::move(levels), root);
}

std::vector<std::size_t> held(const History& h) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h.holds(i)) out.push_back(i);
  }
  return out;
}

class HistoryWindow : public ::testing::Test {
 protected:
  void SetUp() override { nav::set_archive_factory(archives.factory()); }
  void TearDown() override { nav::set_archive_factory(nullptr); }

  FakeArchives archives;
  std::shared_ptr<TestProvider> root = std::make_shared<TestProvider>("host");
};

// Every position stays; listings and archives are held only around the current one, and what
// leaves that window is let go at once.
TEST_F(HistoryWindow, OnlySnapshotsNearTheCurrentOneHoldTheirResources) {
  ASSERT_EQ(History::kKeptAround, 2u);
  History h;
  std::vector<std::weak_ptr<const std::vector<fm_core::RemoteFileEntry>>> listings;
  std::vector<std::string> recorded;
  for (int i = 0; i < 10; ++i) {
    recorded.push_back("/p" + std::to_string(i) + "/a.zip");
    NavPath levels = listed_at(root, recorded.back());
    listings.push_back(levels.active().entries);
    h.record(std::move(levels));
  }
  EXPECT_EQ(paths(h), recorded);
  EXPECT_EQ(held(h), (std::vector<std::size_t>{7, 8, 9}));
  ASSERT_EQ(archives.opened.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listings[i].expired(), i < 7);
    EXPECT_EQ(archives.opened[i].archive.expired(), i < 7);
  }
  const NavPath& far = h.at(0);
  ASSERT_EQ(far.size(), 3u);
  EXPECT_EQ(far.levels()[0].provider, root);  // the root provider is not an opened resource
  EXPECT_EQ(far.levels()[2].provider, nullptr);
  EXPECT_FALSE(far.active().loaded);
  EXPECT_TRUE(far.active().entries->empty());

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.back());
  EXPECT_EQ(h.index(), 5u);
  EXPECT_EQ(held(h), (std::vector<std::size_t>{5, 6, 7}));  // 3 and 4 hold again once shown
  EXPECT_TRUE(listings[8].expired());
  EXPECT_TRUE(listings[9].expired());
  EXPECT_FALSE(listings[7].expired());
  EXPECT_EQ(paths(h), recorded);

  // Recording after going back drops the later positions and everything they held.
  h.record(at(root, "/elsewhere"));
  EXPECT_EQ(h.size(), 7u);
  EXPECT_TRUE(listings[7].expired());
  EXPECT_TRUE(archives.opened[7].archive.expired());
}

// A snapshot that let go comes back with its names, paths and selections, unlisted, and with
// every archive on its way opened again inside the one before it.
TEST_F(HistoryWindow, ASnapshotThatLetGoOpensItsArchivesAgain) {
  History h;
  NavPath nested = listed_at(root, "/d/a.zip/in/b.zip/x");
  nested.levels_mut()[3].selected = "b.zip";
  h.record(std::move(nested));
  for (const char* other : {"/e", "/f", "/g"}) h.record(at(root, other));
  ASSERT_FALSE(h.holds(0));
  ASSERT_EQ(archives.opened.size(), 2u);
  EXPECT_TRUE(archives.opened[0].archive.expired());
  EXPECT_TRUE(archives.opened[1].archive.expired());

  std::optional<NavPath> back;
  for (int i = 0; i < 3; ++i) back = h.back();
  ASSERT_TRUE(back);
  EXPECT_EQ(h.index(), 0u);
  EXPECT_TRUE(h.holds(0));
  ASSERT_EQ(archives.opened.size(), 4u);
  EXPECT_EQ(archives.opened[2].path, "/d/a.zip");
  EXPECT_EQ(archives.opened[2].parent.lock(), root);
  EXPECT_EQ(archives.opened[3].path, "/in/b.zip");
  const auto outer = archives.opened[2].archive.lock();
  const auto inner = archives.opened[3].archive.lock();
  EXPECT_EQ(archives.opened[3].parent.lock(), outer);

  struct Want {
    std::string name, path;
    nav::ProviderPtr provider;
    std::optional<std::string> selected;
  };
  const Want want[] = {{"host", "/", root, std::nullopt},   {"d", "/d", root, std::nullopt},
                       {"a.zip", "/", outer, std::nullopt}, {"in", "/in", outer, "b.zip"},
                       {"b.zip", "/", inner, std::nullopt}, {"x", "/x", inner, std::nullopt}};
  ASSERT_EQ(back->size(), std::size(want));
  for (std::size_t i = 0; i < back->size(); ++i) {
    SCOPED_TRACE(i);
    const PathLevel& level = back->levels()[i];
    EXPECT_EQ(level.name, want[i].name);
    EXPECT_EQ(level.path, want[i].path);
    EXPECT_EQ(level.provider, want[i].provider);
    EXPECT_EQ(level.selected, want[i].selected);
    EXPECT_FALSE(level.loaded);
  }
  EXPECT_EQ(h.at(0).active().provider, inner);  // the history holds it again too
}

// Going back to a snapshot that let go, while the panel still shows the same archive reached
// the same way, shares that archive instead of opening it a second time.
TEST_F(HistoryWindow, AnArchiveThePanelShowsIsSharedWhenTheWayIsTheSame) {
  auto other_root = std::make_shared<TestProvider>("other");
  struct Case {
    std::string_view name;
    std::string shown_path;
    bool same_root;
    bool shared;
  };
  const Case cases[] = {
      {"deeper in the same archive", "/d/a.zip/in/deeper", true, true},
      {"the archive's top", "/d/a.zip", true, true},
      {"another provider's root", "/d/a.zip/in", false, false},
      {"a folder of the same name elsewhere", "/e/a.zip/in", true, false},
      {"not in an archive", "/d", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archives.opened.clear();
    History h;
    h.record(listed_at(root, "/d/a.zip/in"));
    for (const char* other : {"/e", "/f", "/g"}) h.record(at(root, other));
    const NavPath shown = listed_at(c.same_root ? root : other_root, c.shown_path);
    const std::size_t opened_before = archives.opened.size();
    std::optional<NavPath> back;
    for (int i = 0; i < 3; ++i) back = h.back(&shown);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 4u);
    if (c.shared) {
      EXPECT_EQ(archives.opened.size(), opened_before);
      EXPECT_EQ(back->active().provider, shown.levels()[2].provider);
    } else {
      ASSERT_EQ(archives.opened.size(), opened_before + 1);
      EXPECT_EQ(back->active().provider, archives.opened.back().archive.lock());
      EXPECT_EQ(archives.opened.back().path, "/d/a.zip");
    }
    EXPECT_FALSE(back->active().loaded);
  }
}

}  // namespace
}  // namespace panel_core::state
