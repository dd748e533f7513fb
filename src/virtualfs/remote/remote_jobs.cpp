/*
 * Runs FTP downloads and uploads as blocking jobs and writes their outcome to a stream. In a
 * download the transfer sends chunks into a channel while the job's thread empties it into a
 * temporary file, which is renamed over the target before success is reported and the file opened.
 * The start functions put the same jobs on detached threads, with standard error as the stream.
 * The folder lookup tries the environment, then the user's configuration, then the system's
 * temporary directory.
 */
#include "virtualfs/remote/remote_jobs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "i18n/i18n.hpp"
#include "virtualfs/i18n/i18n.hpp"
#include "virtualfs/local/local_provider.hpp"

namespace virtualfs::remote {

namespace fs = std::filesystem;

std::string download_file_name(std::string_view path) {
  auto name = common::paths::file_name(path);
  // "." and ".." would name the download folder itself or its parent instead of a file in it.
  if (!name || name->empty() || *name == "." || *name == "..") return "downloaded_file";
  return *name;
}

namespace {

// XDG_DOWNLOAD_DIR from the environment or the user's user-dirs.dirs, "$HOME/" expanded.
std::optional<fs::path> user_download_dir() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read-only use
  auto expand = [&](std::string value) -> std::optional<fs::path> {
    // Only a leading "$HOME" is replaced, by dropping its 5 characters: with HOME=/home/u,
    // "$HOME/Dl" becomes "/home/u/Dl". Whatever is not absolute after that is refused.
    if (value.rfind("$HOME", 0) == 0) {
      if (home == nullptr) return std::nullopt;
      value = std::string(home) + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    // The home folder itself is how user-dirs.dirs switches a folder off.
    if (home != nullptr && (value == home || value == std::string(home) + "/")) return std::nullopt;
    return fs::path(value);
  };
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read-only use
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env != nullptr && *env != '\0')
    return expand(env);
  // Reached only when XDG_DOWNLOAD_DIR is unset or empty. A set value decides alone: even if
  // expand refuses it, user-dirs.dirs is not read.
  fs::path config;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read-only use
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (home != nullptr) {
    config = fs::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  // A missing file needs no check of its own: the first getline fails and the function returns
  // none.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    const std::string_view trimmed = common::trim(line);
    if (trimmed.substr(0, kKey.size()) != kKey) continue;
    std::string value(trimmed.substr(kKey.size()));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // The first matching line decides, even when its value is refused.
    return expand(value);
  }
  return std::nullopt;
}

}  // namespace

fs::path download_folder() {
  if (auto dir = user_download_dir()) return *dir;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

std::string join_remote_path(std::string_view dir, std::string_view name) {
  return common::lossy_utf8(common::paths::join(dir, name));
}

Expected<void> write_download(const fs::path& target, remote::ChunkChannel& channel) {
  // Closes the receiving end on every way out, including a failed open before any message was
  // read. Otherwise a sender waiting for room in a full channel would stay blocked.
  struct Closer {
    remote::ChunkChannel& ch;
    ~Closer() { ch.close_receiver(); }
  } closer{channel};

  // The temporary file goes into the target's own folder because rename cannot move a file across
  // file systems. A bare "f.txt" has no parent path, so "." stands for the current folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Created like a plain new file (0666 less the creation mask), under a name of its own.
  std::string temp;
  int fd = -1;
  // O_EXCL refuses a name already in use, and only that case is retried, with a new random name
  // each time. Any other error, such as a missing folder, ends the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (folder / remote::part_name(target.filename().string())).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return unexpected(common::os_error_text(errno));

  // Callers build the text before the call, so errno is read before close and unlink can change
  // it.
  auto fail = [&](std::string text) -> Expected<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(std::move(text));
  };
  for (;;) {
    auto message = channel.receive_blocking();
    // The sender let go without an end marker, so the bytes received may be only part of the file.
    if (!message) return fail("Transfer ended before the server confirmed it");
    if (message->is_error) return fail(message->data);
    // For an empty remote file the end marker comes first, and the still empty temporary file
    // becomes the target.
    if (message->data.empty()) break;
    std::string_view rest = message->data;
    // write may accept less than it was given: if it takes 4 of 10 bytes, the next round offers
    // the other 6. An interrupted call is repeated with the same bytes.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(common::os_error_text(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The data is forced to disk before the rename, so that a crash does not leave the target's name
  // on content that was never stored.
  if (::fsync(fd) != 0) return fail(common::os_error_text(errno));
  // Does not go through fail, which would close the descriptor a second time; errno is saved
  // because unlink may overwrite it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return unexpected(common::os_error_text(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return unexpected(common::os_error_text(err));
  }
  return {};
}

void open_downloaded_file(const fs::path& file) { dialogs::open_downloaded_file(file.string()); }

void report_download_error(std::ostream& out, std::string_view text) {
  virtualfs::i18n::ensure();
  out << "[error] " << om_i18n::tr("connections.download_error") << ": " << text << "\n";
  out.flush();
}

void report_download_success(std::ostream& out, const fs::path& target) {
  virtualfs::i18n::ensure();
  const std::string title = om_i18n::tr("connections.download_complete");
  // A file name may hold bytes that are not UTF-8. They are replaced in the message only, not in
  // the file's name on disk.
  const std::string where = common::lossy_utf8(target.string());
  const std::string body = om_i18n::trf("connections.download_success_body", {{"path", where}});
  out << "[info] " << title << ": " << body << "\n";
  out.flush();
}

void report_upload_error(std::ostream& out, std::string_view text) {
  virtualfs::i18n::ensure();
  out << "[error] " << om_i18n::tr("connections.upload_error") << ": " << text << "\n";
  out.flush();
}

void run_ftp_download_job(const fs_ftp::Login& login, const std::string& path,
                          const fs::path& target, std::ostream& report, const Opener& opener) {
  auto channel = remote::ChunkChannel::make();
  auto started = fs_ftp::start_ftp_download(login.host, login.port, login.user, login.password,
                                            path, remote::ChunkSender(channel));
  if (!started) {
    // write_download, which otherwise closes this end, is not reached on this path.
    channel->close_receiver();
    report_download_error(report, started.error());
    return;
  }
  if (auto written = write_download(target, *channel); !written) {
    report_download_error(report, written.error());
    return;
  }
  report_download_success(report, target);
  // Calling an empty std::function would throw, so a job without an opener just ends after its
  // report.
  if (opener) opener(target);
}

void run_ftp_upload_job(const fs_ftp::Login& login, const std::string& remote_target,
                        const std::string& local_path, std::ostream& report) {
  auto done = fs_ftp::upload_ftp_file(login.host, login.port, login.user, login.password,
                                      remote_target, local_path);
  if (!done) report_upload_error(report, done.error());
}

void start_ftp_download_job(fs_ftp::Login login, std::string path, fs::path target) {
  // The detached thread can outlive its caller, so the closure owns the login and paths instead of
  // referring to them.
  std::thread([login = std::move(login), path = std::move(path), target = std::move(target)] {
    run_ftp_download_job(login, path, target, std::cerr, open_downloaded_file);
  }).detach();
}

void start_ftp_upload_job(fs_ftp::Login login, std::string remote_target, std::string local_path) {
  std::thread([login = std::move(login), remote_target = std::move(remote_target),
               local_path = std::move(local_path)] {
    run_ftp_upload_job(login, remote_target, local_path, std::cerr);
  }).detach();
}

}  // namespace virtualfs::remote
