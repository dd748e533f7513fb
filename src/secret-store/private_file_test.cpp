/*
 * Checks the file helpers on real files in a temporary folder: permission bits, replacement by
 * rename, and copies set aside. Besides contents and modes, the tests count the folder's entries,
 * which would reveal a temporary file left behind. The failure case runs in a child without
 * privileges, since root could write anyway.
 */
#include "secret-store/private_file.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "secret-store/testing/test_support.hpp"

namespace secret_store {
namespace {

using testing::file_mode;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(HardenFilePermissions, SetsOwnerOnlyAndIgnoresFailures) {
  TempDir dir;
  const std::string path = dir / "ombrel.conf";
  spit(path, "{}");
  ::chmod(path.c_str(), 0664);
  harden_file_permissions(path);
  EXPECT_EQ(file_mode(path), 0600u);
  harden_file_permissions(dir / "missing");  // no effect, no failure
  EXPECT_FALSE(testing::exists(dir / "missing"));
}

TEST(WritePrivateFile, ReplacesTheFileOwnerOnlyWithoutFollowingLinks) {
  TempDir dir;
  const std::string path = dir / "keyring";
  spit(path, "old");
  ::chmod(path.c_str(), 0644);
  ::umask(0);  // even a permissive umask gives 0600
  // The target starts at 0644, so 0600 afterwards shows that the old file's mode is not carried
  // over either.
  ASSERT_TRUE(write_private_file(path, "new"));
  ::umask(022);
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(file_mode(path), 0600u);

  // A link in its place is replaced, its target left alone.
  const std::string target = dir / "elsewhere";
  spit(target, "precious");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  ASSERT_TRUE(write_private_file(path, "key"));
  // Renaming over a link replaces the link itself, whereas opening the path for writing would have
  // gone through to the target.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(slurp(path), "key");
  EXPECT_EQ(slurp(target), "precious");
  // Just the new file and the link's former target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(WritePrivateFile, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the unprivileged child may look but not write
  const std::string path = dir / "keysalt";
  spit(path, "old");
  const int rc = testing::run_as_nobody([&] { return !write_private_file(path, "new"); });
  ASSERT_NE(rc, 2) << "cannot drop privileges";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(path), "old");
  // One entry means that the old file is there and no temporary one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(CopyAside, KeepsEveryCopyUnderItsOwnName) {
  TempDir dir;
  const std::string path = dir / "keyring";
  spit(path, "one");
  auto first = copy_aside(path);
  spit(path, "two");
  // Both copies usually fall within the same second, so the time alone would not keep their names
  // apart.
  auto second = copy_aside(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with(path + ".broken-"));
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(slurp(*second), "two");
  EXPECT_EQ(file_mode(*second), 0600u);
  EXPECT_FALSE(copy_aside(dir / "missing"));
}

}  // namespace
}  // namespace secret_store
