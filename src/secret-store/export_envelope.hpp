#pragma once
// The connections export file: a JSON envelope around the connection list, either plain or
// encrypted under an Argon2id password key with XChaCha20-Poly1305.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace secret_store {

enum class ExportError { not_an_export, needs_password, wrong_password };

// "not an ombrel connections file", "needs-password", "wrong password".
std::string_view export_error_text(ExportError error);

// With a non-empty password the encrypted form (fresh 16-byte salt and 24-byte nonce), else the
// plain form with the list parsed as JSON (an empty array when it does not parse). Never fails.
// Argon2id takes 19 MiB and two passes on the caller's thread.
std::string wrap_export(std::string_view list_text, const std::optional<std::string>& password);
// The encrypted form with a given salt and nonce; for fixed test vectors.
std::string wrap_export_with(std::string_view list_text, std::string_view password,
                             std::string_view salt, std::string_view nonce);

// The list text of an envelope. The password may be empty. The `kdf` object is not read: the
// parameters are always those of wrap_export. A damaged `data` reads as a wrong password.
tl::expected<std::string, ExportError> unwrap_export(std::string_view envelope,
                                                     std::string_view password);

}  // namespace secret_store
