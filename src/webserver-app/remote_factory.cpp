#include "webserver-app/remote_factory.hpp"

#include "common/text.hpp"
#include "virtualfs/ftp/ftp_provider.hpp"
#include "virtualfs/sftp/sftp_provider.hpp"
#include "virtualfs/webdav/webdav_provider.hpp"

namespace omb_webserver {

fm_core::rpc::ProviderPtr make_remote_provider(const panel_server::ApiConnection& opened,
                                               const net::any_io_executor& executor) {
  const std::string protocol = common::to_upper(opened.protocol);
  if (protocol == "FTP") {
    virtualfs::fs_ftp::FtpParams params;
    params.name = opened.name;
    params.host = opened.host;
    params.port = opened.port;
    params.user = opened.user;
    params.pass = opened.pass.value_or("");
    return virtualfs::fs_ftp::connect_ftp(params);
  }
  if (protocol == "SFTP") {
    virtualfs::fs_sftp::SftpParams params;
    params.name = opened.name;
    params.host = opened.host;
    params.port = opened.port;
    params.user = opened.user;
    params.auth_type = opened.auth_type;
    params.pass = opened.pass;
    params.key_path = opened.key_path;
    params.passphrase = opened.passphrase;
    params.use_tunnel = opened.use_tunnel;
    params.tunnel_host = opened.tunnel_host;
    params.tunnel_port = opened.tunnel_port;
    params.tunnel_user = opened.tunnel_user;
    params.tunnel_auth_type = opened.tunnel_auth_type;
    params.tunnel_pass = opened.tunnel_pass;
    params.tunnel_key_path = opened.tunnel_key_path;
    params.tunnel_passphrase = opened.tunnel_passphrase;
    return virtualfs::fs_sftp::connect_sftp(params);
  }
  if (protocol == "WEBDAV") {
    virtualfs::fs_webdav::WebdavParams params;
    params.name = opened.name;
    params.host = opened.host;
    if (!opened.user.empty()) params.user = opened.user;
    params.pass = opened.pass;
    params.remote_path = opened.remote_path;
    return virtualfs::fs_webdav::connect_webdav(params, executor);
  }
  return nullptr;
}

}  // namespace omb_webserver
