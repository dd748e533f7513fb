#include "panel-core/nav_path.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel-core/testing/test_provider.hpp"

namespace panel_core::nav {
namespace {

using fm_core::PathSegment;
using testing::FakeArchives;
using testing::TestProvider;

TEST(PathSegments, ParseAndBuild) {
  // The rebuilt path differs from the text where parsing normalises it: "a/b" gains a leading
  // slash, and "/a//b\c/" loses its doubled and trailing separators.
  struct Case {
    std::string_view name, text;
    std::vector<PathSegment> want;
    std::string_view rebuilt;
  };
  const Case cases[] = {
      {"empty", "", {}, "/"},
      {"root", "/", {}, "/"},
      {"mixed separators", "/a//b\\c/", {{"a", "/a"}, {"b", "/a/b"}, {"c", "/a/b/c"}}, "/a/b/c"},
      {"windows",
       "C:\\data\\x",
       {{"C:", "/C:"}, {"data", "/C:/data"}, {"x", "/C:/data/x"}},
       "/C:/data/x"},
      {"relative", "a/b", {{"a", "/a"}, {"b", "/a/b"}}, "/a/b"},
      {"dots are names", "/./..", {{".", "/."}, {"..", "/./.."}}, "/./.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_path_to_segments(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(build_segments_to_path(got), c.rebuilt);
  }
  // Only names count when building.
  EXPECT_EQ(build_segments_to_path({{"x", "/ignored"}, {"y", "/"}}), "/x/y");
}

TEST(IsArchive, Suffixes) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // The suffix needs its dot and must stand at the very end, so "zip" and "x.zip.txt" fail. A .gz
  // or .bz2 counts only with .tar before it.
  const Case cases[] = {
      {"a.zip", true},       {"BACKUP.TAR.GZ", true}, {".zip", true},       {"x.tar", true},
      {"x.tgz", true},       {"x.tar.bz2", true},     {"x.TBZ2", true},     {"x.tbz", true},
      {"ÄRCHIV.ZİP", false},  // dotted capital I lowers to "i̇": not ".zip"
      {"ÜBER.ZIP", true},    {"notes.gz", false},     {"x.bz2", false},     {"x.tar.xz", false},
      {"x.7z", false},       {"zip", false},          {"x.zip.txt", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_archive(c.name), c.want);
  }
}

TEST(NavPath, PopTruncateAndAbsolutePath) {
  auto p = std::make_shared<TestProvider>("host");
  NavPath nav(root_level(p));
  EXPECT_EQ(nav.active().name, "host");
  EXPECT_EQ(nav.absolute_path(), "/");  // the root's name is never part of it
  EXPECT_FALSE(nav.pop());
  EXPECT_EQ(nav.size(), 1u);

  nav.push(PathLevel("home", "/home", p));
  // The level's own path is "/", as at the top of an archive, so joining level paths instead of
  // names would lose "/home".
  nav.push(PathLevel("a.zip", "/", p));
  EXPECT_EQ(nav.absolute_path(), "/home/a.zip");  // names, not level paths
  // With three levels the last index is 2, so 5, the largest size_t and 2 itself must change
  // nothing; 1 is the first value here that removes a level.
  nav.truncate_to(5);
  EXPECT_EQ(nav.size(), 3u);
  nav.truncate_to(std::numeric_limits<std::size_t>::max());  // i + 1 would wrap to 0
  EXPECT_EQ(nav.size(), 3u);
  nav.truncate_to(2);
  EXPECT_EQ(nav.size(), 3u);
  nav.truncate_to(1);
  EXPECT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav.active().name, "home");
  EXPECT_TRUE(nav.pop());
  nav.push(PathLevel("x", "/x", p));
  nav.truncate_to(0);
  EXPECT_EQ(nav.size(), 1u);
  EXPECT_EQ(nav.active().name, "host");
}

TEST(NavPath, NewLevelsAndFromLevels) {
  auto named = std::make_shared<TestProvider>("host");
  auto unnamed = std::make_shared<TestProvider>();
  PathLevel a("a", "/a", named);
  PathLevel b("b", "/b", named);
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a.loaded);
  EXPECT_FALSE(a.selected);
  ASSERT_TRUE(a.entries);
  EXPECT_TRUE(a.entries->empty());
  EXPECT_EQ(PathLevel(a).id, a.id);  // a copy is the same level

  auto empty = NavPath::from_levels({}, unnamed);
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.active().name, "");
  EXPECT_EQ(empty.active().path, "/");
  EXPECT_EQ(empty.active().provider, unnamed);

  // A list that is not empty wins over the provider argument: unnamed is ignored, and the copy of
  // a is still recognised by its id.
  auto two = NavPath::from_levels({root_level(named), a}, unnamed);
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(two.active().id, a.id);
}

// Records each archive opened and gives it a provider of its own.
TEST(BuildLevels, CrossesIntoNestedArchives) {
  FakeArchives archives;
  set_archive_factory(archives.factory());
  auto local = std::make_shared<TestProvider>("host");

  auto levels = build_levels(parse_path_to_segments("/home/u/x.tar.gz/in/y.zip/z"), local);

  ASSERT_EQ(archives.opened.size(), 2u);
  EXPECT_EQ(archives.opened[0].path, "/home/u/x.tar.gz");
  EXPECT_EQ(archives.opened[0].parent.lock(), local);
  EXPECT_EQ(archives.opened[1].path, "/in/y.zip");
  EXPECT_EQ(archives.opened[1].parent.lock(), archives.opened[0].archive.lock());
  const ProviderPtr outer = archives.opened[0].archive.lock();
  const ProviderPtr inner = archives.opened[1].archive.lock();

  struct Want {
    std::string name, path;
    ProviderPtr provider;
  };
  const std::vector<Want> want = {
      {"host", "/", local},     {"home", "/home", local}, {"u", "/home/u", local},
      {"x.tar.gz", "/", outer}, {"in", "/in", outer},     {"y.zip", "/", inner},
      {"z", "/z", inner},
  };
  ASSERT_EQ(levels.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(levels[i].name, want[i].name);
    EXPECT_EQ(levels[i].path, want[i].path);
    EXPECT_EQ(levels[i].provider, want[i].provider);
    EXPECT_FALSE(levels[i].loaded);
  }
  EXPECT_TRUE(local->listed.empty());  // nothing listed on the way
  EXPECT_EQ(NavPath::from_levels(levels, local).absolute_path(), "/home/u/x.tar.gz/in/y.zip/z");

  auto root_only = build_levels({}, local);
  ASSERT_EQ(root_only.size(), 1u);
  EXPECT_EQ(root_only[0].name, "host");
  EXPECT_EQ(root_only[0].path, "/");
  set_archive_factory(nullptr);
}

TEST(BuildLevels, ArchiveAsLastSegment) {
  FakeArchives archives;
  set_archive_factory(archives.factory());
  auto local = std::make_shared<TestProvider>();
  auto levels = build_levels(parse_path_to_segments("/Data.ZIP"), local);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].name, "");
  ASSERT_EQ(archives.opened.size(), 1u);
  EXPECT_EQ(archives.opened[0].path, "/Data.ZIP");
  EXPECT_EQ(levels[1].path, "/");
  EXPECT_EQ(levels[1].provider, archives.opened[0].archive.lock());
  set_archive_factory(nullptr);
}

}  // namespace
}  // namespace panel_core::nav
