/*
 * Feeds hand-written mount tables to parse_mounts and checks which lines become drives, in which
 * order and under which names; the real mount table is never read.
 */
#include "virtualfs/utils/drives.hpp"

#include <gtest/gtest.h>

namespace virtualfs::utils {
namespace {

TEST(Drives, MountTableRules) {
  // Of nine lines five pass: "/", "/mnt" without its slash, "/srv/data" and the one-field line
  // drop out, and the "\r" does not end up in a path.
  const std::string table =
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sdb1 /media/u/My\\040Disk vfat rw 0 0\n"
      "tmpfs /mnt tmpfs rw 0 0\n"
      "/dev/sdc1 /srv/data ext4 rw 0 0\n"
      "/dev/sdd1 /mnt/backup ext4 rw 0 0\r\n"
      "short\n"
      "/dev/sde1 /run/media/ann/USB ext4 rw 0 0\n"
      "/dev/sdf1 /mnt/ ext4 rw 0 0\n"
      "/dev/sdd1 /mnt/backup ext4 rw 0 0\n";
  auto drives = parse_mounts(table);
  // Fatal on a mismatch, so the indexing below stays in range.
  ASSERT_EQ(drives.size(), 5u);
  EXPECT_EQ(drives[0].path, "/media/u/My Disk");
  EXPECT_EQ(drives[0].name, "My Disk");
  EXPECT_EQ(drives[1].path, "/mnt/backup");
  EXPECT_EQ(drives[1].name, "backup");
  EXPECT_EQ(drives[2].name, "USB");
  EXPECT_EQ(drives[3].path, "/mnt/");
  EXPECT_EQ(drives[3].name, "mnt");
  EXPECT_EQ(drives[4].path, "/mnt/backup");  // duplicates are kept
  for (const auto& d : drives) EXPECT_TRUE(d.online);
}

TEST(Drives, InvalidUtf8TableGivesNothing) {
  EXPECT_TRUE(parse_mounts("/dev/x /mnt/\xff ext4 rw 0 0\n").empty());
}

TEST(Drives, NameFallsBackToPathWithoutLastComponent) {
  auto drives = parse_mounts("x /mnt/a/.. ext4 rw 0 0\n");
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].name, "/mnt/a/..");
}

}  // namespace
}  // namespace virtualfs::utils
