#pragma once
// Builds the provider of an opened saved connection. Knows the protocols whose providers are
// built; any other gives none, which the back end answers with "unknown protocol: …".

#include <boost/asio/any_io_executor.hpp>

#include "panel-server/api_records.hpp"
#include "provider/file_system_rpc.hpp"

namespace omb_webserver {

namespace net = boost::asio;

fm_core::rpc::ProviderPtr make_remote_provider(const panel_server::ApiConnection& opened,
                                               const net::any_io_executor& executor);

}  // namespace omb_webserver
