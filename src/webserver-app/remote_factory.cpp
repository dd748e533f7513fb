#include "webserver-app/remote_factory.hpp"

#include "common/text.hpp"
#include "virtualfs/fs_ftp.hpp"

namespace omb_webserver {

fm_core::rpc::ProviderPtr make_remote_provider(const panel_server::ApiConnection& opened) {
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
  return nullptr;
}

}  // namespace omb_webserver
