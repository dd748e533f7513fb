/*
 * Seals and opens single secret strings and, built on those, the secret fields of a connection
 * record. The prefix of a string selects both the key and the label used to open it, while new
 * strings are sealed in the V2 form. Opening reports failure as an empty optional, which sealing
 * uses to tell a sealed string from text that merely looks like one.
 */
#include "secret-store/sealed.hpp"

#include "common/text.hpp"
#include "secret-store/crypto.hpp"
#include "secret-store/labels.hpp"

namespace secret_store {

bool has_sealed_prefix(std::string_view text) {
  return text.starts_with(kSealedPrefixV2) || text.starts_with(kSealedPrefixV1);
}

std::optional<std::string> decrypt_secret(Keystore& store, std::string_view text) {
  if (!has_sealed_prefix(text)) return std::string(text);
  const bool v2 = text.starts_with(kSealedPrefixV2);
  // Both prefixes are five characters long, so the length of one serves for either.
  auto sealed = base64_decode(text.substr(kSealedPrefixV2.size()));
  if (!sealed) return std::nullopt;
  // The key is obtained before the length test, as it always has been: a decodable string may
  // create the keyring files.
  std::optional<SecretKey> key = v2 ? store.dek() : std::optional<SecretKey>(store.machine_key());
  if (!key || sealed->size() < kNonceSize) return std::nullopt;
  auto plain = open_sealed(*key, *sealed, v2 ? kConnectionLabelV2 : kConnectionLabelV1);
  if (!plain || !common::is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

std::optional<std::string> try_encrypt_secret(Keystore& store, std::string_view text) {
  if (text.empty()) return std::string();
  // This makes sealing repeatable: a string that opens is returned as it is, an "omv1:" one
  // included, while "omv1:AAA" falls through and is sealed as plain text.
  if (has_sealed_prefix(text) && decrypt_secret(store, text)) return std::string(text);
  auto key = store.dek();
  if (!key) return std::nullopt;
  return std::string(kSealedPrefixV2) + base64_encode(seal(*key, text, kConnectionLabelV2));
}

common::Result<void> seal_connection_secrets(Keystore& store, nlohmann::json& record) {
  if (!record.is_object()) return {};
  // The work is done on a copy, so if a later field fails, the caller's record does not end up
  // with some fields sealed and others not.
  nlohmann::json sealed = record;
  for (std::string_view field : kSecretFields) {
    auto it = sealed.find(field);
    if (it == sealed.end() || !it->is_string()) continue;
    auto value = try_encrypt_secret(store, it->get_ref<const std::string&>());
    if (!value) return common::unexpected(common::other(std::string(kNoDataKeyError)));
    *it = std::move(*value);
  }
  record = std::move(sealed);
  return {};
}

nlohmann::json open_connection_secrets(Keystore& store, nlohmann::json record) {
  if (!record.is_object()) return record;
  for (std::string_view field : kSecretFields) {
    auto it = record.find(field);
    if (it == record.end() || !it->is_string()) continue;
    // Each field stands alone: one that fails to open does not stop the rest.
    if (auto plain = decrypt_secret(store, it->get_ref<const std::string&>())) *it = *plain;
  }
  return record;
}

}  // namespace secret_store
