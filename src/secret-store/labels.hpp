#pragma once
// The fixed texts bound into the secret store's cryptography.
//
// THESE VALUES CAN NEVER CHANGE. Every keyring, keysalt-derived machine key, sealed secret and
// encrypted export made so far depends on them byte for byte: changing one makes all of those
// unreadable. The tests pin them with fixed vectors so an edit fails loudly.

#include <string_view>

namespace secret_store {

// Associated data of the data key's wrapping in the keyring file (24 bytes).
inline constexpr std::string_view kKeyringLabel = "ombrel-keyring-datakey-1";
// HKDF info of the machine key, and associated data of "omv1:" secrets (21 bytes).
inline constexpr std::string_view kConnectionLabelV1 = "ombrel-connections-v1";
// Associated data of "omv2:" secrets under the data key (21 bytes).
inline constexpr std::string_view kConnectionLabelV2 = "ombrel-connections-v2";
// Associated data of a password-encrypted connections export (14 bytes).
inline constexpr std::string_view kExportLabel = "ombrel-export1";

static_assert(kKeyringLabel.size() == 24);
static_assert(kConnectionLabelV1.size() == 21);
static_assert(kConnectionLabelV2.size() == 21);
static_assert(kExportLabel.size() == 14);

}  // namespace secret_store
