/*
 * Answers null for every connection, without looking at it.
 */
#include "webserver-app/remote_factory.hpp"

namespace omb_webserver {

fm_core::rpc::ProviderPtr make_remote_provider(const panel_server::ApiConnection& /*opened*/) {
  return nullptr;
}

}  // namespace omb_webserver
