#pragma once
// Builds the provider of an opened saved connection. Knows the protocols whose providers are
// built; any other gives none, which the back end answers with "unknown protocol: …".

#include "panel-server/api_records.hpp"
#include "ui-common/fm-core/file_system_rpc.hpp"

namespace omb_webserver {

fm_core::rpc::ProviderPtr make_remote_provider(const panel_server::ApiConnection& opened);

}  // namespace omb_webserver
