#pragma once
// Sealed secret strings: "omv2:" + Base64(nonce, ciphertext, tag) under the data key, and the
// older "omv1:" form under the machine key, which is only read. Any other text is a plain value.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "secret-store/keyring.hpp"

namespace secret_store {

inline constexpr std::string_view kSealedPrefixV2 = "omv2:";
inline constexpr std::string_view kSealedPrefixV1 = "omv1:";

// The secret fields of a saved connection, in the order they are handled.
inline constexpr std::array<std::string_view, 4> kSecretFields = {
    "pass", "passphrase", "tunnel_pass", "tunnel_passphrase"};

// The error of sealing without a data key (a "password" keyring, a keyring of another machine or
// user, a store folder that cannot be written). The secret is never stored empty or in clear.
inline constexpr std::string_view kNoDataKeyError =
    "cannot seal the connection's secrets: the keyring gives no data key";

// Begins with "omv2:" or "omv1:" exactly (case matters).
bool has_sealed_prefix(std::string_view text);

// "" stays "". A text with a sealed prefix that opens stays as it is; any other text, a
// prefixed one that does not open included, is sealed as "omv2:…". None without a data key.
std::optional<std::string> try_encrypt_secret(Keystore& store, std::string_view text);
// The plain secret, the text itself when it has no sealed prefix, none when a sealed string
// does not open (bad Base64, too short, no key, failed authentication, not UTF-8).
std::optional<std::string> decrypt_secret(Keystore& store, std::string_view text);

// Seals each present (non-null string) secret field of a connection object in place. Fails with
// kNoDataKeyError, leaving the record unchanged, when a secret needs a data key and none is had.
[[nodiscard]] common::Result<void> seal_connection_secrets(Keystore& store, nlohmann::json& record);
// A copy with each present secret field opened; a field that does not open keeps its text.
nlohmann::json open_connection_secrets(Keystore& store, nlohmann::json record);

// The same on process_keystore().
inline std::optional<std::string> try_encrypt_secret(std::string_view text) {
  return try_encrypt_secret(process_keystore(), text);
}
inline std::optional<std::string> decrypt_secret(std::string_view text) {
  return decrypt_secret(process_keystore(), text);
}

}  // namespace secret_store
