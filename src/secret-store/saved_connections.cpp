/*
 * Applies the rules for listing, saving, deleting, exporting and importing connections to a raw
 * JSON array. Nearly every path goes through read_connection_record, which decides whether an
 * element counts as a record; elements that fail it are carried along untouched. Changes are made
 * on a copy and returned as a new list, so an error leaves the caller's stored value as it was.
 * Secrets are sealed before a record enters the list and opened only for an export with a
 * password.
 */
#include "secret-store/saved_connections.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"
#include "secret-store/export_envelope.hpp"
#include "secret-store/sealed.hpp"

namespace secret_store {
namespace {

using nlohmann::json;

// The JSON type a field must have; port is an integer with a range check on top.
enum class Kind { text, port, flag };

struct Field {
  std::string_view name;
  Kind kind;
  bool required;
};

// The order matters: the array form of a record is matched to these entries by position, so moving
// one would put values under the wrong names. It has to stay equal to kConnectionFields, which
// sets the order of exported keys.
constexpr std::array<Field, 18> kFields = {{
    {"name", Kind::text, true},
    {"protocol", Kind::text, true},
    {"host", Kind::text, true},
    {"port", Kind::port, true},
    {"user", Kind::text, true},
    {"pass", Kind::text, false},
    {"auth_type", Kind::text, false},
    {"key_path", Kind::text, false},
    {"passphrase", Kind::text, false},
    {"remote_path", Kind::text, false},
    {"use_tunnel", Kind::flag, false},
    {"tunnel_host", Kind::text, false},
    {"tunnel_port", Kind::port, false},
    {"tunnel_user", Kind::text, false},
    {"tunnel_auth_type", Kind::text, false},
    {"tunnel_pass", Kind::text, false},
    {"tunnel_key_path", Kind::text, false},
    {"tunnel_passphrase", Kind::text, false},
}};

bool of_kind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::text:
      return v.is_string();
    case Kind::flag:
      return v.is_boolean();
    case Kind::port:
      // Parsed non-negative integers are held as unsigned, while values built in code may be
      // signed, so both forms are checked. 65535 passes, 65536 and -1 fail, and 22.0 fails because
      // it is a float.
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 65535;
      if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= 0 && n <= 65535;
      }
      return false;
  }
  return false;
}

// The stored value as an array; null (a missing key) is the empty list, anything else none.
std::optional<json> stored_array(const json& stored) {
  if (stored.is_null() || stored.is_discarded()) return json::array();
  if (stored.is_array()) return stored;
  return std::nullopt;
}

// Index of the first readable element named `name`.
std::optional<std::size_t> find_index(const json& list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Reading first keeps unreadable elements out of the lookup and guarantees that "name" is a
    // string, which get_ref needs. The index counts all elements, so it is valid in the raw list.
    auto rec = read_connection_record(list[i]);
    if (rec && (*rec)["name"].get_ref<const std::string&>() == name) return i;
  }
  return std::nullopt;
}

std::size_t readable_count(const json& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const json& v) {
    return read_connection_record(v).has_value();
  }));
}

common::AppError not_an_export() {
  return common::other(std::string(export_error_text(ExportError::not_an_export)));
}

}  // namespace

// Builds a fresh object instead of editing the input, which is how unknown keys disappear and
// absent optional ones become null. One field of the wrong kind rejects the whole value.
std::optional<json> read_connection_record(const json& value) {
  json out = json::object();
  if (value.is_object()) {
    for (const Field& f : kFields) {
      const auto it = value.find(f.name);
      if (it == value.end() || it->is_null()) {
        if (f.required) return std::nullopt;
        out[std::string(f.name)] = nullptr;
      } else if (!of_kind(*it, f.kind)) {
        return std::nullopt;
      } else {
        out[std::string(f.name)] = *it;
      }
    }
    return out;
  }
  if (value.is_array() && value.size() == kFields.size()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const Field& f = kFields[i];
      const json& v = value[i];
      // Null is allowed just for optional fields; anything else must match the kind. An array of
      // 17 or 19 values never gets here.
      if (v.is_null() ? f.required : !of_kind(v, f.kind)) return std::nullopt;
      out[std::string(f.name)] = v;
    }
    return out;
  }
  return std::nullopt;
}

// Needs ordered_json, because plain json would sort the keys again.
nlohmann::ordered_json in_field_order(const json& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::string_view name : kConnectionFields) {
    const auto it = record.find(name);
    out[std::string(name)] =
        it == record.end() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*it);
  }
  return out;
}

json without_secrets(json record) {
  for (std::string_view field : kSecretFields) record[std::string(field)] = nullptr;
  return record;
}

// "sftp" and "SFTP" match, but hosts differing only in case do not. A missing key compares equal
// to null.
bool same_endpoint(const json& a, const json& b) {
  const auto text = [](const json& r, const char* k) -> std::string {
    const auto it = r.find(k);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto value = [](const json& r, const char* k) {
    const auto it = r.find(k);
    return it == r.end() ? json(nullptr) : *it;
  };
  return common::to_upper(text(a, "protocol")) == common::to_upper(text(b, "protocol")) &&
         value(a, "host") == value(b, "host") && value(a, "port") == value(b, "port") &&
         value(a, "user") == value(b, "user");
}

bool same_tunnel_endpoint(const json& a, const json& b) {
  const auto value = [](const json& r, const char* k) {
    const auto it = r.find(k);
    return it == r.end() ? json(nullptr) : *it;
  };
  return same_endpoint(a, b) && value(a, "tunnel_host") == value(b, "tunnel_host") &&
         value(a, "tunnel_port") == value(b, "tunnel_port") &&
         value(a, "tunnel_user") == value(b, "tunnel_user");
}

// The endpoint checks keep a saved password from being attached to another server: if the port
// changes from 22 to 2222, an empty `pass` stays empty. Values are copied as stored, without being
// opened.
void complete_missing_secrets(json& record, const json& saved) {
  const bool main_ok = same_endpoint(record, saved);
  // A changed main endpoint also blocks the tunnel secrets, while a changed tunnel host blocks the
  // tunnel secrets alone.
  const bool tunnel_ok = main_ok && same_tunnel_endpoint(record, saved);
  for (std::string_view field : kSecretFields) {
    const bool tunnel = field.starts_with("tunnel_");
    if (!(tunnel ? tunnel_ok : main_ok)) continue;
    const std::string key(field);
    const auto it = record.find(key);
    const bool missing = it == record.end() || it->is_null() ||
                         (it->is_string() && it->get_ref<const std::string&>().empty());
    if (!missing) continue;
    const auto from = saved.find(key);
    record[key] = from == saved.end() ? json(nullptr) : *from;
  }
}

// Secrets come back in their stored form; nothing is opened here.
std::optional<json> find_saved_connection(const json& stored, std::string_view name) {
  if (!stored.is_array()) return std::nullopt;
  const auto i = find_index(stored, name);
  if (!i) return std::nullopt;
  return read_connection_record(stored[*i]);
}

json listed_connections(const json& stored) {
  json out = json::array();
  if (!stored.is_array()) return out;
  for (const json& v : stored) {
    if (auto rec = read_connection_record(v)) out.push_back(without_secrets(std::move(*rec)));
  }
  return out;
}

common::Result<json> save_connection(Keystore& store, const json& stored, const json& record) {
  auto list = stored_array(stored);
  if (!list) return common::unexpected(common::other(std::string(kUnreadableListError)));
  auto rec = read_connection_record(record);
  if (!rec) return common::unexpected(common::other("not a connection record"));
  const auto index = find_index(*list, (*rec)["name"].get_ref<const std::string&>());
  // Completion comes before sealing, so copied and newly typed secrets take the same path. The
  // dereference holds because find_index returns readable elements only.
  if (index) complete_missing_secrets(*rec, *read_connection_record((*list)[*index]));
  if (auto sealed = seal_connection_secrets(store, *rec); !sealed) {
    return common::unexpected(sealed.error());
  }
  if (index) {
    (*list)[*index] = std::move(*rec);
  } else {
    list->push_back(std::move(*rec));
  }
  // The move is needed: list is an optional, and returning its content without it would copy the
  // whole array.
  return std::move(*list);
}

// Removes every readable entry of the name, not just the first, so duplicates go together. A
// stored value that is not an array ends in the same error as an unknown name.
common::Result<json> delete_connection(const json& stored, std::string_view name) {
  json kept = json::array();
  bool removed = false;
  if (stored.is_array()) {
    for (const json& v : stored) {
      auto rec = read_connection_record(v);
      if (rec && (*rec)["name"].get_ref<const std::string&>() == name) {
        removed = true;
      } else {
        // Keeps the raw element, not the read form, so unknown keys and unreadable entries
        // survive.
        kept.push_back(v);
      }
    }
  }
  if (!removed) {
    return common::unexpected(
        common::other("no saved connection named " + common::quoted_literal(name)));
  }
  return kept;
}

common::Result<std::string> export_connections(Keystore& store, const json& stored,
                                               const std::optional<std::string>& password) {
  // An empty result also covers a stored value that is not an array, so the loop below always
  // walks one.
  const json records = listed_connections(stored);  // only to know what reads
  if (records.empty()) {
    return common::unexpected(common::other("no saved connections to export"));
  }
  // An empty password counts as none and leads to the plain form without secrets.
  const bool encrypted = password && !password->empty();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const json& v : stored) {
    auto rec = read_connection_record(v);
    if (!rec) continue;
    out.push_back(in_field_order(encrypted ? open_connection_secrets(store, std::move(*rec))
                                           : without_secrets(std::move(*rec))));
  }
  std::string text;
  // dump throws when a string is not valid UTF-8; that becomes an ordinary error here.
  try {
    text = out.dump();
  } catch (const nlohmann::json::exception& e) {
    return common::unexpected(common::other(e.what()));
  }
  return wrap_export(text, encrypted ? password : std::nullopt);
}

common::Result<ImportedList> import_connections(Keystore& store, const json& stored,
                                                std::string_view data,
                                                const std::optional<std::string>& password) {
  auto opened = unwrap_export(data, password.value_or(std::string()));
  if (!opened) {
    return common::unexpected(common::other(std::string(export_error_text(opened.error()))));
  }
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  const json incoming = json::parse(*opened, nullptr, false);
  if (incoming.is_discarded() || !incoming.is_array()) return common::unexpected(not_an_export());
  std::vector<json> records;
  // All records are read before any is sealed or merged, so one bad element rejects the entire
  // file.
  for (const json& v : incoming) {
    auto rec = read_connection_record(v);
    if (!rec) return common::unexpected(not_an_export());
    records.push_back(std::move(*rec));
  }
  auto list = stored_array(stored);
  if (!list) return common::unexpected(common::other(std::string(kUnreadableListError)));
  for (json& rec : records) {
    if (auto sealed = seal_connection_secrets(store, rec); !sealed) {
      return common::unexpected(sealed.error());
    }
    // Looked up again for each record against the growing list, so of two imported records with
    // one name the later wins. Saved secrets are not carried over: a null in the file replaces the
    // stored value.
    const auto index = find_index(*list, rec["name"].get_ref<const std::string&>());
    if (index) {
      (*list)[*index] = std::move(rec);
    } else {
      list->push_back(std::move(rec));
    }
  }
  // With two readable entries and one unreadable stored, importing three records of which one
  // matches a saved name gives 4.
  const std::size_t count = readable_count(*list);
  return ImportedList{std::move(*list), count};
}

}  // namespace secret_store
