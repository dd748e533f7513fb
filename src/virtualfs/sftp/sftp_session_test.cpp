/*
 * Runs the SFTP layer against an SSH server on this machine and compares what it reports with the
 * files on disk. Since the server serves local folders, a test can prepare a file directly, act on
 * it over SFTP and check the result with stat or a plain read. Most tests build an SftpLogin from
 * the fixture, connect, and compare exact error texts, because the provider shows those texts
 * unchanged. Later tests break the socket on purpose, to exercise reconnecting, the release of a
 * download's channel and the tidying of half-finished replacements.
 */
#include "virtualfs/sftp/sftp_session.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/sftp/testing/sftp_test_support.hpp"

namespace virtualfs::fs_sftp {
namespace {

using om_platform::testing::TempDir;
using virtualfs::testing::known_host_line;
using virtualfs::testing::SshServer;
using virtualfs::testing::TempHome;

class SftpSessionTest : public virtualfs::testing::SftpPeerTest {
 protected:
  // The second key pair is known to nobody: it serves as a wrong host key in known_hosts and as a
  // login key that the server refuses.
  SftpSessionTest() { SshServer::keygen("ed25519", tmp_ / "other_key"); }

  // Connects with `known_hosts` as the user's file: fails with `want_error`, or connects
  // when it is empty.
  void expect_connect(const std::string& known_hosts, const std::string& want_error) {
    // The file has to be in place before connecting, since the host key is checked against it
    // during the connection.
    home_.write_known_hosts(known_hosts);
    auto s = connect_sftp(login());
    if (want_error.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      // An ASSERT in a helper leaves only the helper, so a caller's loop still goes on to its next
      // case.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), want_error);
      EXPECT_EQ(s.error().kind(), common::AppError::Kind::remote);
    }
  }

  SftpLogin login() const {
    SftpLogin l;
    // No tunnel is involved, so the address dialled and the name looked up in known_hosts are the
    // same. A test that changes only host or port leaves the lookup name as it was.
    l.host = l.key_host = "127.0.0.1";
    l.port = l.key_port = server_.port();
    l.user = "root";
    l.key_path = tmp_ / "id_ed25519";
    return l;
  }
};

TEST_F(SftpSessionTest, ConnectsWithKeyAndListsFoldersApartFromFiles) {
  // Stops here when the server did not start; otherwise every later check would fail with a
  // misleading connection error.
  ASSERT_TRUE(server_.up()) << server_.log();
  write("b.txt", "12345");
  ::mkdir((data_ + "/a").c_str(), 0750);
  ::symlink((data_ + "/a").c_str(), (data_ + "/link").c_str());
  auto s = connect_sftp(login());
  ASSERT_TRUE(s) << s.error().text() << server_.log();
  auto listing = s->list_dir(data_);
  ASSERT_TRUE(listing) << listing.error().text();
  ASSERT_EQ(listing->folders.size(), 1u);
  EXPECT_EQ(listing->folders[0].name, "a");
  // The value holds the file type and the permission bits together: 040000 for a folder plus 0750
  // from the mkdir above.
  EXPECT_EQ(*listing->folders[0].permissions, 040750u);
  std::vector<std::string> files;
  for (const auto& f : listing->files) files.push_back(f.name);
  // The listing keeps the server's order, which is not fixed, so the names are sorted before they
  // are compared.
  std::sort(files.begin(), files.end());
  // A link to a folder is listed as a file; "." and ".." never appear.
  EXPECT_EQ(files, (std::vector<std::string>{"b.txt", "link"}));
  for (const auto& f : listing->files) {
    if (f.name == "b.txt") {
      EXPECT_EQ(f.size, 5u);
      struct stat st {};
      ASSERT_EQ(::stat((data_ + "/b.txt").c_str(), &st), 0);
      // An absent time fails as well: an empty optional never equals a value.
      EXPECT_EQ(f.modified, st.st_mtime);
    }
  }
  auto missing = s->list_dir(data_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "SFTP ReadDir: [SFTP(2)] no such file");
}

TEST_F(SftpSessionTest, HostKeysAreCheckedAgainstKnownHosts) {
  ASSERT_TRUE(server_.up());
  // The text read from the .pub file keeps its newline, which is why the case below can join it to
  // the next known_hosts line without adding one.
  const std::string other = virtualfs::testing::read_all(tmp_ / "other_key.pub");
  struct Case {
    const char* name;
    std::string known_hosts;
    std::string want_error;  // empty: connects
  };
  // The form in which known_hosts names a host on a port other than 22; the error texts use the
  // same form.
  const std::string label = "[127.0.0.1]:" + std::to_string(server_.port());
  const Case cases[] = {
      {"listed", known_host_line("127.0.0.1", server_.port(), server_.host_key()), ""},
      {"another key", known_host_line("127.0.0.1", server_.port(), other),
       "SSH Handshake: host key of " + label + " does not match known_hosts"},
      {"not listed", known_host_line("127.0.0.1", 1, server_.host_key()),
       "SSH Handshake: host " + label + " is not in known_hosts"},
      {"empty file", "", "SSH Handshake: host " + label + " is not in known_hosts"},
      // On a port other than 22 only "[host]:port" names the server, as for ssh.
      {"bare name only", "127.0.0.1 " + server_.host_key() + "\n",
       "SSH Handshake: host " + label + " is not in known_hosts"},
      {"bare name with another key, bracketed right",
       "127.0.0.1 " + other + known_host_line("127.0.0.1", server_.port(), server_.host_key()),
       ""},
      {"bad line before the good one",
       "garbage line\n|1|bad|hash\n# comment\n\n" +
           known_host_line("127.0.0.1", server_.port(), server_.host_key()),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_connect(c.known_hosts, c.want_error);
  }
}

TEST_F(SftpSessionTest, HashedKnownHostsEntriesAreMatched) {
  ASSERT_TRUE(server_.up());
  // ssh-keygen -H replaces the host names by salted hashes, as HashKnownHosts does.
  ASSERT_TRUE(virtualfs::testing::run_quiet("ssh-keygen -q -H -f " + home_.path() +
                                            "/.ssh/known_hosts >/dev/null 2>&1"));
  // Proves that the hashing took place. With a plain name still in the file, the connection would
  // succeed without testing hashed entries at all.
  ASSERT_TRUE(virtualfs::testing::read_all(home_.path() + "/.ssh/known_hosts").starts_with("|1|"));
  auto s = connect_sftp(login());
  EXPECT_TRUE(s) << s.error().text();
}

// Markers and patterns, each case also put to OpenSSH's own client: the two must agree.
TEST_F(SftpSessionTest, KnownHostsMarkersAndPatternsAreReadAsSshReadsThem) {
  ASSERT_TRUE(server_.up());
  const std::string key = server_.host_key();
  std::string other = virtualfs::testing::read_all(tmp_ / "other_key.pub");
  // Drops the trailing newline, so that the key can stand inside lines that the cases end
  // themselves.
  other.pop_back();
  const std::string port = std::to_string(server_.port());
  const std::string label = "[127.0.0.1]:" + port;
  const std::string revoked = "SSH Handshake: host key of " + label + " is revoked in known_hosts";
  const std::string unknown = "SSH Handshake: host " + label + " is not in known_hosts";
  struct Case {
    const char* name;
    std::string known_hosts;
    std::string want_error;  // empty: connects
  };
  const Case cases[] = {
      {"revoked although listed", label + " " + key + "\n@revoked " + label + " " + key + "\n",
       revoked},
      {"revoked before it is listed",
       "@revoked " + label + " " + key + "\n" + label + " " + key + "\n", revoked},
      {"revoked for every host", label + " " + key + "\n@revoked * " + key + "\n", revoked},
      {"revoked for another host only",
       label + " " + key + "\n@revoked [10.9.9.9]:" + port + " " + key + "\n", ""},
      {"another key revoked", label + " " + key + "\n@revoked " + label + " " + other + "\n", ""},
      {"wildcard pattern", "[127.0.0.?]:" + port + " " + key + "\n", ""},
      {"pattern list", "somewhere.invalid,[127.0.0.1]:*," + label + " " + key + "\n", ""},
      {"negated pattern takes the line away", "[127.0.0.1]:*,!" + label + " " + key + "\n",
       unknown},
      {"negated pattern after the positive one", label + ",![127.0.0.1]:* " + key + "\n",
       unknown},
      {"negated other host", "[127.0.0.1]:*,![10.9.9.9]:" + port + " " + key + "\n", ""},
      {"a negated line hides nothing after it",
       "[127.0.0.1]:*,!" + label + " " + other + "\n" + label + " " + key + "\n", ""},
      {"a negated line is no other key",
       "[127.0.0.1]:*,!" + label + " " + other + "\n", unknown},
      {"cert-authority is not a host key", "@cert-authority " + label + " " + key + "\n",
       unknown},
      {"cert-authority beside the host key",
       "@cert-authority * " + other + "\n" + label + " " + key + "\n", ""},
      {"unknown marker", "@trusted " + label + " " + key + "\n", unknown},
      {"key that is not base64", label + " ssh-ed25519 AAAA%%%\n" + label + " " + key + "\n", ""},
  };
  const std::string file = home_.path() + "/.ssh/known_hosts";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_connect(c.known_hosts, c.want_error);
    // Reads the file that expect_connect has just written, so this must come second. The options
    // shut out the user's configuration, the system-wide known_hosts and any prompt, and keep ssh
    // from adding keys to the file, leaving this one file to decide.
    const bool ssh_connects = virtualfs::testing::run_quiet(
        "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o CheckHostIP=no "
        "-o UpdateHostKeys=no -o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile=" +
        file + " -i " + (tmp_ / "id_ed25519") + " -p " + port +
        " root@127.0.0.1 true </dev/null >/dev/null 2>&1");
    EXPECT_EQ(ssh_connects, c.want_error.empty()) << "ssh decides otherwise";
  }
}

// Uses a server of its own, as it needs one with two host key types. The client has to ask for the
// type it has on record; if the server's ecdsa key were negotiated, known_hosts would hold nothing
// to match it.
TEST(SftpHostKeyTypes, KnownKeyTypeIsPreferredOverTheServersFirstChoice) {
  TempDir tmp;
  TempHome home(tmp / "home");
  SshServer server(tmp / "sshd", {"ecdsa"});
  SshServer::keygen("ed25519", tmp / "id");
  server.authorize(tmp / "id.pub");
  ASSERT_TRUE(server.up());
  // Only the ed25519 key is recorded; the server would offer its ecdsa key first.
  home.write_known_hosts(known_host_line("127.0.0.1", server.port(), server.host_key("ed25519")));
  SftpLogin l;
  l.host = l.key_host = "127.0.0.1";
  l.port = l.key_port = server.port();
  l.user = "root";
  l.key_path = tmp / "id";
  auto s = connect_sftp(l);
  EXPECT_TRUE(s) << s.error().text();
}

TEST_F(SftpSessionTest, LoginChoosesKeyOverPasswordAndNeedsOne) {
  ASSERT_TRUE(server_.up());
  auto both = login();
  // A wrong password beside a good key must do no harm, which shows that the key is the method
  // used.
  both.password = "wrong";
  EXPECT_TRUE(connect_sftp(both));

  auto none = login();
  none.key_path.reset();
  auto r = connect_sftp(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No SSH authentication method specified");

  // Copied from the login without a key, so the password is the only method left.
  auto pw = none;
  pw.password = "secret";
  r = connect_sftp(pw);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("SSH Password Auth failed: [Session("))
      << r.error().text();

  auto wrong_key = login();
  wrong_key.key_path = tmp_ / "other_key";
  r = connect_sftp(wrong_key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("SSH Key Auth failed: [Session(-18)]"))
      << r.error().text();

  auto closed = login();
  closed.host = "127.0.0.1";
  // Nothing listens on this port, so the failure comes from the TCP connect, before any host key
  // is looked up.
  closed.port = virtualfs::testing::free_port();
  r = connect_sftp(closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TCP Connect: Connection refused");

  auto unknown = login();
  // The .invalid domain is reserved and never resolves. Only the prefix is compared, because the
  // resolver's wording differs between systems.
  unknown.host = "no-such-host.invalid";
  r = connect_sftp(unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("DNS: ")) << r.error().text();
}

TEST(SftpKeyPath, TildeExpandsToTheHomeFolder) {
  TempDir tmp;
  TempHome home(tmp / "h");
  struct Case {
    const char* in;
    std::string want;
  };
  // Only "~" alone or followed by a slash is expanded; "~bob/id" names another user's home and
  // stays as it is, and so does an empty path.
  const Case cases[] = {{"~", home.path()},
                        {"~/.ssh/id", home.path() + "/.ssh/id"},
                        {"~bob/id", "~bob/id"},
                        {"", ""},
                        {"/abs/id", "/abs/id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_key_path(c.in), c.want);
  }
}

TEST_F(SftpSessionTest, CachedOperationsCreateRenameAndDelete) {
  ASSERT_TRUE(server_.up());
  // Starts empty: the first cached operation opens the connection and the later ones share it.
  SessionSlot slot;
  const auto l = login();
  ASSERT_TRUE(create_sftp_directory_cached(slot, l, data_ + "/made"));
  EXPECT_TRUE(slot.session.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/made").c_str(), &st), 0);
  // The mask 07777 drops the file type. A umask of 0022 takes away write bits that 0755 does not
  // have, so 0755 is what remains.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~0022u);  // the server's umask applies

  auto again = create_sftp_directory_cached(slot, l, data_ + "/made");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "[SFTP(4)] failure");

  write("f.txt", "x");
  ASSERT_TRUE(rename_sftp_entry_cached(slot, l, data_ + "/f.txt", data_ + "/made/g.txt"));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/made/g.txt"));
  // Renaming onto a missing folder fails on both attempts; the second text is the one given.
  auto bad = rename_sftp_entry_cached(slot, l, data_ + "/made/g.txt", data_ + "/none/g.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "[SFTP(2)] no such file");
  // The first failure drops the connection, but the second returns before the reset, so the slot
  // keeps the connection opened for the retry.
  EXPECT_TRUE(slot.session.has_value());

  // A folder goes with its contents; a link to a folder goes alone.
  ::mkdir((data_ + "/made/sub").c_str(), 0755);
  write("made/sub/deep.txt", "y");
  ::mkdir((data_ + "/keep").c_str(), 0755);
  write("keep/k.txt", "k");
  ::symlink((data_ + "/keep").c_str(), (data_ + "/lnk").c_str());
  ASSERT_TRUE(delete_sftp_entries_cached(slot, l, {data_ + "/made", data_ + "/lnk"}));
  EXPECT_FALSE(std::filesystem::exists(data_ + "/made"));
  // Asks about the link itself; exists() would follow it to the folder, which is still there.
  EXPECT_FALSE(std::filesystem::is_symlink(data_ + "/lnk"));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/keep/k.txt"));

  // The second path fails; the retry then fails on the first, already gone.
  write("one.txt", "1");
  auto partly = delete_sftp_entries_cached(slot, l, {data_ + "/one.txt", data_ + "/missing"});
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().text(), "[SFTP(2)] no such file");
  // Nothing is rolled back: what was deleted before the failure stays deleted.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/one.txt"));
}

TEST_F(SftpSessionTest, ACachedConnectionThatStoppedAnsweringIsReplaced) {
  ASSERT_TRUE(server_.up());
  SessionSlot slot;
  const auto l = login();
  // Fills the slot, so that there is a cached connection to break.
  ASSERT_TRUE(list_sftp_directory_cached(slot, l, data_));
  // Break the cached connection under libssh2's feet.
  ::shutdown(slot.session->socket_fd(), SHUT_RDWR);
  // The probe in ensure_session gets no answer, so the dead connection is dropped and a new one
  // opened before the listing is first tried.
  auto listing = list_sftp_directory_cached(slot, l, data_);
  EXPECT_TRUE(listing) << listing.error().text();
}

TEST_F(SftpSessionTest, DownloadStreamsChunksAndEndsWithAnEmptyOne) {
  ASSERT_TRUE(server_.up());
  std::string big(40000, '\0');
  // The bytes repeat only every 256 positions and include zeros, so lost, shifted or
  // zero-terminated data shows up in the comparison. Byte 37, for example, is 259 cut to 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write("big.bin", big);
  write("empty", "");

  struct Case {
    const char* name;
    std::string expect;
  };
  for (const Case& c : {Case{"big.bin", big}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    auto channel = remote::ChunkChannel::make();
    auto size =
        start_sftp_download_ext(login(), data_ + "/" + c.name, remote::ChunkSender(channel));
    ASSERT_TRUE(size) << size.error().text();
    // An empty file must report a size of 0, which is different from no size at all.
    EXPECT_EQ(*size, std::optional<std::uint64_t>(c.expect.size()));
    std::string got;
    int empties = 0;
    // Ends when the channel has nothing more to give because the sender is gone, so anything sent
    // after the empty chunk would be seen too.
    while (auto m = channel->receive_blocking()) {
      ASSERT_FALSE(m->is_error) << m->data;
      if (m->data.empty()) {
        ++empties;
      } else {
        EXPECT_LE(m->data.size(), kStreamPiece);
        got += m->data;
      }
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(empties, 1);
  }

  auto channel = remote::ChunkChannel::make();
  auto missing =
      start_sftp_download_ext(login(), data_ + "/nope", remote::ChunkSender(channel));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "SFTP Stat: [SFTP(2)] no such file");
  EXPECT_FALSE(channel->receive_blocking());  // the sender went with the failure
}

TEST_F(SftpSessionTest, DownloadStopsWhenTheReceiverIsGone) {
  ASSERT_TRUE(server_.up());
  write("big.bin", std::string(400000, 'z'));
  auto channel = remote::ChunkChannel::make();
  ASSERT_TRUE(
      start_sftp_download_ext(login(), data_ + "/big.bin", remote::ChunkSender(channel)));
  // Waits for a first chunk, so that the reader is known to be running when the receiver goes
  // away.
  auto first = channel->receive_blocking();
  ASSERT_TRUE(first);
  channel->close_receiver();
  // The reader lets go of its sender once its next send fails.
  std::weak_ptr<remote::ChunkChannel> weak = channel;
  // Gives up the test's own reference; from here on only the reader's sender can keep the channel
  // alive.
  channel.reset();
  bool released = false;
  // Polls for at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !released; ++i) {
    released = weak.expired();
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
}

TEST_F(SftpSessionTest, UploadCopiesTheLocalFileAndLeavesTheRemoteAloneWhenItIsMissing) {
  ASSERT_TRUE(server_.up());
  const std::string local = tmp_ / "local.bin";
  std::string content(50000, 'q');
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(local) << content;
  ASSERT_TRUE(upload_sftp_file(login(), data_ + "/up.bin", local));
  EXPECT_EQ(virtualfs::testing::read_all(data_ + "/up.bin"), content);

  write("keep.txt", "old");
  auto r = upload_sftp_file(login(), data_ + "/keep.txt", tmp_ / "no-such-file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(virtualfs::testing::read_all(data_ + "/keep.txt"), "old");
}

// Names in the data folder holding ".part-", the temporary names of replacements.
std::vector<std::string> parts_in(const std::string& dir) {
  // Names come in the directory's own order, so a caller expecting several would have to sort
  // them.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST_F(SftpSessionTest, AReplacementCutOffIsTidiedByTheNextConnection) {
  ASSERT_TRUE(server_.up());
  write("f.txt", "old");
  {
    auto s = connect_sftp(login());
    ASSERT_TRUE(s) << s.error().text();
    // Declared after the session and so destroyed before it, as an SftpFile must not outlive its
    // session. The target is an ordinary file with one name, so the new content goes to a
    // temporary file beside it.
    auto r = begin_replace(*s, data_ + "/f.txt");
    ASSERT_TRUE(r) << r.error().text();
    // One MiB is below the four MiB of kWritesInFlight, so this may return with bytes still
    // unacknowledged when the connection breaks.
    ASSERT_TRUE(r->file->write_queued(std::string(1 << 20, 'n')));
    ::shutdown(s->socket_fd(), SHUT_RDWR);  // the connection breaks mid-transfer
    (void)r->file->write_queued(std::string(1 << 20, 'n'));
    // The failure also records the temporary file under this account, which is how the next
    // connection knows what to remove.
    EXPECT_FALSE(finish_replace(*s, *r, std::nullopt));
  }
  EXPECT_EQ(virtualfs::testing::read_all(data_ + "/f.txt"), "old");
  EXPECT_EQ(parts_in(data_).size(), 1u);  // the broken connection could not remove it
  // Has to log in to the same account, since leftovers are kept per account.
  auto next = connect_sftp(login());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(parts_in(data_).empty());
  EXPECT_EQ(virtualfs::testing::read_all(data_ + "/f.txt"), "old");
}

// A connection that breaks between moving the old file aside and renaming the new one in
// leaves the target's name empty; the next connection puts the old file back. Where the new
// one did take the name, the old one is removed.
TEST_F(SftpSessionTest, AnOldFileLeftAsideGoesBackUnderItsName) {
  ASSERT_TRUE(server_.up());
  // Connects before anything is remembered, so this login cannot tidy the leftovers set up below;
  // it is needed only for its account text.
  auto first = connect_sftp(login());
  ASSERT_TRUE(first) << first.error().text();
  const std::string account = first->account();
  EXPECT_EQ(account, "root@127.0.0.1:" + std::to_string(server_.port()));

  write(".g.txt.part-1", "old g");  // moved aside
  write(".g.txt.part-2", "new g");  // not renamed in
  // The fields are the temporary file, the old file moved aside and the target. As g.txt does not
  // exist, the next connection renames .part-1 back to it and removes .part-2.
  remote::remember_leftover(
      account, {data_ + "/.g.txt.part-2", data_ + "/.g.txt.part-1", data_ + "/g.txt"});
  write("h.txt", "new h");          // renamed in
  write(".h.txt.part-3", "old h");  // still aside
  // The temporary name is empty because the new file already took its place. As h.txt exists, the
  // old file aside is removed instead of being put back.
  remote::remember_leftover(account, {{}, data_ + "/.h.txt.part-3", data_ + "/h.txt"});
  // Another account's leftovers are not this connection's to touch.
  write(".k.txt.part-4", "someone's");
  remote::remember_leftover("ann@127.0.0.1:1", {data_ + "/.k.txt.part-4", {}, {}});

  auto next = connect_sftp(login());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(virtualfs::testing::read_all(data_ + "/g.txt"), "old g");
  EXPECT_EQ(virtualfs::testing::read_all(data_ + "/h.txt"), "new h");
  EXPECT_EQ(parts_in(data_), std::vector<std::string>{".k.txt.part-4"});
  (void)remote::take_leftovers("ann@127.0.0.1:1");
}

}  // namespace
}  // namespace virtualfs::fs_sftp
