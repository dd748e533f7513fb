/*
 * Exercises the SFTP provider, its tunnel and its transfer jobs against running SSH servers on
 * loopback, and checks each result from outside through the local file system, the server's log or
 * a real ssh client. Test data goes through a provider or job to the server and lands in a folder
 * this process can read directly, so what the provider answers can be compared with what stat and
 * plain reads see. The direct fixture works with one server; the tunnel fixture has two that
 * accept the same key, and its tests watch a tunnel slot to see when a tunnel is alive, reused or
 * given up. The helpers in between produce repeatable bytes, echo them, or move files chunk by
 * chunk, and the coroutine helpers answer an empty string for success and the error text
 * otherwise. Both fixtures need their servers up before the first operation, since building a
 * provider does not connect.
 */
#include "virtualfs/sftp/sftp_provider.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "provider/testing/run_task.hpp"
#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/remote/remote_jobs.hpp"
#include "virtualfs/sftp/sftp_jobs.hpp"
#include "virtualfs/sftp/sftp_session.hpp"
#include "virtualfs/sftp/sftp_tunnel.hpp"
#include "virtualfs/sftp/ssh_command.hpp"
#include "virtualfs/sftp/testing/sftp_test_support.hpp"
#include "virtualfs/testing/transfer_checks.hpp"

namespace virtualfs {
namespace {

namespace net = boost::asio;
using fm_core::RemoteFileEntry;
using om_platform::testing::TempDir;
using om_platform::testing::wait_until;
using virtualfs::testing::known_host_line;
using virtualfs::testing::read_all;
using virtualfs::testing::SshServer;
using virtualfs::testing::TempHome;
using fm_core::testing::run;
using virtualfs::testing::bytes_read_by_this_process;
using virtualfs::testing::part_files_in;
using virtualfs::testing::read_chunks;
using virtualfs::testing::write_chunks;

// Each search resumes one character after the start of the last match, so overlapping matches
// count too: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Adds only the connection settings to the base fixture, whose server_, tmp_, data_ and home_ the
// tests use directly.
class SftpProviderTest : public virtualfs::testing::SftpPeerTest {
 protected:
  // Answers a fresh copy on each call, so a test can drop the key or change the user for itself
  // alone. No password and no tunnel setting is filled in, which leaves the key as the only login
  // method.
  fs_sftp::SftpParams params() const {
    fs_sftp::SftpParams p;
    p.name = "box";
    p.host = "127.0.0.1";
    p.port = server_.port();
    p.user = "root";
    p.key_path = tmp_ / "id_ed25519";
    return p;
  }
};

TEST_F(SftpProviderTest, ListsFoldersFirstWithTimesAndPermissions) {
  ASSERT_TRUE(server_.up());
  // By name alone a.txt would come before m and z, so finding it at index 2 below shows that
  // folders are placed ahead of files.
  write("a.txt", "abc");
  ::mkdir((data_ + "/z").c_str(), 0700);
  ::mkdir((data_ + "/m").c_str(), 0755);
  auto p = fs_sftp::connect_sftp(params());
  auto entries = run(p->list_dir(data_));
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_TRUE((*entries)[1].is_dir);
  const RemoteFileEntry& f = (*entries)[2];
  EXPECT_EQ(f.name, "a.txt");
  EXPECT_FALSE(f.is_dir);
  EXPECT_EQ(f.size, 3u);
  struct stat st {};
  ::stat((data_ + "/a.txt").c_str(), &st);
  EXPECT_EQ(f.modified, st.st_mtime);
  // The whole mode is compared, type bits included: a file with rights 0644 must arrive as
  // 0100644, not as 0644.
  EXPECT_EQ(*f.permissions, st.st_mode);
  // Folders report size 0 even though stat gives a directory a size of its own on many file
  // systems.
  for (int i = 0; i < 2; ++i) EXPECT_EQ((*entries)[i].size, 0u);

  auto missing = run(p->list_dir(data_ + "/none"));
  ASSERT_FALSE(missing);
  // Kind and text are checked apart. The text carries the name of the failed step in front of the
  // server's status, here ReadDir, while other operations below pass the status on without such a
  // prefix.
  EXPECT_EQ(missing.error().kind(), common::AppError::Kind::remote);
  EXPECT_EQ(missing.error().text(), "SFTP ReadDir: [SFTP(2)] no such file");
}

// The server's seconds reach the entry as they are: a file changed in the hour that a clock
// change repeats keeps its time, whichever of the two passes it was.
TEST_F(SftpProviderTest, TimesInTheRepeatedHourArrive) {
  ASSERT_TRUE(server_.up());
  // The zone has to be one with a clock change, and it is set before anything is listed, so that a
  // detour through local time would show up as a shifted value.
  om_platform::testing::ScopedEnv tz("TZ", "Europe/Berlin");
  // The two 02:30 entries are 3600 seconds apart (1698543000 - 1698539400) yet read the same on a
  // Berlin clock; a conversion to local time and back could give both the same number. The summer
  // entry covers a time with the other offset that is not ambiguous.
  struct Case {
    const char* name;
    std::int64_t mtime;
  } const kCases[] = {
      {"first-0230", 1698539400},   // 2023-10-29 02:30 CEST
      {"second-0230", 1698543000},  // 2023-10-29 02:30 CET
      {"summer", 1688205600},
  };
  for (const auto& c : kCases) {
    write(c.name, "x");
    // utimensat takes the access time first and the modification time second. The nanoseconds are
    // zero, so the file's time is exactly the whole second that is compared later.
    const struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data_ + "/" + c.name).c_str(), times, 0), 0);
  }
  auto p = fs_sftp::connect_sftp(params());
  auto entries = run(p->list_dir(data_));
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), std::size(kCases));
  // Entries are found by name, so the test does not depend on the order of the listing.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = std::find_if(entries->begin(), entries->end(),
                          [&](const RemoteFileEntry& r) { return r.name == c.name; });
    ASSERT_NE(e, entries->end());
    EXPECT_EQ(e->modified, c.mtime);
  }
}

TEST_F(SftpProviderTest, FolderCreationRenameDeleteAndPermissions) {
  ASSERT_TRUE(server_.up());
  auto p = fs_sftp::connect_sftp(params());
  ASSERT_TRUE(run(p->create_directory(data_, "d", 0700)));
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/d").c_str(), &st), 0);
  // The mask 07777 drops the type bits and keeps the rights with set-user-ID, set-group-ID and
  // sticky. 0700 has no group or other bits, so a usual umask such as 022 cannot change it on the
  // way.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  write("f.txt", "x");
  auto mode = run(p->get_permissions(data_ + "/f.txt"));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0170000, 0100000u);  // a regular file's type bits come along
  ASSERT_TRUE(run(p->set_permissions(data_ + "/f.txt", 0604)));
  // 0604 gives others more than the group, which neither umask 022 (0644) nor 077 (0600) would
  // leave on a new file, so the value can only come from the call above.
  EXPECT_EQ(*run(p->get_permissions(data_ + "/f.txt")) & 07777, 0604u);
  auto none = run(p->get_permissions(data_ + "/nope"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "[SFTP(2)] no such file");

  ASSERT_TRUE(run(p->rename_entry(data_ + "/f.txt", data_ + "/d/g.txt")));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/d/g.txt"));
  // The folder still holds g.txt from the rename, so the delete has to empty it first; a plain
  // rmdir would fail here.
  ASSERT_TRUE(run(p->delete_entries({data_ + "/d"})));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/d"));
}

// The server's rename (protocol version 3) keeps an existing target. A delete stops at its
// first failure, and the retry on a new connection answers its own text: the first entry,
// already gone by then, names the failure.
TEST_F(SftpProviderTest, RenameKeepsAnExistingTargetAndADeleteStopsAtItsFirstFailure) {
  ASSERT_TRUE(server_.up());
  auto p = fs_sftp::connect_sftp(params());
  write("x.txt", "new");
  write("y.txt", "old");
  auto onto = run(p->rename_entry(data_ + "/x.txt", data_ + "/y.txt"));
  ASSERT_FALSE(onto);
  // Comparing whole errors covers the kind as well as the text. Both files are then read back,
  // because a refused rename must change neither side.
  EXPECT_EQ(onto.error(), common::remote("[SFTP(4)] failure"));
  EXPECT_EQ(read_all(data_ + "/y.txt"), "old");
  EXPECT_EQ(read_all(data_ + "/x.txt"), "new");

  write("a.txt", "a");
  write("c.txt", "c");
  // Not even root may remove a file of /proc.
  auto r = run(p->delete_entries({data_ + "/a.txt", "/proc/version", data_ + "/c.txt"}));
  ASSERT_FALSE(r);
  // The first attempt removes a.txt and then fails at /proc/version. The second attempt starts
  // again at a.txt and gets status 2, and that is the text the caller sees.
  EXPECT_EQ(r.error(), common::remote("[SFTP(2)] no such file"));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/a.txt"));
  // c.txt stands after the entry that fails, so its survival shows that neither attempt went on
  // past a failure.
  EXPECT_TRUE(std::filesystem::exists(data_ + "/c.txt"));
}

TEST_F(SftpProviderTest, WritesAndReadsWholeFilesWithProgress) {
  ASSERT_TRUE(server_.up());
  auto p = fs_sftp::connect_sftp(params());
  std::string content(100000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 16384-byte piece: the second
  // piece starts at value 69 (16384 - 65 * 251), not at 0. A piece written at the wrong offset
  // therefore cannot look right by chance.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::vector<std::uint64_t> seen;
  // The callback writes into seen by reference and is used again for the empty write and the empty
  // read, so seen is cleared in between.
  auto record = [&seen](std::uint64_t n) { seen.push_back(n); };
  ASSERT_TRUE(run(p->write_file(data_ + "/big.bin", content, 0640, record)));
  EXPECT_EQ(read_all(data_ + "/big.bin"), content);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 16384u);  // the first piece is always reported
  // The reports are running totals, so they may not go down; two equal values in a row would still
  // pass.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  struct stat st {};
  ::stat((data_ + "/big.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto back = run(p->read_file(data_ + "/big.bin", {}));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, content);
  auto opt = run(p->read_file_opt(data_ + "/big.bin", {}, true));
  ASSERT_TRUE(opt);
  EXPECT_EQ(*opt, content);

  // An empty write truncates and reports nothing.
  seen.clear();
  // With no mode given the call still has to succeed on the existing file, and the size check
  // below shows that the earlier 100000 bytes are gone.
  ASSERT_TRUE(run(p->write_file(data_ + "/big.bin", "", std::nullopt, record)));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(std::filesystem::file_size(data_ + "/big.bin"), 0u);
  auto empty = run(p->read_file(data_ + "/big.bin", record));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(seen.empty());

  auto missing = run(p->read_file(data_ + "/nope", {}));
  ASSERT_FALSE(missing);
  // A read asks for the file's attributes before its bytes, so a missing file is reported by the
  // Stat step. The failed write below has no such prefix.
  EXPECT_EQ(missing.error().text(), "SFTP Stat: [SFTP(2)] no such file");
  auto nowhere = run(p->write_file(data_ + "/none/x", "x", std::nullopt, {}));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "[SFTP(2)] no such file");
}

TEST_F(SftpProviderTest, ReadsAreBoundedWhateverSizeThePeerReports) {
  ASSERT_TRUE(server_.up());
  auto p = fs_sftp::connect_sftp(params());
  // /dev/zero reports size 0 and never ends: a reader hands it out chunk by chunk, and a
  // whole read stops past its limit.
  auto zero = run(read_chunks(p, "/dev/zero", 3));
  EXPECT_EQ(zero.error, "");
  // The reported size 0 is passed on as it is, but it must not be taken for the end: three full
  // chunks follow it.
  EXPECT_EQ(zero.size, std::optional<std::uint64_t>(0));
  EXPECT_EQ(zero.bytes, std::string(3 * fm_core::rpc::kTransferChunk, '\0'));
  auto whole = run(p->read_file("/dev/zero", {}));
  ASSERT_FALSE(whole);
  // Since the reported size is 0, the limit can only be noticed by counting the bytes that arrive,
  // and a whole read has to do so or it would never return.
  EXPECT_EQ(whole.error().text(), remote::kWholeReadTooLarge);
  EXPECT_EQ(run(read_chunks(p, data_, 1)).error, "Is a directory (os error 21)");

  // A file far over any limit: its size is known before any byte, and a reader dropped after
  // one chunk stops the transfer.
  constexpr std::uint64_t kBig = 400ULL << 20;
  write("big.bin", "");
  // Growing the file by resize gives it its full length of 419430400 bytes without writing that
  // many here.
  std::filesystem::resize_file(data_ + "/big.bin", kBig);
  // Taken before the reader opens, so that the difference below counts everything this process
  // reads for the transfer, including data fetched ahead of the one chunk asked for.
  const std::uint64_t before = bytes_read_by_this_process();
  auto big = run(read_chunks(p, data_ + "/big.bin", 1));
  EXPECT_EQ(big.size, std::optional<std::uint64_t>(kBig));
  EXPECT_EQ(big.bytes.size(), fm_core::rpc::kTransferChunk);
  // Here the wait is expected to run out. Were the transfer still going after the reader was
  // dropped, the counter would pass 64 MiB well before the 400 MiB end; staying under it for the
  // whole wait shows that it stopped.
  EXPECT_FALSE(wait_until(
      [&] { return bytes_read_by_this_process() - before > (64ULL << 20); }, 1500));
}

TEST_F(SftpProviderTest, NewContentsTakeTheOldFilesPlaceOnlyAtCommit) {
  ASSERT_TRUE(server_.up());
  auto p = fs_sftp::connect_sftp(params());
  write("f.bin", "old content");
  ::chmod((data_ + "/f.bin").c_str(), 0604);
  // The last argument is false, so two chunks are written and the writer is dropped without a
  // commit. The old content must still be there.
  EXPECT_EQ(run(write_chunks(p, data_ + "/f.bin", 2, 'a', false)), "");
  EXPECT_EQ(read_all(data_ + "/f.bin"), "old content");
  // The part file may go a little after the dropped writer, so its removal is waited for. After a
  // commit, further down, it has to be gone at once.
  EXPECT_TRUE(wait_until([&] { return part_files_in(data_).empty(); }));

  // The server's rename does not overwrite: the old file is moved aside and the new one
  // takes its name and its mode.
  EXPECT_EQ(run(write_chunks(p, data_ + "/f.bin", 3, 'b', true)), "");
  EXPECT_EQ(read_all(data_ + "/f.bin"), std::string(3 * fm_core::rpc::kTransferChunk, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/f.bin").c_str(), &st), 0);
  // The mode 0604 was set on the old file before the overwrite, so the new file must have been
  // given it and not a default.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_TRUE(part_files_in(data_).empty());

  // A link is written through and stays a link.
  ASSERT_EQ(::symlink((data_ + "/f.bin").c_str(), (data_ + "/link").c_str()), 0);
  // Written through the link's name but read back through the target's. The lstat below then looks
  // at the link itself, which a rename onto its name would have turned into a regular file.
  ASSERT_TRUE(run(p->write_file(data_ + "/link", "through", std::nullopt, {})));
  EXPECT_EQ(read_all(data_ + "/f.bin"), "through");
  struct stat lst {};
  ASSERT_EQ(::lstat((data_ + "/link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  // A folder is never replaced.
  ::mkdir((data_ + "/dir").c_str(), 0755);
  // The refusal alone is not enough: the folder must still be a folder, and no part file may be
  // left beside it.
  EXPECT_FALSE(run(p->write_file(data_ + "/dir", "x", std::nullopt, {})));
  struct stat dst {};
  ASSERT_EQ(::stat((data_ + "/dir").c_str(), &dst), 0);
  EXPECT_TRUE(S_ISDIR(dst.st_mode));
  EXPECT_TRUE(part_files_in(data_).empty());
}

// Uses EXPECT because ASSERT can only be used in functions returning void. When stat fails, the
// test is marked failed and the caller gets a zero-filled struct.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// An overwrite gives the new content and nothing else: the old file's rights, owner and
// other names stay. Each case runs for a copy (writer) and for a save (write_file), logged in
// as root and as an ordinary user, the server being the judge of what each may do.
TEST_F(SftpProviderTest, OverwritesKeepModeOwnerAndOtherNames) {
  ASSERT_TRUE(server_.up());
  // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so chmod sets it again. The
  // user nobody needs write access here to create files beside the target.
  const std::string open_dir = data_ + "/open";
  ::mkdir(open_dir.c_str(), 0777);
  ::chmod(open_dir.c_str(), 0777);
  // before creates the file in the state to be kept; after gets the path and the stat taken
  // between before and the overwrite, so it can compare old with new.
  struct Case {
    const char* name;
    const char* user;
    std::function<void(const std::string&)> before;
    std::function<void(const std::string&, const struct stat& before)> after;
  };
  // chown comes before chmod because a change of owner can clear the set-user-ID bit: in the other
  // order 04750 could end up as 0750. Giving files to other users needs the test to run as root. A
  // failed ASSERT leaves only this lambda, not the whole test.
  auto make = [](const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    std::ofstream(path) << "old content";
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  auto same_mode_and_owner = [](const std::string& path, const struct stat& was) {
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_mode & 07777, was.st_mode & 07777);
    EXPECT_EQ(st.st_uid, was.st_uid);
    EXPECT_EQ(st.st_gid, was.st_gid);
  };
  const Case cases[] = {
      {"a private file stays private", "root", [&](auto& f) { make(f, 0600, 0, 0); },
       same_mode_and_owner},
      {"an executable stays executable", "root", [&](auto& f) { make(f, 0755, 0, 0); },
       same_mode_and_owner},
      {"set-user-ID stays with its owner", "root", [&](auto& f) { make(f, 04750, 0, 0); },
       same_mode_and_owner},
      {"another user's file stays theirs", "root",
       [&](auto& f) { make(f, 0640, 65534, 65534); }, same_mode_and_owner},
      {"another user's file we may only write is written in place", "nobody",
       [&](auto& f) { make(f, 0666, 0, 0); },
       [&](auto& f, const struct stat& was) {
         same_mode_and_owner(f, was);
         // An unchanged inode number means the file was rewritten in place. An ordinary user could
         // not give a replacement file back to root, so replacing it would lose the owner.
         EXPECT_EQ(stat_of(f).st_ino, was.st_ino);
       }},
      {"our own file as an ordinary user", "nobody",
       [&](auto& f) { make(f, 0604, 65534, 65534); }, same_mode_and_owner},
      {"a hard link's other name sees the new content", "root",
       [&](auto& f) {
         make(f, 0644, 0, 0);
         // A second name for the same inode. If the overwrite put a new file under the first name,
         // this name would keep the old content.
         ASSERT_EQ(::link(f.c_str(), (f + ".other").c_str()), 0);
       },
       [&](auto& f, const struct stat& was) {
         EXPECT_EQ(read_all(f + ".other"), read_all(f));
         EXPECT_EQ(stat_of(f).st_ino, was.st_ino);
         EXPECT_EQ(stat_of(f).st_nlink, 2u);
         // Each case runs twice, once by writer and once by save, and link fails on a name that
         // exists, so the second name has to go before the next round.
         std::filesystem::remove(f + ".other");
       }},
  };
  for (const bool by_writer : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_writer ? " (copy)" : " (save)"));
      const std::string f = open_dir + "/f.bin";
      c.before(f);
      // Has to be read after before(f) and ahead of the overwrite, as it is the state that the
      // result is held against.
      const struct stat was = stat_of(f);
      // The login is part of the case, so each round connects with a provider of its own instead
      // of sharing one.
      auto params_as = params();
      params_as.user = c.user;
      auto p = fs_sftp::connect_sftp(params_as);
      std::string want;
      if (by_writer) {
        EXPECT_EQ(run(write_chunks(p, f, 1, 'n', true)), "");
        want.assign(fm_core::rpc::kTransferChunk, 'n');
      } else {
        auto saved = run(p->write_file(f, "saved", std::nullopt, {}));
        EXPECT_TRUE(saved) << saved.error().text();
        want = "saved";
      }
      // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing a whole transfer
      // chunk into the log.
      EXPECT_TRUE(read_all(f) == want);
      c.after(f, was);
      EXPECT_TRUE(part_files_in(open_dir).empty());
      // Without the removal the next make would write into this same file and inherit its inode
      // and, until chown and chmod, its owner and mode.
      std::filesystem::remove(f);
    }
  }
}

// Local file → provider through a writer, chunk by chunk as read from the disk.
net::awaitable<std::string> upload_in_chunks(fm_core::rpc::ProviderPtr p, std::string local,
                                             std::string remote) {
  // The arguments are taken by value because the coroutine may be suspended while its caller goes
  // on; references could then point at strings that are gone.
  std::ifstream in(local, std::ios::binary);
  auto writer = co_await p->open_write(remote, std::nullopt, std::nullopt);
  if (!writer) co_return writer.error().text();
  for (;;) {
    fm_core::Bytes chunk(fm_core::rpc::kTransferChunk, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Only gcount tells how much was read: the last piece is cut to its real length, and a read
    // right at the end gives zero bytes, which ends the loop.
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    if (chunk.empty()) break;
    auto written = co_await (*writer)->write(std::move(chunk));
    // Leaving here drops the writer without a commit, so a failed upload does not replace the
    // target.
    if (!written) co_return written.error().text();
  }
  auto committed = co_await (*writer)->commit();
  if (!committed) co_return committed.error().text();
  co_return std::string();
}

// Provider → local file through a reader.
net::awaitable<std::string> download_in_chunks(fm_core::rpc::ProviderPtr p, std::string remote,
                                               std::string local) {
  // The stream is a local of the coroutine, so it is flushed and closed when the body ends and
  // before the caller resumes; a comparison made right after that sees all bytes.
  std::ofstream out(local, std::ios::binary);
  auto reader = co_await p->open_read(remote);
  if (!reader) co_return reader.error().text();
  for (;;) {
    auto chunk = co_await (*reader)->read();
    if (!chunk) co_return chunk.error().text();
    // An empty chunk is the end of the file. An error comes as a failed result instead, so the two
    // cannot be confused.
    if (chunk->empty()) break;
    out.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
  }
  co_return std::string();
}

TEST_F(SftpProviderTest, AFewHundredMegabytesGoThereAndBackByteForByte) {
  ASSERT_TRUE(server_.up());
  auto p = fs_sftp::connect_sftp(params());
  const std::string source = tmp_.path() + "/source.bin";
  const std::string back = tmp_.path() + "/back.bin";
  // Random bytes make a lost, repeated or swapped block visible to cmp. 300000000 is divisible by
  // 256 but not by 512, so any larger power-of-two chunk leaves a short last piece.
  ASSERT_TRUE(virtualfs::testing::run_quiet("head -c 300000000 /dev/urandom > " + source));
  EXPECT_EQ(run(upload_in_chunks(p, source, data_ + "/copy.bin")), "");
  EXPECT_TRUE(virtualfs::testing::run_quiet("cmp -s " + source + " " + data_ + "/copy.bin"));
  EXPECT_EQ(run(download_in_chunks(p, data_ + "/copy.bin", back)), "");
  // The first cmp checks the upload alone. This one compares the download with the original
  // source, so an error in either direction cannot hide behind the other.
  EXPECT_TRUE(virtualfs::testing::run_quiet("cmp -s " + source + " " + back));
  EXPECT_TRUE(part_files_in(data_).empty());
}

// The terminal's ssh, run for real without a terminal: the remote command replaced by "true",
// no prompt allowed. It must find the host key where the panel found it (the test's HOME, not
// the account's home that ssh reads by itself) and the key as the panel expanded "~".
TEST_F(SftpProviderTest, TheTerminalTrustsWhatThePanelTrusts) {
  ASSERT_TRUE(server_.up());
  std::filesystem::copy_file(tmp_ / "id_ed25519", home_.path() + "/key");
  auto params_home = params();
  params_home.key_path = "~/key";
  auto p = fs_sftp::connect_sftp(params_home);
  // Proves first that the panel itself accepts the server with these settings; only then does the
  // ssh command have something to agree with.
  ASSERT_TRUE(run(p->list_dir(data_)));
  auto cmd = p->get_ssh_connection_command("/");
  ASSERT_TRUE(cmd);
  // Takes the arguments by value, since it changes both ends: the last one, the remote command,
  // becomes "true", and BatchMode goes in right after the program name. Each argument is quoted
  // because the line passes through a shell, and the redirections are added unquoted so that the
  // shell acts on them.
  auto run_batch = [](std::vector<std::string> argv) {
    argv.back() = "true";
    argv.insert(argv.begin() + 1, {"-o", "BatchMode=yes"});
    std::string line;
    for (const auto& a : argv) line += fs_sftp::shell_quote(a) + " ";
    return virtualfs::testing::run_quiet(line + "</dev/null >/dev/null 2>&1");
  };
  EXPECT_TRUE(run_batch(*cmd));
  // The premise: ssh left to its own known_hosts does not know this server.
  auto own = *cmd;
  const auto option = std::find(own.begin(), own.end(), "-o");
  ASSERT_NE(option, own.end());
  ASSERT_TRUE(option[1].starts_with("UserKnownHostsFile="));
  // The option and its value are two separate arguments, so both are removed; the check above
  // makes sure that this pair is the known_hosts one and no other.
  own.erase(option, option + 2);
  EXPECT_FALSE(run_batch(own));
}

TEST_F(SftpProviderTest, FixedAnswersOfTheProvider) {
  // None of the answers below needs a connection, so the test does not wait for the server to be
  // up.
  auto p = fs_sftp::connect_sftp(params());
  EXPECT_EQ(*p->connection_id(), "sftp://root@127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(*p->display_name(), "box");
  auto unnamed = params();
  unnamed.name.clear();
  // With the name cleared, the host takes its place as the display name.
  EXPECT_EQ(*fs_sftp::connect_sftp(unnamed)->display_name(), "127.0.0.1");
  for (const char* root : {"", "/", "\\"}) EXPECT_EQ(p->get_icon(root), remote::kFtpIcon);
  for (const char* other : {"//", "/pub"}) EXPECT_EQ(p->get_icon(other), remote::kFolderIcon);
  EXPECT_EQ(p->content_wait(), std::chrono::seconds(20));
  EXPECT_FALSE(p->is_local());
  EXPECT_FALSE(p->is_read_only());
  EXPECT_EQ(p->as_any(), p.get());
  EXPECT_EQ(run(p->duplicate_entry(data_, data_ + "2")).error().text(), "Not implemented");
  EXPECT_EQ(run(p->extract_archive(data_)).error().text(), "Not implemented");
  auto cmd = p->get_ssh_connection_command("/srv");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->front(), "ssh");
  // The path is quoted for the remote shell, and exec replaces that shell with a login shell, so
  // the session ends when the user leaves it.
  EXPECT_EQ(cmd->back(), "cd '/srv' && exec $SHELL -l");
}

TEST_F(SftpProviderTest, NoLoginMethodFailsAtTheFirstOperation) {
  auto bare = params();
  // The password was never set, so removing the key leaves no method at all. The settings are
  // still accepted when the provider is built, and the error comes from the first listing.
  bare.key_path.reset();
  auto p = fs_sftp::connect_sftp(bare);  // building it sends nothing
  ASSERT_TRUE(server_.up());
  auto r = run(p->list_dir("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No SSH authentication method specified");
}

TEST(SftpDates, ParseDateStrReadsBothFormats) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Under UTC the expected numbers can be worked out directly: 12:34 without seconds counts as
  // 12:34:00, which is 56 less than the first value. A date without a time, or text that is no
  // date, gives 0. tzset follows each change of TZ so that the C library takes it up.
  struct Case {
    const char* in;
    std::int64_t want;
  };
  const Case cases[] = {{"2024-03-01 12:34:56", 1709296496},
                        {"2024-03-01 12:34", 1709296440},
                        {"2024-03-01", 0},
                        {"yesterday", 0},
                        {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fs_sftp::parse_date_str(c.in), c.want);
  }
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // On that night 02:30 comes twice in Berlin, one hour apart. The parser does not pick one of
  // them but answers 0, as for text it cannot read.
  EXPECT_EQ(fs_sftp::parse_date_str("2024-10-27 02:30:00"), 0);  // the repeated hour
  ::unsetenv("TZ");
  ::tzset();
}

// A tunnel host (sshd B) carries the connection to the SFTP server (sshd A), which is saved
// under the name "localhost" so its key is looked up under that name, not under 127.0.0.1.
class SftpTunnelTest : public ::testing::Test {
 protected:
  // One key pair opens both servers. Both have to exist before known_hosts is written, because its
  // lines contain their ports and host keys. Each server is listed under one name only, so looking
  // a key up under the wrong name fails instead of passing by luck.
  SftpTunnelTest()
      : home_(tmp_ / "home"), target_(tmp_ / "a"), jump_(tmp_ / "b"), data_(tmp_.path() + "/data") {
    SshServer::keygen("ed25519", tmp_ / "id");
    target_.authorize(tmp_ / "id.pub");
    jump_.authorize(tmp_ / "id.pub");
    home_.write_known_hosts(known_host_line("localhost", target_.port(), target_.host_key()) +
                            known_host_line("127.0.0.1", jump_.port(), jump_.host_key()));
    ::mkdir(data_.c_str(), 0755);
  }

  // Target and tunnel host are the same machine under different names, "localhost" and 127.0.0.1.
  // That lets the tests tell by name which server an address or a command means.
  fs_sftp::SftpParams params() const {
    fs_sftp::SftpParams p;
    p.name = "far";
    p.host = "localhost";
    p.port = target_.port();
    p.user = "root";
    p.key_path = tmp_ / "id";
    p.use_tunnel = true;
    p.tunnel_host = "127.0.0.1";
    p.tunnel_port = jump_.port();
    p.tunnel_user = "root";
    p.tunnel_auth_type = "key";
    p.tunnel_key_path = tmp_ / "id";
    return p;
  }

  // The fields are filled by position, so this list must follow the order in which SftpEndpoint
  // declares them; several neighbours hold similar values and a swap could still compile. A test
  // keeps its own copy of the slot pointer to watch the tunnel through it.
  fs_sftp::SftpEndpoint endpoint(fs_sftp::TunnelSlotPtr slot) const {
    auto p = params();
    return {p.host,
            p.port,
            p.use_tunnel,
            p.tunnel_host,
            p.tunnel_port,
            p.tunnel_user,
            p.tunnel_auth_type,
            p.tunnel_pass,
            p.tunnel_key_path,
            p.tunnel_passphrase,
            std::move(slot)};
  }

  // The loopback port of a tunnel in `slot` through the tunnel host to 127.0.0.1:`port`.
  std::uint16_t tunnel_to(std::uint16_t port, fs_sftp::TunnelSlotPtr slot) const {
    auto ep = endpoint(std::move(slot));
    ep.host = "127.0.0.1";
    ep.port = port;
    auto a = ep.resolve();
    EXPECT_TRUE(a) << a.error().text();
    // Port 0 stands for a failure already recorded above; callers check for it before they
    // connect.
    return a ? a->port : 0;
  }

  // The address to dial and the name for the host key differ on purpose: a is the tunnel's
  // loopback port, while the key is looked up as localhost with the target's own port. Using the
  // dialled address for both would find no line in known_hosts.
  fs_sftp::SftpLogin login(const fs_sftp::ResolvedAddress& a) const {
    fs_sftp::SftpLogin l;
    l.host = a.host;
    l.port = a.port;
    l.key_host = "localhost";
    l.key_port = target_.port();
    l.user = "root";
    l.key_path = tmp_ / "id";
    return l;
  }

  // Has to stay the first member. The others build their paths from it in the constructor, and
  // since members are destroyed in reverse order, the directory outlives the servers that work in
  // it.
  TempDir tmp_;
  TempHome home_;
  SshServer target_;
  SshServer jump_;
  std::string data_;
};

TEST_F(SftpTunnelTest, ProviderWorksThroughTheTunnelAndTheTerminalUsesIt) {
  ASSERT_TRUE(target_.up() && jump_.up());
  std::ofstream(data_ + "/far.txt") << "far away";
  auto p = fs_sftp::connect_sftp(params());
  // Asked before the first operation, because the command changes once a tunnel is up: at this
  // point it names the target itself, afterwards the tunnel's loopback end.
  auto before = p->get_ssh_connection_command("/");
  ASSERT_TRUE(before);
  // No tunnel yet: direct to the host with the tunnel host as ProxyCommand.
  EXPECT_NE(std::find(before->begin(), before->end(), "root@localhost"), before->end());

  auto entries = run(p->list_dir(data_));
  ASSERT_TRUE(entries) << entries.error().text() << jump_.log();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "far.txt");
  auto bytes = run(p->write_file(data_ + "/near.txt", "close", std::nullopt, {}));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(read_all(data_ + "/near.txt"), "close");

  auto cmd = p->get_ssh_connection_command("/");
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)[1], "-p");
  // The port is now the tunnel's and not the target's. ssh would look up the host key by the
  // address it dials, so HostKeyAlias in the next check sends it back to the name under which the
  // key is stored.
  EXPECT_NE((*cmd)[2], std::to_string(target_.port()));
  EXPECT_EQ((*cmd)[4], "HostKeyAlias=[localhost]:" + std::to_string(target_.port()));
  EXPECT_NE(std::find(cmd->begin(), cmd->end(), "root@127.0.0.1"), cmd->end());

  // A read opens its own connection through the tunnel.
  auto read = run(p->read_file(data_ + "/far.txt", {}));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, "far away");
}

TEST_F(SftpTunnelTest, ResolveReusesALiveTunnelAndBuildsANewOneAfterItsConnectionEnds) {
  ASSERT_TRUE(target_.up() && jump_.up());
  auto slot = fs_sftp::make_tunnel_slot();
  auto ep = endpoint(slot);
  auto first = ep.resolve();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->host, "127.0.0.1");
  auto second = ep.resolve();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port, first->port);
  // Equal ports alone could be a coincidence; a single accepted login in the tunnel host's log
  // shows that the second resolve made no new SSH session.
  EXPECT_EQ(count_of(jump_.log(), "Accepted publickey"), 1);

  // Stays open over the next steps, so the first tunnel still has a user when a second connection
  // through it ends.
  auto kept = fs_sftp::connect_sftp(login(*first));
  ASSERT_TRUE(kept) << kept.error().text();
  {
    auto brief = fs_sftp::connect_sftp(login(*first));
    ASSERT_TRUE(brief);
  }
  // The end of a carried connection empties the slot.
  ASSERT_TRUE(wait_until([&] { return !fs_sftp::live_tunnel_port(*slot); }));
  auto third = ep.resolve();
  ASSERT_TRUE(third);
  // The old tunnel still serves kept and holds its port, so the new one must listen on another.
  EXPECT_NE(third->port, first->port);
  // The connection made through the old tunnel still works.
  EXPECT_TRUE(kept->list_dir(data_));

  // Once nothing uses it, the old tunnel closes its port. (Probing the port would itself be
  // a use, so it is probed once, after the grace period.)
  kept.value() = std::move(*fs_sftp::connect_sftp(login(*third)));
  // kept now holds a connection through the third tunnel, which leaves the first without users.
  // The sleep is longer than the time an unused tunnel waits before it closes; the third stays
  // open because kept is using it.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  EXPECT_FALSE(virtualfs::testing::port_open(first->port));
  EXPECT_TRUE(virtualfs::testing::port_open(third->port));
}

TEST_F(SftpTunnelTest, AChannelTheTunnelHostCannotOpenClosesTheConnectionAndEmptiesTheSlot) {
  ASSERT_TRUE(jump_.up());
  auto slot = fs_sftp::make_tunnel_slot();
  auto ep = endpoint(slot);
  // Resolving still succeeds, because the tunnel only logs in to the tunnel host and opens its
  // port. The unreachable target shows up when a connection is carried, as a closed stream during
  // the SSH handshake.
  ep.port = virtualfs::testing::free_port();  // nothing listens there
  auto a = ep.resolve();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(fs_sftp::live_tunnel_port(*slot));
  auto s = fs_sftp::connect_sftp(login(*a));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("SSH Handshake: ")) << s.error().text();
  // As with a normal end, the failed connection empties the slot, so a later resolve would build a
  // new tunnel instead of reusing this one.
  EXPECT_TRUE(wait_until([&] { return !fs_sftp::live_tunnel_port(*slot); }));
}

// A TCP echo service on loopback: what a carried connection reaches behind the tunnel host
// when its target is not an SSH server, so the test sees the pump's bytes themselves.
class EchoServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down, and this is how the thread ends.
        if (c < 0) return;
        // The detached thread captures only the descriptor, by value, and nothing of the object,
        // so it may outlive the EchoServer. It closes the descriptor itself.
        std::thread([c] {
          std::vector<char> buf(65536);
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
            // send may take fewer bytes than offered: if 40000 of 65536 go out, the next round
            // sends the remaining 25536 from offset 40000.
            for (ssize_t off = 0; off < n;) {
              const ssize_t w =
                  ::send(c, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The object owns a descriptor and a running thread that uses this, so a copy must not exist.
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown comes first, since it wakes the blocked accept and join would otherwise wait
    // forever. The close comes last, so the descriptor number cannot be given out again while the
    // thread may still use it.
    accepter_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
};

// A connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port) {
  // On success the descriptor belongs to the caller, who has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Sends `out` on a new connection to 127.0.0.1:port while reading what comes back, and
// answers the bytes read until as many have come back (or the connection ended).
std::string echo_through(std::uint16_t port, const std::string& out) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "connect failed";
  // Sending needs its own thread: the echo returns data while more is being sent, and with nobody
  // reading, the buffers in both directions would fill and both ends would block. Holding out by
  // reference is fine because the thread is joined before the function returns.
  std::thread sender([fd, &out] {
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t w = ::send(fd, out.data() + off, std::min<std::size_t>(out.size() - off, 100000),
                               MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  });
  std::string back;
  std::vector<char> buf(65536);
  while (back.size() < out.size()) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // An early end gives a short string and not an error; callers notice it by comparing sizes.
    if (n <= 0) break;
    back.append(buf.data(), static_cast<std::size_t>(n));
  }
  // Joined before the close, so the sender never writes to a descriptor that is already closed or
  // reused.
  sender.join();
  ::close(fd);
  return back;
}

// A linear congruential generator with wrapping 32-bit arithmetic: the same size and seed always
// give the same bytes. Only the top 8 bits are used, because the lowest byte of such a sequence
// repeats every 256 steps. With seed 0, x starts at 1, the first step gives 1015568748, and the
// first byte is 60.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(SftpTunnelTest, ConnectionsCarriedAtOnceEachArriveWholeAndInOrder) {
  ASSERT_TRUE(jump_.up());
  EchoServer echo;
  auto slot = fs_sftp::make_tunnel_slot();
  const std::uint16_t through = tunnel_to(echo.port(), slot);
  ASSERT_NE(through, 0);
  // Both directions full at once on each of three channels of one SSH session, plus one
  // connection that goes away half-way: none may stall or mix up another.
  constexpr std::size_t kSize = 6 * 1024 * 1024;
  // got has its three strings from the start and sent is complete before any thread runs, so each
  // thread touches only its own element and neither vector moves its strings under a running
  // client.
  std::vector<std::string> sent, got(3);
  // Each channel has its own length and seed (6291456, 6295555 and 6299654 bytes), so data that
  // strayed into another channel changes both size and content.
  for (unsigned i = 0; i < 3; ++i) sent.push_back(pattern(kSize + i * 4099, i));
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] { got[i] = echo_through(through, sent[i]); });
  }
  // Sends what a single call takes of 1 MiB and closes without reading any echo, so the tunnel is
  // left holding data for a client that is gone.
  clients.emplace_back([&] {
    const int fd = connect_loopback(through);
    if (fd < 0) return;
    const std::string some = pattern(1 << 20, 9);
    (void)!::send(fd, some.data(), some.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  for (auto& c : clients) c.join();
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The size goes first and stops the test with two short numbers; the contents are compared
    // inside EXPECT_TRUE so that megabytes are not printed.
    ASSERT_EQ(got[i].size(), sent[i].size());
    EXPECT_TRUE(got[i] == sent[i]);
  }
}

// A tunnel host that stops reading fills the tunnel's socket: libssh2 is left with a packet
// half sent, and every other channel's data, window adjusts, opens and closes must wait for
// it instead of failing. When the host goes on, every connection completes.
TEST_F(SftpTunnelTest, ATunnelHostThatStopsReadingForAWhileLosesNothing) {
  ASSERT_TRUE(jump_.up());
  EchoServer echo;
  auto slot = fs_sftp::make_tunnel_slot();
  const std::uint16_t through = tunnel_to(echo.port(), slot);
  ASSERT_NE(through, 0);
  // Eight connections of 16 MiB and a few bytes each put about 128 MiB into each direction of one
  // SSH session.
  constexpr unsigned kConnections = 8;
  std::vector<std::string> sent, got(kConnections);
  for (unsigned i = 0; i < kConnections; ++i) sent.push_back(pattern(16 * 1024 * 1024 + i, 20 + i));
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] { got[i] = echo_through(through, sent[i]); });
  }
  // Gives the transfers time to get going, so that the pause hits channels already carrying data
  // and not their setup.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  jump_.pause_sessions(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  jump_.pause_sessions(false);
  for (auto& c : clients) c.join();
  for (unsigned i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].size(), sent[i].size());
    EXPECT_TRUE(got[i] == sent[i]);
  }
}

// A read and a write of the provider through one tunnel at the same time, chunk by chunk.
net::awaitable<std::string> read_and_write_at_once(fm_core::rpc::ProviderPtr p,
                                                   std::string from, std::string to,
                                                   std::string up, std::string* down) {
  // Each turn of the loop does one read and then one write, so both transfers stay open over the
  // same tunnel. The result goes through down, which must outlive the coroutine, because the
  // return value is taken by the error text.
  auto reader = co_await p->open_read(from);
  if (!reader) co_return reader.error().text();
  auto writer = co_await p->open_write(to, std::nullopt, std::nullopt);
  if (!writer) co_return writer.error().text();
  std::size_t sent = 0;
  bool read_done = false;
  // Runs until both sides are done: when one finishes first, the remaining turns serve only the
  // other. The read side needs one extra turn to receive the empty chunk that marks its end.
  while (!read_done || sent < up.size()) {
    if (!read_done) {
      auto chunk = co_await (*reader)->read();
      if (!chunk) co_return chunk.error().text();
      read_done = chunk->empty();
      *down += *chunk;
    }
    if (sent < up.size()) {
      const std::size_t n = std::min(fm_core::rpc::kTransferChunk, up.size() - sent);
      fm_core::Bytes piece = up.substr(sent, n);
      auto written = co_await (*writer)->write(std::move(piece));
      if (!written) co_return written.error().text();
      sent += n;
    }
  }
  // Reached only after the read has ended well too, so an error on either side leaves the target
  // file as it was.
  auto committed = co_await (*writer)->commit();
  if (!committed) co_return committed.error().text();
  co_return std::string();
}

TEST_F(SftpTunnelTest, AReadAndAWriteShareTheTunnelByteForByte) {
  ASSERT_TRUE(target_.up() && jump_.up());
  // The odd tails of 77 and 5 bytes make both files end in a short chunk, and the different seeds
  // keep the two contents apart if the directions were mixed.
  const std::string far = pattern(24 * 1024 * 1024 + 77, 1);
  const std::string near = pattern(20 * 1024 * 1024 + 5, 2);
  std::ofstream(data_ + "/far.bin", std::ios::binary) << far;
  auto p = fs_sftp::connect_sftp(params());
  std::string down;
  EXPECT_EQ(run(read_and_write_at_once(p, data_ + "/far.bin", data_ + "/near.bin", near, &down)),
            "");
  EXPECT_EQ(down.size(), far.size());
  EXPECT_TRUE(down == far);
  const std::string landed = read_all(data_ + "/near.bin");
  EXPECT_EQ(landed.size(), near.size());
  EXPECT_TRUE(landed == near);
}

TEST_F(SftpTunnelTest, TunnelSettingsAndHostKeyFailures) {
  ASSERT_TRUE(jump_.up());
  // Each case breaks one setting of an endpoint that otherwise works. The auth type is matched
  // exactly: "Key" is not taken as "key", falls to the password branch and fails there because no
  // password is set. In the last case known_hosts has no line for localhost with the tunnel host's
  // port.
  struct Case {
    const char* name;
    std::function<void(fs_sftp::SftpEndpoint&)> change;
    std::string want;
  };
  const std::string jump_label = "[127.0.0.1]:" + std::to_string(jump_.port());
  const Case cases[] = {
      {"no host", [](auto& e) { e.tunnel_host.reset(); }, "Tunnel host not configured"},
      {"no user", [](auto& e) { e.tunnel_user.reset(); }, "Tunnel user not configured"},
      {"no auth type", [](auto& e) { e.tunnel_auth_type.reset(); },
       "Tunnel SSH auth type not specified"},
      {"Key is not key", [](auto& e) { e.tunnel_auth_type = "Key"; },
       "Tunnel SSH password not configured"},
      {"key without path", [](auto& e) { e.tunnel_key_path.reset(); },
       "Tunnel SSH private key path not configured"},
      {"unknown tunnel host", [](auto& e) { e.tunnel_host = "localhost"; },
       "Tunnel SSH Handshake failed: host [localhost]:" + std::to_string(jump_.port()) +
           " is not in known_hosts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = fs_sftp::make_tunnel_slot();
    auto e = endpoint(slot);
    c.change(e);
    auto r = e.resolve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // A failed resolve must not leave a port in the slot, or the next one would hand out a tunnel
    // that does not exist.
    EXPECT_FALSE(fs_sftp::live_tunnel_port(*slot));
  }
  auto e = endpoint(fs_sftp::make_tunnel_slot());
  e.tunnel_host = "";
  auto r = e.resolve();
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest of the text comes from the system.
  EXPECT_TRUE(r.error().text().starts_with("Tunnel TCP connect error: ")) << r.error().text();

  // Without use_tunnel nothing is built, whatever the tunnel settings say.
  auto direct = endpoint(fs_sftp::make_tunnel_slot());
  // The tunnel settings stay complete, so only the switch decides, and the answer is the target's
  // own host and port.
  direct.use_tunnel = false;
  auto d = direct.resolve();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "localhost");
  EXPECT_EQ(d->port, target_.port());
}

// The download and upload jobs, run to completion on the test's thread.
TEST_F(SftpProviderTest, DownloadJobLandsWholeOrKeepsTheOldFile) {
  ASSERT_TRUE(server_.up());
  write("report.pdf", "pdf bytes");
  auto p = params();
  // use_tunnel is unset here, not false, and the job still connects directly.
  fs_sftp::SftpEndpoint ep{
      p.host, p.port, std::nullopt, {}, {}, {}, {}, {}, {}, {}, fs_sftp::make_tunnel_slot()};
  fs_sftp::SftpCredentials cred{p.user, p.pass, p.key_path, p.passphrase};
  const std::string target = tmp_ / "report.pdf";
  std::ostringstream report;
  std::vector<std::string> opened;
  // Notes each file it is asked to open. It must be called once for the finished download and not
  // for the failed one, which the count of 1 further down confirms.
  auto opener = [&opened](const std::filesystem::path& f) { opened.push_back(f.string()); };
  fs_sftp::run_sftp_download_job(ep, cred, data_ + "/report.pdf", target, report, opener);
  EXPECT_EQ(report.str(),
            "[info] Download Complete: Successfully downloaded file to " + target + "\n");
  EXPECT_EQ(read_all(target), "pdf bytes");
  EXPECT_EQ(opened, std::vector<std::string>{target});

  report.str("");
  fs_sftp::run_sftp_download_job(ep, cred, data_ + "/gone.pdf", target, report, opener);
  EXPECT_EQ(report.str(), "[error] Download Error: SFTP Stat: [SFTP(2)] no such file\n");
  EXPECT_EQ(read_all(target), "pdf bytes");
  EXPECT_EQ(opened.size(), 1u);
  // The failed download must not leave a part file beside the target either.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  }

  const std::string local = tmp_ / "up.txt";
  std::ofstream(local) << "up";
  // With and without the trailing slash the joined path must name the same file.
  for (const char* dir : {"/data", "/data/"}) {
    SCOPED_TRACE(dir);
    report.str("");
    const std::string remote = remote::join_remote_path(tmp_.path() + dir, "up.txt");
    fs_sftp::run_sftp_upload_job(ep, cred, remote, local, report);
    // An upload that succeeds reports nothing, unlike a download, which writes an info line.
    EXPECT_EQ(report.str(), "");
    EXPECT_EQ(read_all(data_ + "/up.txt"), "up");
    // Removed so that the second round cannot pass on the file left by the first.
    std::filesystem::remove(data_ + "/up.txt");
  }
  report.str("");
  fs_sftp::run_sftp_upload_job(ep, cred, data_ + "/none/up.txt", local, report);
  EXPECT_EQ(report.str(), "[error] Upload Error: [SFTP(2)] no such file\n");
}

// A tunnel failure is the job's error text.
TEST_F(SftpTunnelTest, JobsReportTunnelFailures) {
  auto ep = endpoint(fs_sftp::make_tunnel_slot());
  // The missing user is found before anything connects, so this test does not wait for either
  // server.
  ep.tunnel_user.reset();
  fs_sftp::SftpCredentials cred{"root", std::nullopt, tmp_ / "id", std::nullopt};
  std::ostringstream report;
  fs_sftp::run_sftp_download_job(ep, cred, "/x", tmp_ / "x", report, {});
  fs_sftp::run_sftp_upload_job(ep, cred, "/x", tmp_ / "id", report);
  EXPECT_EQ(report.str(),
            "[error] Download Error: Tunnel user not configured\n"
            "[error] Upload Error: Tunnel user not configured\n");
  // The tunnel failed before any transfer, so the download may not have created its target.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "x"));
}

}  // namespace
}  // namespace virtualfs
