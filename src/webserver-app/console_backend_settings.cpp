/*
 * Serves the settings, the source list and the saved connections from one shared AppConfig, and
 * opens connections as panel sources. Changes to the connections follow one path: the stored list
 * is read, secret_store works out a new one, and that is set in memory before the file is saved on
 * the blocking pool. connect_to first fills in saved secrets and then joins activate_source's
 * route through connect_provider, which opens the secrets, builds the provider and switches the
 * panel over.
 */
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "panel-core/nav_path.hpp"
#include "secret-store/keyring.hpp"
#include "secret-store/saved_connections.hpp"
#include "secret-store/sealed.hpp"
#include "virtualfs/utils/drives.hpp"
#include "webserver-app/console_backend.hpp"
#include "webserver-app/console_backend_internal.hpp"

namespace omb_webserver {
namespace {

using detail::connection_from_json;
using detail::home_folder;
using detail::stored_connections;

// Limits both directions: a key that is not listed here is left out by get_settings and refused by
// set_settings, so a new setting has to be added here to reach the browser.
constexpr const char* kSettingsKeys[] = {
    "net.connect_timeout_secs",
    "net.request_timeout_secs",
    "ui.bandwidth_limit",
    "ui.double_click_action",
    "ui.drives_toolbar_favorites_only",
    "ui.editor_type",
    "ui.enable_logging",
    "ui.external_editor_path",
    "ui.fast_save",
    "ui.fm_list_row_size",
    "ui.language",
    "ui.new_tab_focus_new",
    "ui.open_connection_target",
    "ui.show_hidden_files_shared",
    "ui.show_thumbnails",
    "ui.theme_index",
};

bool is_settable(const std::string& key) {
  for (const char* k : kSettingsKeys) {
    if (key == k) return true;
  }
  return false;
}

RemoteProviderFactory& remote_factory() {
  // Built on first use, so installing a factory works however early it happens. Until then it is
  // an empty std::function, which connect_provider tests before calling.
  static RemoteProviderFactory factory;
  return factory;
}

// Writes the settings file on the blocking pool: a save ends in an fsync. A failed save is
// not reported, as ever; the values in memory stay.
net::awaitable<void> save_on_pool(std::shared_ptr<settings::AppConfig> config) {
  // The job holds its own reference to the config, so the object stays alive for the save whatever
  // happens to the caller.
  auto job = [config = std::move(config)] { config->save(); };
  auto done = co_await common::run_blocking(std::move(job));
  (void)done;
}

net::awaitable<void> store_connections(std::shared_ptr<settings::AppConfig> config,
                                       nlohmann::json list) {
  // Set in memory before the first wait. The callers derived the list from the config just before,
  // and a wait in between would let another command change the connections and then have its
  // change overwritten.
  config->set(secret_store::kConnectionsSettingsKey, list);
  auto saving = save_on_pool(std::move(config));
  co_await std::move(saving);
}

// A missing key, a null and a value of another type all count as absent, so a malformed record
// does not throw here.
std::optional<std::string> opt_text(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint16_t> opt_port(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  // Only a JSON integer is taken: 22 is a port, while "22" as text and 22.0 count as absent.
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::uint16_t>();
}

// An empty password is treated as none given, so export and import do not take "" for a real
// password.
std::optional<std::string> non_empty(std::optional<std::string> password) {
  if (password && password->empty()) return std::nullopt;
  return password;
}

}  // namespace

namespace detail {

nlohmann::json stored_connections(const settings::AppConfig& config) {
  return config.get(secret_store::kConnectionsSettingsKey).value_or(nlohmann::json());
}

// The basic fields fall back to "" or 0, while the optional ones stay unset, which keeps "absent"
// distinct from "empty". Secrets are copied in whatever form the record has them, sealed or clear;
// nothing is opened here.
panel_server::ApiConnection connection_from_json(const nlohmann::json& r) {
  panel_server::ApiConnection c;
  c.name = opt_text(r, "name").value_or("");
  c.protocol = opt_text(r, "protocol").value_or("");
  c.host = opt_text(r, "host").value_or("");
  c.port = opt_port(r, "port").value_or(0);
  c.user = opt_text(r, "user").value_or("");
  c.pass = opt_text(r, "pass");
  c.auth_type = opt_text(r, "auth_type");
  c.key_path = opt_text(r, "key_path");
  c.passphrase = opt_text(r, "passphrase");
  c.remote_path = opt_text(r, "remote_path");
  if (auto it = r.find("use_tunnel"); it != r.end() && it->is_boolean()) c.use_tunnel = it->get<bool>();
  c.tunnel_host = opt_text(r, "tunnel_host");
  c.tunnel_port = opt_port(r, "tunnel_port");
  c.tunnel_user = opt_text(r, "tunnel_user");
  c.tunnel_auth_type = opt_text(r, "tunnel_auth_type");
  c.tunnel_pass = opt_text(r, "tunnel_pass");
  c.tunnel_key_path = opt_text(r, "tunnel_key_path");
  c.tunnel_passphrase = opt_text(r, "tunnel_passphrase");
  return c;
}

}  // namespace detail

// The second field of each row is the key that activate_source later receives, so the two must
// change together. The Home row is left out when no home folder is known.
std::vector<panel_server::ApiDrive> ConsoleBackend::get_drives() {
  OM_ASSERT_ON_OWNER_THREAD();
  std::vector<panel_server::ApiDrive> rows;
  rows.push_back({"Root", "root", "/", "home.svg", "root", "", false, true});
  if (auto home = home_folder()) {
    rows.push_back({"Home", "home", *home, "at-home.svg", "home", "", false, true});
  }
  for (auto& d : virtualfs::utils::get_drives()) {
    rows.push_back({d.name, d.path, d.path, "ssd.svg", "drive", "", false, d.online});
  }
  for (auto& c : get_connections()) {
    // A connection "office" with protocol "SFTP" becomes the key "net:office" and the icon
    // "sftp.svg". It is shown as online without being contacted; the connection is made when the
    // source is activated.
    rows.push_back({c.name, "net:" + c.name, "", common::to_lower(c.protocol) + ".svg", "net",
                    c.user + "@" + c.host, false, true});
  }
  return rows;
}

Reply<nlohmann::json> ConsoleBackend::get_settings() {
  OM_ASSERT_ON_OWNER_THREAD();
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : kSettingsKeys) {
    // A setting without a value is left out of the answer, not sent as null.
    if (auto value = config_->get(key)) out[key] = std::move(*value);
  }
  return out;
}

net::awaitable<Done> ConsoleBackend::set_settings(nlohmann::json value) {
  OM_ASSERT_ON_OWNER_THREAD();
  if (!value.is_object()) co_return tl::unexpected(std::string("settings must be a JSON object"));
  // nlohmann's object keeps its keys in ascending order.
  for (const auto& [key, member] : value.items()) {
    // All keys are checked before any is set, so one refused key leaves every setting unchanged.
    // Given several bad keys, the error names the first in ascending order.
    if (!is_settable(key)) {
      co_return tl::unexpected(common::quoted_literal(key) + " is not a settable setting");
    }
  }
  for (const auto& [key, member] : value.items()) config_->set(key, member);
  auto saving = save_on_pool(config_);
  co_await std::move(saving);
  co_return Done{};
}

void set_remote_provider_factory(RemoteProviderFactory factory) {
  remote_factory() = std::move(factory);
}

std::vector<panel_server::ApiConnection> ConsoleBackend::get_connections() {
  OM_ASSERT_ON_OWNER_THREAD();
  std::vector<panel_server::ApiConnection> out;
  for (const auto& record : secret_store::listed_connections(stored_connections(*config_))) {
    out.push_back(connection_from_json(record));
  }
  return out;
}

net::awaitable<Done> ConsoleBackend::save_connection(panel_server::ApiConnection connection) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto list = secret_store::save_connection(secret_store::process_keystore(),
                                            stored_connections(*config_),
                                            panel_server::to_json_value(connection));
  // On failure nothing has been set yet, so both the list in memory and the file stay as they
  // were.
  if (!list) co_return tl::unexpected(list.error().text());
  auto storing = store_connections(config_, std::move(*list));
  co_await std::move(storing);
  co_return Done{};
}

net::awaitable<Done> ConsoleBackend::delete_connection(std::string name) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto list = secret_store::delete_connection(stored_connections(*config_), name);
  if (!list) co_return tl::unexpected(list.error().text());
  auto storing = store_connections(config_, std::move(*list));
  co_await std::move(storing);
  co_return Done{};
}

Reply<std::string> ConsoleBackend::export_connections(std::optional<std::string> password) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto text = secret_store::export_connections(secret_store::process_keystore(),
                                               stored_connections(*config_),
                                               non_empty(std::move(password)));
  if (!text) return tl::unexpected(text.error().text());
  return std::move(*text);
}

net::awaitable<Reply<std::uint64_t>> ConsoleBackend::import_connections(
    std::string data, std::optional<std::string> password) {
  OM_ASSERT_ON_OWNER_THREAD();
  auto imported = secret_store::import_connections(secret_store::process_keystore(),
                                                   stored_connections(*config_), data,
                                                   non_empty(std::move(password)));
  if (!imported) co_return tl::unexpected(imported.error().text());
  const std::uint64_t count = imported->count;
  // The result replaces the stored list as a whole, which is why the current list is passed into
  // the import.
  auto storing = store_connections(config_, std::move(imported->list));
  co_await std::move(storing);
  co_return count;
}

net::awaitable<Done> ConsoleBackend::connect_to(PanelSide side,
                                                panel_server::ApiConnection connection) {
  OM_ASSERT_ON_OWNER_THREAD();
  nlohmann::json record = panel_server::to_json_value(connection);
  // A name that is not saved is no error: the connection is then tried with just what the request
  // carried. The completed record is used for this attempt only and is not stored.
  if (auto saved = secret_store::find_saved_connection(stored_connections(*config_),
                                                       connection.name)) {
    // Only secrets saved for this very endpoint are filled in.
    secret_store::complete_missing_secrets(record, *saved);
  }
  auto completed = connection_from_json(record);
  co_return co_await connect_provider(side, std::move(completed));
}

net::awaitable<Done> ConsoleBackend::connect_provider(PanelSide side,
                                                      panel_server::ApiConnection connection) {
  OM_ASSERT_ON_OWNER_THREAD();
  RouterState& p = panel(side);
  // Sealed secrets are opened into a local copy for the provider; the stored list is not changed.
  auto opened = connection_from_json(secret_store::open_connection_secrets(
      secret_store::process_keystore(), panel_server::to_json_value(connection)));
  const std::string protocol = common::to_upper(opened.protocol);
  fm_core::rpc::ProviderPtr provider;
  // The comparison ignores case, since "sftp" was raised to "SFTP" above. Testing the factory
  // matters because calling an empty std::function throws; without one, the provider stays null
  // and the protocol is answered as unknown.
  if ((protocol == "FTP" || protocol == "SFTP" || protocol == "WEBDAV") && remote_factory()) {
    auto executor = co_await net::this_coro::executor;
    provider = remote_factory()(opened, executor);
  }
  // Still ahead of any change to the panel, so this failure has nothing to restore.
  if (!provider) co_return tl::unexpected("unknown protocol: " + protocol);

  auto saved_nav = p.nav();
  const bool saved_selector = p.showing_selector();
  p.set_active_provider(provider);
  p.set_showing_selector(false);
  // An empty path or "/" keeps the level that set_active_provider left. Something like "/srv/data"
  // replaces the stack with levels leading to that folder.
  if (opened.remote_path && !opened.remote_path->empty() && *opened.remote_path != "/") {
    auto levels =
        panel_core::nav::build_levels(panel_core::parse_path_to_segments(*opened.remote_path),
                                      provider);
    p.nav() = panel_core::nav::NavPath::from_levels(std::move(levels), provider);
  }
  // Read once the stack is final. An id taken before the rebuild could belong to a replaced level,
  // and the comparison after the listing would then skip the restore.
  const std::uint64_t opened_level = p.nav().active().id;
  auto listed = co_await p.list_active();
  if (!listed) {
    // A connection that cannot be listed leaves the panel where the user saw it.
    if (p.nav().active().id == opened_level) {
      p.nav() = std::move(saved_nav);
      p.set_showing_selector(saved_selector);
    }
    co_return tl::unexpected(listed.error().text());
  }
  co_return Done{};
}

}  // namespace omb_webserver
