/*
 * Exercises the FTP provider against servers on the loopback interface and compares both its
 * answers and the files left in the server's folder with what is expected. A test builds a
 * provider with provider(), drives one coroutine at a time to its end with run() or the fixture's
 * sync(), then looks at the result and at server.root(). The FtpProvider fixture keeps one server,
 * one provider and one io_context per test, so the operations of a test work on the same cached
 * session. VsFtpd stands for a server with stricter rules, and ScriptedPeer for one that breaks a
 * transfer off. The overwrite test changes file owners, which needs the rights to do so.
 */
#include "virtualfs/ftp/ftp_provider.hpp"

#include <algorithm>
#include <future>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"
#include "virtualfs/ftp/testing/ftp_test_peers.hpp"
#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/testing/transfer_checks.hpp"

namespace virtualfs {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using fm_core::Bytes;
using fm_core::PathSegment;
using fm_core::RemoteFileEntry;
using fm_core::rpc::ProviderPtr;
using om_platform::testing::ScopedEnv;
using om_platform::testing::wait_until;
using testing::bytes_read_by_this_process;
using testing::part_files_in;
using testing::write_chunks;
using testing::PyFtpd;
using testing::read_text;
using testing::write_text;

// Runs one coroutine to completion on the calling thread and hands back its value; an exception
// that escaped the coroutine is rethrown by fut.get(). The same context can be passed again and
// again, one call after the other.
template <class T>
T run(net::io_context& ioc, net::awaitable<T> coro) {
  auto fut = net::co_spawn(ioc, std::move(coro), net::use_future);
  // An earlier run() that ran out of work leaves the context stopped. Without restart() the next
  // run() would return at once, the coroutine would not be driven and fut.get() would block.
  ioc.restart();
  ioc.run();
  return fut.get();
}

// Gives the expected values in Unix seconds. tm counts years from 1900 and months from 0, so
// utc(2026, 6, 15, 12) sets tm_year 126 and tm_mon 5. timegm reads the fields as UTC whatever TZ
// says, so the expectation does not shift with the zone a test sets.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ::timegm(&tm);
}

TEST(ParseDateStr, KnownFormsInLocalTime) {
  ScopedEnv tz("TZ", "UTC");
  // A fixed present keeps the forms without a year independent of the day the test runs. From 15
  // June 12:00, "Jun 16 08:00" is 20 hours ahead and keeps 2026, while "Dec 24 18:00" is months
  // ahead and falls back to 2025.
  const std::time_t now = utc(2026, 6, 15, 12);
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // The rows that want 0 are texts the parser must turn down as a whole: the DOS listing form, a
  // known form with more text behind it, and no text.
  const Case cases[] = {
      {"2023-03-03 10:00", utc(2023, 3, 3, 10)},
      {"2023-03-03 10:00:05", utc(2023, 3, 3, 10, 0, 5)},
      {"Jan 5 12:34", utc(2026, 1, 5, 12, 34)},
      {"Jun 16 08:00", utc(2026, 6, 16, 8)},    // within a day ahead: still this year
      {"Dec 24 18:00", utc(2025, 12, 24, 18)},  // would lie ahead: the previous year
      {"Mar 3 2023", utc(2023, 3, 3)},
      {"01-05-23 10:15AM", 0},
      {"2023-03-03 10:00 trailing", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fs_ftp::parse_date_str(c.text, now), c.want);
  }
}

TEST(ParseDateStr, DaylightSavingGapsAndOverlapsDoNotMatch) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  // Berlin's clocks jump from 02:00 to 03:00 on 26 March 2023 and go back from 03:00 to 02:00 on
  // 29 October. 04:30 on the second day is past the change, at UTC+1, hence 03:30 UTC.
  EXPECT_EQ(fs_ftp::parse_date_str("2023-03-26 02:30"), 0);  // does not exist
  EXPECT_EQ(fs_ftp::parse_date_str("2023-10-29 02:30"), 0);  // happens twice
  EXPECT_EQ(fs_ftp::parse_date_str("2023-10-29 04:30"), utc(2023, 10, 29, 3, 30));
}

ProviderPtr provider(std::string name, std::string host, std::uint16_t port, std::string user,
                     std::string pass) {
  // The braces fill FtpParams by position. Three of its fields around the port are strings, so
  // reordering the struct would swap values here without a compile error.
  return fs_ftp::connect_ftp(
      {std::move(name), std::move(host), port, std::move(user), std::move(pass)});
}

TEST(FtpProviderFrame, FixedAnswers) {
  auto p = provider("", "ftp.example.org", 2121, "ann", "pw");
  // An empty connection name falls back to the host; the second provider shows that a given name
  // wins.
  EXPECT_EQ(p->display_name(), "ftp.example.org");
  EXPECT_EQ(provider("Box", "h", 21, "u", "")->display_name(), "Box");
  // The identity is made of user, host and port. The password is not part of it.
  EXPECT_EQ(p->connection_id(), "ftp://ann@ftp.example.org:2121");
  EXPECT_EQ(p->as_any(), p.get());
  EXPECT_FALSE(p->is_local());
  EXPECT_FALSE(p->is_read_only());
  EXPECT_FALSE(p->is_root_fs());
  EXPECT_EQ(p->get_icon_svg(), std::nullopt);
  EXPECT_EQ(p->get_ssh_connection_command("/"), std::nullopt);
  EXPECT_EQ(p->content_wait(), std::chrono::seconds(20));
  struct Case {
    std::string_view path, icon;
  };
  // The empty path and a single separator of either kind count as the root and get the
  // connection's icon. "//" does not count as the root and gets the folder icon.
  const Case icons[] = {{"", "/com/ombrel/gtk/ftp.svg"},
                        {"/", "/com/ombrel/gtk/ftp.svg"},
                        {"\\", "/com/ombrel/gtk/ftp.svg"},
                        {"//", "/com/ombrel/gtk/folder.svg"},
                        {"/pub", "/com/ombrel/gtk/folder.svg"}};
  for (const auto& c : icons) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(p->get_icon(c.path), c.icon);
  }
  // Empty parts from doubled or trailing slashes are dropped, and each segment carries the whole
  // path up to itself. A backslash separates as well, and a relative path gains a leading slash,
  // so x\y becomes /x and /x/y.
  EXPECT_EQ(p->get_path_segments("/a//b/"), (std::vector<PathSegment>{{"a", "/a"}, {"b", "/a/b"}}));
  EXPECT_EQ(p->get_path_segments("x\\y"), (std::vector<PathSegment>{{"x", "/x"}, {"y", "/x/y"}}));
  EXPECT_TRUE(p->get_path_segments("/").empty());
}

TEST(FtpProviderFrame, OperationsNotOfferedTouchNothing) {
  // Port 1 on loopback: any network use would fail with a connection error instead.
  auto p = provider("n", "127.0.0.1", 1, "u", "p");
  net::io_context ioc;
  // The lambda captures by reference and is a named local that outlives run(), so its captures are
  // still there each time the coroutine resumes.
  auto coro = [&]() -> net::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    const std::string a = "/a";
    const std::string b = "/b";
    auto dup = co_await p->duplicate_entry(a, b);
    texts.push_back(dup.error().text());
    auto get = co_await p->get_permissions(a);
    texts.push_back(get.error().text());
    auto set = co_await p->set_permissions(a, 0644);
    texts.push_back(set.error().text());
    auto ex = co_await p->extract_archive(b);
    texts.push_back(ex.error().text());
    auto pack = co_await p->compress_to_archive(a, b);
    texts.push_back(pack.error().text());
    co_return texts;
  };
  EXPECT_EQ(run(ioc, coro()), std::vector<std::string>(5, "Not implemented"));
}

// Member order matters: the server must be up before the provider asks for its port. Destruction
// goes the other way round, so the context and the provider are gone before the server is.
class FtpProvider : public ::testing::Test {
 protected:
  PyFtpd server;
  ProviderPtr ftp = provider("box", "127.0.0.1", server.port(), PyFtpd::kUser, PyFtpd::kPassword);
  net::io_context ioc;

  template <class T>
  T sync(net::awaitable<T> coro) {
    return run(ioc, std::move(coro));
  }
};

TEST_F(FtpProvider, ListsFoldersFirstWithoutPermissionBits) {
  write_text(server.root() / "b.txt", "bb");
  fs::create_directories(server.root() / "zdir");
  write_text(server.root() / "a.txt", "a");
  fs::create_directories(server.root() / "adir");
  write_text(server.root() / "old.txt", "o");
  // last_write_time takes the file clock, whose epoch need not be the Unix one, so the system time
  // is converted instead of being passed as a raw count.
  const auto old_time = fs::file_time_type::clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(utc(2020, 3, 3, 10))));
  fs::last_write_time(server.root() / "old.txt", old_time);
  ScopedEnv tz("TZ", "UTC");  // the server lists in UTC
  auto listed = sync(ftp->list_dir("/"));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 5u);
  // Older files are listed with their year and no time: midnight of that day.
  auto old = std::find_if(listed->begin(), listed->end(),
                          [](const RemoteFileEntry& e) { return e.name == "old.txt"; });
  ASSERT_NE(old, listed->end());
  EXPECT_EQ(old->modified, utc(2020, 3, 3));
  // With the old file taken out, four entries remain: indices 0 and 1 must be the folders, 2 and 3
  // the files. The order within each pair is left open.
  listed->erase(old);
  EXPECT_TRUE((*listed)[0].is_dir);
  EXPECT_TRUE((*listed)[1].is_dir);
  EXPECT_FALSE((*listed)[2].is_dir);
  EXPECT_FALSE((*listed)[3].is_dir);
  const auto now = std::time(nullptr);
  for (const auto& e : *listed) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.permissions, std::nullopt);
    if (e.is_dir) {
      EXPECT_EQ(e.size, 0u);
    }
    // Listed as "Mon DD HH:MM": this year's date, never one ahead.
    EXPECT_LE(e.modified, now + 86400);
    // The entries were made moments ago, but their listed time has no seconds, so the lower bound
    // leaves two days of slack.
    EXPECT_GT(e.modified, now - 86400 * 2);
  }
}

TEST_F(FtpProvider, CreateRenameDeleteAndErrors) {
  fs::create_directories(server.root() / "pub");
  struct Case {
    std::string parent, name;
    fs::path made;
  };
  // The rows pin how parent and name are joined: a trailing slash on the parent changes nothing, a
  // name that starts with a slash ignores the parent and lands in the root, and an empty parent
  // means the root as well.
  const Case cases[] = {{"/pub", "new", "pub/new"},
                        {"/pub/", "slash", "pub/slash"},
                        {"/", "top", "top"},
                        {"/pub", "/abs", "abs"},
                        {"", "bare", "bare"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = sync(ftp->create_directory(c.parent, c.name, 0700));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(fs::is_directory(server.root() / c.made));
  }
  write_text(server.root() / "pub" / "new" / "f.txt", "x");
  ASSERT_TRUE(sync(ftp->rename_entry("/pub/new", "/pub/renamed")));
  EXPECT_TRUE(fs::exists(server.root() / "pub" / "renamed" / "f.txt"));
  // /pub still holds renamed/f.txt, so this also covers deleting a folder with its contents,
  // beside the empty /top.
  ASSERT_TRUE(sync(ftp->delete_entries({"/pub", "/top"})));
  EXPECT_FALSE(fs::exists(server.root() / "pub"));
  EXPECT_FALSE(fs::exists(server.root() / "top"));

  auto refused = sync(ftp->rename_entry("/missing", "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), common::AppError::Kind::remote);
  // Sent as it is, this name would end the MKD line and start a second command that removes /abs.
  // That folder is empty, left by an earlier row, so the server would obey; its survival shows
  // that the second command did not get through.
  auto injected = sync(ftp->create_directory("/", "a\r\nRMD /abs", std::nullopt));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), common::remote(std::string(fs_ftp::kLineBreakRefused)));
  EXPECT_TRUE(fs::exists(server.root() / "abs"));
}

// The server's rename replaces an existing file. A delete stops at its first failure; what
// it removed before stays removed.
TEST_F(FtpProvider, RenameReplacesAnExistingFileAndADeleteStopsAtItsFirstFailure) {
  write_text(server.root() / "x.txt", "new");
  write_text(server.root() / "y.txt", "old");
  auto onto = sync(ftp->rename_entry("/x.txt", "/y.txt"));
  ASSERT_TRUE(onto) << onto.error().text();
  EXPECT_EQ(read_text(server.root() / "y.txt"), "new");
  EXPECT_FALSE(fs::exists(server.root() / "x.txt"));

  write_text(server.root() / "a.txt", "a");
  write_text(server.root() / "c.txt", "c");
  // /b.txt does not exist. delete_ftp_recursive tries DELE, then CWD, and ends with RMD, whose 550
  // reply is the error seen here. /c.txt comes later in the list and so must still be there.
  auto r = sync(ftp->delete_entries({"/a.txt", "/b.txt", "/c.txt"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), common::remote("Invalid response: [550] 550 No such file or directory."));
  EXPECT_FALSE(fs::exists(server.root() / "a.txt"));
  EXPECT_TRUE(fs::exists(server.root() / "c.txt"));
}

TEST_F(FtpProvider, WriteThenReadIsByteExact) {
  std::string payload;
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, CR, LF and NUL
  // among them. A transfer in text mode would alter some of these. The length of 300000 also makes
  // the content span several 16384-byte chunks.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>((i * 7) % 256);
  std::vector<std::uint64_t> reports;
  auto progress = [&reports](std::uint64_t n) { reports.push_back(n); };
  auto written = sync(ftp->write_file("/data.bin", payload, 0600, progress));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_text(server.root() / "data.bin"), payload);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 8192u);  // the first piece is reported at once
  // The reports are running totals: they may not go back and may not pass the size, but the last
  // one may lie below it.
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_LE(reports.back(), payload.size());
  const auto after_answer = reports.size();
  // Running the context once more would deliver a report still queued behind the answer. The count
  // must stay as it was, since a caller may have dropped its progress state by then.
  ioc.restart();
  ioc.run();
  EXPECT_EQ(reports.size(), after_answer);

  auto read = sync(ftp->read_file("/data.bin", {}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, payload);
  auto direct = sync(ftp->read_file_opt("/data.bin", {}, true));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, payload);
}

TEST_F(FtpProvider, EmptyMissingAndFolderReads) {
  std::vector<std::uint64_t> reports;
  auto progress = [&reports](std::uint64_t n) { reports.push_back(n); };
  ASSERT_TRUE(sync(ftp->write_file("/empty", Bytes(), std::nullopt, progress)));
  EXPECT_TRUE(fs::exists(server.root() / "empty"));
  EXPECT_EQ(fs::file_size(server.root() / "empty"), 0u);
  // An empty content has no first piece, so no progress is reported, yet the file must exist on
  // the server.
  EXPECT_TRUE(reports.empty());

  auto empty = sync(ftp->read_file("/empty", {}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  fs::create_directories(server.root() / "folder");
  // A missing file and a folder fail at the same point, when RETR is refused. The text is the
  // fixed one of start_ftp_download, not the server's own reply.
  for (const char* path : {"/missing", "/folder"}) {
    SCOPED_TRACE(path);
    auto r = sync(ftp->read_file(path, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), common::remote("Failed to start ftp RETR stream"));
  }
}

// Coroutine parameters by value: a capturing lambda's captures would die with the lambda.
net::awaitable<bool> write_make_list(ProviderPtr ftp, int i) {
  const std::string name = "f" + std::to_string(i);
  std::string path = "/" + name;
  // Each coroutine fills its file with a letter of its own, so f0 is all 'a' and f3 all 'd'. Bytes
  // that strayed between uploads would show in the comparison.
  Bytes data(50000, static_cast<char>('a' + i));
  auto written = co_await ftp->write_file(path, data, std::nullopt, {});
  std::string root = "/";
  std::string folder = "d" + name;
  auto made = co_await ftp->create_directory(root, folder, std::nullopt);
  auto listed = co_await ftp->list_dir(root);
  co_return written&& made&& listed;
}

TEST_F(FtpProvider, PendingOperationsShareTheSessionOneAtATime) {
  std::vector<std::future<bool>> done;
  // All four coroutines are queued before the context runs, so their twelve operations compete for
  // the one control connection. If two overlapped, a command of one would read the reply meant for
  // another.
  for (int i = 0; i < 4; ++i)
    done.push_back(net::co_spawn(ioc, write_make_list(ftp, i), net::use_future));
  ioc.run();
  for (auto& d : done) EXPECT_TRUE(d.get());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_text(server.root() / ("f" + std::to_string(i))),
              std::string(50000, static_cast<char>('a' + i)));
    EXPECT_TRUE(fs::is_directory(server.root() / ("df" + std::to_string(i))));
  }
}

TEST_F(FtpProvider, NewContentsTakeTheOldFilesPlaceOnlyAtCommit) {
  write_text(server.root() / "f.bin", "old content");
  // Dropped before commit: the old file stays and the temporary file goes.
  EXPECT_EQ(sync(write_chunks(ftp, "/f.bin", 2, 'a', false)), "");
  EXPECT_EQ(read_text(server.root() / "f.bin"), "old content");
  // Dropping the writer does not wait for the clean-up on the server, so the folder is polled.
  // After a commit it is checked at once, because the rename must be done before commit answers.
  EXPECT_TRUE(wait_until([&] { return part_files_in(server.root()).empty(); }));
  // Committed: the new bytes under the target's name, nothing else left.
  EXPECT_EQ(sync(write_chunks(ftp, "/f.bin", 3, 'b', true)), "");
  EXPECT_EQ(read_text(server.root() / "f.bin"), std::string(3 * fm_core::rpc::kTransferChunk, 'b'));
  EXPECT_TRUE(part_files_in(server.root()).empty());
  // write_file goes the same way.
  ASSERT_TRUE(sync(ftp->write_file("/f.bin", "whole", std::nullopt, {})));
  EXPECT_EQ(read_text(server.root() / "f.bin"), "whole");
  EXPECT_TRUE(part_files_in(server.root()).empty());
  // The refusal must come from open_write itself, before the caller has sent any content.
  auto injected = sync(ftp->open_write("/a\r\nDELE /f.bin", std::nullopt, std::nullopt));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), common::remote(std::string(fs_ftp::kLineBreakRefused)));
}

// The server's end of the data connection is reset half-way through an upload.
net::awaitable<std::string> upload_cut_off(ProviderPtr p, const PyFtpd* server) {
  auto writer = co_await p->open_write("/f.bin", std::nullopt, std::nullopt);
  if (!writer) co_return "open: " + writer.error().text();
  for (int i = 0; i < 64; ++i) {
    // Four chunks have gone through when the connection is cut before the fifth, so the temporary
    // file already has content.
    if (i == 4 && !server->kill_data_connections()) co_return std::string("ss -K failed");
    Bytes chunk(fm_core::rpc::kTransferChunk, 'n');
    auto written = co_await (*writer)->write(std::move(chunk));
    // The cut may show only at a later write or at the commit, since the kernel buffers what is
    // sent. The first failure met is therefore the answer, whichever step it comes from.
    if (!written) co_return written.error().text();
  }
  auto committed = co_await (*writer)->commit();
  if (!committed) co_return committed.error().text();
  co_return std::string("the upload went through");
}

TEST_F(FtpProvider, AnUploadCutOffHalfWayKeepsTheOldFile) {
  write_text(server.root() / "f.bin", "old content");
  const std::string failure = sync(upload_cut_off(ftp, &server));
  // The wording depends on where the cut was noticed, so the test only rules out success and a cut
  // that could not be made.
  EXPECT_NE(failure, "the upload went through");
  EXPECT_NE(failure, "ss -K failed");
  EXPECT_EQ(read_text(server.root() / "f.bin"), "old content");
  EXPECT_TRUE(wait_until([&] { return part_files_in(server.root()).empty(); }))
      << part_files_in(server.root()).front();
}

// On failure the expectation is recorded and a zeroed struct is returned, so the caller goes on
// and its own comparisons fail too.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// An overwrite gives the new content and nothing else: the old file's rights (SITE CHMOD),
// owner and other names stay, for a copy (writer) and for a save (write_file) alike.
TEST_F(FtpProvider, OverwritesKeepModeOwnerAndOtherNames) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    bool hard_link;
    bool in_place;  // the same inode afterwards
  };
  // A rename puts a new inode under the name, which suits the first three rows. It would give the
  // fourth file another owner and cut the fifth off from its other name, so these two must keep
  // their inode.
  const Case cases[] = {
      {"a private file stays private", 0600, 0, false, false},
      {"an executable stays executable", 0755, 0, false, false},
      {"set-user-ID stays", 04750, 0, false, false},
      {"another user's file stays theirs, written in place", 0640, 65534, false, true},
      {"a hard link's other name sees the new content", 0644, 0, true, true},
  };
  const fs::path f = server.root() / "f.bin";
  const fs::path other = server.root() / "other.bin";
  for (const bool by_writer : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_writer ? " (copy)" : " (save)"));
      write_text(f, "old content");
      // The owner is set before the mode because Linux clears the set-user-ID bit of an executable
      // file on chown; the other order would lose the 04000 of mode 04750.
      ASSERT_EQ(::chown(f.c_str(), c.uid, c.uid), 0);
      ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
      if (c.hard_link) {
        ASSERT_EQ(::link(f.c_str(), other.c_str()), 0);
      }
      const struct stat was = stat_of(f);
      std::string want;
      if (by_writer) {
        EXPECT_EQ(sync(write_chunks(ftp, "/f.bin", 1, 'n', true)), "");
        want.assign(fm_core::rpc::kTransferChunk, 'n');
      } else {
        auto saved = sync(ftp->write_file("/f.bin", "saved", std::nullopt, {}));
        EXPECT_TRUE(saved) << saved.error().text();
        want = "saved";
      }
      EXPECT_TRUE(read_text(f) == want);
      const struct stat now = stat_of(f);
      // The mask drops the file type bits of st_mode and keeps the set-ID and sticky bits beside
      // the nine permission bits.
      EXPECT_EQ(now.st_mode & 07777, c.mode);
      EXPECT_EQ(now.st_uid, c.uid);
      EXPECT_EQ(now.st_ino == was.st_ino, c.in_place);
      if (c.hard_link) {
        EXPECT_TRUE(read_text(other) == want);
      }
      EXPECT_TRUE(part_files_in(server.root()).empty());
      // Both names go, so the next row starts without the former owner, mode or link. Removing a
      // name that does not exist is not an error here.
      fs::remove(f);
      fs::remove(other);
    }
  }
}

TEST_F(FtpProvider, AReaderKnowsTheSizeAndADroppedOneStopsTheTransfer) {
  constexpr std::uint64_t kBig = 400ULL << 20;
  // The left side of the comma creates the empty file that resize_file needs; growing it to 400
  // MiB writes no content, so the test stays quick.
  fs::resize_file((write_text(server.root() / "big.bin", ""), server.root() / "big.bin"), kBig);
  const std::uint64_t before = bytes_read_by_this_process();
  // One chunk is taken and the reader dropped, which must make the sender's side give up the rest.
  auto first = sync(testing::read_chunks(ftp, "/big.bin", 1));
  EXPECT_EQ(first.size, std::optional<std::uint64_t>(kBig));
  EXPECT_EQ(first.bytes.size(), fm_core::rpc::kTransferChunk);
  // Given time, a transfer that went on would bring in far more than the channel holds.
  EXPECT_FALSE(wait_until([&] { return bytes_read_by_this_process() - before > (64ULL << 20); },
                          1500));
  // A whole read stops past its limit instead of filling memory.
  auto whole = sync(ftp->read_file("/big.bin", {}));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), common::remote(std::string(remote::kWholeReadTooLarge)));
}

TEST(FtpProviderLogin, WrongPasswordFailsEveryOperationWithTheRefusal) {
  PyFtpd server;
  auto ftp = provider("box", "127.0.0.1", server.port(), PyFtpd::kUser, "wrong");
  net::io_context ioc;
  const auto want = common::remote("Invalid response: [530] 530 Authentication failed.");
  // The refusal comes during the login inside the first operation, because building the provider
  // opened no connection.
  auto listed = run(ioc, ftp->list_dir("/"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), want);
  // Later attempts meet the server's refusal too, though a busy server may word it otherwise.
  auto read = run(ioc, ftp->read_file("/x", {}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), common::AppError::Kind::remote);
  EXPECT_NE(read.error().text().find("[530]"), std::string::npos) << read.error();
  auto written = run(ioc, ftp->write_file("/x", "data", std::nullopt, {}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), common::AppError::Kind::remote);
  EXPECT_NE(written.error().text().find("[530]"), std::string::npos) << written.error();
}

TEST(FtpProviderTransfer, AReadTheServerAbortsIsAFailure) {
  testing::ScriptedPeer peer("abort");
  auto ftp = provider("s", "127.0.0.1", peer.port(), "u", "p");
  net::io_context ioc;
  // The closing reply is 426, which finish_data does not accept. Bytes that arrived before it must
  // not pass for a whole file.
  auto read = run(ioc, ftp->read_file("/f", {}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            common::remote("Invalid response: [426] 426 Connection closed; transfer aborted."));
}

TEST(FtpProviderVsftpd, AnonymousWriteListRead) {
  testing::VsFtpd server;
  auto ftp = provider("anon", "127.0.0.1", server.port(), "anonymous", "");
  net::io_context ioc;
  ASSERT_TRUE(run(ioc, ftp->create_directory("/w", "sub", std::nullopt)));
  // The two blanks in the name check that the listing's name column is taken raw; joining the
  // split words again would leave one blank.
  auto written = run(ioc, ftp->write_file("/w/sub/note  two.txt", "vs\n", std::nullopt, {}));
  ASSERT_TRUE(written) << written.error().text();
  auto listed = run(ioc, ftp->list_dir("/w/sub"));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "note  two.txt");
  EXPECT_EQ((*listed)[0].size, 3u);
  // A date that parse_date_str does not know would come out as 0.
  EXPECT_NE((*listed)[0].modified, 0);
  auto read = run(ioc, ftp->read_file("/w/sub/note  two.txt", {}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "vs\n");
}

// vsftpd hides dot files, so the temporary file's owner is unknown, and takes no SITE CHMOD
// from anonymous users; its listing still shows a file's other names.
TEST(FtpProviderVsftpd, AHardLinkIsWrittenInPlace) {
  testing::VsFtpd server;
  const fs::path f = server.root() / "w" / "f.txt";
  const fs::path other = server.root() / "w" / "other.txt";
  write_text(f, "old");
  ::chmod(f.c_str(), 0666);
  ASSERT_EQ(::link(f.c_str(), other.c_str()), 0);
  auto ftp = provider("anon", "127.0.0.1", server.port(), "anonymous", "");
  net::io_context ioc;
  auto written = run(ioc, ftp->write_file("/w/f.txt", "new", std::nullopt, {}));
  ASSERT_TRUE(written) << written.error().text();
  // The other name shows the new content only if the shared inode was written; a rename over f.txt
  // would have left "old" here and a link count of 1 on the new file.
  EXPECT_EQ(read_text(other), "new");
  EXPECT_EQ(stat_of(f).st_nlink, 2u);
  EXPECT_TRUE(part_files_in(server.root() / "w").empty());
}

// Where the server refuses the temporary name, a new content is written onto the target.
TEST(FtpProviderVsftpd, AServerRefusingTheTemporaryNameGetsTheTargetWritten) {
  // The pattern matches temporary names such as .f.txt.part-1 but not the targets themselves. The
  // block below proves this on a session of its own, since the test would pass for no reason if
  // the name were accepted.
  testing::VsFtpd server("deny_file={*.part-*}\n");
  {
    auto session = fs_ftp::FtpSession::connect("127.0.0.1", server.port(), "anonymous", "");
    ASSERT_TRUE(session) << session.error();
    ASSERT_FALSE(session->open_data("STOR", "/w/.f.txt.part-1"));  // the premise
  }
  auto ftp = provider("anon", "127.0.0.1", server.port(), "anonymous", "");
  net::io_context ioc;
  auto written = run(ioc, ftp->write_file("/w/f.txt", "whole", std::nullopt, {}));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(read_text(server.root() / "w" / "f.txt"), "whole");
  // The chunk writer must fall back to the target in the same way as write_file.
  EXPECT_EQ(run(ioc, write_chunks(ftp, "/w/g.bin", 2, 'g', true)), "");
  EXPECT_EQ(read_text(server.root() / "w" / "g.bin"),
            std::string(2 * fm_core::rpc::kTransferChunk, 'g'));
  EXPECT_TRUE(part_files_in(server.root() / "w").empty());
}

}  // namespace
}  // namespace virtualfs
