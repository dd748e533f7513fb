/*
 * Runs the FTP client against live loopback servers: listing, folder changes, cached sessions,
 * uploads, downloads and connect failures. Most tests act through the client and then check the
 * result directly on disk under the server's root, so a wrong answer and a wrong effect are both
 * caught. Downloads arrive as messages on a ChunkChannel, which the tests drain until an end mark,
 * an error or the closing of the channel. The scripted peer supplies replies that need exact
 * timing or order, and the parser tests need no server.
 */
#include "virtualfs/ftp/ftp_session.hpp"

#include <chrono>
#include <map>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "virtualfs/ftp/testing/ftp_test_peers.hpp"
#include "virtualfs/testing/transfer_checks.hpp"

namespace virtualfs::fs_ftp {
namespace {

namespace fs = std::filesystem;
using testing::PyFtpd;
using testing::read_text;
using testing::write_text;

TEST(ParseListing, UnixAndDosLines) {
  // Line ends are mixed, CRLF and bare LF, and both have to be accepted. The "total" line, the "."
  // and ".." entries, the device line with "4, 0" in place of a size, the three-word line and the
  // blank line must leave no trace in the result.
  const std::string data =
      "total 12\r\n"
      "drwxr-xr-x 2 user group 4096 Jan 5 12:34 My  Folder\r\n"
      "-rw-r--r-- 1 user group 1234 Mar 3 2023 a.txt\r\n"
      "drwxr-xr-x 2 user group 4096 Jan 5 12:34 .\r\n"
      "drwxr-xr-x 2 user group 4096 Jan 5 12:34 ..\r\n"
      "-rw-r--r-- 1 user group big Mar 3 2023 nosize.bin\n"
      "-rw-r--r--+ 1 user group +77 Mar 3 2023  leading space\n"
      "lrwxrwxrwx 1 user group 7 Mar 3 2023 latest -> a.txt\n"
      "crw-rw---- 1 root tty 4, 0 Jan 5 12:34 tty0\n"
      "a b c\n"
      "\n"
      "01-05-23 10:15AM <DIR> Docs\n"
      "01-05-23 10:15AM 2048 my   file.txt\n"
      "01-05-23  10:15AM       <DIR>          Padded  Dir\n"
      "01-05-23  10:15AM                  512 padded.txt\n"
      "01-05-23 10:15AM <DIR> ..\n"
      "-rw-r--r-- 1 u g 3 Mar 3 2023 caf\xe9\n";
  const Listing got = parse_listing(data);
  // Runs of spaces inside a name survive, while the padding between the DOS columns does not:
  // "<DIR>          Padded  Dir" gives "Padded  Dir".
  const std::vector<FtpFolder> folders = {{"My  Folder", "Jan 5 12:34"},
                                          {"Docs", "01-05-23 10:15AM"},
                                          {"Padded  Dir", "01-05-23 10:15AM"}};
  // A size that is not a number becomes 0 and "+77" reads as 77. After the Unix date just one
  // space is the separator, so a second one belongs to the name. A link counts as a file and loses
  // its " -> a.txt" part. The lone byte e9 is not valid UTF-8 and turns into the replacement
  // character, ef bf bd.
  const std::vector<FtpFile> files = {{"a.txt", 1234, "Mar 3 2023"},
                                      {"nosize.bin", 0, "Mar 3 2023"},
                                      {" leading space", 77, "Mar 3 2023"},
                                      {"latest", 7, "Mar 3 2023"},
                                      {"my   file.txt", 2048, "01-05-23 10:15AM"},
                                      {"padded.txt", 512, "01-05-23 10:15AM"},
                                      {"caf\xef\xbf\xbd", 3, "Mar 3 2023"}};
  EXPECT_EQ(got.folders, folders);
  EXPECT_EQ(got.files, files);
}

// The size is far above the largest 64-bit value, about 1.8e19. The entry must stay in the listing
// with size 0 instead of being dropped or wrapped round.
TEST(ParseListing, SizeOverflowIsZero) {
  const Listing got = parse_listing("-rw-r--r-- 1 u g 99999999999999999999999 Mar 3 2023 huge\n");
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].size, 0u);
}

// GoogleTest builds a new fixture for each test, so each one has its own server process and an
// empty root.
class PyFtpdSession : public ::testing::Test {
 protected:
  PyFtpd server;
  // Must stay declared after server: members are initialised in order of declaration, and this one
  // reads the server's port.
  Login login{"127.0.0.1", server.port(), PyFtpd::kUser, PyFtpd::kPassword};

  // Logs in with the fixture's account and moves the session out to the caller. A failed connect
  // is recorded with the client's own error text.
  FtpSession open() {
    auto s = FtpSession::connect(login.host, login.port, login.user, login.password);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
};

TEST_F(PyFtpdSession, ListsFoldersAndFilesWithNamesKeptWhole) {
  fs::create_directories(server.root() / "pub" / "two  spaces dir");
  write_text(server.root() / "pub" / "a  b   c.txt", "12345");
  write_text(server.root() / "pub" / "plain", "");
  FtpSession s = open();
  auto listing = s.list_dir("/pub");
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->folders.size(), 1u);
  EXPECT_EQ(listing->folders[0].name, "two  spaces dir");
  // Collected into a map because the order in which the server lists the files is not part of the
  // check.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : listing->files) sizes[f.name] = f.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"a  b   c.txt", 5}, {"plain", 0}}));
  // Listing a folder also makes it the session's working directory.
  EXPECT_EQ(s.pwd().value_or(""), "/pub");
  // The empty path lists the root.
  auto root = s.list_dir("");
  ASSERT_TRUE(root) << root.error();
  ASSERT_EQ(root->folders.size(), 1u);
  EXPECT_EQ(root->folders[0].name, "pub");
}

TEST_F(PyFtpdSession, FolderRenameSizeAndRecursiveDelete) {
  FtpSession s = open();
  ASSERT_TRUE(s.create_dir("/tree"));
  ASSERT_TRUE(s.create_dir("/tree/sub dir"));
  write_text(server.root() / "tree" / "sub dir" / "deep.txt", "x");
  write_text(server.root() / "tree" / "top.txt", "abc");
  // The fallback 99 differs from the true size 3, so a refused SIZE cannot pass for a right
  // answer.
  EXPECT_EQ(s.size("/tree/top.txt").value_or(99), 3u);
  ASSERT_TRUE(s.rename("/tree/top.txt", "/tree/renamed.txt"));
  EXPECT_TRUE(fs::exists(server.root() / "tree" / "renamed.txt"));

  // Fixes the starting folder, so that the pwd check below shows the recursive delete ending in
  // "/" again.
  ASSERT_TRUE(s.cwd("/"));
  auto gone = delete_ftp_recursive(s, "/tree");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(fs::exists(server.root() / "tree"));
  EXPECT_EQ(s.pwd().value_or(""), "/");

  auto missing = s.rename("/nope", "/other");
  ASSERT_FALSE(missing);
  // rfind with position 0 is a starts-with test. The code stands twice, once in brackets and once
  // in the server's own line, and the wording after it is left open.
  EXPECT_EQ(missing.error().rfind("Invalid response: [550] 550 ", 0), 0u) << missing.error();
}

TEST_F(PyFtpdSession, WrongPasswordAnswersTheRefusal) {
  auto s = FtpSession::connect(login.host, login.port, login.user, "wrong");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Invalid response: [530] 530 Authentication failed.");
}

// FTP commands end at a line break, so a path holding one would be read as two commands, here
// ending in a DELE of the victim file. Each entry point that takes a path or a user name has to
// refuse it.
TEST_F(PyFtpdSession, LineBreaksInNamesAreRefusedBeforeSending) {
  write_text(server.root() / "victim", "keep");
  auto slot = make_session_slot();
  // Both forms are tried, because a server may take a bare LF as the end of a command too.
  const std::vector<std::string> injected = {"/x\r\nDELE /victim", "/x\nDELE /victim"};
  for (const auto& path : injected) {
    auto listed = list_ftp_directory_cached(slot, login, path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kLineBreakRefused);
    EXPECT_FALSE(create_ftp_directory_cached(slot, login, path));
    EXPECT_FALSE(rename_ftp_entry_cached(slot, login, "/victim", path));
    EXPECT_FALSE(delete_ftp_entries_cached(slot, login, {path}));
  }
  FtpSession s = open();
  // The same refusal is needed below the cached functions, for a command sent on a session
  // directly and for the user name at login.
  EXPECT_FALSE(s.open_data("RETR", "/x\r\nDELE /victim"));
  EXPECT_FALSE(FtpSession::connect(login.host, login.port, "tester\r\nDELE /victim", "p"));
  // The content proves that no DELE was carried out and that none of the attempted renames moved
  // the file.
  EXPECT_EQ(read_text(server.root() / "victim"), "keep");
  // The session is still in step after the refusals.
  EXPECT_TRUE(s.is_alive());
}

TEST_F(PyFtpdSession, CachedSessionSurvivesAServerThatHungUp) {
  auto slot = make_session_slot();
  fs::create_directories(server.root() / "d");
  ASSERT_TRUE(list_ftp_directory_cached(slot, login, "/"));
  // The first listing has to leave its session in the slot, otherwise the quit below would have
  // nothing to end.
  ASSERT_TRUE(slot->session.has_value());
  // The server drops the idle connection; the next operation's probe notices and reconnects.
  ASSERT_TRUE(slot->session->quit());
  // The slot still holds a session object whose connection has ended. The caller must get a normal
  // listing with the one folder "d" and no sign of the reconnect.
  auto again = list_ftp_directory_cached(slot, login, "/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->folders.size(), 1u);
}

// Entries are deleted in the order given: "/a" is gone, the missing one gives the error, and "/c"
// is never reached. What was deleted before the failure is not restored.
TEST_F(PyFtpdSession, DeletingAListStopsAtTheFirstFailure) {
  write_text(server.root() / "a", "1");
  write_text(server.root() / "c", "3");
  auto slot = make_session_slot();
  auto r = delete_ftp_entries_cached(slot, login, {"/a", "/b-missing", "/c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Invalid response: [550]", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(server.root() / "a"));
  EXPECT_TRUE(fs::exists(server.root() / "c"));
}

TEST_F(PyFtpdSession, CachedConnectFailureIsAnsweredAtOnce) {
  auto slot = make_session_slot();
  Login bad = login;
  bad.password = "nope";
  auto r = create_ftp_directory_cached(slot, bad, "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid response: [530] 530 Authentication failed.");
  // A failed login must leave the slot empty, so that no unusable session is kept for the next
  // operation.
  EXPECT_FALSE(slot->session.has_value());
}

TEST_F(PyFtpdSession, UploadAndDownloadAreBinaryAndConfirmed) {
  std::string payload;
  // The payload is 70004 bytes: 70000 that run through all 256 byte values, then four of mixed
  // line ends. A transfer in text mode would alter the line ends and fail the comparison.
  for (int i = 0; i < 70000; ++i) payload += static_cast<char>(i % 256);
  payload += "\r\n\n\r";
  // The parent of the root is the server's temporary directory: outside the served tree, yet
  // removed together with the server.
  const fs::path local = server.root() / ".." / "local.bin";
  write_text(local, payload);
  auto up = upload_ftp_file(login.host, login.port, login.user, login.password, "/up.bin",
                            local.string());
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(read_text(server.root() / "up.bin"), payload);

  auto channel = remote::ChunkChannel::make();
  auto size = start_ftp_download(login.host, login.port, login.user, login.password, "/up.bin",
                                 remote::ChunkSender(channel));
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, std::optional<std::uint64_t>(payload.size()));
  std::string got;
  bool ended = false;
  // An empty message without the error flag marks a complete download. At no more than 16384 bytes
  // a message, the 70004 bytes need at least five of them before that mark.
  while (auto m = channel->receive_blocking()) {
    ASSERT_FALSE(m->is_error) << m->data;
    EXPECT_LE(m->data.size(), 16384u);
    if (m->data.empty()) {
      ended = true;
      break;
    }
    got += m->data;
  }
  // Tells a confirmed end from a channel that merely closed, which would also leave the loop.
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, payload);

  // The local file is the one missing here, so the error is the system's text for errno 2 and not
  // a server reply.
  auto no_local = upload_ftp_file(login.host, login.port, login.user, login.password, "/x",
                                  (server.root() / "missing").string());
  ASSERT_FALSE(no_local);
  EXPECT_EQ(no_local.error(), "No such file or directory (os error 2)");
}

// The whole connection breaks half-way through a replacement: the broken connection cannot
// remove its temporary file, the account's next connection does.
TEST_F(PyFtpdSession, AReplacementCutOffIsTidiedByTheNextConnection) {
  write_text(server.root() / "f.bin", "old content");
  auto session = open();
  int pieces = 0;
  // A source without an end: each call gives 1 MiB and the fourth first cuts all connections. The
  // store can therefore finish only by failing, after some data has already been handed over.
  auto next = [&]() -> Expected<std::string> {
    if (++pieces == 4) {
      EXPECT_TRUE(server.kill_all_connections());
    }
    return std::string(1 << 20, 'n');
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store_replacing(session, "/f.bin", next, [] {}));
  // A dead control connection fails every later command at once, not after the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The new bytes went to a temporary file, so the old file is untouched and exactly one part file
  // is left behind.
  EXPECT_EQ(read_text(server.root() / "f.bin"), "old content");
  EXPECT_EQ(testing::part_files_in(server.root()).size(), 1u);
  // Only established connections were reset and the server still listens, so a new login works.
  // Opening the session is enough to clear the leftover; no transfer is needed.
  auto again = open();
  EXPECT_TRUE(testing::part_files_in(server.root()).empty());
  EXPECT_EQ(read_text(server.root() / "f.bin"), "old content");
}

// A refused SIZE only means that the length is unknown, so the start still succeeds. The failure
// of RETR comes through the channel as a single error message, after which the channel is closed.
TEST_F(PyFtpdSession, DownloadOfAMissingFileSendsOneFailure) {
  auto channel = remote::ChunkChannel::make();
  auto size = start_ftp_download(login.host, login.port, login.user, login.password, "/missing",
                                 remote::ChunkSender(channel));
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, std::nullopt);  // SIZE refused
  auto m = channel->receive_blocking();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_error);
  EXPECT_EQ(m->data, "Failed to start ftp RETR stream");
  EXPECT_FALSE(channel->receive_blocking());
}

// The peer announces 5 bytes and sends all 5, then answers 426. Matching the announced size is not
// enough: the final reply decides, and the second message must be the error and not the empty end
// mark.
TEST(FtpTransfer, AnAbortedDownloadFailsEvenAfterAllBytesArrived) {
  testing::ScriptedPeer peer("abort");
  auto channel = remote::ChunkChannel::make();
  auto size = start_ftp_download("127.0.0.1", peer.port(), "u", "p", "/f",
                                 remote::ChunkSender(channel));
  ASSERT_TRUE(size) << size.error();
  std::vector<remote::ChunkMessage> got;
  while (auto m = channel->receive_blocking()) got.push_back(*m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_TRUE(got[1].is_error);
  EXPECT_EQ(got[1].data, "Invalid response: [426] 426 Connection closed; transfer aborted.");
}

TEST(FtpConnect, ServerThatNeverGreetsTimesOut) {
  testing::ScriptedPeer peer("silent");
  const auto start = std::chrono::steady_clock::now();
  auto s = FtpSession::connect("127.0.0.1", peer.port(), "u", "p");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Connection error: Connection timed out (os error 110)");
  // The lower bound makes a connect that gives up early fail, even with the right text. It also
  // means that this test takes at least 19 seconds.
  EXPECT_GE(waited, std::chrono::seconds(19));
}

TEST(FtpConnect, ResolverAndRefusedConnectionTexts) {
  // Nothing listens on this port, so the loopback connect is refused straight away.
  const std::uint16_t closed = testing::free_port();
  auto refused = FtpSession::connect("127.0.0.1", closed, "u", "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection error: Connection refused (os error 111)");
  // The top-level name "invalid" is reserved and does not resolve. The text comes from the
  // system's resolver and can differ between machines, so it only has to be non-empty.
  auto unknown = FtpSession::connect("no-such-host.invalid", 21, "u", "p");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().empty());
}

TEST(FtpVsftpd, AnonymousListingReadAndWrite) {
  testing::VsFtpd server;
  fs::create_directories(server.root() / "pub" / "sub  dir");
  write_text(server.root() / "pub" / "read me.txt", "hello vsftpd");
  auto s = FtpSession::connect("127.0.0.1", server.port(), "anonymous", "");
  ASSERT_TRUE(s) << s.error();
  auto listing = s->list_dir("/pub");
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->folders.size(), 1u);
  EXPECT_EQ(listing->folders[0].name, "sub  dir");
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].name, "read me.txt");
  EXPECT_EQ(listing->files[0].size, 12u);

  // Kept beside the root, not in it, so the server cannot see the local copy.
  const fs::path local = server.root() / ".." / "up.txt";
  write_text(local, "uploaded\r\n");
  // The upload makes its own connection from the login details while s is still open. It goes to
  // /w, the folder the fixture hands to the ftp account for writing.
  auto up =
      upload_ftp_file("127.0.0.1", server.port(), "anonymous", "", "/w/up.txt", local.string());
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(read_text(server.root() / "w" / "up.txt"), "uploaded\r\n");
}

}  // namespace
}  // namespace virtualfs::fs_ftp
