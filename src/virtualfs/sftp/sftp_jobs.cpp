#include "virtualfs/sftp/sftp_jobs.hpp"

#include <iostream>
#include <thread>
#include <utility>

namespace virtualfs::fs_sftp {

using common::Result;
using common::unexpected;

Result<fs_sftp::SftpLogin> resolve_login(const SftpEndpoint& endpoint,
                                         const SftpCredentials& cred) {
  auto address = endpoint.resolve();
  if (!address) return unexpected(address.error());
  fs_sftp::SftpLogin login;
  login.host = std::move(address->host);
  login.port = address->port;
  login.key_host = endpoint.host;
  login.key_port = endpoint.port;
  login.user = cred.user;
  login.password = cred.pass;
  login.key_path = cred.key_path;
  login.passphrase = cred.passphrase;
  return login;
}

void run_sftp_download_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                           const std::string& path, const std::filesystem::path& target,
                           std::ostream& report, const remote::Opener& opener) {
  auto channel = remote::ChunkChannel::make();
  auto login = resolve_login(endpoint, cred);
  auto started =
      login ? fs_sftp::start_sftp_download_ext(*login, path, remote::ChunkSender(channel))
            : Result<std::optional<std::uint64_t>>(unexpected(login.error()));
  if (!started) {
    channel->close_receiver();
    remote::report_download_error(report, started.error().text());
    return;
  }
  if (auto written = remote::write_download(target, *channel); !written) {
    remote::report_download_error(report, written.error());
    return;
  }
  remote::report_download_success(report, target);
  if (opener) opener(target);
}

void run_sftp_upload_job(const SftpEndpoint& endpoint, const SftpCredentials& cred,
                         const std::string& remote_target, const std::string& local_path,
                         std::ostream& report) {
  auto login = resolve_login(endpoint, cred);
  auto done = login ? fs_sftp::upload_sftp_file(*login, remote_target, local_path)
                    : Result<void>(unexpected(login.error()));
  if (!done) remote::report_upload_error(report, done.error().text());
}

void start_sftp_download_job(SftpEndpoint endpoint, SftpCredentials cred, std::string path) {
  auto target = remote::download_folder() / remote::download_file_name(path);
  std::thread([endpoint = std::move(endpoint), cred = std::move(cred), path = std::move(path),
               target = std::move(target)] {
    run_sftp_download_job(endpoint, cred, path, target, std::cerr,
                          remote::open_downloaded_file);
  }).detach();
}

void start_sftp_upload_job(SftpEndpoint endpoint, SftpCredentials cred, std::string remote_target,
                           std::string local_path) {
  std::thread([endpoint = std::move(endpoint), cred = std::move(cred),
               remote_target = std::move(remote_target), local_path = std::move(local_path)] {
    run_sftp_upload_job(endpoint, cred, remote_target, local_path, std::cerr);
  }).detach();
}

}  // namespace virtualfs::fs_sftp
