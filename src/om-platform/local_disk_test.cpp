/*
 * Exercises the local file operations (listing, removing, duplicating, renaming, writing, copying
 * and reading) on real files, so the system's own behaviour is part of what is tested. A test
 * builds a small tree in a TempDir, runs an operation, then checks both the returned value or
 * error text and the tree left behind. Cases that depend on missing permissions or a file-size
 * limit run the operation through run_in_child, which hands a string back to the parent for
 * comparison. Where the child has to become an ordinary user and cannot, the test is skipped
 * rather than failed.
 */
#include "om-platform/local_disk.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"

namespace om_platform::fs_local {
namespace {

using testing::exists_nofollow;
using testing::mode_of;
using testing::read_text;
using testing::readdir_order;
using testing::run_in_child;
using testing::TempDir;
using testing::write_text;

// Keeps the order of the list, so comparing the result with another vector checks the order of
// entries as well as their names.
std::vector<std::string> names(const std::vector<LocalEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

// The pointer points into the list passed in and is good only while that list lives unchanged.
// Null means no such name, which is why callers assert on it before reading fields.
const LocalEntry* find(const std::vector<LocalEntry>& list, const std::string& name) {
  for (const auto& e : list) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(ListLocalDirectory, FoldersApartInSystemOrderWithOddNames) {
  TempDir t;
  write_text(t / "b.txt", "bb");
  ::mkdir((t / "z").c_str(), 0755);
  write_text(t / "a.txt", "a");
  write_text(t / ".hidden", "");
  write_text(t / "name with spaces", "12345");
  // File names on Linux are plain bytes, so a name may hold 0xff, which can never occur in UTF-8.
  write_text(t / "bad\xff.txt", "x");
  ::mkdir((t / "dir\xc3\x28").c_str(), 0700);

  auto got = list_local_directory(t.path());
  ASSERT_TRUE(got) << got.error().text();

  // The expected lists come from the raw directory order, split by type, with each invalid byte
  // shown as U+FFFD (EF BF BD). In the folder's name, C3 would open a two-byte sequence but 28 is
  // no continuation byte, so only C3 is replaced and 28 stays as "(".
  std::vector<std::string> want_files, want_dirs;
  for (const auto& n : readdir_order(t.path())) {
    const std::string shown = n == "bad\xff.txt"   ? "bad\xEF\xBF\xBD.txt"
                              : n == "dir\xc3\x28" ? "dir\xEF\xBF\xBD("
                                                   : n;
    (n == "z" || n == "dir\xc3\x28" ? want_dirs : want_files).push_back(shown);
  }
  EXPECT_EQ(names(got->folders), want_dirs);
  EXPECT_EQ(names(got->others), want_files);

  const LocalEntry* spaces = find(got->others, "name with spaces");
  ASSERT_NE(spaces, nullptr);
  EXPECT_EQ(spaces->size, 5u);
  // The mode carries the file type as well as the permissions: 0100000 marks a regular file and
  // 040000, as for "z" below, a folder.
  EXPECT_EQ(spaces->mode, 0100644u);
  const LocalEntry* z = find(got->folders, "z");
  ASSERT_NE(z, nullptr);
  // Folders report size 0, not the size the file system gives the directory itself.
  EXPECT_EQ(z->size, 0u);
  EXPECT_EQ(z->mode, 040755u);
}

TEST(ListLocalDirectory, LinksToFoldersAreFoldersAndDanglingLinksHaveNoMode) {
  TempDir t;
  ::mkdir((t / "real").c_str(), 0750);
  write_text(t / "real/inside", "content");
  // Ten bytes and mode 0640, so that the size and the mode of this file can be told apart from
  // those of a link to it.
  write_text(t / "file", "0123456789", 0640);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "to-dir").c_str()), 0);
  // The link's text is relative. Its own size is the length of that text, 4 for "file", while the
  // target holds 10 bytes.
  ASSERT_EQ(::symlink("file", (t / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("missing-target", (t / "dangling").c_str()), 0);

  auto got = list_local_directory(t.path());
  ASSERT_TRUE(got);

  const LocalEntry* to_dir = find(got->folders, "to-dir");
  ASSERT_NE(to_dir, nullptr) << "a link to a folder lists as a folder";
  EXPECT_EQ(to_dir->size, 0u);
  // The type and permissions are those of "real" (0750), as a link's own mode would carry the link
  // type instead.
  EXPECT_EQ(to_dir->mode, 040750u);

  const LocalEntry* to_file = find(got->others, "to-file");
  ASSERT_NE(to_file, nullptr);
  EXPECT_EQ(to_file->size, 4u) << "a link's own size";
  EXPECT_EQ(to_file->mode, 0100640u) << "the mode of what it points to";

  const LocalEntry* dangling = find(got->others, "dangling");
  ASSERT_NE(dangling, nullptr);
  // With no target to ask, size and time still come from the link itself, here the 14 bytes of its
  // text. Only the mode, which would be the target's, is absent.
  EXPECT_EQ(dangling->size, std::string("missing-target").size());
  EXPECT_EQ(dangling->mode, std::nullopt);
  EXPECT_NE(dangling->modified, 0);
}

TEST(ListLocalDirectory, ModifiedIsTheFilesOwnSecondsEvenInARepeatedHour) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The time zone set above is process-wide and is taken back at the end. It is there so that any
  // detour through local time would show: the first two cases are 3600 seconds apart, yet both
  // read 02:30 on a Berlin clock.
  TempDir t;
  struct Case {
    const char* name;
    std::time_t seconds;
    long nanos;
  };
  // 2023-10-29 02:30 happens twice in Berlin: at 00:30 and at 01:30 UTC.
  const Case cases[] = {
      {"first-0230", 1698539400, 0},
      {"second-0230", 1698543000, 999999999},
      {"summer-skip", 1679794200, 500},  // 2023-03-26 03:30 CEST, just after the gap
      {"before-1970", -86400, 0},
  };
  for (const auto& c : cases) {
    write_text(t / c.name, "");
    // The first element is the access time and the second the modification time, the one the
    // listing reports.
    const struct timespec times[2] = {{c.seconds, c.nanos}, {c.seconds, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t / c.name).c_str(), times, 0), 0);
  }
  auto got = list_local_directory(t.path());
  ASSERT_TRUE(got);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalEntry* e = find(got->others, c.name);
    ASSERT_NE(e, nullptr);
    // Fractions are cut off, not rounded: 1698543000 with 999999999 nanoseconds must stay
    // 1698543000. The case before 1970 needs a signed value to come through as -86400.
    EXPECT_EQ(e->modified, c.seconds);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(ListLocalDirectory, AFolderThatCannotBeOpenedIsAnErrorWithTheSystemsText) {
  TempDir t;
  write_text(t / "file", "x");
  struct Case {
    std::string path;
    std::string want;
  };
  // The expected text is the system's message followed by the errno value, 2 for a missing path
  // and 20 for a path that is not a folder.
  const Case cases[] = {
      {t / "missing", "No such file or directory (os error 2)"},
      {t / "file", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = list_local_directory(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), common::AppError::Kind::io);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ListLocalDirectory, UnreadableFolderAndUnreadableEntriesAsAnOrdinaryUser) {
  TempDir t;
  ::mkdir((t / "closed").c_str(), 0700);
  // Mode 0700 shuts out everyone but the owner, so the child, running as another user, cannot even
  // open this folder.
  write_text(t / "closed/secret", "x");
  // Readable but not searchable: names can be read, their status cannot.
  ::mkdir((t / "names-only").c_str(), 0744);
  write_text(t / "names-only/f", "12345");

  // The child does the listing because root passes permission checks and would see everything.
  // Both outcomes are joined with "|" into one string, since a string is what comes back from the
  // child.
  auto got = run_in_child([&] {
    std::string out;
    auto closed = list_local_directory(t / "closed");
    out += closed ? std::string("listed") : closed.error().text();
    out += "|";
    auto partial = list_local_directory(t / "names-only");
    if (!partial) return out + partial.error().text();
    for (const auto& e : partial->others) {
      // An entry whose status cannot be read is still listed, among the others, with zeros and no
      // mode. That gives "f:0:0:no-mode" although the file holds 5 bytes.
      out += e.name + ":" + std::to_string(e.size) + ":" + std::to_string(e.modified) + ":" +
             (e.mode ? "mode" : "no-mode");
    }
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  EXPECT_EQ(*got, "Permission denied (os error 13)|f:0:0:no-mode");
}

TEST(RemoveLocalEntry, NeverFollowsLinks) {
  TempDir t;
  ::mkdir((t / "keep").c_str(), 0755);
  write_text(t / "keep/precious", "x");
  ASSERT_EQ(::symlink((t / "keep").c_str(), (t / "link").c_str()), 0);
  ::mkdir((t / "tree").c_str(), 0755);
  ::mkdir((t / "tree/sub").c_str(), 0755);
  write_text(t / "tree/sub/f", "x");
  ASSERT_EQ(::symlink((t / "keep").c_str(), (t / "tree/sub/out").c_str()), 0);

  // "gone" is the path without its trailing slashes. Checking "link/" itself would resolve the
  // link and look at the folder behind it.
  struct Case {
    std::string path;
    std::string gone;
  };
  const Case cases[] = {
      {t / "link/", t / "link"},   // a trailing "/" would otherwise resolve the link
      {t / "tree//", t / "tree"},  // a tree holding a link to outside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = remove_local_entry(c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(exists_nofollow(c.gone));
    // The file behind both links must survive: one link is removed directly, the other while the
    // tree around it is deleted.
    EXPECT_EQ(read_text(t / "keep/precious"), "x");
  }
}

TEST(RemoveLocalEntry, FailureNamesThePathAndTheRootIsRefused) {
  TempDir t;
  auto missing = remove_local_entry(t / "missing/");
  ASSERT_FALSE(missing);
  // Removal reports a plain string that starts with the path exactly as it was given, trailing
  // slash included.
  EXPECT_EQ(missing.error(), t / "missing/" + ": No such file or directory (os error 2)");

  // As nobody, so a fault here could not harm the machine.
  auto got = run_in_child([] {
    std::string out;
    // Repeated slashes name the root as well, so a check for the exact text "/" would not be
    // enough.
    for (const char* p : {"/", "//", "///"}) {
      auto r = remove_local_entry(p);
      out += r ? std::string("removed") : r.error();
      out += "|";
    }
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  EXPECT_EQ(*got,
            "refusing to remove the root folder|refusing to remove the root folder|"
            "refusing to remove the root folder|");
}

TEST(DuplicateLocalEntry, FilesOverwriteKeepingTheTargetsModeAndNewOnesTakeTheSources) {
  TempDir t;
  write_text(t / "src", "new content", 0640);
  // The old text is 15 bytes and the new one 11, so a copy that failed to cut the target short
  // would leave " old" at the end.
  write_text(t / "dst", "old old old old", 0600);
  ASSERT_TRUE(duplicate_local_entry(t / "src", t / "dst"));
  EXPECT_EQ(read_text(t / "dst"), "new content");
  // Overwriting changes the bytes only: the target stays 0600 although the source is 0640.
  EXPECT_EQ(mode_of(t / "dst") & 07777, 0600u);

  ASSERT_EQ(::symlink((t / "src").c_str(), (t / "link").c_str()), 0);
  // Given a link as the source, the copy takes both content and mode from the file the link points
  // to.
  ASSERT_TRUE(duplicate_local_entry(t / "link", t / "from-link"));
  EXPECT_EQ(read_text(t / "from-link"), "new content");
  EXPECT_EQ(mode_of(t / "from-link") & 07777, 0640u);
}

TEST(DuplicateLocalEntry, OntoItselfOrIntoItselfIsRefusedAndTouchesNothing) {
  TempDir t;
  write_text(t / "file", "keep me");
  ASSERT_EQ(::symlink((t / "file").c_str(), (t / "file-link").c_str()), 0);
  ::mkdir((t / "folder").c_str(), 0755);
  write_text(t / "folder/a", "a");
  ASSERT_EQ(::symlink((t / "folder").c_str(), (t / "folder-link").c_str()), 0);

  struct Case {
    std::string from, to, want;
  };
  // Comparing path strings would miss the cases that go through a link. In the last one "deeper"
  // does not exist either, so the part of the path that does exist has to be resolved to find that
  // it lies inside the source.
  const Case cases[] = {
      {t / "file", t / "file", "source and destination are the same file"},
      {t / "file", t / "file-link", "source and destination are the same file"},
      {t / "folder", t / "folder", "cannot copy a folder into itself"},
      {t / "folder", t / "folder/copy", "cannot copy a folder into itself"},
      {t / "folder", t / "folder-link/deeper/copy", "cannot copy a folder into itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto r = duplicate_local_entry(c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(read_text(t / "file"), "keep me");
  // Finding only "a" shows that the refusal comes before anything is created: neither "copy" nor
  // "deeper" was left in the folder.
  EXPECT_EQ(readdir_order(t / "folder"), std::vector<std::string>{"a"});
}

TEST(DuplicateLocalEntry, FolderMergesAndStopsAtALinkToAFolder) {
  TempDir t;
  ::mkdir((t / "src").c_str(), 0755);
  ::mkdir((t / "src/sub").c_str(), 0700);
  write_text(t / "src/sub/deep", "deep");
  write_text(t / "src/same", "from source");
  ::mkdir((t / "dst").c_str(), 0755);
  write_text(t / "dst/same", "old");
  write_text(t / "dst/other", "untouched");

  // Copying onto an existing folder merges: names in both are overwritten, names only in the
  // target stay, and missing subfolders are added.
  ASSERT_TRUE(duplicate_local_entry(t / "src", t / "dst"));
  EXPECT_EQ(read_text(t / "dst/same"), "from source");
  EXPECT_EQ(read_text(t / "dst/other"), "untouched");
  EXPECT_EQ(read_text(t / "dst/sub/deep"), "deep");

  // The link is added only now because it makes the copy fail, and the merge above has to succeed
  // first.
  ASSERT_EQ(::symlink((t / "dst").c_str(), (t / "src/link-to-dir").c_str()), 0);
  auto r = duplicate_local_entry(t / "src", t / "copy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the source is neither a regular file nor a link to one");
  // Whatever the system listed before the link was copied and stays.
  for (const auto& n : readdir_order(t / "src")) {
    // The copy follows the directory order and ends at the link, so nothing can be expected of the
    // names listed after it.
    if (n == "link-to-dir") break;
    EXPECT_TRUE(exists_nofollow(t / ("copy/" + n))) << n;
  }
  EXPECT_FALSE(exists_nofollow(t / "copy/link-to-dir"));
}

TEST(RenameLocalEntry, CreatesParentsReplacesAndReportsTheSystemsText) {
  TempDir t;
  write_text(t / "x", "moved");
  // Neither "new" nor "new/dir" exists yet, so the rename has to create both first.
  ASSERT_TRUE(rename_local_entry(t / "x", t / "new/dir/x"));
  EXPECT_EQ(read_text(t / "new/dir/x"), "moved");

  write_text(t / "other", "replacing");
  ASSERT_TRUE(rename_local_entry(t / "other", t / "new/dir/x"));
  EXPECT_EQ(read_text(t / "new/dir/x"), "replacing");

  auto r = rename_local_entry(t / "missing", t / "y");
  ASSERT_FALSE(r);
  // Unlike the removal error, this text does not begin with the path.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Lists what a write left behind, recognised by the ending ".tmp" alone. The suffix here must
// match the one given to temporary files, or an empty result would prove nothing.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& n : readdir_order(folder)) {
    if (n.ends_with(".tmp")) out.push_back(n);
  }
  return out;
}

TEST(WriteLocalFile, ModesForNewAndExistingFiles) {
  TempDir t;
  // The mask is process-wide and decides the mode of new files, so it is pinned for these writes
  // and put back straight after. With 022, the usual 0666 for a new file becomes 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_local_file(t / "default", "a", std::nullopt));
  ASSERT_TRUE(write_local_file(t / "given", "b", 0600));
  write_text(t / "kept", "old", 0640);
  // No mode given means "keep what is there" for an existing file, so 0640 has to survive the
  // rewrite.
  ASSERT_TRUE(write_local_file(t / "kept", "new", std::nullopt));
  ::umask(old_mask);

  EXPECT_EQ(mode_of(t / "default") & 07777, 0644u);
  EXPECT_EQ(mode_of(t / "given") & 07777, 0600u);
  EXPECT_EQ(mode_of(t / "kept") & 07777, 0640u);
  EXPECT_EQ(read_text(t / "kept"), "new");
  EXPECT_TRUE(leftovers(t.path()).empty());
}

TEST(WriteLocalFile, WritesThroughALinkToItsTarget) {
  TempDir t;
  ::mkdir((t / "real").c_str(), 0755);
  write_text(t / "real/target", "old", 0600);
  // "link2" leads to "link", which leads to the target. This second step is relative and counts
  // from the folder holding the link, not from the working directory.
  ASSERT_EQ(::symlink("real/target", (t / "link").c_str()), 0);
  ASSERT_EQ(::symlink((t / "link").c_str(), (t / "link2").c_str()), 0);
  ASSERT_TRUE(write_local_file(t / "link2", "through", std::nullopt));

  struct stat st;
  // lstat looks at the link itself. Renaming a temporary file onto the name that was passed, or
  // onto the first link's target, would have put a regular file in place of a link.
  ASSERT_EQ(::lstat((t / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_text(t / "real/target"), "through");
  EXPECT_EQ(mode_of(t / "real/target") & 07777, 0600u);
}

TEST(WriteLocalFile, AFailedWriteLeavesTheOldContent) {
  TempDir t;
  write_text(t / "doc", "the old content");
  // Four times the 64 KiB limit set in the child, so the write begins normally and fails part of
  // the way through.
  const std::string big(256 * 1024, 'n');
  // The file-size limit makes the write fail half-way, as a full disk would.
  auto got = run_in_child(
      [&] {
        auto r = write_local_file(t / "doc", big, std::nullopt);
        return r ? std::string("written") : r.error().text();
      },
      /*as_nobody=*/false,
      [] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft and hard limits are both 64 KiB. SIGXFSZ is ignored first because its default
        // action would kill the child; when ignored, the write fails with errno 27 instead.
        const struct rlimit limit = {64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      });
  // No change of user was asked for here, so a child without a result is a failure and not a
  // reason to skip.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "File too large (os error 27)");
  EXPECT_EQ(read_text(t / "doc"), "the old content");
  EXPECT_TRUE(leftovers(t.path()).empty());

  // Writing does not create missing parent folders, unlike renaming.
  auto missing = write_local_file(t / "no/such/file", "x", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(WriteLocalFile, FoldersThatForbidTheTemporaryFileAsAnOrdinaryUser) {
  TempDir t;
  ::mkdir((t / "ro").c_str(), 0755);  // root's folder: nobody may not create in it
  write_text(t / "ro/theirs", "writable by nobody", 0644);
  ::chown((t / "ro/theirs").c_str(), testing::kNobody, testing::kNobody);
  write_text(t / "ro/roots", "root only", 0644);
  ::mkdir((t / "sticky").c_str(), 01777);  // nobody may create here, not replace root's file
  write_text(t / "sticky/shared", "shared", 0666);

  auto got = run_in_child([&] {
    std::string out;
    for (const char* name : {"ro/theirs", "ro/roots", "sticky/shared"}) {
      auto r = write_local_file(t / name, "saved", std::nullopt);
      out += (r ? std::string("ok") : r.error().text()) + "|";
    }
    return out;
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  // The first file can only be written in place, as nobody cannot create a temporary file beside
  // it. The second is neither writable nor replaceable. In the sticky folder a temporary file
  // could be created but not renamed over root's file, so that success also means writing in
  // place.
  EXPECT_EQ(*got, "ok|Permission denied (os error 13)|ok|");
  EXPECT_EQ(read_text(t / "ro/theirs"), "saved");
  EXPECT_EQ(read_text(t / "ro/roots"), "root only");
  EXPECT_EQ(read_text(t / "sticky/shared"), "saved");
  EXPECT_TRUE(leftovers(t / "sticky").empty());
}

TEST(CopyLocalFileReplacing, CopiesContentKeepsTheTargetsModeAndTheOldFileOnFailure) {
  TempDir t;
  // Mode 0604 is an unlikely default, so finding it on the new file below shows that it was taken
  // from the source.
  write_text(t / "upload", "uploaded", 0604);
  write_text(t / "target", "previous", 0600);
  ASSERT_TRUE(copy_local_file_replacing(t / "upload", t / "target"));
  EXPECT_EQ(read_text(t / "target"), "uploaded");
  EXPECT_EQ(mode_of(t / "target") & 07777, 0600u);
  ASSERT_TRUE(copy_local_file_replacing(t / "upload", t / "new"));
  EXPECT_EQ(mode_of(t / "new") & 07777, 0604u);

  auto r = copy_local_file_replacing(t / "missing", t / "target");
  ASSERT_FALSE(r);
  // The earlier successful copy is still there: a source that cannot be read must not cost the
  // target its content.
  EXPECT_EQ(read_text(t / "target"), "uploaded");
}

// A copy is made by the server's user: set-id bits survive only where the copy has the
// source's owner and group, as with cp.
TEST(CopyLocalFile, SetIdBitsOnlyWhereTheOwnerIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    mode_t want;
  };
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  // In the leading octal digit 4 is set-uid, 2 is set-gid and 1 is sticky. A source with 06755
  // owned by 1234 gives a copy with 0755, because the copy belongs to us. Sharing only the user or
  // only the group is not enough to keep the bit, while sticky stays whoever the owner is.
  const Case kCases[] = {
      {"another user's set-uid program", 1234, 1234, 04755, 0755},
      {"set-uid and set-gid of another user", 1234, 1234, 06755, 0755},
      {"our own user, another group's set-gid", me, 1234, 02755, 0755},
      {"another user in our group", 1234, my_group, 04711, 0711},
      {"our own set-uid program", me, my_group, 04755, 04755},
      {"no set-id bits, sticky kept", 1234, 1234, 01750, 01750},
  };
  using Copy = std::function<bool(const std::string&, const std::string&)>;
  // Both ways of copying run through the same table, so they have to follow the same rule.
  const std::pair<const char*, Copy> kCopies[] = {
      {"replacing", [](const std::string& a, const std::string& b) {
         return copy_local_file_replacing(a, b).has_value();
       }},
      {"duplicate", [](const std::string& a, const std::string& b) {
         return duplicate_local_entry(a, b).has_value();
       }},
  };
  for (const auto& [how, copy] : kCopies) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(how) + ": " + c.name);
      TempDir t;
      write_text(t / "src", "#!/bin/sh\n", 0644);
      ASSERT_EQ(::chown((t / "src").c_str(), c.uid, c.gid), 0);
      // The mode is set after the owner because chown clears set-uid and set-gid on an executable
      // file. In the other order the source would lose the bits under test.
      ASSERT_EQ(::chmod((t / "src").c_str(), c.mode), 0);
      ASSERT_TRUE(copy(t / "src", t / "copy"));
      EXPECT_EQ(mode_of(t / "copy") & 07777, c.want);
      EXPECT_EQ(mode_of(t / "src") & 07777, c.mode);
    }
  }
}

// Three outcomes are told apart: true means the file was moved, false means nothing was touched
// and the caller has to copy, and an error means the move is refused.
TEST(RenameLocalFile, RenamesWhereTheCopyWouldGiveTheSameFileElseLeavesItToTheCopy) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // then "src" is moved onto "dst"
    bool renamed;
  };
  const Case kCases[] = {
      {"to a new name", [](const TempDir&) {}, true},
      {"over a file of the same owner",
       [](const TempDir& t) { write_text(t / "dst", "old", 0600); }, true},
      {"a folder in the way", [](const TempDir& t) { ::mkdir((t / "dst").c_str(), 0755); },
       false},
      {"over a link",
       [](const TempDir& t) {
         write_text(t / "elsewhere", "old", 0600);
         ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "dst").c_str()), 0);
       },
       false},
      {"over a file with another name",
       [](const TempDir& t) {
         write_text(t / "dst", "old", 0600);
         ASSERT_EQ(::link((t / "dst").c_str(), (t / "dst-too").c_str()), 0);
       },
       false},
      {"over a FIFO",
       [](const TempDir& t) { ASSERT_EQ(::mkfifo((t / "dst").c_str(), 0644), 0); }, false},
      {"a source that is a link",
       [](const TempDir& t) {
         ASSERT_EQ(::rename((t / "src").c_str(), (t / "real").c_str()), 0);
         ASSERT_EQ(::symlink((t / "real").c_str(), (t / "src").c_str()), 0);
       },
       false},
      {"a source that is gone",
       [](const TempDir& t) { ASSERT_EQ(::unlink((t / "src").c_str()), 0); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_text(t / "src", "moved", 0644);
    c.make(t);
    // Taken after the case's setup, which may turn "src" into a link or delete it. It starts
    // zeroed, so an inode of 0 later means there was no source.
    struct stat before {};
    ::lstat((t / "src").c_str(), &before);
    struct stat old {};
    // Remembers whether something was replaced, since that decides the expected mode: over the old
    // 0600 file the result is 0600, under a new name it is the source's own 0644.
    const bool replaces = ::lstat((t / "dst").c_str(), &old) == 0;
    auto r = rename_local_file(t / "src", t / "dst");
    // Leaving the work to a copy is a normal answer and not an error, even when the source is
    // gone.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.renamed);
    struct stat after {};
    if (c.renamed) {
      EXPECT_FALSE(exists_nofollow(t / "src"));
      ASSERT_EQ(::stat((t / "dst").c_str(), &after), 0);
      // The same inode shows that the file itself was moved; a copy would have a new one.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read_text(t / "dst"), "moved");
      // What a copy over the old file would leave: its mode.
      EXPECT_EQ(after.st_mode & 07777, replaces ? old.st_mode & 07777 : 0644u);
    } else {
      // The source must still be there, except in the case where the setup had already deleted it.
      EXPECT_EQ(exists_nofollow(t / "src"), before.st_ino != 0);
      if (replaces) {
        ASSERT_EQ(::lstat((t / "dst").c_str(), &after), 0);
        // Whatever stood in the way must be the same object as before, not something recreated
        // under its name.
        EXPECT_EQ(after.st_ino, old.st_ino);
      }
    }
  }
}

TEST(RenameLocalFile, OneFileTwoNamesAnotherFileSystemAndARefusal) {
  TempDir t;
  write_text(t / "a", "one file", 0644);
  // The system's rename reports success and does nothing when both names belong to one file. That
  // would pass for a move with the source still present, so an error is expected instead.
  ASSERT_EQ(::link((t / "a").c_str(), (t / "b").c_str()), 0);
  auto same = rename_local_file(t / "a", t / "b");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "source and destination are the same file");
  EXPECT_TRUE(exists_nofollow(t / "a"));

  // A moved file keeps its other names: they still name it.
  ::mkdir((t / "sub").c_str(), 0755);
  ASSERT_EQ(rename_local_file(t / "a", t / "sub/a"), true);
  struct stat moved {}, other {};
  ASSERT_EQ(::stat((t / "sub/a").c_str(), &moved), 0);
  ASSERT_EQ(::stat((t / "b").c_str(), &other), 0);
  EXPECT_EQ(moved.st_ino, other.st_ino);
  // Two links are left, "b" and the new name "sub/a", as the move gave up the name "a".
  EXPECT_EQ(moved.st_nlink, 2u);

  struct stat here {}, shm {};
  // This part runs only where /dev/shm is a different, writable file system. The system cannot
  // rename across file systems, so the answer has to be false, with the source kept and nothing
  // created.
  if (::stat("/dev/shm", &shm) == 0 && ::stat(t.path().c_str(), &here) == 0 &&
      shm.st_dev != here.st_dev && ::access("/dev/shm", W_OK) == 0) {
    // The process id keeps test runs that share /dev/shm from using the same name.
    const std::string there = "/dev/shm/ombrel-rename-" + std::to_string(::getpid());
    EXPECT_EQ(rename_local_file(t / "b", there), false);
    EXPECT_TRUE(exists_nofollow(t / "b"));
    EXPECT_FALSE(exists_nofollow(there));
  }

  ::mkdir((t / "closed").c_str(), 0755);  // root's: nobody may not take entries out of it
  write_text(t / "closed/f", "stays", 0644);
  ::mkdir((t / "open").c_str(), 0777);
  auto got = run_in_child([&] {
    // The target folder is open to all, so only taking the entry out of "closed" is forbidden.
    // That has to come back as an error and not as false.
    auto r = rename_local_file(t / "closed/f", t / "open/f");
    return r ? std::string("renamed") : r.error().text();
  });
  if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
  EXPECT_EQ(*got, "Permission denied (os error 13)");
  EXPECT_EQ(read_text(t / "closed/f"), "stays");
}

TEST(ReadLocalFile, WholeFilesAndTheSystemsText) {
  TempDir t;
  // The 7 extra bytes keep the size off any round block boundary, so the last read is a partial
  // one.
  std::string big(9 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), which does not divide a power-of-two
  // block, so a block lost, doubled or swapped would change the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_text(t / "big", big);
  auto got = read_local_file(t / "big");
  ASSERT_TRUE(got);
  // A plain truth check avoids printing megabytes of data on a mismatch.
  EXPECT_TRUE(*got == big);

  // A folder gives the system's own message, whereas other special files are reported as "not a
  // regular file".
  auto dir = read_local_file(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "Is a directory (os error 21)");
}

// Follows links. The path has to exist: if stat fails, the zeroed struct gives uid 0, which reads
// as root.
uid_t owner_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_uid;
}

// Saves by a user who may write the file but not always replace it: the bytes and the owner
// afterwards, and the old content whenever the save fails. Setups run as root; the save runs
// as uid 65534, with a file-size limit standing in for a full disk where given.
TEST(WriteLocalFile, SaveCasesKeepOwnerLinksAndOldContent) {
  constexpr uid_t kRoot = 0;
  constexpr uid_t kNobody = testing::kNobody;
  const std::string big(256 * 1024, 'n');
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    const char* save;        // the path written, under the case's folder
    bool big_content;        // 256 KiB instead of "saved"
    rlim_t size_limit;       // 0: none
    const char* result;      // "ok" or the failure's text
    const char* check;       // the file whose bytes and owner are checked
    const char* want;        // its bytes ("BIG": the big content)
    uid_t owner;
    const char* also;        // another name that must show the same bytes, or null
  };
  // Lets nobody create and replace files in the case's folder. There is no sticky bit, so even
  // root's file could be replaced, and the owner check is what shows that it was not.
  auto shared_folder = [](const TempDir& t) { ::chmod(t.path().c_str(), 0777); };
  const Case cases[] = {
      {"someone else's file in a shared folder keeps its owner",
       [&](const TempDir& t) {
         // Replacing the file would make it belong to nobody, who cannot give it back to root, so
         // keeping the owner calls for writing in place.
         shared_folder(t);
         write_text(t / "f", "old content", 0666);
       },
       "f", false, 0, "ok", "f", "saved", kRoot, nullptr},
      {"one's own file is replaced",
       [&](const TempDir& t) {
         shared_folder(t);
         write_text(t / "f", "old content", 0644);
         ::chown((t / "f").c_str(), kNobody, kNobody);
       },
       "f", false, 0, "ok", "f", "saved", kNobody, nullptr},
      {"a hard link keeps both names on the same content",
       [&](const TempDir& t) {
         // A rename over "f" would leave "g" on the old content, so a file with a second name has
         // to be written in place as well.
         shared_folder(t);
         write_text(t / "f", "old content", 0644);
         ::chown((t / "f").c_str(), kNobody, kNobody);
         ::link((t / "f").c_str(), (t / "g").c_str());
       },
       "f", false, 0, "ok", "f", "saved", kNobody, "g"},
      {"a link is written through",
       [&](const TempDir& t) {
         shared_folder(t);
         write_text(t / "f", "old content", 0644);
         ::chown((t / "f").c_str(), kNobody, kNobody);
         ::symlink("f", (t / "l").c_str());
       },
       "l", false, 0, "ok", "f", "saved", kNobody, nullptr},
      {"a read-only folder is written in place",
       [&](const TempDir& t) {
         // The folder is not opened to others here, so no temporary file can be created, although
         // the file itself belongs to the user.
         write_text(t / "f", "old content", 0644);
         ::chown((t / "f").c_str(), kNobody, kNobody);
       },
       "f", false, 0, "ok", "f", "saved", kNobody, nullptr},
      {"a full disk while writing in place puts the old bytes back",
       [&](const TempDir& t) {
         // Up to 64 KiB of new data can reach the file itself before the limit strikes, so the old
         // bytes have to be restored afterwards.
         shared_folder(t);
         write_text(t / "f", "old content", 0666);
       },
       "f", true, 64 * 1024, "File too large (os error 27)", "f", "old content", kRoot, nullptr},
      {"a full disk while writing a hard link in place",
       [&](const TempDir& t) {
         shared_folder(t);
         write_text(t / "f", "old content", 0644);
         ::chown((t / "f").c_str(), kNobody, kNobody);
         ::link((t / "f").c_str(), (t / "g").c_str());
       },
       "f", true, 64 * 1024, "File too large (os error 27)", "f", "old content", kNobody, "g"},
      {"a full disk while writing the temporary file",
       [&](const TempDir& t) {
         // The user's own file with a single name can be replaced, so the limit strikes while the
         // file proper is still untouched. What matters then is that the temporary file is
         // removed.
         shared_folder(t);
         write_text(t / "f", "old content", 0644);
         ::chown((t / "f").c_str(), kNobody, kNobody);
       },
       "f", true, 64 * 1024, "File too large (os error 27)", "f", "old content", kNobody, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.setup(t);
    const std::string content = c.big_content ? big : std::string("saved");
    const rlim_t limit = c.size_limit;
    auto got = run_in_child(
        [&] {
          auto r = write_local_file(t / c.save, content, std::nullopt);
          return r ? std::string("ok") : r.error().text();
        },
        /*as_nobody=*/true,
        [limit] {
          ::signal(SIGXFSZ, SIG_IGN);
          // Zero must not reach setrlimit, where it would forbid writing even a single byte.
          if (limit != 0) {
            const struct rlimit l = {limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &l);
          }
        });
    if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534 here";
    EXPECT_EQ(*got, c.result);
    const std::string want = std::string(c.want) == "BIG" ? big : std::string(c.want);
    EXPECT_EQ(read_text(t / c.check), want);
    EXPECT_EQ(owner_of(t / c.check), c.owner);
    if (c.also != nullptr) {
      // Checked after failures too: both names must show the old bytes once the content has been
      // put back.
      EXPECT_EQ(read_text(t / c.also), want);
    }
    EXPECT_TRUE(leftovers(t.path()).empty());
  }
}

TEST(ReadLocalFile, OnlyRegularFilesAndAtMostTheLimitPlusOne) {
  TempDir t;
  write_text(t / "ten", "0123456789");
  auto capped = read_local_file(t / "ten", 4);
  ASSERT_TRUE(capped);
  // One byte more than the limit of 4 is returned, so a caller can tell a longer file from one
  // that ends exactly at the limit. The ten-byte file read with limit 10 comes back whole, with no
  // extra byte.
  EXPECT_EQ(*capped, "01234");
  EXPECT_EQ(*read_local_file(t / "ten", 10), "0123456789");

  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  // Binding the socket to a path creates the socket file that is then read.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = t / "sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string& p : {t / "fifo", sock_path, std::string("/dev/zero")}) {
    SCOPED_TRACE(p);
    // Neither blocks (a FIFO without a writer) nor reads without end (/dev/zero).
    auto r = read_local_file(p, 100);
    ASSERT_FALSE(r);
    // The system refuses to open a socket file with an error of its own, yet the text expected
    // here is the same for all three paths.
    EXPECT_EQ(r.error().text(), "not a regular file");
  }
  ::close(sock);
}

TEST(LocalFileWriter, DroppedBeforeCommitLeavesTheOldFileAndNoNewName) {
  TempDir t;
  write_text(t / "old", "old content");
  {
    // The inner block ends the writer's life without a commit, and that is the situation under
    // test. The second block does the same for a name that does not exist yet.
    auto w = LocalFileWriter::open(t / "old", std::nullopt, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write("half of the new"));
  }
  {
    auto w = LocalFileWriter::open(t / "new", std::nullopt, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write("never committed"));
  }
  EXPECT_EQ(read_text(t / "old"), "old content");
  // An abandoned write must not leave even an empty file under the new name.
  EXPECT_FALSE(exists_nofollow(t / "new"));
  EXPECT_TRUE(leftovers(t.path()).empty());
}

}  // namespace
}  // namespace om_platform::fs_local
