/*
 * Runs the local provider through its contract against real temporary folders and checks the
 * returned values, the exact error kinds and texts, and what is left on disk. Provider calls that
 * hand back a task go through run, which gives the finished result, while the calls that return
 * nothing are followed by polling until their effect shows. The LocalProvider fixture gives each
 * of its tests a new provider and folder, so no files carry over between them. Environment
 * variables and the umask belong to the whole process, so tests that depend on them set them
 * first.
 */
#include "virtualfs/local/local_provider.hpp"

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"
#include "provider/testing/run_task.hpp"

namespace virtualfs {
namespace {

namespace net = boost::asio;
using common::AppError;
using common::Result;
using fm_core::Bytes;
using fm_core::RemoteFileEntry;
using om_platform::testing::exists_nofollow;
using om_platform::testing::mode_of;
using om_platform::testing::read_text;
using om_platform::testing::readdir_order;
using om_platform::testing::ScopedEnv;
using om_platform::testing::TempDir;
using om_platform::testing::wait_until;
using om_platform::testing::write_text;
using fm_core::testing::run;

// GoogleTest builds a new fixture object for each TEST_F, so the provider meets its first call,
// and thereby its owner thread, inside that same test.
class LocalProvider : public ::testing::Test {
 protected:
  fm_core::rpc::ProviderPtr fs = local_rpc::make_local_provider(nullptr);
  // Dividing by a name gives the full path as a string. Division binds tighter than addition, so t
  // / "b" + ": text" is the path of b followed by the text.
  TempDir t;
};

#ifndef NDEBUG
// A provider may be built on one thread and handed to another (a factory, a test): it belongs
// to the thread of its first call. A call from any other thread aborts, and so does a read of
// a file it opened there.
TEST(LocalProviderDeathTest, BelongsToTheThreadOfItsFirstCall) {
  // The threadsafe style starts the test binary afresh for each death check and reruns this test
  // up to that statement, instead of only forking a process that may already have threads. The
  // setup above a check therefore also runs in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir t;
  write_text(t.path() + "/f.txt", "x");
  fm_core::rpc::ProviderPtr fs;
  std::thread([&fs] { fs = local_rpc::make_local_provider(nullptr); }).join();
  // This first call is what ties the provider to the main thread; the thread that built it has
  // already ended. Without it, the thread in the first death check would become the owner and
  // nothing would abort.
  ASSERT_TRUE(run(fs->list_dir(t.path())));
  auto reader = run(fs->open_read(t.path() + "/f.txt"));
  ASSERT_TRUE(reader);
  const std::string off = "called off the owner thread";
  EXPECT_DEATH(std::thread([&] { (void)run(fs->list_dir(t.path())); }).join(), off);
  EXPECT_DEATH(std::thread([&] { (void)run((*reader)->read()); }).join(), off);
  // The aborts happened in child processes, so in this one the reader is still open and must still
  // work on its owner thread.
  EXPECT_TRUE(run((*reader)->read()));
}
#endif

TEST_F(LocalProvider, FlagsAndNames) {
  EXPECT_EQ(fs->as_any(), fs.get());
  EXPECT_TRUE(fs->is_local());
  EXPECT_FALSE(fs->is_read_only());
  EXPECT_FALSE(fs->is_root_fs());
  EXPECT_EQ(fs->connection_id(), std::nullopt);
  EXPECT_EQ(fs->display_name(), hostname());
  EXPECT_FALSE(hostname().empty());
  EXPECT_EQ(fs->get_icon_svg(), std::nullopt);
  EXPECT_EQ(fs->get_ssh_connection_command("/tmp"), std::nullopt);
  EXPECT_EQ(fs->content_wait(), std::nullopt);
  // Leading, doubled and trailing slashes add no empty segments: "/home//ann/" counts as two.
  EXPECT_EQ(fs->get_path_segments("/home//ann/").size(), 2u);
}

TEST_F(LocalProvider, ListsFoldersFirstWithLinksToFoldersAsFolders) {
  write_text(t / "b.txt", "bb", 0600);
  ::mkdir((t / "z").c_str(), 0755);
  write_text(t / "a.txt", "a");
  ASSERT_EQ(::symlink((t / "z").c_str(), (t / "zlink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (t / "dangling").c_str()), 0);
  // The extra 5 nanoseconds must vanish: the listing reports whole seconds, 1700000000.
  struct timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ::utimensat(AT_FDCWD, (t / "b.txt").c_str(), times, 0);

  auto got = run(fs->list_dir(t.path()));
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> files;
  // Files are expected in the order the directory itself yields them, not sorted by name. The two
  // folder entries are taken out because the listing moves them to the front.
  for (const auto& n : readdir_order(t.path())) {
    if (n != "z" && n != "zlink") files.push_back(n);
  }
  ASSERT_EQ(got->size(), 5u);
  EXPECT_TRUE((*got)[0].is_dir && (*got)[1].is_dir);
  // Indexes 0 and 1 hold z and zlink in either order, so the files start at 2. The dangling link
  // counts as a file here, as it leads to no folder.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*got)[2 + i].name, files[i]);
  for (const auto& e : *got) {
    SCOPED_TRACE(e.name);
    if (e.name == "zlink" || e.name == "z") {
      // A link to a folder carries the folder's own type and mode, 040755, and size 0. The time of
      // these two was never set, so e.modified is compared with itself and checks nothing.
      EXPECT_EQ(e, (RemoteFileEntry{e.name, true, 0, e.modified, 040755}));
    } else if (e.name == "b.txt") {
      // 0100600 is the regular-file type bit 0100000 together with the mode 0600: permissions hold
      // the full st_mode, not just the low bits.
      EXPECT_EQ(e, (RemoteFileEntry{"b.txt", false, 2, 1700000000, 0100600}));
    } else if (e.name == "dangling") {
      // With no target to take a mode from, the entry stays in the listing but has no permissions.
      EXPECT_EQ(e.permissions, std::nullopt);
    }
  }
}

TEST_F(LocalProvider, ListingAFolderThatCannotBeOpenedFails) {
  auto got = run(fs->list_dir(t / "missing"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), common::io("No such file or directory (os error 2)"));
}

TEST_F(LocalProvider, ReadsAndWritesEmptySmallAndLargeFiles) {
  constexpr std::size_t kMiB = 1024 * 1024;
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, 8 * kMiB, 8 * kMiB + 1}) {
    SCOPED_TRACE(size);
    Bytes data(size, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before repeating; index 37 gives
    // 259 % 256 = 3. A block lost or shifted by anything but a multiple of 256 bytes would show.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 256);
    std::vector<std::uint64_t> reports;
    auto progress = [&reports](std::uint64_t n) { reports.push_back(n); };
    const std::string path = t / ("f" + std::to_string(size));
    ASSERT_TRUE(run(fs->write_file(path, data, std::nullopt, progress)));
    // Progress is reported once, with the total, even at 8 MiB + 1. An empty file still gives one
    // report, of 0.
    EXPECT_EQ(reports, std::vector<std::uint64_t>{size});

    auto pooled = run(fs->read_file(path, progress));
    ASSERT_TRUE(pooled);
    EXPECT_TRUE(*pooled == data);
    auto direct = run(fs->read_file_opt(path, progress, true));
    ASSERT_TRUE(direct);
    EXPECT_TRUE(*direct == data);
    // All three calls append to the same vector, so each read, pooled or direct, has added exactly
    // one report of its own.
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{size, size, size}));
  }
}

TEST_F(LocalProvider, WriteModesAndFailures) {
  // The umask is pinned so that the default mode is predictable: 0644 is what 0666 leaves under
  // 022. A requested 0600 has no bits for the mask to clear.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(run(fs->write_file(t / "private", "x", 0600, {})));
  ASSERT_TRUE(run(fs->write_file(t / "plain", "x", std::nullopt, {})));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(t / "private") & 07777, 0600u);
  EXPECT_EQ(mode_of(t / "plain") & 07777, 0644u);

  // One flag covers both the failed write and the failed read: an operation that cannot open its
  // file must never report progress.
  bool called = false;
  auto progress = [&called](std::uint64_t) { called = true; };
  auto missing = run(fs->write_file(t / "no/such", "x", std::nullopt, progress));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), common::io("No such file or directory (os error 2)"));
  auto unread = run(fs->read_file(t / "no/such", progress));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), common::io("No such file or directory (os error 2)"));
  EXPECT_FALSE(called);
}

TEST_F(LocalProvider, CreateDirectory) {
  EXPECT_TRUE(run(fs->create_directory(t.path(), "plain", std::nullopt)));
  EXPECT_TRUE(S_ISDIR(mode_of(t / "plain")));
  EXPECT_TRUE(run(fs->create_directory(t.path(), "locked", 0700)));
  EXPECT_EQ(mode_of(t / "locked"), 040700u);
  // A name that begins with "/" replaces the parent.
  EXPECT_TRUE(run(fs->create_directory("/nonexistent-parent", t / "absolute", std::nullopt)));
  EXPECT_TRUE(S_ISDIR(mode_of(t / "absolute")));

  struct Case {
    std::string name, want;
  };
  // "a/b" fails because missing parents are not created, unlike in rename_entry. "plain" fails
  // because it was made at the top of this test, so an existing folder is an error and not a quiet
  // success.
  const Case cases[] = {
      {"a/b", "No such file or directory (os error 2)"},
      {"plain", "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(fs->create_directory(t.path(), c.name, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), common::io(c.want));
  }
}

TEST_F(LocalProvider, DeleteStopsAtTheFirstFailure) {
  write_text(t / "a", "a");
  write_text(t / "c", "c");
  // Entries go in the order given: a is deleted, b is missing and ends the run, c is never
  // reached. Nothing is rolled back. The error has kind other and starts with the failing path, so
  // the user can tell which entry stopped it.
  auto r = run(fs->delete_entries({t / "a", t / "b", t / "c"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::other(t / "b" + ": No such file or directory (os error 2)"));
  EXPECT_FALSE(exists_nofollow(t / "a"));
  EXPECT_TRUE(exists_nofollow(t / "c"));
  EXPECT_TRUE(run(fs->delete_entries({})));
}

TEST_F(LocalProvider, DeleteRemovesALinkToAFolderAsALink) {
  ::mkdir((t / "folder").c_str(), 0755);
  write_text(t / "folder/content", "survives");
  ::mkdir((t / "tree").c_str(), 0755);
  ASSERT_EQ(::symlink((t / "folder").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::symlink((t / "folder").c_str(), (t / "tree/inner-link").c_str()), 0);
  // The trailing slash matters: the system would resolve "link/" to the folder behind it, yet the
  // link itself must go. The link inside tree checks the same for the recursive delete, which must
  // not descend through it.
  ASSERT_TRUE(run(fs->delete_entries({t / "link/", t / "tree"})));
  EXPECT_FALSE(exists_nofollow(t / "link"));
  EXPECT_FALSE(exists_nofollow(t / "tree"));
  EXPECT_EQ(read_text(t / "folder/content"), "survives");
  // The refusal of "/" is tested as an unprivileged user beside remove_local_entry.
}

TEST_F(LocalProvider, RenameReplacesAnExistingFile) {
  write_text(t / "x", "new");
  write_text(t / "y", "old");
  ASSERT_TRUE(run(fs->rename_entry(t / "x", t / "y")));
  EXPECT_EQ(read_text(t / "y"), "new");
  EXPECT_FALSE(exists_nofollow(t / "x"));
}

TEST_F(LocalProvider, RenameAndDuplicateReportOtherFailures) {
  write_text(t / "x", "x");
  // Neither new nor new/dir exists yet, so the rename has to create the missing parents of its
  // destination.
  ASSERT_TRUE(run(fs->rename_entry(t / "x", t / "new/dir/x")));
  EXPECT_EQ(read_text(t / "new/dir/x"), "x");
  auto rename_missing = run(fs->rename_entry(t / "missing", t / "y"));
  ASSERT_FALSE(rename_missing);
  // Rename and duplicate report system failures as kind other, whereas listing, reading and
  // writing use kind io with the same text.
  EXPECT_EQ(rename_missing.error(), common::other("No such file or directory (os error 2)"));

  ASSERT_TRUE(run(fs->duplicate_entry(t / "new", t / "copy")));
  EXPECT_EQ(read_text(t / "copy/dir/x"), "x");
  // The destination lies two levels inside the source, where a recursive copy could go on finding
  // its own output.
  auto into_itself = run(fs->duplicate_entry(t / "new", t / "new/dir/again"));
  ASSERT_FALSE(into_itself);
  EXPECT_EQ(into_itself.error(), common::other("cannot copy a folder into itself"));
  auto onto_itself = run(fs->duplicate_entry(t / "new/dir/x", t / "new/dir/x"));
  ASSERT_FALSE(onto_itself);
  EXPECT_EQ(onto_itself.error(), common::other("source and destination are the same file"));
  // The refusal must come before the destination is opened for writing; truncating it would have
  // emptied the source, as both are one file.
  EXPECT_EQ(read_text(t / "new/dir/x"), "x");
  auto missing = run(fs->duplicate_entry(t / "missing", t / "z"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), common::other("No such file or directory (os error 2)"));
}

TEST_F(LocalProvider, Permissions) {
  write_text(t / "f", "x", 0644);
  EXPECT_EQ(run(fs->get_permissions(t / "f")), 0100644u);
  // The value passed includes the file type bit, so a mode from get_permissions can be handed
  // straight back.
  ASSERT_TRUE(run(fs->set_permissions(t / "f", 0100600)));
  EXPECT_EQ(run(fs->get_permissions(t / "f")), 0100600u);
  ASSERT_EQ(::symlink("f", (t / "link").c_str()), 0);
  // The mode is that of f, reached through the link; a link's own type bits would be 0120000.
  EXPECT_EQ(run(fs->get_permissions(t / "link")), 0100600u);

  auto missing = run(fs->get_permissions(t / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), common::io("No such file or directory (os error 2)"));
  auto set_missing = run(fs->set_permissions(t / "missing", 0644));
  ASSERT_FALSE(set_missing);
  EXPECT_EQ(set_missing.error().kind(), AppError::Kind::io);
}

TEST_F(LocalProvider, UnknownArchiveFormatsAreRefusedWithoutTouchingTheDisk) {
  struct Case {
    std::string path;
    AppError want;
  };
  // Only the part after the last dot counts, so a.tar.xz gives "xz". A name without a dot, or with
  // just a leading one like .zip, has an empty extension. Lower-casing goes beyond ASCII: \xc3\x84
  // (Ä) becomes \xc3\xa4 (ä). "/" and "" get the parent error instead, so that check comes before
  // the format check.
  const Case extract_cases[] = {
      {"/data/a.tar.xz", common::other("Unsupported archive format: xz")},
      {"/data/README", common::other("Unsupported archive format: ")},
      {"/data/.zip", common::other("Unsupported archive format: ")},
      {"/data/Notes.\xc3\x84", common::other("Unsupported archive format: \xc3\xa4")},
      {"/", common::io("No parent directory found")},
      {"", common::io("No parent directory found")},
  };
  for (const auto& c : extract_cases) {
    SCOPED_TRACE(c.path);
    auto r = run(fs->extract_archive(c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  write_text(t / "src", "x");
  // The source exists, so the destination's name alone causes the refusal, and no empty out.7z may
  // be left behind.
  auto r = run(fs->compress_to_archive(t / "src", t / "out.7z"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::other("Unsupported destination archive format: 7z"));
  EXPECT_FALSE(exists_nofollow(t / "out.7z"));
}

TEST_F(LocalProvider, ArchivesRoundTripThroughStandardTools) {
  ::mkdir((t / "pack").c_str(), 0755);
  write_text(t / "pack/hello.txt", "hello");
  // The upper-case .ZIP checks that the format is matched without regard to case. Removing pack at
  // the end means the file can only come back through extraction.
  ASSERT_EQ(std::system(("cd " + t.path() +
                         " && zip -qr Photos.ZIP pack && tar czf bundle.tgz pack"
                         " && rm -r pack")
                            .c_str()),
            0);
  ASSERT_TRUE(run(fs->extract_archive(t / "Photos.ZIP")));
  EXPECT_EQ(read_text(t / "pack/hello.txt"), "hello");
  // Cleared again, so that the tar check cannot pass on files left by the zip one.
  ASSERT_EQ(std::system(("rm -r " + t / "pack").c_str()), 0);
  ASSERT_TRUE(run(fs->extract_archive(t / "bundle.tgz")));
  EXPECT_EQ(read_text(t / "pack/hello.txt"), "hello");

  ASSERT_TRUE(run(fs->compress_to_archive(t / "pack", t / "out.zip")));
  ASSERT_TRUE(run(fs->compress_to_archive(t / "pack", t / "out.tar.bz2")));
  // The pipeline's status is that of grep, which needs a line that is exactly hello. Asking for
  // pack/hello.txt also checks that entries are stored under the source folder's name.
  EXPECT_EQ(std::system(("unzip -p " + t / "out.zip" + " pack/hello.txt | grep -qx hello").c_str()),
            0);
  EXPECT_EQ(
      std::system(("tar xjOf " + t / "out.tar.bz2" + " pack/hello.txt | grep -qx hello").c_str()),
      0);
  auto broken = run(fs->extract_archive(t / "missing.zip"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AppError::Kind::other);
}

TEST_F(LocalProvider, DownloadOpensThePathWithXdgOpenFromThePath) {
  ::mkdir((t / "bin").c_str(), 0755);
  write_text(t / "bin/xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"$OMB_OPENED\"\n",
             0755);
  const std::string log = t / "opened";
  ScopedEnv path("PATH", t / "bin" + ":/usr/bin:/bin");
  ScopedEnv opened("OMB_OPENED", log);

  fs->request_file_download(t / "my file $(id).txt");
  // The call returns before the opener has run, so the log is polled. Waiting here before the
  // second launch also fixes the order of the two log lines.
  ASSERT_TRUE(wait_until([&] { return read_text(log).has_value(); }));
  dialogs::open_downloaded_file(t / "bad\xff name");
  ASSERT_TRUE(
      wait_until([&] { return read_text(log).value_or("").find("bad") != std::string::npos; }));
  EXPECT_EQ(read_text(log),
            "1|" + t / "my file $(id).txt" + "\n1|" + t / "bad\xEF\xBF\xBD name" + "\n");

  // The folder "empty" is never created, so no xdg-open can be found through PATH.
  ScopedEnv no_opener("PATH", t / "empty");
  fs->request_file_download(t / "nothing");  // returns normally and does nothing
}

TEST_F(LocalProvider, UploadCopiesTheLocalFileInTheBackground) {
  write_text(t / "source", "uploaded bytes", 0640);
  ::mkdir((t / "into").c_str(), 0755);
  write_text(t / "into/name", "old", 0600);
  fs->trigger_file_upload(t / "into", "name", t / "source");
  // The upload hands back no task or result, so the new content is the only sign that it has
  // happened.
  ASSERT_TRUE(wait_until([&] { return read_text(t / "into/name") == "uploaded bytes"; }));
  // Over an existing file its mode stays; a new file takes the source's.
  EXPECT_EQ(mode_of(t / "into/name") & 07777, 0600u);
  fs->trigger_file_upload(t / "into", "fresh", t / "source");
  ASSERT_TRUE(wait_until([&] { return read_text(t / "into/fresh") == "uploaded bytes"; }));
  EXPECT_EQ(mode_of(t / "into/fresh") & 07777, 0640u);
  fs->trigger_file_upload(t / "into", "other", t / "missing");  // dropped quietly
}

TEST(LocalIcon, ChoosesBetweenHomeRootAndFolder) {
  struct Case {
    std::optional<std::string> home, profile;
    std::string path, want;
  };
  // The path is compared with the home folder before the root check. With neither variable set,
  // home counts as empty, so "" gives at-home.svg, while with HOME set it gives home.svg.
  // Backslashes become slashes on both sides, but a trailing slash is kept, so "/home/ann/" is an
  // ordinary folder.
  const Case cases[] = {
      {"/home/ann", std::nullopt, "~", "at-home.svg"},
      {"/home/ann", std::nullopt, "/home/ann", "at-home.svg"},
      {"/home/ann", std::nullopt, "\\home\\ann", "at-home.svg"},
      {"/home/ann", std::nullopt, "/home/ann/", "folder.svg"},
      {"/home/ann", std::nullopt, "/", "home.svg"},
      {"/home/ann", std::nullopt, "", "home.svg"},
      {"/home/ann", std::nullopt, "/etc", "folder.svg"},
      {std::nullopt, "C:\\Users\\ann", "C:/Users/ann", "at-home.svg"},
      {std::nullopt, std::nullopt, "", "at-home.svg"},
      {std::nullopt, std::nullopt, "/", "home.svg"},
  };
  // Built before the variables are set and shared by all cases, so the home folder must be looked
  // up on each get_icon call, not stored at construction.
  auto fs = local_rpc::make_local_provider(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(fs->get_icon(c.path), std::string(local_rpc::kIconPrefix) + c.want);
  }
}

TEST(LocalHostname, FileThenEnvironmentThenComputer) {
  TempDir t;
  write_text(t / "named", "  box-1\n");
  write_text(t / "blank", " \t\n\u3000\n");
  // These bytes are not valid UTF-8, so the file is passed over for $HOSTNAME instead of being
  // shown with replacement characters.
  write_text(t / "binary", "\xff\xfe");
  struct Case {
    std::string file;
    std::optional<std::string> env;
    std::string want;
  };
  // A usable file wins over the environment. An empty HOSTNAME is treated like an unset one, so
  // the last case falls through to "Computer".
  const Case cases[] = {
      {t / "named", "from-env", "box-1"},    {t / "blank", std::nullopt, "Computer"},
      {t / "blank", "from-env", "from-env"}, {t / "binary", "from-env", "from-env"},
      {t / "missing", "", "Computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ScopedEnv env("HOSTNAME", c.env);
    // The rule is called directly because hostname() keeps its first answer for the whole process
    // and could not follow the changing cases.
    EXPECT_EQ(local_rpc::compute_hostname(c.file), c.want);
  }
}

TEST(ParseDateStr, StrictLocalTimesAndDaylightSavingChanges) {
  // The expected numbers hold only in this zone, and the C library picks up the new TZ once tzset
  // has run.
  ScopedEnv tz("TZ", "Europe/Berlin");
  ::tzset();
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Noon on 1 June is 10:00 UTC, as summer time is two hours ahead. 00:59:59 on 1 January 1970 is
  // one second before the epoch, so -1 is a real result here and must not be taken for a failure.
  // The last five rows fail on a day that does not exist, a one-digit month, a "T" separator, a
  // trailing space and empty text.
  const Case cases[] = {
      {"2023-06-01 12:00:00", 1685613600},
      {"2024-02-29 00:00:00", 1709161200},
      {"1970-01-01 00:59:59", -1},
      {"2023-10-29 02:30:00", 0},  // repeated hour
      {"2023-03-26 02:30:00", 0},  // skipped hour
      {"2023-02-29 00:00:00", 0},
      {"2023-6-01 12:00:00", 0},
      {"2023-06-01T12:00:00", 0},
      {"2023-06-01 12:00:00 ", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(local_rpc::parse_date_str(c.text), c.want);
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace virtualfs
