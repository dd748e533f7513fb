#pragma once
// What the panel engine's files (console_backend*.cpp) share; not for use outside them.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "panel-server/api_records.hpp"
#include "provider/file_system_rpc.hpp"
#include "settings/app_config.hpp"

namespace omb_webserver::detail {

// Transfers at least this large give their freed memory back to the system afterwards.
inline constexpr std::uint64_t kGiveBackAfter = 8 * 1024 * 1024;

// The user's home folder as text, or none.
std::optional<std::string> home_folder();

std::string trim_trailing_slashes(std::string s);

// The saved connections as the settings hold them (null when none were saved).
nlohmann::json stored_connections(const settings::AppConfig& config);

// A record as secret_store::read_connection_record gives it (all 18 keys, types checked).
panel_server::ApiConnection connection_from_json(const nlohmann::json& r);

// Moves one opened file into `destination` at `to` in bounded chunks, the reader's size as the
// writer's hint; the bytes moved. The destination's writer keeps the old file until its commit,
// so a failure leaves nothing under the target's name. Copies, moves and remote uploads.
boost::asio::awaitable<common::Result<std::uint64_t>> pump(fm_core::rpc::FileReader& reader,
                                                           fm_core::rpc::FileSystemRpc& destination,
                                                           std::string to);

}  // namespace omb_webserver::detail
