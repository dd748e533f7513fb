// The WebDAV provider and client against Apache's mod_dav_fs on loopback, started per test
// process in a temporary folder.

#include "virtualfs/webdav/webdav_provider.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"
#include "provider/testing/run_task.hpp"
#include "virtualfs/remote/remote_frame.hpp"
#include "virtualfs/testing/loopback_ports.hpp"
#include "virtualfs/testing/transfer_checks.hpp"
#include "virtualfs/webdav/webdav_client.hpp"

namespace virtualfs {
namespace {

namespace net = boost::asio;
namespace stdfs = std::filesystem;
using fm_core::Bytes;
using fm_core::RemoteFileEntry;
using fm_core::rpc::ProviderPtr;
using fs_webdav::WebdavParams;
using om_platform::testing::read_text;
using om_platform::testing::ScopedEnv;
using om_platform::testing::TempDir;
using om_platform::testing::wait_until;
using om_platform::testing::write_text;
using testing::free_port;
using testing::port_open;
using fm_core::testing::run;

// The recursive iterator yields what lies below the path but not the path itself, so the top
// folder is changed on its own first. lchown changes a symbolic link rather than the file it
// points to.
void chown_tree(const std::string& path, uid_t uid, gid_t gid) {
  ::lchown(path.c_str(), uid, gid);
  for (const auto& e : stdfs::recursive_directory_iterator(path)) {
    ::lchown(e.path().c_str(), uid, gid);
  }
}

// Apache with mod_dav_fs: /dav open to all, /private behind Basic authentication (user
// "ann", password "s3cret"), /readonly refusing every change, and redirects: /moved (301),
// /found (302) and /temp (307) to /dav, /loop to itself, /away to /private on another host
// name of the same server.
// Stops a test server: SIGTERM, then SIGKILL if it has not gone within five seconds (an
// Apache still starting up can miss the first signal).
void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  // 100 polls of 50 ms make the five seconds. WNOHANG returns 0 while the child still runs and its
  // pid once it is gone, which also reaps it, so the early return leaves no zombie behind.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(50'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Owns the temporary folder with the configuration, keys and shared files, and the Apache process
// serving them. The destructor body stops the process before the members go, so the folder
// outlives the server that uses it.
class DavServer {
 public:
  DavServer() {
    // Only root is served. lock holds the DAV lock database, run the pid file and mutexes; both
    // stay outside the document root so that no listing shows them.
    for (const char* d : {"root", "root/dav", "root/private", "root/readonly", "lock", "run"}) {
      stdfs::create_directories(dir_ / d);
    }
    ::chmod((dir_ / "root").c_str(), 0755);
    (void)!std::system(("htpasswd -bc " + dir_ / "htpasswd" + " ann s3cret 2>/dev/null").c_str());
    const std::string d = dir_.path();
    (void)!std::system(("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                        "-keyout " +
                        d + "/key.pem -out " + d +
                        "/cert.pem -days 2 "
                        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                           .c_str());
    // A port found free can be taken before Apache binds it, so each attempt uses a fresh pair.
    // start() sets pid_ only on success, which ends the loop; after five failures pid_ stays at -1
    // and up() answers false.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(free_port(), free_port());
  }
  // Two copies would hold the same pid, and both destructors would signal it.
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;
  ~DavServer() {
    if (pid_ > 0) stop_child(pid_);
  }

  bool up() const { return pid_ > 0; }
  // The area is the first path component. An empty one gives the server's root with a trailing
  // slash, from which one provider can reach /dav and /readonly together.
  std::string base(std::string_view area = "dav") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(area);
  }
  // The same share over TLS with a self-signed certificate.
  std::string tls_base() const { return "https://127.0.0.1:" + std::to_string(tls_port_) + "/dav"; }
  // The server's file for a path under /dav.
  std::string file(std::string_view path) const { return dir_ / ("root/dav" + std::string(path)); }
  // Creates files and folders under /dav for the server's user; `text` absent makes a folder.
  void put(std::string_view path, std::optional<std::string> text = std::nullopt) const {
    const std::string p = file(path);
    // Tests whether a text was given, not whether it has characters: an empty string makes an
    // empty file, and only an absent one makes a folder.
    if (text) {
      // Missing parents are created too, so a test can put "/x/sub a/inner.txt" without first
      // making the folders above it.
      stdfs::create_directories(stdfs::path(p).parent_path());
      write_text(p, *text);
    } else {
      stdfs::create_directories(p);
    }
    // Whatever the test process has just created belongs to its own user. The server runs as
    // www-data and must be able to replace, move and delete it.
    hand_over();
  }
  void put_readonly(std::string_view name) const {
    // Written straight to the disk, because the server refuses PUT in this area.
    write_text(dir_ / ("root/readonly/" + std::string(name)), "keep");
    hand_over();
  }
  std::string readonly_file(std::string_view name) const {
    return dir_ / ("root/readonly/" + std::string(name));
  }

 private:
  // Gives the served tree and the lock folder to the user named in the configuration. On a system
  // without www-data getpwnam returns null and the owners are left alone.
  void hand_over() const {
    const passwd* pw = ::getpwnam("www-data");
    if (pw) chown_tree(dir_ / "root", pw->pw_uid, pw->pw_gid);
    if (pw) chown_tree(dir_ / "lock", pw->pw_uid, pw->pw_gid);
  }

  // Makes one attempt to run Apache on the two ports. pid_ is set only once the plain port accepts
  // a connection; on the other paths the child has been reaped and pid_ keeps its -1, which tells
  // the constructor to try again.
  void start(std::uint16_t port, std::uint16_t tls_port) {
    port_ = port;
    tls_port_ = tls_port;
    const std::string p = std::to_string(port);
    const std::string d = dir_.path();
    // Opening truncates the file, so a later attempt replaces the configuration and its old ports
    // completely.
    std::ofstream conf(dir_ / "httpd.conf");
    conf << "ServerRoot " << d << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << p << "\n";
    // mod_dav_fs builds on mod_dav, so dav has to be loaded before dav_fs.
    for (const char* m : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic",
                          "authz_user", "alias", "dav", "dav_fs", "mime", "socache_shmcb", "ssl"}) {
      conf << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
    }
    const std::string self = "http://127.0.0.1:" + p;
    conf << "TypesConfig /etc/mime.types\nUser www-data\nGroup www-data\n"
         << "PidFile " << d << "/run/httpd.pid\nDefaultRuntimeDir " << d << "/run\n"
         << "Mutex file:" << d << "/run\nErrorLog " << d << "/error.log\n"
         << "DocumentRoot " << d << "/root\nDavLockDB " << d << "/lock/DavLock\n"
         << "Redirect 301 /moved " << self << "/dav\n"
         << "Redirect 302 /found " << self << "/dav\n"
         << "Redirect 307 /temp " << self << "/dav\n"
         << "Redirect 302 /loop " << self << "/loop\n"
         << "Redirect 301 /away http://localhost:" << p << "/private\n"
         << "<Directory " << d << "/root>\n  Dav On\n  Require all granted\n</Directory>\n"
         << "<Directory " << d << "/root/private>\n  AuthType Basic\n  AuthName dav\n"
         << "  AuthUserFile " << d << "/htpasswd\n  Require valid-user\n</Directory>\n"
         << "<Directory " << d << "/root/readonly>\n  <LimitExcept GET HEAD OPTIONS PROPFIND>\n"
         << "    Require all denied\n  </LimitExcept>\n</Directory>\n"
         << "Listen 127.0.0.1:" << tls_port << "\n<VirtualHost 127.0.0.1:" << tls_port << ">\n"
         << "  SSLEngine on\n  SSLCertificateFile " << d << "/cert.pem\n"
         << "  SSLCertificateKeyFile " << d << "/key.pem\n</VirtualHost>\n";
    // Closing flushes the buffer; the child must find the whole configuration on disk when it
    // starts.
    conf.close();
    // The lock folder must belong to the server's user before Apache starts, since the lock
    // database is created there.
    hand_over();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // With -X Apache stays in the foreground as a single process, so the forked pid is the
      // server itself and the signals in stop_child reach it. If the exec fails, the child leaves
      // with 127 and the parent notices through waitpid.
      const std::string cf = dir_ / "httpd.conf";
      ::execl("/usr/sbin/apache2", "apache2", "-X", "-f", cf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // 200 rounds of 25 ms give the server about five seconds to answer. A child still silent after
    // that is killed and reaped below.
    for (int i = 0; i < 200; ++i) {
      if (port_open(port)) {
        pid_ = pid;
        return;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // could not start, e.g. port taken
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Declared first and therefore destroyed last, after the destructor body has stopped the server.
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  // Positive only for a server that has answered on its port. The checks for a positive value
  // matter: kill with -1 would signal every process the user may signal.
  pid_t pid_ = -1;
};

// GoogleTest builds a new fixture for each test, so every test gets its own Apache and an empty
// share, and no files carry over from one to the next.
class WebdavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the tests need not check the
    // server themselves.
    if (!server_.up()) GTEST_SKIP() << "apache2 with mod_dav_fs did not start";
  }
  ProviderPtr provider(std::string_view area = "dav", std::optional<std::string> user = {},
                       std::optional<std::string> pass = {}) {
    // The slash at the end of the base URL is deliberate: paths given to the provider begin with a
    // slash as well, and FixedAnswers expects the connection id to show the URL as given here.
    WebdavParams p{"share", server_.base(area) + "/", std::move(user), std::move(pass), {}};
    return fs_webdav::connect_webdav(p);
  }

  DavServer server_;
};

// Takes any result whose error has text(). A success becomes "<ok>", so comparing with an expected
// message fails readably instead of reading an error that is not there.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

// Sets access and modification time alike, in whole seconds, since HTTP dates carry no fractions.
void set_mtime(const std::string& path, std::int64_t secs) {
  timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ::utimes(path.c_str(), tv);
}

TEST_F(WebdavTest, ListsFoldersFirstWithSizesTimesAndEscapedNames) {
  server_.put("/x/sub b");
  server_.put("/x/sub a");
  server_.put("/x/sub a/inner.txt", "not listed");
  // In a URL an unescaped # would start a fragment, ? a query and % an escape, so each name breaks
  // if escaping or unescaping is missed. The empty file checks that a size of 0 is reported for a
  // file too.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"plain.txt", "hello"},
      {"#1 notes.txt", "0123456789"},
      {"100% sure?.txt", ""},
      {"ünïcode & spaces.txt", std::string(70000, 'x')},
  };
  for (const auto& [name, text] : files) server_.put("/x/" + name, text);
  // The times are set after the last put, because creating an entry inside a folder changes that
  // folder's own modification time.
  set_mtime(server_.file("/x/plain.txt"), 784903526);
  set_mtime(server_.file("/x/sub a"), 1700000000);

  auto fs = provider();
  auto got = run(fs->list_dir("/x"));
  ASSERT_TRUE(got) << error_of(got);
  // Two folders and four files. The reply to a PROPFIND on a folder also describes the folder
  // itself; that entry must be dropped, and inner.txt lies one level too deep.
  ASSERT_EQ(got->size(), 6u);
  // Folders first: whatever the reply order, no file precedes a folder.
  EXPECT_TRUE((*got)[0].is_dir && (*got)[1].is_dir);
  std::map<std::string, RemoteFileEntry> by_name;
  // Looked up by name because the order among entries of the same kind is not part of what is
  // checked.
  for (const auto& e : *got) by_name[e.name] = e;
  EXPECT_EQ(by_name["sub a"].size, 0u);
  EXPECT_EQ(by_name["sub a"].modified, 1700000000);
  EXPECT_TRUE(by_name["sub b"].is_dir);
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(by_name.count(name));
    EXPECT_FALSE(by_name[name].is_dir);
    EXPECT_EQ(by_name[name].size, text.size());
    EXPECT_FALSE(by_name[name].permissions);
  }
  EXPECT_EQ(by_name["plain.txt"].modified, 784903526);

  // The same folder with a trailing slash, and the share's root.
  auto again = run(fs->list_dir("/x/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 6u);
  auto root = run(fs->list_dir("/"));
  ASSERT_TRUE(root);
  // The share starts empty and everything above went below /x, so the root holds just that one
  // folder.
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "x");
}

TEST_F(WebdavTest, TimesInTheRepeatedDaylightSavingHourAreKept) {
  // The server is already running, so only this process, and with it the client's date handling,
  // sees the Berlin time zone.
  ScopedEnv tz("TZ", "Europe/Berlin");
  ::tzset();
  // 00:30 UTC on 27 Oct 2024 is 02:30 CEST, a wall-clock time Berlin shows twice that night.
  server_.put("/dst.txt", "x");
  set_mtime(server_.file("/dst.txt"), 1729989000);
  auto got = run(provider()->list_dir("/"));
  ASSERT_TRUE(got) << error_of(got);
  ASSERT_EQ(got->size(), 1u);
  // A conversion that goes through local time could take 02:30 for the second, winter-time one and
  // answer 1729992600, an hour too late.
  EXPECT_EQ((*got)[0].modified, 1729989000);
}

TEST_F(WebdavTest, ListingFailuresCarryTheirTexts) {
  auto missing = run(provider()->list_dir("/no/such"));
  EXPECT_EQ(error_of(missing), "WebDAV returned error status: 404 Not Found");
  EXPECT_EQ(missing.error().kind(), common::AppError::Kind::remote);

  // Nothing listens on a port that was just found free, so the connection is refused and there is
  // no HTTP status to report.
  WebdavParams closed{"", "http://127.0.0.1:" + std::to_string(free_port()), {}, {}, {}};
  auto refused = run(fs_webdav::connect_webdav(closed)->list_dir("/"));
  // rfind with position 0 matches at the start only, so this tests the prefix. The rest of the
  // text comes from the HTTP client and is only shown on failure.
  EXPECT_EQ(error_of(refused).rfind("HTTP PROPFIND failed: ", 0), 0u) << error_of(refused);

  // An unusable scheme does not make connect_webdav fail; the error appears with the first
  // request, in the same form as a refused connection.
  WebdavParams scheme{"", "file:///etc", {}, {}, {}};
  auto local = run(fs_webdav::connect_webdav(scheme)->list_dir("/"));
  EXPECT_EQ(error_of(local).rfind("HTTP PROPFIND failed: ", 0), 0u) << error_of(local);
}

TEST_F(WebdavTest, ServerCertificatesAreVerified) {
  WebdavParams p{"", server_.tls_base(), {}, {}, {}};
  auto got = run(fs_webdav::connect_webdav(p)->list_dir("/"));
  // The prefix shows that the request failed before any status came back, and the word
  // "certificate" that trust was the reason, not an unreachable port.
  const std::string text = error_of(got);
  EXPECT_EQ(text.rfind("HTTP PROPFIND failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

TEST_F(WebdavTest, ReadAndWriteWholeFilesWithProgress) {
  server_.put("/d");
  auto fs = provider();
  Bytes data(40000, '\0');
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, including zero and
  // line ends. Damage by text handling or by stopping at a zero byte would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::vector<std::uint64_t> written;
  auto put = run(
      fs->write_file("/d/blob.bin", data, 0600, [&](std::uint64_t n) { written.push_back(n); }));
  ASSERT_TRUE(put) << error_of(put);
  EXPECT_EQ(read_text(server_.file("/d/blob.bin")), data);
  ASSERT_FALSE(written.empty());
  // Progress counts are totals, not steps: 40000 bytes go out in pieces of 16384, giving 16384,
  // 32768 and at last 40000, the final piece being 7232 bytes.
  EXPECT_EQ(written.front(), 16384u);
  for (auto n : written) EXPECT_TRUE(n == 16384 || n == 32768 || n == 40000) << n;

  std::vector<std::uint64_t> read_progress;
  auto back =
      run(fs->read_file("/d/blob.bin", [&](std::uint64_t n) { read_progress.push_back(n); }));
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(*back, data);
  auto opt = run(fs->read_file_opt("/d/blob.bin", {}, true));
  ASSERT_TRUE(opt);
  EXPECT_EQ(*opt, data);

  // Overwriting, an empty file, and a name that needs escaping.
  ASSERT_TRUE(run(fs->write_file("/d/blob.bin", "short", std::nullopt, {})));
  EXPECT_EQ(read_text(server_.file("/d/blob.bin")), "short");
  // Shared by the empty write and the empty read below: with no bytes moved, neither may report
  // progress.
  bool called = false;
  ASSERT_TRUE(run(
      fs->write_file("/d/#empty 100%", "", std::nullopt, [&](std::uint64_t) { called = true; })));
  EXPECT_EQ(read_text(server_.file("/d/#empty 100%")), "");
  auto empty = run(fs->read_file("/d/#empty 100%", [&](std::uint64_t) { called = true; }));
  ASSERT_TRUE(empty) << error_of(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(called);

  auto missing = run(fs->read_file("/d/none.txt", {}));
  EXPECT_EQ(error_of(missing), "WebDAV GET returned error status: 404 Not Found");
  // The server answers 409 when the folder above the target is missing, which also shows that
  // write_file does not create parents.
  auto no_folder = run(fs->write_file("/nope/x.txt", "x", std::nullopt, {}));
  EXPECT_EQ(error_of(no_folder), "WebDAV returned error status: 409 Conflict");
}

TEST_F(WebdavTest, LargeReadArrivesWholeWithRunningCounts) {
  std::string big(24 * 1024 * 1024, '\0');
  // Marks the start of every 4096-byte block with its number, modulo 256. Blocks lost or swapped
  // within a stretch of 1 MiB therefore change the content and not just the length.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  server_.put("/big.bin", big);
  std::vector<std::uint64_t> counts;
  auto got = run(provider()->read_file("/big.bin", [&](std::uint64_t n) { counts.push_back(n); }));
  ASSERT_TRUE(got) << error_of(got);
  // Compared inside EXPECT_TRUE so that a failure does not print 24 MiB twice.
  EXPECT_TRUE(*got == big);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  for (auto n : counts) EXPECT_LT(n, big.size() + 1);
}

TEST_F(WebdavTest, AReaderKnowsTheContentLengthAndADroppedOneStopsTheBody) {
  constexpr std::uint64_t kBig = 400ULL << 20;
  server_.put("/big.bin", "");
  // Extending the file leaves a hole that reads as zeros, so 400 MiB are served without being
  // written to the disk first.
  stdfs::resize_file(server_.file("/big.bin"), kBig);
  const std::uint64_t before = testing::bytes_read_by_this_process();
  auto first = run(testing::read_chunks(provider(), "/big.bin", 1));
  EXPECT_EQ(first.size, std::optional<std::uint64_t>(kBig));
  EXPECT_EQ(first.bytes.size(), fm_core::rpc::kTransferChunk);
  // The reader is gone after one chunk. Had the rest of the body still been fetched, the count
  // would climb past 64 MiB towards 400 MiB; the wait is expected to run out without that.
  EXPECT_FALSE(wait_until(
      [&] { return testing::bytes_read_by_this_process() - before > (64ULL << 20); }, 1500));
  // Reading whole files has an upper bound: the 24 MiB of the previous test pass, while 400 MiB
  // are refused with a text of their own.
  auto whole = run(provider()->read_file("/big.bin", {}));
  EXPECT_EQ(error_of(whole), remote::kWholeReadTooLarge);
}

TEST_F(WebdavTest, NewContentsTakeTheOldFilesPlaceOnlyAtCommit) {
  server_.put("/f.bin", "old content");
  const auto folder = stdfs::path(server_.file("/f.bin")).parent_path();
  // With false as the last argument the writer is dropped without a commit. Two chunks have been
  // written by then, yet the old file must still be in place.
  EXPECT_EQ(run(testing::write_chunks(provider(), "/f.bin", 2, 'a', false)), "");
  EXPECT_EQ(read_text(server_.file("/f.bin")), "old content");
  // The part file of an abandoned write may disappear a little after the call returns, hence the
  // wait. After a commit it must be gone at once, as checked below.
  EXPECT_TRUE(wait_until([&] { return testing::part_files_in(folder).empty(); }));
  EXPECT_EQ(run(testing::write_chunks(provider(), "/f.bin", 3, 'b', true)), "");
  EXPECT_EQ(read_text(server_.file("/f.bin")), std::string(3 * fm_core::rpc::kTransferChunk, 'b'));
  EXPECT_TRUE(testing::part_files_in(folder).empty());
  // The first 30 characters are exactly the fixed part of the message, so the status that follows
  // is left open.
  EXPECT_EQ(run(testing::write_chunks(provider("readonly"), "/x.bin", 1, 'c', true)).substr(0, 30),
            "WebDAV returned error status: ");
}

TEST_F(WebdavTest, CreateDeleteAndRename) {
  server_.put("/a");
  auto fs = provider();
  // The slash after the parent must not upset the joining of the two parts: the new folder is
  // /a/b.
  ASSERT_TRUE(run(fs->create_directory("/a/", "b", 0700)));
  EXPECT_TRUE(stdfs::is_directory(server_.file("/a/b")));
  // A name that begins with a slash replaces the parent instead of being appended, so this creates
  // /c and not /a/c.
  ASSERT_TRUE(run(fs->create_directory("/a", "/c", std::nullopt)));
  EXPECT_TRUE(stdfs::is_directory(server_.file("/c")));
  ASSERT_TRUE(run(fs->create_directory("/a", "with space #", std::nullopt)));
  EXPECT_TRUE(stdfs::is_directory(server_.file("/a/with space #")));
  // WebDAV answers MKCOL on an existing resource with 405, and the provider passes that on instead
  // of treating the folder as created.
  auto twice = run(fs->create_directory("/a", "b", std::nullopt));
  EXPECT_EQ(error_of(twice), "WebDAV returned error status: 405 Method Not Allowed");

  server_.put("/a/b/f.txt", "f");
  // The target travels in a request header, not in the request line, so its space and percent sign
  // need escaping there too.
  ASSERT_TRUE(run(fs->rename_entry("/a/b/f.txt", "/c/g 1%.txt")));
  EXPECT_FALSE(stdfs::exists(server_.file("/a/b/f.txt")));
  EXPECT_EQ(read_text(server_.file("/c/g 1%.txt")), "f");
  ASSERT_TRUE(run(fs->rename_entry("/c", "/a/c2")));
  EXPECT_EQ(read_text(server_.file("/a/c2/g 1%.txt")), "f");
  auto gone = run(fs->rename_entry("/missing", "/x"));
  EXPECT_EQ(error_of(gone), "WebDAV returned error status: 404 Not Found");

  // A folder goes with its contents.
  ASSERT_TRUE(run(fs->delete_entries({"/a/c2"})));
  EXPECT_FALSE(stdfs::exists(server_.file("/a/c2")));
}

// MOVE without an Overwrite header: the server replaces the target.
TEST_F(WebdavTest, RenameReplacesAnExistingFile) {
  server_.put("/x.txt", "new");
  server_.put("/y.txt", "old");
  auto fs = provider();
  auto onto = run(fs->rename_entry("/x.txt", "/y.txt"));
  ASSERT_TRUE(onto) << error_of(onto);
  EXPECT_EQ(read_text(server_.file("/y.txt")), "new");
  EXPECT_FALSE(stdfs::exists(server_.file("/x.txt")));
}

TEST_F(WebdavTest, DeleteStopsAtTheFirstRefusal) {
  server_.put("/one.txt", "1");
  server_.put("/three.txt", "3");
  server_.put_readonly("two.txt");
  // Rooted at the server itself, so that a single call can name entries both in /dav and in
  // /readonly.
  WebdavParams p{"", server_.base(""), {}, {}, {}};
  auto fs = fs_webdav::connect_webdav(p);
  // Entries are deleted in the order given. one.txt is gone before the refusal and is not
  // restored, and three.txt is not attempted.
  auto r = run(fs->delete_entries({"/dav/one.txt", "/readonly/two.txt", "/dav/three.txt"}));
  EXPECT_EQ(error_of(r), "WebDAV returned error status: 403 Forbidden");
  EXPECT_FALSE(stdfs::exists(server_.file("/one.txt")));
  EXPECT_TRUE(stdfs::exists(server_.readonly_file("two.txt")));
  EXPECT_TRUE(stdfs::exists(server_.file("/three.txt")));
}

TEST_F(WebdavTest, BasicAuthentication) {
  auto good = run(provider("private", "ann", "s3cret")->list_dir("/"));
  EXPECT_TRUE(good) << error_of(good);
  // Leaves a file behind for the refused reads below, so their 401 concerns the credentials and
  // not a missing file.
  ASSERT_TRUE(run(provider("private", "ann", "s3cret")->write_file("/in.txt", "x", {}, {})));

  // User and password are optional separately, because an empty password and an absent one are
  // different inputs.
  struct Case {
    const char* name;
    std::optional<std::string> user, pass;
  };
  const Case kCases[] = {
      {"wrong password", "ann", "nope"},
      {"empty password is still sent", "ann", ""},
      {"user without password sends nothing", "ann", std::nullopt},
      {"no user", std::nullopt, "s3cret"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fs = provider("private", c.user, c.pass);
    EXPECT_EQ(error_of(run(fs->list_dir("/"))), "WebDAV returned error status: 401 Unauthorized");
    EXPECT_EQ(error_of(run(fs->read_file("/in.txt", {}))),
              "WebDAV GET returned error status: 401 Unauthorized");
  }
}

TEST_F(WebdavTest, RedirectsRepeatTheSameMethod) {
  server_.put("/r");
  server_.put("/r/old.txt", "old");
  for (const char* area : {"moved", "found", "temp"}) {
    SCOPED_TRACE(area);
    auto fs = provider(area);
    auto listed = run(fs->list_dir("/r"));
    ASSERT_TRUE(listed) << error_of(listed);
    EXPECT_FALSE(listed->empty());
    // The name starts with a slash, so create_directory takes it as the full path, and the same
    // string serves for the check on disk and the deletion. The area in it keeps the rounds apart.
    const std::string folder = std::string("/r/new-") + area;
    ASSERT_TRUE(run(fs->create_directory("/r", folder, std::nullopt)));
    EXPECT_TRUE(stdfs::is_directory(server_.file(folder)));
    ASSERT_TRUE(run(fs->delete_entries({folder})));
    EXPECT_FALSE(stdfs::exists(server_.file(folder)));
    auto read = run(fs->read_file("/r/old.txt", {}));
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, "old");
  }

  // A whole body is sent again, as a PUT after every kind of redirect (a GET in its place
  // would answer success for a file never written); a streamed body cannot be sent again, so
  // the redirect is the answer.
  for (const char* area : {"moved", "found", "temp"}) {
    SCOPED_TRACE(area);
    const std::string name = std::string("/r/whole-") + area;
    // The body is the area's own name, so the file read back shows which redirect its content came
    // through.
    auto whole = run(fs_webdav::upload_webdav_file({server_.base(area), {}, {}, {}}, name, area));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(read_text(server_.file(name)), area);
  }
  // write_file streams its body, so the 307 comes back to the caller as an error, while
  // upload_webdav_file above got through the same redirect.
  auto streamed = run(provider("temp")->write_file("/r/streamed.txt", "s", {}, {}));
  EXPECT_EQ(error_of(streamed), "WebDAV returned error status: 307 Temporary Redirect");

  // /loop redirects to itself. The client has to give up by itself, and that counts as a failed
  // request, not as a 302 answer.
  auto loop = run(provider("loop")->list_dir("/"));
  EXPECT_EQ(error_of(loop).rfind("HTTP PROPFIND failed: ", 0), 0u) << error_of(loop);
  EXPECT_NE(error_of(loop).find("redirect"), std::string::npos) << error_of(loop);

  // Credentials are not sent on to another host.
  auto away = run(provider("away", "ann", "s3cret")->list_dir("/"));
  // The target is /private on the same server, which would accept these credentials. The 401
  // therefore shows that they were withheld.
  EXPECT_EQ(error_of(away), "WebDAV returned error status: 401 Unauthorized");
}

// Answers every request with a good head announcing 100,000 bytes, sends the start of a
// multistatus body and hangs up: a body that breaks off.
constexpr const char* kBrokenBody = R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        d = c.recv(65536)
        if not d:
            break
        data += d
    status = b"207 Multi-Status" if data.startswith(b"PROPFIND") else b"200 OK"
    c.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 100000\r\n"
              b"Content-Type: application/xml\r\n\r\n"
              b"<?xml version='1.0'?><D:multistatus xmlns:D='DAV:'>")
    c.close()
)";

// Answers PROPFIND with 207 Multi-Status, keeping connections alive. The request's path
// picks the body: one that is no multistatus (what a misconfigured proxy or a server that is
// no WebDAV server sends), or, for any other path, a listing of one file named after the
// number of connections accepted so far, so a listing tells whether its request came on a
// new connection.
constexpr const char* kPropfindPeer = R"(
import http.server
BODIES = {
    "/garbage": b"\x00\x01 not xml",
    "/html": b"<!DOCTYPE html>\n<html><head><meta charset='utf-8'></head><body>Welcome</body></html>",
    "/empty": b"",
}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    accepted = 0
    def setup(self):
        H.accepted += 1
        super().setup()
    def log_message(self, *args):
        pass
    def do_PROPFIND(self):
        listing = ("<D:multistatus xmlns:D='DAV:'><D:response><D:href>/conn-%d</D:href>"
                   "</D:response></D:multistatus>" % H.accepted).encode()
        body = BODIES.get(self.path.rstrip("/"), listing)
        self.send_response(207)
        self.send_header("Content-Type", "text/html" if self.path == "/html" else "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// A server on loopback made of a Python script that prints its port first.
class ScriptServer {
 public:
  // Starts the script and waits for the port number on its standard output. Both scripts listen
  // before they print it, so once the line has arrived connections are accepted and no polling is
  // needed.
  explicit ScriptServer(const char* script) {
    int fds[2];
    // Without a pipe nothing is started: port_ stays 0 and up() answers false.
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // The child's standard output becomes the write end of the pipe. Both original descriptors are
    // closed, leaving that copy as the only one the script holds.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/usr/bin/python3", "python3", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so a script that dies before printing, or a failed
    // exec, ends the read with end-of-file instead of blocking. The line is then empty and atoi
    // makes it port 0.
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;
  // Goes by the pid and not by up(), so a child that never reported a port is stopped and reaped
  // too.
  ~ScriptServer() {
    if (pid_ > 0) stop_child(pid_);
  }
  bool up() const { return port_ != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST(WebdavClient, RepeatedRequestsReuseTheirConnection) {
  ScriptServer server(kPropfindPeer);
  if (!server.up()) GTEST_SKIP() << "python3 did not start";
  WebdavParams p{"", server.base(), {}, {}, {}};
  auto fs = fs_webdav::connect_webdav(p);
  // The peer names the listed file after the number of connections it has accepted. A second
  // connection would show up as conn-2, so three times conn-1 means that all requests shared one.
  for (int i = 0; i < 3; ++i) {
    auto got = run(fs->list_dir("/"));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, "conn-1");
  }
}

TEST(WebdavNotAMultistatus, A207ThatIsNoMultistatusFailsInsteadOfListingNothing) {
  ScriptServer server(kPropfindPeer);
  if (!server.up()) GTEST_SKIP() << "python3 did not start";
  WebdavParams p{"", server.base(), {}, {}, {}};
  auto fs = fs_webdav::connect_webdav(p);
  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"/garbage", "WebDAV PROPFIND reply is not XML: not well-formed (invalid token) at line 1"},
      {"/html", "WebDAV PROPFIND reply is not XML: mismatched tag at line 2"},
      {"/empty", "WebDAV PROPFIND reply is not XML: no element found at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = run(fs->list_dir(c.path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().kind(), common::AppError::Kind::remote);
  }
  // A good listing after three bad bodies, and still on conn-1: rejecting a body costs neither the
  // provider nor its connection.
  auto fine = run(fs->list_dir("/fine"));
  ASSERT_TRUE(fine) << fine.error().text();
  ASSERT_EQ(fine->size(), 1u);
  EXPECT_EQ((*fine)[0].name, "conn-1");
}

TEST(WebdavBrokenBody, ReadsThatBreakOffFail) {
  ScriptServer server(kBrokenBody);
  if (!server.up()) GTEST_SKIP() << "python3 did not start";
  WebdavParams p{"", server.base(), {}, {}, {}};
  auto fs = fs_webdav::connect_webdav(p);
  auto read = run(fs->read_file("/f.bin", {}));
  // The peer announces 100000 bytes under a good status and sends far fewer. The failure must come
  // from reading the body, since the head gives no hint of it.
  ASSERT_FALSE(read);
  // The client's own description, with no prefix of ours.
  EXPECT_NE(read.error().text(), "");
  EXPECT_EQ(read.error().text().rfind("HTTP ", 0), std::string::npos) << read.error().text();
  EXPECT_EQ(read.error().kind(), common::AppError::Kind::remote);
  // A listing that breaks off in the same way does get a prefix, unlike the read above.
  auto listed = run(fs->list_dir("/"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text().rfind("Failed to read XML body: ", 0), 0u)
      << listed.error().text();
}

TEST_F(WebdavTest, FixedAnswers) {
  auto fs = provider("dav", "ann", "pw");
  EXPECT_EQ(fs->connection_id(), "webdav://ann@" + server_.base() + "/");
  EXPECT_EQ(fs->display_name(), "share");
  // An empty user and, further down, an absent one both leave a bare @ in the id. The password
  // does not appear in it.
  EXPECT_EQ(provider("dav", "")->connection_id(), "webdav://@" + server_.base() + "/");
  WebdavParams unnamed{"", "https://h/dav", {}, {}, {}};
  auto u = fs_webdav::connect_webdav(unnamed);
  // Without a name of its own the share is shown by its URL.
  EXPECT_EQ(u->display_name(), "https://h/dav");
  EXPECT_EQ(u->connection_id(), "webdav://@https://h/dav");
  for (const char* root : {"", "/", "\\"})
    EXPECT_EQ(fs->get_icon(root), "/com/ombrel/gtk/netdrive.svg");
  // Only the empty path, a single slash and a single backslash count as the share's root; a double
  // slash is already treated as a folder.
  for (const char* sub : {"//", "/pub"}) EXPECT_EQ(fs->get_icon(sub), "/com/ombrel/gtk/folder.svg");
  EXPECT_EQ(fs->content_wait(), std::chrono::seconds(20));
  EXPECT_FALSE(fs->is_local() || fs->is_read_only() || fs->is_root_fs());
  EXPECT_FALSE(fs->get_ssh_connection_command("/"));
  EXPECT_EQ(fs->as_any(), fs.get());
  // The file exists, so the errors that follow come from the missing operations and not from a
  // missing path.
  server_.put("/exists.txt", "x");
  EXPECT_EQ(error_of(run(fs->get_permissions("/exists.txt"))), "Not implemented");
  EXPECT_EQ(error_of(run(fs->set_permissions("/exists.txt", 0644))), "Not implemented");
  EXPECT_EQ(error_of(run(fs->duplicate_entry("/exists.txt", "/b"))), "Not implemented");
  EXPECT_EQ(error_of(run(fs->extract_archive("/exists.txt"))), "Not implemented");
  EXPECT_EQ(error_of(run(fs->compress_to_archive("/exists.txt", "/a.zip"))), "Not implemented");
  // Empty segments are dropped: the doubled and the trailing slash leave just a and b.
  EXPECT_EQ(fs->get_path_segments("/a//b/").size(), 2u);
}

// Download and upload jobs: their only outcome is a line on standard error (and the file).
class WebdavJobTest : public WebdavTest {
 protected:
  void SetUp() override {
    WebdavTest::SetUp();
    // The skip in the base class only returns from its own SetUp, so this one has to check for it
    // before going on.
    if (IsSkipped()) return;
    stdfs::create_directories(home_ / "dl");
    stdfs::create_directories(home_ / "bin");
    stdfs::create_directories(home_ / "config");
    write_text(home_ / "config/user-dirs.dirs",
               "# made by a test\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n");
    // Stands in for the desktop's opener: it appends its argument to a file the tests can read, so
    // they see what was opened and how often.
    write_text(home_ / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + home_ / "opened" + "\"\n",
               0755);
    env_.emplace_back("HOME", home_.path());
    env_.emplace_back("XDG_CONFIG_HOME", home_ / "config");
    env_.emplace_back("XDG_DOWNLOAD_DIR", std::nullopt);
    // PATH holds only the stub, so no real opener can start. The stub names its shell by full
    // path, and the server's tools ran earlier, in the fixture's constructor.
    env_.emplace_back("PATH", home_ / "bin");
  }

  // Runs a job started by `start` on a fresh executor until it has finished; answers what it
  // wrote on standard error.
  std::string run_job(const std::function<void(ProviderPtr)>& start,
                      std::string_view area = "dav") {
    // The provider is given this context's executor, and run() returns once no work is left there.
    // The job is therefore over when the captured text is collected.
    net::io_context ioc;
    WebdavParams p{"share", server_.base(area), {}, {}, {}};
    auto fs = fs_webdav::connect_webdav(p, ioc.get_executor());
    ::testing::internal::CaptureStderr();
    start(fs);
    fs.reset();  // the job does not need its provider
    ioc.run();
    return ::testing::internal::GetCapturedStderr();
  }

  // Declared before env_, so the variables are restored before the folder they point to is
  // removed.
  TempDir home_;
  // A list builds each guard in place and does not move it when more are added.
  std::list<ScopedEnv> env_;
};

TEST_F(WebdavJobTest, DownloadLandsInTheDownloadFolderAndIsOpened) {
  server_.put("/x/report 1.txt", "report");
  const std::string err =
      run_job([](ProviderPtr fs) { fs->request_file_download("/x/report 1.txt"); });
  const std::string target = home_ / "dl/report 1.txt";
  EXPECT_EQ(err, "[info] Download Complete: Successfully downloaded file to " + target + "\n");
  EXPECT_EQ(read_text(target), "report");
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the downloaded file is expected to have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ((om_platform::testing::mode_of(target) & 0777), 0666u & ~mask);
  // The opener is a process of its own and may finish after the job, so its record is waited for.
  EXPECT_TRUE(wait_until([&] { return read_text(home_ / "opened") == target + "\n"; }));
  EXPECT_EQ(om_platform::testing::readdir_order(home_ / "dl").size(), 1u);  // no temporary left
}

TEST_F(WebdavJobTest, FailedDownloadReportsAndKeepsAnExistingFile) {
  // Exists only locally; the server has no such file. The failed download must neither replace nor
  // remove it.
  write_text(home_ / "dl/gone.txt", "older copy");
  const std::string err = run_job([](ProviderPtr fs) { fs->request_file_download("/gone.txt"); });
  EXPECT_EQ(err, "[error] Download Error: WebDAV GET returned error status: 404 Not Found\n");
  EXPECT_EQ(read_text(home_ / "dl/gone.txt"), "older copy");
  EXPECT_EQ(om_platform::testing::readdir_order(home_ / "dl").size(), 1u);
  EXPECT_FALSE(stdfs::exists(home_ / "opened"));
}

TEST_F(WebdavJobTest, DownloadThatBreaksOffKeepsAnExistingFile) {
  ScriptServer broken(kBrokenBody);
  if (!broken.up()) GTEST_SKIP() << "python3 did not start";
  write_text(home_ / "dl/f.bin", "older copy");
  // run_job is tied to the Apache server, so its steps are repeated here with the script server.
  net::io_context ioc;
  WebdavParams p{"", broken.base(), {}, {}, {}};
  auto fs = fs_webdav::connect_webdav(p, ioc.get_executor());
  ::testing::internal::CaptureStderr();
  fs->request_file_download("/f.bin");
  ioc.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[error] Download Error: ", 0), 0u) << err;
  EXPECT_EQ(read_text(home_ / "dl/f.bin"), "older copy");
  // Only the older copy is left: the part received before the break must not stay behind under
  // another name.
  EXPECT_EQ(om_platform::testing::readdir_order(home_ / "dl").size(), 1u);
}

TEST_F(WebdavJobTest, WithoutADownloadFolderTheFileLandsInTheTemporaryFolder) {
  ::unlink((home_ / "config/user-dirs.dirs").c_str());
  TempDir tmp;
  // With neither the variable nor the user-dirs file naming a download folder, TMPDIR decides
  // where the file goes.
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  server_.put("/t.txt", "t");
  const std::string err = run_job([&](ProviderPtr fs) { fs->request_file_download("/t.txt"); });
  EXPECT_EQ(read_text(tmp / "t.txt"), "t");
  // The message has to name the place actually used, since the user would not look there
  // unprompted.
  EXPECT_NE(err.find(tmp / "t.txt"), std::string::npos) << err;
}

TEST_F(WebdavJobTest, UploadsReachTheJoinedTargetAndReportOnlyFailures) {
  server_.put("/up");
  const std::string local = home_ / "local.txt";
  write_text(local, "payload");
  struct Case {
    const char* dir;
    const char* name;
    const char* lands;
  };
  // Target paths are joined as in create_directory: one slash between the parts whether or not the
  // folder ends in one, and a name starting with a slash replaces the folder, so /elsewhere need
  // not exist.
  const Case kCases[] = {
      {"/up", "a.txt", "/up/a.txt"},
      {"/up/", "b.txt", "/up/b.txt"},
      {"/elsewhere", "/up/c d.txt", "/up/c d.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lands);
    const std::string err =
        run_job([&](ProviderPtr fs) { fs->trigger_file_upload(c.dir, c.name, local); });
    // Unlike a download, a successful upload prints nothing, so any text here means failure.
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_text(server_.file(c.lands)), "payload");
  }

  // The empty area roots the provider at the server, which makes /readonly reachable as an
  // ordinary folder.
  const std::string refused =
      run_job([&](ProviderPtr fs) { fs->trigger_file_upload("/readonly", "x.txt", local); }, "");
  EXPECT_EQ(refused, "[error] Upload Error: WebDAV returned error status: 403 Forbidden\n");
  // Here the local file is missing, so the message carries the system's error text and number
  // instead of an HTTP status.
  const std::string unreadable =
      run_job([&](ProviderPtr fs) { fs->trigger_file_upload("/up", "x.txt", home_ / "missing"); });
  EXPECT_EQ(unreadable, "[error] Upload Error: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace virtualfs
