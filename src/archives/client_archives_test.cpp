/*
 * Runs the pack and unpack functions on real files in temporary folders and compares what reaches
 * the disk, or the error text, with fixed expectations. Packed archives are handed to unzip, tar,
 * bsdtar, gzip, bzip2 or Python's readers, so a mistake shared by packer and unpacker cannot hide;
 * archives to unpack are mostly built by those same tools. Shell and Python steps run inside the
 * test's own folder and must come before the call that uses their files. PackTest lays out a fresh
 * source tree for each of its tests, and several tests reuse one destination, so later checks
 * there depend on what earlier calls left behind.
 */
#include "archives/client_archives.hpp"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archives/testing/raw_zip.hpp"
#include "archives/testing/test_support.hpp"
#include "archives/zip_reader.hpp"
#include "common/unique_fd.hpp"

namespace client_archives {
namespace {

using client_archives::testing::python;
using client_archives::testing::read_file;
using client_archives::testing::sh;
using client_archives::testing::ShellRun;
using client_archives::testing::TempDir;
using client_archives::testing::write_file;

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// missing. The checks that nothing was written need this: a stray dangling link would be missed by
// stat.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The mask keeps the set-user-ID, set-group-ID and sticky bits beside the nine permission bits, so
// a file left at 04755 does not compare equal to 0755. If lstat fails, the expectation records the
// path and the zeroed struct makes the answer 0; the test then goes on.
unsigned mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An invalid byte matters only where it stands. In "x.tar\xff" it follows the suffix, so the name
// no longer ends in ".tar"; in "\xc3.tar" it comes before, and the suffix still matches. A bare
// ".gz" is no tar kind, since the gzip suffixes are ".tar.gz" and ".tgz".
TEST(ArchiveNames, KindsByName) {
  struct Case {
    std::string_view path;
    bool gzip, bzip2, tar;
  } const kCases[] = {
      {"Photos.TGZ", true, false, true},  {"a.tar.gz", true, false, true},
      {"x.tbz", false, true, true},       {"x.TBZ2", false, true, true},
      {"x.tar.bz2", false, true, true},   {"x.tar", false, false, true},
      {"x.gz", false, false, false},      {"x.zip", false, false, false},
      {"x.tar\xff", false, false, false}, {"\xc3.tar", false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_gzip(c.path), c.gzip);
    EXPECT_EQ(is_bzip2(c.path), c.bzip2);
    EXPECT_EQ(is_tar_format(c.path), c.tar);
  }
}

// ---- packing --------------------------------------------------------------------------------

class PackTest : public ::testing::Test {
 protected:
  // a.txt gets the unusual mode 640 so that tests can tell a mode taken from the disk from a fixed
  // one: the tar tests expect 640 back, the zip layout test expects 755. The two links, one to a
  // folder and one to a file, show how each format treats links.
  void SetUp() override {
    OM_SH(t_.path(),
          "mkdir -p u/docs/sub u/docs/empty && printf alpha > u/docs/a.txt && "
          "printf beta > u/docs/sub/b.txt && ln -s sub u/docs/linkdir && "
          "ln -s a.txt u/docs/linkfile && chmod 640 u/docs/a.txt");
  }
  TempDir t_;
};

TEST_F(PackTest, ZipOfAFolderHasTheFixedLayout) {
  // Lower bound for the member stamp. Zip's basic time field counts in steps of two seconds, so a
  // pack at second 7 reads back as second 6; the checks at the end therefore allow two seconds of
  // slack on either side.
  const std::time_t before = std::time(nullptr);
  auto r = compress_zip(t_ / "u/docs", t_ / "u/docs.zip");
  ASSERT_TRUE(r) << r.error();
  OM_SH(t_.path(), "unzip -tq u/docs.zip && bsdtar -tf u/docs.zip > /dev/null");
  ShellRun info = python(t_.path(), R"(
import calendar, zipfile
z = zipfile.ZipFile('u/docs.zip')
for i in z.infolist():
    print(i.filename, i.create_system, i.create_version, oct(i.external_attr >> 16),
          i.compress_type, calendar.timegm(i.date_time + (0, 0, 0)), z.read(i).decode())
)");
  ASSERT_EQ(info.status, 0) << info.out;
  std::map<std::string, std::string> rows;
  std::set<long> stamps;
  std::istringstream in(info.out);
  std::string name, system, version, mode, method, data;
  long stamp = 0;
  std::vector<std::string> order;
  // The six extractions stop right after the stamp, so getline takes the separating space together
  // with the content. A file's row thus ends in "8 alpha", and a folder's, with no content, in "0
  // " with a trailing space, which the expected table repeats. The stamp is kept apart because its
  // value differs from run to run.
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    f >> name >> system >> version >> mode >> method >> stamp;
    std::getline(f, data);
    rows[name] = system + " " + version + " " + mode + " " + method + data;
    stamps.insert(stamp);
    order.push_back(name);
  }
  // front() on an empty vector is undefined, so an empty listing has to end the test here.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "docs/");  // the folder itself first
  // Files are deflated (method 8) and folders stored (method 0). a.txt has mode 640 on disk yet is
  // recorded as 0o100755, so source permissions do not reach the archive. linkfile appears as a
  // regular file holding the bytes of its target.
  const std::map<std::string, std::string> want = {
      {"docs/", "3 46 0o40755 0 "},
      {"docs/a.txt", "3 46 0o100755 8 alpha"},
      {"docs/empty/", "3 46 0o40755 0 "},
      {"docs/linkdir/", "3 46 0o40755 0 "},  // a link to a folder: an empty folder
      {"docs/linkfile", "3 46 0o100755 8 alpha"},
      {"docs/sub/", "3 46 0o40755 0 "},
      {"docs/sub/b.txt", "3 46 0o100755 8 beta"},
  };
  EXPECT_EQ(rows, want);
  ASSERT_EQ(stamps.size(), 1u);  // one UTC stamp for every member
  EXPECT_GE(*stamps.begin(), before - 2);
  EXPECT_LE(*stamps.begin(), std::time(nullptr) + 2);
}

TEST_F(PackTest, ArchiveInsideTheSourceIsLeftOut) {
  ASSERT_TRUE(compress_zip(t_ / "u/docs", t_ / "u/docs/self.zip"));
  // Packed again: neither the new archive nor the one it replaces is a member.
  ASSERT_TRUE(compress_zip(t_ / "u/docs", t_ / "u/docs/self.zip"));
  // A listing that failed or came out empty would also lack "self.zip", so the search for
  // docs/a.txt is what proves that the folder was really packed. The tar half below follows the
  // same pattern.
  ShellRun zip_names = sh(t_.path(), "unzip -Z1 u/docs/self.zip | sort | tr '\\n' ' '");
  EXPECT_EQ(zip_names.out.find("self.zip"), std::string::npos) << zip_names.out;
  EXPECT_NE(zip_names.out.find("docs/a.txt"), std::string::npos);
  ASSERT_TRUE(compress_tar(t_ / "u/docs", t_ / "u/docs/self.tar"));
  ShellRun tar_names = sh(t_.path(), "tar -tf u/docs/self.tar | tr '\\n' ' '");
  EXPECT_EQ(tar_names.out.find("self.tar"), std::string::npos) << tar_names.out;
  EXPECT_NE(tar_names.out.find("docs/a.txt"), std::string::npos);
}

// Three rules on names are checked before the failures: a backslash, a non-ASCII name and a name
// that is not UTF-8. The byte 0xff can never occur in UTF-8, which makes those two files
// unpackable as zip members.
TEST_F(PackTest, ZipNamesAndFailures) {
  write_file(t_ / "back\\slash.txt", "b");
  write_file(t_ / "w/in\\side.txt", "c");
  write_file(t_ / "bad\xff.txt", "d");
  write_file(t_ / "badfolder/bad\xff.txt", "d");
  OM_SH(t_.path(), "mkdir broken && ln -s nowhere broken/dangling");
  ASSERT_TRUE(compress_zip(t_ / "back\\slash.txt", t_ / "one.zip"));
  ASSERT_TRUE(compress_zip(t_ / "w", t_ / "w.zip"));
  // A backslash survives when a single file is packed but becomes a slash for a file found inside
  // a folder, so the one file "in\side.txt" is listed as "w/in/side.txt".
  EXPECT_EQ(sh(t_.path(), "unzip -Z1 one.zip").out, "back\\slash.txt\n");
  EXPECT_EQ(sh(t_.path(), "unzip -Z1 w.zip").out, "w/\nw/in/side.txt\n");
  write_file(t_ / "u8/\u00fcber.txt", "u");  // a non-ASCII name is flagged as UTF-8
  ASSERT_TRUE(compress_zip(t_ / "u8", t_ / "u8.zip"));
  // Index 1 skips the folder entry "u8/". Python decodes a name as UTF-8 only when the member's
  // flag says so and falls back to an old code page otherwise, so a missing flag would show up as
  // a different name.
  EXPECT_EQ(python(t_.path(), "import zipfile\nprint(zipfile.ZipFile('u8.zip').namelist()[1])").out,
            "u8/\u00fcber.txt\n");
  struct Case {
    std::string name, source, error;
  } const kCases[] = {
      {"file name", t_ / "bad\xff.txt", "Invalid path encoding"},
      {"name inside a folder", t_ / "badfolder", "Invalid path encoding"},
      {"no file name", "", "No filename found"},
      {"broken link", t_ / "broken", "No such file or directory (os error 2)"},
      {"missing", t_ / "missing.txt", "No such file or directory (os error 2)"},
  };
  // Every case writes to the same fail.zip, so the one check after the loop that it does not exist
  // covers them all, including the sources that fail only once the folder walk has begun.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = compress_zip(c.source, t_ / "fail.zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A failed pack leaves nothing under the target's name, and no temporary file beside it;
  // an archive it would have replaced stays as it was.
  EXPECT_FALSE(std::filesystem::exists(t_ / "fail.zip"));
  // The text is no valid archive on purpose: any change to it shows that the target was touched
  // before the pack had succeeded. Both sources fail part way, one on a name and one on a dangling
  // link.
  write_file(t_ / "old.zip", "old archive");
  write_file(t_ / "old.tar.gz", "old archive");
  EXPECT_FALSE(compress_zip(t_ / "badfolder", t_ / "old.zip"));
  EXPECT_FALSE(compress_tar(t_ / "broken", t_ / "old.tar.gz"));
  EXPECT_EQ(read_file(t_ / "old.zip"), "old archive");
  EXPECT_EQ(read_file(t_ / "old.tar.gz"), "old archive");
  // ls -A includes names starting with a dot, so a hidden temporary file is counted too. grep -c
  // prints 0 but exits with a failure status when nothing matches, which is why the output is
  // compared and not the status.
  EXPECT_EQ(sh(t_.path(), "ls -A | grep -c '\\.tmp$'").out, "0\n");
  // The target's parent folders are not created for the caller; a missing one is reported with the
  // same text as a missing source.
  auto no_dir = compress_zip(t_ / "w", t_ / "no/such/dir.zip");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "No such file or directory (os error 2)");
}

// Opening a FIFO for reading blocks until somebody writes, so a packer that opened it like a file
// would stall this test for good. The two formats differ: zip leaves the FIFO out of a folder and
// refuses it as the only source, while tar records it as a member of type "p" without reading it.
TEST_F(PackTest, FifosNeitherHangNorBreakThePacking) {
  OM_SH(t_.path(), "mkdir f && mkfifo f/pipe && printf a > f/a");
  ASSERT_TRUE(compress_zip(t_ / "f", t_ / "f.zip"));
  EXPECT_EQ(sh(t_.path(), "unzip -Z1 f.zip").out, "f/\nf/a\n");
  auto single = compress_zip(t_ / "f/pipe", t_ / "p.zip");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), "not a regular file: " + (t_ / "f/pipe"));
  ASSERT_TRUE(compress_tar(t_ / "f", t_ / "f.tar"));
  EXPECT_EQ(sh(t_.path(), "tar -tvf f.tar | grep pipe | cut -c1").out, "p\n");
}

// Pins the exact output for one small file, so that a change of header fields, padding or
// compression level is noticed even where the tools would still accept the archive.
TEST_F(PackTest, TarGzOfOneFileHasFixedBytes) {
  ASSERT_TRUE(compress_tar(t_ / "u/docs/a.txt", t_ / "a.tar.gz"));
  const std::string gz = read_file(t_ / "a.tar.gz");
  ASSERT_GE(gz.size(), 10u);
  // Signature, method 8 for deflate, no flags, a zero time and 0xff for an unknown system. With
  // neither name nor time in the header, these bytes do not vary between runs. The explicit length
  // 10 is needed because the literal contains zero bytes.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  OM_SH(t_.path(), "gzip -t a.tar.gz && gzip -dc a.tar.gz > a.tar");
  const std::string tar = read_file(t_ / "a.tar");
  // "alpha" is 5 bytes, so its data block carries 507 bytes of fill. The total of 2048 also shows
  // that the archive is not filled up to the larger records some tar programs write. It has to be
  // an ASSERT, because substr(1024) throws on a shorter string.
  ASSERT_EQ(tar.size(), 512u + 512u + 1024u);  // header, data filled to 512, end marker once
  EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));
  // The sixth byte must be the terminating zero, so the member is named by the file alone, without
  // the "u/docs/" of its source path.
  EXPECT_EQ(tar.substr(0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));  // GNU magic
  EXPECT_EQ(sh(t_.path(), "tar -tvf a.tar | awk '{print $1, $3, $6}'").out, "-rw-r----- 5 a.txt\n");

  ASSERT_TRUE(compress_tar(t_ / "u/docs/a.txt", t_ / "a.tbz"));
  // The digit after "BZh" is the bzip2 block size in units of 100,000 bytes, so 6 stands for
  // blocks of 600,000.
  EXPECT_EQ(read_file(t_ / "a.tbz").substr(0, 4), "BZh6");
  OM_SH(t_.path(), "bzip2 -t a.tbz");
}

// Empty files and files whose size is a multiple of the 512-byte block add no padding:
// every kind of tar still packs, and the standard tools read back the same bytes.
TEST(PackTar, EmptyAndBlockSizedFilesInEveryKind) {
  TempDir t;
  // The sizes sit on and around the block edge: 0, 512 and 1024 need no fill, "odd" with 3 bytes
  // needs 509, and 700000 is 1367 blocks plus 96 bytes and needs 416. The big file is also larger
  // than one 600,000-byte bzip2 block. Random content keeps the codecs from shrinking it to almost
  // nothing.
  OM_SH(t.path(), "mkdir -p src/d/empty-dir && : > src/d/empty && "
                  "head -c 512 /dev/urandom > src/d/b512 && head -c 1024 /dev/urandom > "
                  "src/d/b1024 && head -c 700000 /dev/urandom > src/d/big && printf odd > src/d/odd");
  for (std::string name : {"p.tar.bz2", "p.tbz", "p.tar.gz", "p.tar"}) {
    SCOPED_TRACE(name);
    auto packed = compress_tar(t / "src/d", t / name);
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(sh(t.path(), "bsdtar -tf " + name + " | sort").out,
              "d/\nd/b1024\nd/b512\nd/big\nd/empty\nd/empty-dir/\nd/odd\n");
    const std::string out = "out-" + name;
    OM_SH(t.path(), "mkdir " + out + " && bsdtar -xf " + name + " -C " + out +
                        " && diff -r src/d " + out + "/d");
  }
  // The single file case: nothing but an empty member.
  ASSERT_TRUE(compress_tar(t / "src/d/empty", t / "one.tar.bz2"));
  // Columns 5 and 9 of bsdtar's long listing are the size and the name.
  EXPECT_EQ(sh(t.path(), "bsdtar -tvf one.tar.bz2 | awk '{print $5, $9}'").out, "0 empty\n");
}

TEST_F(PackTest, TarOfAFolderIsReadByEveryTool) {
  // With "docs/" in front the member name is 5 + 80 + 1 + 94 = 180 bytes, more than the 100-byte
  // name field of a tar header holds. The tools must therefore find the rest wherever the packer
  // put it, and the final cmp shows that name and content still belong together.
  const std::string deep = std::string(80, 'n') + "/" + std::string(90, 'm') + ".txt";
  write_file(t_ / ("u/docs/" + deep), "deep data");
  OM_SH(t_.path(), "touch -d '2001-02-03 04:05:06 UTC' u/docs/sub/b.txt");
  ASSERT_TRUE(compress_tar(t_ / "u/docs", t_ / "docs.tar"));
  ASSERT_TRUE(compress_tar(t_ / "u/docs", t_ / "docs.tar.bz2"));
  EXPECT_EQ(read_file(t_ / "docs.tar").size() % 512, 0u);
  ShellRun list = sh(t_.path(), "tar -tf docs.tar | sort");
  EXPECT_NE(list.out.find("docs/" + deep), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("docs/sub/\n"), std::string::npos) << list.out;
  EXPECT_EQ(sh(t_.path(), "bsdtar -tf docs.tar.bz2 | sort").out, list.out);
  // tar keeps what zip does not: the file's own time and its mode 640. Links are followed here as
  // well, so linkfile is a regular member holding "alpha" and linkdir a folder. 981173106 is the
  // time set by touch above, in seconds since 1970.
  ShellRun py = python(t_.path(), R"(
import tarfile
t = tarfile.open('docs.tar')
m = {i.name: i for i in t.getmembers()}
print(m['docs/sub/b.txt'].mtime, oct(m['docs/a.txt'].mode), m['docs/linkfile'].type == tarfile.REGTYPE,
      t.extractfile('docs/linkfile').read().decode(), m['docs/linkdir'].isdir())
)");
  EXPECT_EQ(py.out, "981173106 0o640 True alpha True\n");
  OM_SH(t_.path(), "mkdir x && tar -xf docs.tar -C x && cmp x/docs/" + deep + " u/docs/" + deep);
}

// Runs `body` in a child process as the unprivileged user nobody; the child's exit status
// is 0 when every expectation in it held.
template <class Body>
void as_nobody(Body body) {
  // Giving up root cannot be undone within a process, so it happens in a child and the test itself
  // stays root. Expectations recorded in the child would be lost with it; `body` therefore answers
  // a bool, which travels back as the exit status.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because setgid would be refused once setuid has given up root. Status
    // 3 tells a failed switch from a failed body, which gives 1. _exit leaves without running the
    // exit handlers and buffer flushes inherited from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PackUnpack, PermissionFailures) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir t;
  // The folder itself is opened with 755 so that the unprivileged child can reach the files in it,
  // and out is writable for everyone to take the archives. src/hidden and src2 are closed to all
  // but their owner, root, and ro stays root's folder.
  OM_SH(t.path(),
        "chmod 755 . && mkdir -p src/hidden out ro && printf s > src/hidden/s && "
        "printf ok > src/ok && chmod 700 src/hidden && chmod 755 src && "
        "chmod 777 out && printf x > f && zip -q f.zip f && chmod 644 f.zip && "
        "printf secret > src2 && chmod 600 src2");
  const std::string dir = t.path();
  // The lambda stops at its first mismatch, so a failure shows only as exit status 1 and not which
  // step it was. The path is captured by value as a plain string.
  as_nobody([dir] {
    // A folder that cannot be listed is packed as an empty folder, without an error.
    auto packed = compress_zip(dir + "/src", dir + "/out/a.zip");
    if (!packed) return false;
    auto names = client_archives::testing::sh(dir, "unzip -Z1 out/a.zip | sort | tr '\\n' ' '").out;
    if (names != "src/ src/hidden/ src/ok ") return false;
    // A file that cannot be opened stops the packing with its text.
    auto unreadable = compress_tar(dir + "/src2", dir + "/out/b.tar");
    if (unreadable || unreadable.error() != "Permission denied (os error 13)") return false;
    // A destination that cannot be created.
    auto denied = extract_zip(dir + "/f.zip", dir + "/ro/sub");
    return !denied && denied.error() == "Permission denied (os error 13)";
  });
}

// ---- unpacking ------------------------------------------------------------------------------

TEST(UnpackZip, ContentModesAndFolderModesLast) {
  // ro/ is read-only and stands before its own content. If its mode were applied at once, an
  // ordinary user could not create ro/inside.txt, so folder modes have to wait until the files are
  // written.
  TempDir t;
  OM_PY(t.path(), R"(
import zipfile
z = zipfile.ZipFile('m.zip', 'w')
def add(name, data, mode, system=3):
    zi = zipfile.ZipInfo(name)
    zi.create_system = system
    zi.external_attr = mode << 16 if system == 3 else mode
    z.writestr(zi, data)
add('ro/', '', 0o40555)            # before its contents
add('ro/inside.txt', 'in', 0o100640)
add('suid', '#!/bin/sh', 0o104755)
add('link', 'target-text', 0o120777)
add('dos.txt', 'dos', 0x21, 0)
add('plain.txt', 'p', 0)
add('a/../b.txt', 'dotdot inside', 0o100644)
z.close()
)");
  // The old text is longer than the new one, so overwriting without cutting the file would leave
  // "pld content that is longer" in place of "p".
  write_file(t / "out/plain.txt", "old content that is longer");
  auto r = extract_zip(t / "m.zip", t / "out");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(t / "out/ro/inside.txt"), "in");
  EXPECT_EQ(mode_of(t / "out/ro"), 0555u);
  EXPECT_EQ(mode_of(t / "out/ro/inside.txt"), 0640u);
  EXPECT_EQ(mode_of(t / "out/suid"), 0755u);            // set-user-ID never applied
  EXPECT_EQ(read_file(t / "out/link"), "target-text");  // a regular file, no link
  // The recorded type says symbolic link, but only the permission bits of 0o120777 are used, and
  // the link text has become the file's content.
  EXPECT_EQ(mode_of(t / "out/link"), 0777u);
  // This member is marked as coming from DOS, where attribute 0x21 is read-only plus archive;
  // read-only turns into 0444.
  EXPECT_EQ(mode_of(t / "out/dos.txt"), 0444u);
  EXPECT_EQ(read_file(t / "out/plain.txt"), "p");
  // "a/../b.txt" goes one level down and one up, never above the destination, so it is accepted
  // and lands in b.txt. The folder a is still created, though nothing is put in it.
  EXPECT_EQ(read_file(t / "out/b.txt"), "dotdot inside");
  EXPECT_TRUE(std::filesystem::is_directory(t / "out/a"));
}

TEST(UnpackZip, HostileNamesWriteNothingOutside) {
  TempDir t;
  const std::string abs_target = t / "abs-evil";
  OM_SH(t.path(),
        "mkdir -p outside dest && ln -s ../outside dest/link && printf keep > "
        "outside/victim && ln -s ../outside/victim dest/leaflink");
  // evil.zip mixes names that leave the destination with good ones, self.zip names the destination
  // itself with mode 777, and through.zip passes through a link that already leads out of it.
  OM_PY(t.path(), R"(
import zipfile
z = zipfile.ZipFile('evil.zip', 'w')
for name in ['../evil.txt', ')" +
                      abs_target + R"(', 'a/../../b', 'ok.txt', 'leaflink']:
    z.writestr(zipfile.ZipInfo(name), 'x')
z.close()
zi = zipfile.ZipInfo('./')
zi.external_attr = 0o40777 << 16
z = zipfile.ZipFile('self.zip', 'w')
z.writestr(zi, '')
z.close()
z = zipfile.ZipFile('through.zip', 'w')
z.writestr(zipfile.ZipInfo('link/file'), 'x')
z.close()
)");
  // A name that leaves the destination is skipped without failing the whole archive, so the call
  // succeeds and ok.txt is written. "a/../../b" counts 1, 0, -1 levels and would land beside dest,
  // which is where the check for "b" looks.
  auto r = extract_zip(t / "evil.zip", t / "dest");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(t / "dest/ok.txt"), "x");
  EXPECT_FALSE(exists(t / "evil.txt"));
  EXPECT_FALSE(exists(abs_target));
  EXPECT_FALSE(exists(t / "b"));
  EXPECT_EQ(read_file(t / "outside/victim"), "keep");  // the link was replaced, not followed
  EXPECT_EQ(read_file(t / "dest/leaflink"), "x");
  ::chmod((t / "dest").c_str(), 0750);
  ASSERT_TRUE(extract_zip(t / "self.zip", t / "dest"));
  EXPECT_EQ(mode_of(t / "dest"), 0750u);  // "./" does not re-mode the destination
  // Here the name itself is harmless but its parent is a link pointing outside. Unlike the skipped
  // names above, this ends the unpacking with an error.
  auto through = extract_zip(t / "through.zip", t / "dest");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "trying to unpack outside of destination path: " + (t / "dest"));
  EXPECT_FALSE(exists(t / "outside/file"));
}

TEST(UnpackZip, Failures) {
  TempDir t;
  OM_SH(t.path(),
        "printf s > s.txt && printf o > o.txt && zip -q -P pw e.zip o.txt && "
        "printf 'not a zip' > bad.zip");
  auto enc = extract_zip(t / "e.zip", t / "out");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error(), "Password required to decrypt file");
  auto bad = extract_zip(t / "bad.zip", t / "never");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid Zip archive: Could not find central directory end");
  EXPECT_FALSE(exists(t / "never"));  // read before the target is made
  auto missing = extract_zip(t / "none.zip", t / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(UnpackTar, EveryKindOfMember) {
  TempDir t;
  // f.txt gets mode 604, which no common umask produces, and a time in the past, so neither can
  // match by chance. Different tools write the three archives, so the reader meets more than one
  // dialect of tar.
  OM_SH(t.path(),
        "mkdir -p src/d/ro && printf data > src/d/f.txt && chmod 604 src/d/f.txt && "
        "ln -s f.txt src/d/sym && ln src/d/f.txt src/d/hard && printf r > src/d/ro/r && "
        "chmod 555 src/d/ro && touch -h -d '2001-02-03 04:05:06 UTC' src/d/f.txt && "
        "tar --format=gnu -cf d.tar -C src d && bsdtar -czf d.tgz -C src d && "
        "tar -cjf d.tbz2 -C src d");
  for (std::string file : {"d.tar", "d.tgz", "d.tbz2"}) {
    SCOPED_TRACE(file);
    const std::string out = t / ("out-" + file);
    auto r = extract_tar(t / file, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(out + "/d/f.txt"), "data");
    EXPECT_EQ(mode_of(out + "/d/f.txt"), 0604u);
    EXPECT_EQ(mode_of(out + "/d/ro"), 0555u);
    EXPECT_EQ(read_file(out + "/d/ro/r"), "r");
    struct stat st {
    }, hard{};
    ASSERT_EQ(::stat((out + "/d/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 981173106);
    ASSERT_EQ(::stat((out + "/d/hard").c_str(), &hard), 0);
    // Equal inode numbers prove that the second name is a real hard link and not a copy with the
    // same content. The symbolic link is compared by its stored text, which must stay relative.
    EXPECT_EQ(hard.st_ino, st.st_ino);
    EXPECT_EQ(std::filesystem::read_symlink(out + "/d/sym"), "f.txt");
  }
}

TEST(UnpackTar, HostileMembers) {
  TempDir t;
  // dest/hardvictim shares its inode with outside/victim. Unpacking over it must put a new file
  // under that name, because writing into the old one would change the file outside too.
  OM_SH(t.path(),
        "mkdir -p outside dest && printf keep > outside/victim && "
        "ln outside/victim dest/hardvictim");
  // build gives every member mode 04755, so the later check for 0755 shows that the set-user-ID
  // bit is dropped. For links `extra` is the link target, for other members the content.
  OM_PY(t.path(), R"(
import io, tarfile
def build(path, members):
    t = tarfile.open(path, 'w', format=tarfile.GNU_FORMAT)
    for name, kind, extra in members:
        ti = tarfile.TarInfo(name)
        ti.type = kind
        ti.mode = 0o4755
        data = b''
        if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE:
            ti.linkname = extra
        else:
            data = extra.encode()
            ti.size = len(data)
        t.addfile(ti, io.BytesIO(data))
    t.close()
R = tarfile.REGTYPE
build('dots.tar', [('../evil.txt', R, 'evil'), ('/abs.txt', R, 'abs'), ('ok.txt', R, 'ok'),
                   ('hardvictim', R, 'new'), ('x/../../y', R, 'y')])
build('symlink.tar', [('link', tarfile.SYMTYPE, ')" +
                      t.path() + R"(/outside'),
                      ('link/file', R, 'through')])
build('hardlink.tar', [('h', tarfile.LNKTYPE, '../outside/victim')])
build('abshard.tar', [('h', tarfile.LNKTYPE, ')" + t.path() + R"(/outside/victim')])
build('etchard.tar', [('h', tarfile.LNKTYPE, '/etc/hostname')])
build('inhard.tar', [('first.txt', R, 'first'),
                     ('h', tarfile.LNKTYPE, ')" + t.path() + R"(/dest/first.txt')])
)");
  auto r = extract_tar(t / "dots.tar", t / "dest");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(t / "dest/ok.txt"), "ok");
  EXPECT_EQ(read_file(t / "dest/abs.txt"), "abs");  // leading "/" dropped
  EXPECT_EQ(mode_of(t / "dest/ok.txt"), 0755u);
  EXPECT_EQ(read_file(t / "dest/hardvictim"), "new");  // replaced, not written through
  EXPECT_EQ(read_file(t / "outside/victim"), "keep");
  EXPECT_FALSE(exists(t / "evil.txt"));
  EXPECT_FALSE(exists(t / "y"));
  const std::string escape = "trying to unpack outside of destination path: " + (t / "dest");
  // Link members that reach outside are errors, while the ".." members of dots.tar were merely
  // left out. All four archives go into the same dest, and each must fail with the same text.
  for (std::string file : {"symlink.tar", "hardlink.tar", "abshard.tar", "etchard.tar"}) {
    SCOPED_TRACE(file);
    auto bad = extract_tar(t / file, t / "dest");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), escape);
  }
  EXPECT_FALSE(exists(t / "outside/file"));
  // No refused hard link may have left "h" behind. The next archive creates a member of that name,
  // and its inode check relies on this one having started from nothing.
  EXPECT_FALSE(exists(t / "dest/h"));
  // An absolute link name that lies inside the destination names a member there.
  auto inside = extract_tar(t / "inhard.tar", t / "dest");
  ASSERT_TRUE(inside) << inside.error();
  struct stat first {}, linked {};
  ASSERT_EQ(::stat((t / "dest/first.txt").c_str(), &first), 0);
  ASSERT_EQ(::stat((t / "dest/h").c_str(), &linked), 0);
  EXPECT_EQ(first.st_ino, linked.st_ino);
}

TEST(UnpackTar, ChosenByNameNotContent) {
  TempDir t;
  OM_SH(t.path(),
        "printf x > f && tar -czf gz.tar f && tar -cf plain.tar f && "
        "cp plain.tar plain.tgz");
  auto gz = extract_tar(t / "gz.tar", t / "a");
  ASSERT_FALSE(gz);  // a gzip stream named .tar is read as a plain tar
  // plain.tgz is a byte-for-byte copy of plain.tar. It fails under the gzip name and unpacks below
  // under the plain one, so the name alone decides. Only the word "gzip" is looked for, not the
  // full text.
  auto plain = extract_tar(t / "plain.tgz", t / "b");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("gzip"), std::string::npos) << plain.error();
  ASSERT_TRUE(extract_tar(t / "plain.tar", t / "c"));
  EXPECT_EQ(read_file(t / "c/f"), "x");
}

TEST(RoundTrip, PackedArchivesUnpack) {
  TempDir t;
  // Random data hardly compresses, so the 200000 bytes cannot pass through tar_reader's input
  // buffers of 32768 and 8192 bytes in one fill, and the decoders have to refill in the middle of
  // the stream.
  OM_SH(t.path(),
        "mkdir -p src/docs/sub && printf one > src/docs/1 && printf two > "
        "src/docs/sub/2 && head -c 200000 /dev/urandom > src/docs/sub/rand");
  for (std::string name : {"r.zip", "r.tar", "r.tgz", "r.tar.bz2"}) {
    SCOPED_TRACE(name);
    const bool zip = name.ends_with(".zip");
    auto packed =
        zip ? compress_zip(t / "src/docs", t / name) : compress_tar(t / "src/docs", t / name);
    ASSERT_TRUE(packed) << packed.error();
    const std::string out = t / ("out-" + name);
    auto unpacked = zip ? extract_zip(t / name, out) : extract_tar(t / name, out);
    ASSERT_TRUE(unpacked) << unpacked.error();
    // diff -r compares names and contents but not modes, so one check serves both formats even
    // though zip does not keep the source modes.
    OM_SH(t.path(), "diff -r src/docs '" + out + "/docs'");
  }
}

// ---- zip64 and archives read as the standard tools read them --------------------------------

// unzip's summary line: "<bytes> <count> files".
std::string unzip_count(const std::string& dir, const std::string& zip) {
  return sh(dir, "unzip -l '" + zip + "' | tail -1 | awk '{print $2}'").out;
}

// 70000 files and their folder make 70001 entries, more than the 65535 that the classic 16-bit
// count can hold. Cut to 16 bits the count would read 4465, so a reader that ignores the zip64
// records is caught by the number alone.
TEST(PackZip64, SeventyThousandEntriesAreReadByEveryTool) {
  TempDir t;
  OM_PY(t.path(), R"(
import os
os.mkdir('many')
for i in range(70000):
    with open('many/f%05d' % i, 'w') as f: f.write(str(i))
)");
  auto packed = compress_zip(t / "many", t / "many.zip");
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(unzip_count(t.path(), "many.zip"), "70001\n");
  OM_PY(t.path(), R"(
import zipfile
z = zipfile.ZipFile('many.zip')
names = z.namelist()
assert len(names) == 70001, len(names)
assert z.read('many/f69999') == b'69999'
)");
  // Behind a stub, as a self-extractor carries it, the zip64 records are found all the same.
  OM_SH(t.path(), "head -c 5000 /dev/urandom > stub && cat stub many.zip > sfx.zip");
  EXPECT_EQ(unzip_count(t.path(), "sfx.zip"), "70001\n");
  const std::string sfx = read_file(t / "sfx.zip");
  auto bytes = client_archives::memory_access(sfx);
  auto zip = client_archives::ZipReader::open(*bytes);
  ASSERT_TRUE(zip) << zip.error().text();
  ASSERT_EQ(zip->entries().size(), 70001u);
  const auto& entries = zip->entries();
  // The member is looked up by name, since nothing here fixes the order of the entries, and its
  // distance from the start is the index open_member takes. Its content is the file's number, so
  // reading the wrong member cannot go unnoticed.
  auto it = std::find_if(entries.begin(), entries.end(), [](const client_archives::ZipEntry& e) {
    return e.name == "many/f12345";
  });
  ASSERT_NE(it, entries.end());
  auto member = zip->open_member(static_cast<std::size_t>(it - entries.begin()));
  ASSERT_TRUE(member);
  auto data = client_archives::read_all(**member);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, "12345");
}

// Over 4 GiB in all: member offsets past 4 GiB. Minutes of deflating; run with OM_LONG_TESTS=1.
TEST(PackZip64, ArchiveOverFourGibLong) {
  // Only the presence of the variable counts; any value, even 0, turns the test on.
  if (std::getenv("OM_LONG_TESTS") == nullptr) GTEST_SKIP() << "set OM_LONG_TESTS=1";
  TempDir t;
  // Incompressible data, so that the archive really grows past 4 GiB; hard links repeat it
  // without using the disk five times over.
  OM_SH(t.path(),
        "mkdir big && head -c 1150000000 /dev/urandom > big/a && for l in b c d e; do "
        "ln big/a big/$l; done && printf tail > big/f");
  auto packed = compress_zip(t / "big", t / "big.zip");
  ASSERT_TRUE(packed) << packed.error();
  // Five names of 1,150,000,000 bytes each give 5.75 billion bytes against a 32-bit limit of about
  // 4.29 billion. Four copies already take 4.6 billion, so the last member's offset no longer fits
  // in 32 bits. The count of 7 is the folder, a to e, and f.
  EXPECT_GT(std::filesystem::file_size(t / "big.zip"), std::uint64_t{1} << 32);
  EXPECT_EQ(unzip_count(t.path(), "big.zip"), "7\n");
  OM_PY(t.path(), R"(
import zipfile
z = zipfile.ZipFile('big.zip')
far = max(z.infolist(), key=lambda i: i.header_offset)
assert far.header_offset > 2**32, far.header_offset
assert z.open(far).read(1 << 20) == open('big/a', 'rb').read(1 << 20)
assert z.read('big/f') == b'tail'
)");
  OM_SH(t.path(), "unzip -p big.zip big/f | grep -qx tail");
  // Our own reader finds the far member through its zip64 field.
  common::UniqueFd fd(::open((t / "big.zip").c_str(), O_RDONLY | O_CLOEXEC));
  auto access = client_archives::fd_access(fd.get(), std::filesystem::file_size(t / "big.zip"));
  auto zip = client_archives::ZipReader::open(*access);
  ASSERT_TRUE(zip) << zip.error().text();
  const auto& entries = zip->entries();
  // The entry with the highest offset is chosen because its position can only come from the 64-bit
  // field; the check after it makes sure that this case was really met.
  auto far = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.local_header_offset < b.local_header_offset;
  });
  EXPECT_GT(far->local_header_offset, std::uint64_t{1} << 32);
  auto member = zip->open_member(static_cast<std::size_t>(far - entries.begin()));
  ASSERT_TRUE(member) << member.error().text();
  // One MiB is enough to show that the reader landed on the right data, without holding the whole
  // member in memory. A single read may give fewer bytes than asked, so the buffer is cut to what
  // came and the same length is read from the source.
  std::string head(1 << 20, '\0');
  auto got = (*member)->read(head.data(), head.size());
  ASSERT_TRUE(got);
  head.resize(*got);
  std::string want(head.size(), '\0');
  std::ifstream source(t / "big/a", std::ios::binary);
  source.read(want.data(), static_cast<std::streamsize>(want.size()));
  // Compared as a bool so that a mismatch does not print up to a MiB of binary data.
  EXPECT_TRUE(head == want);
}

TEST(UnpackZip, StubInFrontAndOverlappingMembers) {
  TempDir t;
  // The offsets inside plain.zip count from its own start, so behind the 5000-byte stub each one
  // is too small by 5000: a member recorded at 0 really begins at 5000. The reader has to work out
  // that shift before it can find any member.
  OM_SH(t.path(), "mkdir d && printf alpha > d/a && printf beta > d/b && zip -qr plain.zip d && "
                  "head -c 5000 /dev/urandom > stub && cat stub plain.zip > sfx.zip");
  EXPECT_EQ(sh(t.path(), "bsdtar -tf sfx.zip | sort | tr '\\n' ' '").out, "d/ d/a d/b ");
  ASSERT_TRUE(extract_zip(t / "sfx.zip", t / "out"));
  EXPECT_EQ(read_file(t / "out/d/b"), "beta");

  // Every central entry points at the one member's data.
  write_file(t / "bomb.zip", client_archives::testing::build_overlapping_zip(2000));
  // The archive is refused as a whole because its members share the same bytes. unzip is run on
  // the same file as a reference; its message may go to the error stream, hence the redirection.
  auto refused = extract_zip(t / "bomb.zip", t / "bomb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid Zip archive: overlapped components, possible zip bomb");
  EXPECT_NE(sh(t.path(), "unzip -t bomb.zip 2>&1").out.find("overlapped components"),
            std::string::npos);
}

}  // namespace
}  // namespace client_archives
