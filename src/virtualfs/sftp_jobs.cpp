/*
 * Copies one file between an SFTP server and the local disk, on a detached thread or blocking in
 * the caller's. Both directions first turn an endpoint and credentials into a login. A download
 * then streams messages from the SFTP side through a bounded queue into a temporary file, which is
 * renamed over the target at the end, while an upload is a single blocking call. Errors travel
 * back as Result values and become one translated line in a JobOutcome, which the thread prints to
 * standard error. The path helpers run on the caller's thread, before the job's thread exists.
 */
#include "virtualfs/sftp_jobs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "ui-common/i18n/i18n.hpp"
#include "virtualfs/chunk_queue.hpp"
#include "virtualfs/fs_local.hpp"
#include "virtualfs/i18n.hpp"

namespace virtualfs::sftp_rpc {

using common::Result;
using common::unexpected;

common::Result<fs_sftp::SftpLogin> resolve_login(const SftpEndpoint& endpoint,
                                                 const SftpCredentials& cred) {
  auto address = endpoint.resolve();
  if (!address) return unexpected(address.error());
  fs_sftp::SftpLogin login;
  login.host = std::move(address->host);
  login.port = address->port;
  // The connection goes to the address resolve() returned, while the host key is looked up under
  // the endpoint's own host and port. The two pairs can differ, so they must not be swapped.
  login.key_host = endpoint.host;
  login.key_port = endpoint.port;
  login.user = cred.user;
  login.password = cred.pass;
  login.key_path = cred.key_path;
  login.passphrase = cred.passphrase;
  return login;
}

// The result is never empty, so joining it to a folder always gives the path of a file in that
// folder, not the folder itself.
std::string download_file_name(std::string_view path) {
  auto name = common::paths::file_name(path);
  if (!name || name->empty()) return "downloaded_file";
  return *name;
}

namespace {

const char* env(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a quoted path, absolute or starting with "$HOME/".
std::optional<std::string> xdg_download_dir() {
  auto home = fs_sftp::home_folder();
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored and the .config folder under the home folder is used
  // instead.
  if (const char* c = env("XDG_CONFIG_HOME"); c != nullptr && c[0] == '/') {
    config = c;
  } else if (home) {
    config = *home + "/.config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  // A file that cannot be opened ends the loop at once and gives nullopt. Unusable lines are
  // passed over with continue, so a later usable one still counts; the first usable one wins.
  while (std::getline(in, line)) {
    std::string_view l = common::trim(line);
    if (!l.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    l.remove_prefix(sizeof "XDG_DOWNLOAD_DIR=" - 1);
    // The size test keeps a lone quote, which is both first and last character, from passing as a
    // quoted path and keeps size() - 2 below from wrapping.
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    l = l.substr(1, l.size() - 2);
    if (l.starts_with("$HOME")) {
      if (!home) continue;
      l.remove_prefix(5);
      // After "$HOME" only a slash or the end may follow, so "$HOMEWORK/x" is not read as a path
      // in the home folder. With the home folder /home/u, "$HOME/Downloads" leaves "/Downloads"
      // and gives /home/u/Downloads.
      if (!l.empty() && l.front() != '/') continue;
      std::string dir = *home + std::string(l);
      if (dir == *home || dir == *home + "/") continue;  // the home folder itself means none
      return dir;
    }
    if (l.starts_with("/")) return std::string(l);
  }
  return std::nullopt;
}

}  // namespace

// The folder is not checked for existence here. A missing one shows up later, when
// create_temp_beside cannot open its file and the job reports that error.
std::string download_folder() {
  if (auto d = xdg_download_dir()) return *d;
  const char* tmp = env("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// For example "/srv" or "/srv/" with "a.txt" gives "/srv/a.txt". An empty remote_dir adds no
// slash, so the name stays relative instead of landing in the server's root.
std::string upload_target(std::string_view remote_dir, std::string_view file_name) {
  if (file_name.starts_with("/")) return common::lossy_utf8(file_name);
  std::string out(remote_dir);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += file_name;
  return common::lossy_utf8(out);
}

namespace {

std::string error_line(std::string_view title_key, const std::string& text) {
  virtualfs::i18n::ensure();
  return "[error] " + om_i18n::tr(title_key) + ": " + text + "\n";
}

// A new file beside `target` that no one else uses; mode 0666 narrowed by the umask.
std::optional<std::pair<std::string, int>> create_temp_beside(const std::string& target) {
  std::random_device rd;
  for (int i = 0; i < 16; ++i) {
    // The suffix takes 14 characters, a dot, eight hex digits and ".part", plus the terminating
    // zero, so it fits in 16 bytes.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(rd()));
    std::string path = target + suffix;
    // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so an
    // existing file is not overwritten. Only that case is worth another random name; other errors
    // would repeat and end the search at once, with errno left for the caller to report.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::make_pair(std::move(path), fd);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Writes the messages to a temporary file and renames it over `target` once the end of the
// file has arrived; anything else removes the temporary file and fails.
Result<void> write_download(ChunkQueue<fs_sftp::DownloadMessage>& queue,
                            const std::string& target) {
  // The temporary file sits in the target's own folder because rename replaces a file in one step
  // only within one file system.
  auto temp = create_temp_beside(target);
  if (!temp) return unexpected(common::io(common::os_error_text(errno)));
  auto [path, fd] = std::move(*temp);
  // For failures while fd is still open. The error argument is built before the body runs, so its
  // errno text is taken before close and unlink can change errno.
  auto fail = [&path, fd](common::AppError e) -> Result<void> {
    ::close(fd);
    ::unlink(path.c_str());
    return unexpected(std::move(e));
  };
  for (;;) {
    auto msg = queue.pop();
    // A queue that ends without an empty message means the sender stopped early. It must count as
    // a failure, or a truncated file would replace the target.
    if (!msg) return fail(common::remote("SFTP download ended before the end of the file"));
    if (!*msg) return fail(msg->error());
    // An empty message marks the end of the file, so a sender must not pass on empty chunks in the
    // middle.
    if ((*msg)->empty()) break;
    std::string_view data = **msg;
    while (!data.empty()) {
      // write may take only part of the data. The view then moves past the n bytes written, and
      // the loop goes on with the rest.
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(common::io(common::os_error_text(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // close can report a write error that was held back until now, so it is checked before the
  // rename. The fail helper is not used from here on: it would close fd a second time, and another
  // thread may already have been given that number.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return unexpected(common::io(common::os_error_text(err)));
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return unexpected(common::io(common::os_error_text(err)));
  }
  return {};
}

}  // namespace

JobOutcome run_download_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                            const std::string& path, const std::string& target) {
  auto queue = std::make_shared<ChunkQueue<fs_sftp::DownloadMessage>>(100);
  ReceiverCloser<fs_sftp::DownloadMessage> receiver(queue);
  // The closer is created inside this lambda and captured by send, so once the lambda returns this
  // function holds no reference to it while write_download waits on the queue.
  Result<std::uint64_t> started = [&]() -> Result<std::uint64_t> {
    auto closer = std::make_shared<SenderCloser<fs_sftp::DownloadMessage>>(queue);
    auto login = resolve_login(endpoint, cred);
    if (!login) return unexpected(login.error());
    fs_sftp::ChunkSender send = [closer](fs_sftp::DownloadMessage m) {
      return closer->queue->push(std::move(m));
    };
    return fs_sftp::start_sftp_download_ext(*login, path, std::move(send));
  }();
  if (!started) return {false, error_line("connections.download_error", started.error().text())};
  auto written = write_download(*queue, target);
  if (!written) return {false, error_line("connections.download_error", written.error().text())};
  virtualfs::i18n::ensure();
  const std::string title = om_i18n::tr("connections.download_complete");
  const std::string shown = common::lossy_utf8(target);
  const std::string body = om_i18n::trf("connections.download_success_body", {{"path", shown}});
  return {true, "[info] " + title + ": " + body + "\n"};
}

JobOutcome run_upload_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                          const std::string& remote_target, const std::string& local_path) {
  auto login = resolve_login(endpoint, cred);
  // A failed login takes the same path as a failed transfer, so both end in one error line.
  Result<void> done = login ? fs_sftp::upload_sftp_file(*login, remote_target, local_path)
                            : Result<void>(unexpected(login.error()));
  if (!done) return {false, error_line("connections.upload_error", done.error().text())};
  return {true, {}};
}

void start_download_job(SftpEndpoint endpoint, SftpCredentials cred, std::string path) {
  // The target is worked out before path is moved into the closure. The closure owns all its
  // values, since this function's arguments are gone while the detached thread still runs.
  std::string target = common::paths::join(download_folder(), download_file_name(path));
  std::thread([endpoint = std::move(endpoint), cred = std::move(cred), path = std::move(path),
               target = std::move(target)] {
    auto outcome = run_download_job(endpoint, cred, path, target);
    std::fputs(outcome.line.c_str(), stderr);
    // ok means the rename has succeeded, so the file opened is the complete one.
    if (outcome.ok) virtualfs::dialogs::open_downloaded_file(target);
  }).detach();
}

void start_upload_job(SftpEndpoint endpoint, SftpCredentials cred, std::string remote_dir,
                      std::string file_name, std::string local_path) {
  std::string remote = upload_target(remote_dir, file_name);
  std::thread([endpoint = std::move(endpoint), cred = std::move(cred), remote = std::move(remote),
               local = std::move(local_path)] {
    auto outcome = run_upload_job(endpoint, cred, remote, local);
    // Success leaves the line empty, so a finished upload prints nothing.
    if (!outcome.line.empty()) std::fputs(outcome.line.c_str(), stderr);
  }).detach();
}

}  // namespace virtualfs::sftp_rpc
