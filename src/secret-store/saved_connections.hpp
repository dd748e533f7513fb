#pragma once
// The saved-connection list under the settings key "ui.ftp_connections", as JSON values.
//
// These functions hold the rules of the list operations (list, save, delete, export, import)
// and of secret completion; the back end reads the stored value from the settings, calls one of
// them, and stores what it returns. They work on the raw stored array: an element that does not
// read as a connection record is kept unchanged and in place, takes no part in name lookups, and
// is left out of listings and exports. Records they build are objects with all 18 keys (absent
// values as null); nlohmann::json keeps their keys in ascending order, as the settings file wants.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "secret-store/keyring.hpp"

namespace secret_store {

inline constexpr std::string_view kConnectionsSettingsKey = "ui.ftp_connections";

// The record's fields in declared (wire) order.
inline constexpr std::array<std::string_view, 18> kConnectionFields = {"name",
                                                                       "protocol",
                                                                       "host",
                                                                       "port",
                                                                       "user",
                                                                       "pass",
                                                                       "auth_type",
                                                                       "key_path",
                                                                       "passphrase",
                                                                       "remote_path",
                                                                       "use_tunnel",
                                                                       "tunnel_host",
                                                                       "tunnel_port",
                                                                       "tunnel_user",
                                                                       "tunnel_auth_type",
                                                                       "tunnel_pass",
                                                                       "tunnel_key_path",
                                                                       "tunnel_passphrase"};

// Save and import refuse to overwrite a stored value that exists but is not an array.
inline constexpr std::string_view kUnreadableListError =
    "the saved connections in the settings file cannot be read; they were left unchanged";

// A stored or imported value read as a record: an object (unknown keys dropped) or an array of
// exactly 18 values in field order. `name`, `protocol`, `host`, `user` are strings, `port` an
// integer 0..65535; optional fields are null/missing or of their kind (`tunnel_port` as `port`,
// `use_tunnel` a boolean, the rest strings). Gives the object with all 18 keys, or none.
std::optional<nlohmann::json> read_connection_record(const nlohmann::json& value);
// The record's keys in field order, for text written straight out (the encrypted export).
nlohmann::ordered_json in_field_order(const nlohmann::json& record);
// The record with its four secret fields null.
nlohmann::json without_secrets(nlohmann::json record);

// Same server and login: protocol compared in upper case, host, port and user exactly.
bool same_endpoint(const nlohmann::json& a, const nlohmann::json& b);
// same_endpoint, and tunnel_host, tunnel_port and tunnel_user equal.
bool same_tunnel_endpoint(const nlohmann::json& a, const nlohmann::json& b);
// Each secret field of `record` that is absent, null or "" takes `saved`'s value of that field,
// but only when the endpoint matches: same_endpoint for `pass` and `passphrase`,
// same_tunnel_endpoint for `tunnel_pass` and `tunnel_passphrase`. Both are read records.
void complete_missing_secrets(nlohmann::json& record, const nlohmann::json& saved);

// The first readable record of that name (compared byte for byte) in the stored value.
std::optional<nlohmann::json> find_saved_connection(const nlohmann::json& stored,
                                                    std::string_view name);

// The readable records of the stored value in order, secrets null; [] for a missing or
// non-array value.
nlohmann::json listed_connections(const nlohmann::json& stored);

// The new stored list after saving `record` (which must read as a record): its missing secrets
// completed from the first entry of its name, its secrets sealed, and that entry replaced in
// place or the record appended. Fails with kNoDataKeyError when a secret cannot be sealed, and
// with kUnreadableListError for a stored value that is not an array.
[[nodiscard]] common::Result<nlohmann::json> save_connection(Keystore& store,
                                                             const nlohmann::json& stored,
                                                             const nlohmann::json& record);

// The new stored list without any readable entry of that name; fails with
// "no saved connection named " + the quoted name when there is none.
[[nodiscard]] common::Result<nlohmann::json> delete_connection(const nlohmann::json& stored,
                                                               std::string_view name);

// The export file's text: with a non-empty password the encrypted form carrying the opened
// secrets, else the plain form with every secret null. Fails with
// "no saved connections to export" when no record reads.
[[nodiscard]] common::Result<std::string> export_connections(
    Keystore& store, const nlohmann::json& stored, const std::optional<std::string>& password);

struct ImportedList {
  nlohmann::json list;  // the new stored list
  std::size_t count;    // readable saved connections afterwards, not the records imported
};
// Reads an export file and merges its records, in file order, into the stored list: each is
// sealed and replaces the first entry of its name whole, or is appended. Fails with the
// envelope's three texts, with "not an ombrel connections file" when its list is not a list of
// records, with kNoDataKeyError or kUnreadableListError; a failure changes nothing.
[[nodiscard]] common::Result<ImportedList> import_connections(
    Keystore& store, const nlohmann::json& stored, std::string_view data,
    const std::optional<std::string>& password);

}  // namespace secret_store
