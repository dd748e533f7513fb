#pragma once
// The SFTP download and upload jobs: fire-and-forget copies between the server and the local
// disk, reported only as one line on standard error. Also the login of one blocking operation.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "virtualfs/sftp_session.hpp"
#include "virtualfs/sftp_tunnel.hpp"

namespace virtualfs::sftp_rpc {

// The provider's login secrets, opened, as each operation copies them.
struct SftpCredentials {
  std::string user;
  std::optional<std::string> pass;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
};

// resolve(), then the login settings of a new connection: the resolved address, the server's
// own host and port for its host key, and the credentials.
// REQUIRES: called on the blocking pool or a thread of its own.
[[nodiscard]] common::Result<fs_sftp::SftpLogin> resolve_login(const SftpEndpoint& endpoint,
                                                               const SftpCredentials& cred);

// The name a download lands under: the last component of `path` (trailing slashes ignored),
// or "downloaded_file" when there is none.
std::string download_file_name(std::string_view path);

// The user's download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), else the system's
// temporary folder.
std::string download_folder();

// `remote_dir` joined with `file_name`: one "/" between them; a name beginning with "/"
// stands alone.
std::string upload_target(std::string_view remote_dir, std::string_view file_name);

struct JobOutcome {
  bool ok = false;
  std::string line;  // the report for standard error, "\n" included; empty when silent
};

// The whole download, blocking: the file is written to a temporary file beside `target` and
// renamed over it only once complete, so a failed download keeps an existing file.
JobOutcome run_download_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                            const std::string& path, const std::string& target);

// The whole upload, blocking. Success reports nothing.
JobOutcome run_upload_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                          const std::string& remote_target, const std::string& local_path);

// Start the jobs on threads of their own and return at once; a successful download is then
// opened with the desktop's default application.
void start_download_job(SftpEndpoint endpoint, SftpCredentials cred, std::string path);
void start_upload_job(SftpEndpoint endpoint, SftpCredentials cred, std::string remote_dir,
                      std::string file_name, std::string local_path);

}  // namespace virtualfs::sftp_rpc
