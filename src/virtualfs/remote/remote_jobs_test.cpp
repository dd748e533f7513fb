/*
 * Checks the remote jobs at three levels: the path helpers alone, write_download fed by a thread
 * through a channel, and whole jobs against an FTP server on the loopback address. The channel
 * tests play the transfer's part and then look at the target, its folder or the error text. The
 * FTP tests keep the server's root apart from a local temporary folder and compare file contents
 * as well as the exact report line.
 */
#include "virtualfs/remote/remote_jobs.hpp"

#include <sstream>
#include <stdlib.h>
#include <thread>

#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"
#include "virtualfs/ftp/testing/ftp_test_peers.hpp"
#include "virtualfs/i18n/i18n.hpp"

namespace virtualfs::remote {
namespace {

namespace fs = std::filesystem;
using remote::ChunkChannel;
using remote::ChunkMessage;
using remote::ChunkSender;
using om_platform::testing::ScopedEnv;
using testing::PyFtpd;
using testing::read_text;
using testing::write_text;

TEST(RemoteJobNames, DownloadFileName) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"/pub/file.txt", "file.txt"}, {"/pub/dir/", "dir"},     {"name", "name"},
      {"", "downloaded_file"},       {"/", "downloaded_file"}, {"/pub/..", "downloaded_file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(download_file_name(c.path), c.want);
  }
}

TEST(RemoteJobNames, JoinRemotePath) {
  struct Case {
    std::string_view dir, name, want;
  };
  // The last case joins a name with the byte ff, which is never valid UTF-8; it comes back as the
  // replacement character U+FFFD, whose encoding is ef bf bd.
  const Case cases[] = {{"/up", "f.txt", "/up/f.txt"},
                        {"/up/", "f.txt", "/up/f.txt"},
                        {"", "f.txt", "f.txt"},
                        {"/up", "/abs.txt", "/abs.txt"},
                        {"/up", "bad\xff", "/up/bad\xef\xbf\xbd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_remote_path(c.dir, c.name), c.want);
  }
}

TEST(RemoteJobNames, DownloadFolderFallsBackToTemp) {
  // An empty home of the test's own keeps the real user's settings out of the result. With both
  // XDG variables unset, the lookup can only go to .config under this folder.
  const fs::path home = testing::make_temp_dir();
  ScopedEnv h("HOME", home.string());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv d("XDG_DOWNLOAD_DIR", std::nullopt);
  EXPECT_EQ(download_folder(), fs::temp_directory_path());
  fs::create_directories(home / ".config");
  write_text(home / ".config" / "user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  // "Dl" is never created: download_folder answers with the configured path without asking whether
  // it exists.
  EXPECT_EQ(download_folder(), home / "Dl");
  // Indented lines count; the home folder itself switches the download folder off.
  write_text(home / ".config" / "user-dirs.dirs", "  XDG_DOWNLOAD_DIR=\"$HOME/In\"\n");
  EXPECT_EQ(download_folder(), home / "In");
  write_text(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  EXPECT_EQ(download_folder(), fs::temp_directory_path());
  fs::remove_all(home);
}

// Feeds `messages` from a thread, as a transfer does.
std::thread feed(const std::shared_ptr<ChunkChannel>& channel, std::vector<ChunkMessage> messages) {
  // The closure owns the sender, so the channel's sending end closes when the thread finishes. The
  // "sender gone" case relies on this: its one chunk is followed by a closed channel and no end
  // marker.
  return std::thread([sender = ChunkSender(channel), messages = std::move(messages)]() mutable {
    for (auto& m : messages) sender.send(std::move(m));
  });
}

TEST(WriteDownload, ReplacesOnlyAfterTheEndMarker) {
  const fs::path dir = testing::make_temp_dir();
  const fs::path target = dir / "file.bin";
  // Written once for all cases, so their order matters: both failing cases must find this text
  // untouched before the last one replaces it.
  write_text(target, "old content");
  struct Case {
    std::string_view name;
    std::vector<ChunkMessage> messages;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"broken off",
       {ChunkMessage::chunk("new "), ChunkMessage::error("Connection reset")},
       false,
       "old content"},
      {"sender gone", {ChunkMessage::chunk("new ")}, false, "old content"},
      {"complete",
       {ChunkMessage::chunk("new "), ChunkMessage::chunk("data"), ChunkMessage::end()},
       true,
       "new data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = ChunkChannel::make();
    // The case's messages are copied into the thread, which then moves them one by one into the
    // channel.
    auto t = feed(channel, c.messages);
    auto r = write_download(target, *channel);
    t.join();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok && c.name == "broken off") {
      EXPECT_EQ(r.error(), "Connection reset");
    }
    EXPECT_EQ(read_text(target), c.want);
    // One entry means that only the target is left: the temporary file was removed after a
    // failure, or became the target through the rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
  fs::remove_all(dir);
}

TEST(WriteDownload, AFullChannelReleasesItsSenderWhenTheWriterFails) {
  auto channel = ChunkChannel::make();
  std::thread t([sender = ChunkSender(channel)]() mutable {
    // Far more messages than the channel's capacity of 100, and the writer takes none, so the
    // sender can finish only because its send returns false once the receiving end is closed.
    for (int i = 0; i < 1000; ++i)
      if (!sender.send(ChunkMessage::chunk("x"))) return;
  });
  // The folder does not exist, so opening the temporary file fails at the first attempt, before
  // any message is read.
  auto r = write_download("/nonexistent-folder/f", *channel);
  t.join();  // would hang if the sender kept waiting for room
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

class FtpJobs : public ::testing::Test {
 protected:
  PyFtpd server;
  // Must stay below server: members are initialised in order of declaration, and the port is asked
  // of the server already built.
  fs_ftp::Login login{"127.0.0.1", server.port(), PyFtpd::kUser, PyFtpd::kPassword};
  fs::path local = testing::make_temp_dir();
  // Other tests of this binary register dictionaries of their own; the reports read the
  // shipped texts.
  void SetUp() override {
    virtualfs::i18n::ensure();
    om_i18n::register_dictionaries(virtualfs::i18n::embedded_catalogue());
  }
  ~FtpJobs() override { fs::remove_all(local); }
};

TEST_F(FtpJobs, DownloadReportsOpensAndKeepsOldFileOnFailure) {
  write_text(server.root() / "report.txt", "remote bytes");
  const fs::path target = local / "report.txt";
  std::ostringstream out;
  std::vector<fs::path> opened;
  // Records the path instead of opening the file, so the test can tell both what was opened and
  // how often.
  auto opener = [&opened](const fs::path& p) { opened.push_back(p); };
  run_ftp_download_job(login, "/report.txt", target, out, opener);
  EXPECT_EQ(out.str(),
            "[info] Download Complete: Successfully downloaded file to " + target.string() + "\n");
  EXPECT_EQ(read_text(target), "remote bytes");
  EXPECT_EQ(opened, std::vector<fs::path>{target});

  std::ostringstream missing;
  // Uses the target of the successful download again, so the failure has an existing file to
  // spare.
  run_ftp_download_job(login, "/missing.txt", target, missing, opener);
  EXPECT_EQ(missing.str(), "[error] Download Error: Failed to start ftp RETR stream\n");
  EXPECT_EQ(read_text(target), "remote bytes");

  // Only the password differs, so the login itself is what fails. The target is a fresh name,
  // which shows that a refused job creates no file.
  fs_ftp::Login bad = login;
  bad.password = "wrong";
  std::ostringstream refused;
  run_ftp_download_job(bad, "/report.txt", local / "never.txt", refused, opener);
  EXPECT_EQ(refused.str(),
            "[error] Download Error: Invalid response: [530] 530 Authentication failed.\n");
  EXPECT_FALSE(fs::exists(local / "never.txt"));
  // Still the one entry from the first download: neither failure reached the opener.
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(FtpJobs, UploadIsSilentOnSuccessAndReportsFailures) {
  write_text(local / "up.txt", "to the server");
  std::ostringstream out;
  run_ftp_upload_job(login, join_remote_path("/", "up.txt"), (local / "up.txt").string(), out);
  // Nothing is written on success, which also lets the same stream serve the failing upload below
  // and hold that one line alone.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(read_text(server.root() / "up.txt"), "to the server");

  // The local source is missing here, so the report carries the system's error text and not a
  // server's reply.
  run_ftp_upload_job(login, "/x.txt", (local / "absent.txt").string(), out);
  EXPECT_EQ(out.str(), "[error] Upload Error: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace virtualfs::remote
