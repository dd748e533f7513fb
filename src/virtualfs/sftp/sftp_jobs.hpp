#pragma once
// The SFTP download and upload jobs (fire-and-forget copies between the server and the local
// disk, reported only as one line on standard error), and the login of one blocking SFTP
// operation.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "common/error.hpp"
#include "virtualfs/remote/remote_jobs.hpp"
#include "virtualfs/sftp/sftp_session.hpp"
#include "virtualfs/sftp/sftp_tunnel.hpp"

namespace virtualfs::fs_sftp {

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

// The whole download, blocking: resolve, fetch `path` into `target` (through a temporary file,
// so a failure keeps an existing file), report, and open the file on success.
void run_sftp_download_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                           const std::string& path, const std::filesystem::path& target,
                           std::ostream& report, const remote::Opener& opener);

// The whole upload, blocking: resolve and copy; reports failures only.
void run_sftp_upload_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                         const std::string& remote_target, const std::string& local_path,
                         std::ostream& report);

// The jobs on threads of their own, reporting to standard error; they return at once.
// The download lands in the user's download folder under the last component of `path`.
void start_sftp_download_job(SftpEndpoint endpoint, SftpCredentials cred, std::string path);
void start_sftp_upload_job(SftpEndpoint endpoint, SftpCredentials cred, std::string remote_target,
                           std::string local_path);

}  // namespace virtualfs::fs_sftp
