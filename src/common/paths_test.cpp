/*
 * Checks the path functions against tables of inputs and expected results, with a trace naming the
 * failing row. The home folder test also changes HOME for the whole process and puts it back at
 * the end.
 */
#include "common/paths.hpp"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace common::paths {
namespace {

using Opt = std::optional<std::string>;

// The rows cover a base with and without its final slash, an empty part on either side, and an
// absolute second part, which replaces the base.
TEST(Paths, Join) {
  struct Case {
    std::string_view a, b, want;
  };
  const Case cases[] = {
      {"/tmp", "a/b", "/tmp/a/b"}, {"/tmp/", "x", "/tmp/x"}, {"/tmp", "", "/tmp/"},
      {"/tmp", "/etc", "/etc"},    {"/", "x", "/x"},         {"", "x", "x"},
      {"a", "b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(join(c.a, c.b), c.want);
  }
}

TEST(Paths, ParentFileNameExtension) {
  struct Case {
    std::string_view path;
    // None and "" are different answers: "/a/a." has an extension that is empty, while "a" has
    // none.
    Opt parent, file_name, extension;
  };
  const Case cases[] = {
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"a", "", "a", std::nullopt},
      {"/a", "/", "a", std::nullopt},
      {"/data/x/", "/data", "x", std::nullopt},
      {"/data//x", "/data", "x", std::nullopt},
      {"/data/..", "/data", std::nullopt, std::nullopt},
      {"/home/ann/notes.txt", "/home/ann", "notes.txt", "txt"},
      {"/a/archive.tar.gz", "/a", "archive.tar.gz", "gz"},
      {"/a/a.", "/a", "a.", ""},
      {"/home/.bashrc", "/home", ".bashrc", std::nullopt},
      {"/home/.config.bak", "/home", ".config.bak", "bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent(c.path), c.parent);
    EXPECT_EQ(file_name(c.path), c.file_name);
    EXPECT_EQ(extension(c.path), c.extension);
  }
}

// A leading dot starts no extension, so ".bashrc" gains ".bak" and loses nothing. A path without a
// file name, such as "/", comes back unchanged.
TEST(Paths, WithExtension) {
  struct Case {
    std::string_view path, ext, want;
  };
  const Case cases[] = {
      {"ombrel.conf", "tmp", "ombrel.tmp"},
      {"/home/ann/.config/ombrel/ombrel.conf", "tmp", "/home/ann/.config/ombrel/ombrel.tmp"},
      {"/a/notes", "txt", "/a/notes.txt"},
      {"/a/archive.tar.gz", "zip", "/a/archive.tar.zip"},
      {"/a/notes.txt", "", "/a/notes"},
      {"/a/.bashrc", "bak", "/a/.bashrc.bak"},
      {"/a/x/", "y", "/a/x.y"},
      {"/", "y", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + std::string(c.ext));
    EXPECT_EQ(with_extension(c.path, c.ext), c.want);
  }
}

TEST(Paths, HomeFolderIsHomeElseThePasswordDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid's record may be overwritten by a later call. The account's
  // folder must be absolute, or home_folder would give none.
  const std::string account_home = pw->pw_dir;
  const char* saved = std::getenv("HOME");
  // Also a copy, since the setenv calls below may invalidate `saved`.
  const std::optional<std::string> restore = saved ? Opt(saved) : std::nullopt;
  struct Case {
    const char* name;
    const char* home;  // null: unset
    std::string want;
  };
  const Case cases[] = {
      {"set", "/srv/ann", "/srv/ann"},
      {"unset", nullptr, account_home},
      {"empty", "", account_home},
      {"relative", "ann", account_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      ::setenv("HOME", c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(home_folder(), Opt(c.want));
  }
  // Reached even when a row fails, as EXPECT_EQ goes on and the one ASSERT comes before HOME is
  // changed.
  if (restore) {
    ::setenv("HOME", restore->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace common::paths
