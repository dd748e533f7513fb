/*
 * Turns a connection list into a JSON envelope and back. The plain form nests the list as JSON;
 * the encrypted form holds salt, nonce and ciphertext as Base64, with the key derived from the
 * password at each call. Both directions share the export label and the Argon2id parameters, so
 * changing either makes existing encrypted files unreadable. Reading settles the form first, then
 * looks for a password, then checks the encrypted members, and derives the key after that; this
 * order decides which error the caller gets.
 */
#include "secret-store/export_envelope.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "secret-store/crypto.hpp"
#include "secret-store/labels.hpp"

namespace secret_store {
namespace {

constexpr std::size_t kExportSaltSize = 16;
// The least salt Argon2id accepts; files made elsewhere may carry other lengths.
constexpr std::size_t kMinSaltSize = 8;

// Missing, not a string and not strict Base64 all give the same empty result, which
// unwrap_export() reports as not_an_export.
std::optional<std::string> base64_member(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return base64_decode(it->get_ref<const std::string&>());
}

}  // namespace

std::string_view export_error_text(ExportError error) {
  switch (error) {
    case ExportError::not_an_export:
      return "not an ombrel connections file";
    case ExportError::needs_password:
      return "needs-password";
    case ExportError::wrong_password:
      return "wrong password";
  }
  // Reached by a value outside the enumerators; the switch has no default, so compilers can warn
  // when a new one is not handled.
  return "not an ombrel connections file";
}

std::string wrap_export_with(std::string_view list_text, std::string_view password,
                             std::string_view salt, std::string_view nonce) {
  // The salt is ours and 16 bytes, so Argon2id cannot refuse it.
  const SecretKey key = argon2_key(password, salt).value();
  nlohmann::json j;
  j["om_connections"] = 1;
  j["encrypted"] = true;
  j["kdf"] = {
      {"alg", "argon2id"}, {"m_kib", kArgon2MemoryKib}, {"p", kArgon2Lanes}, {"t", kArgon2Passes}};
  j["salt"] = base64_encode(salt);
  j["nonce"] = base64_encode(nonce);
  // The Base64 text is plain ASCII, so a list that is not valid UTF-8 does not make dump() throw
  // here.
  j["data"] = base64_encode(encrypt_detached_nonce(key, nonce, list_text, kExportLabel));
  return j.dump(2);
}

std::string wrap_export(std::string_view list_text, const std::optional<std::string>& password) {
  // An empty password counts as none, because unwrap_export() takes an empty one as missing and
  // could not open such a file.
  if (password && !password->empty()) {
    const std::string salt = random_bytes(kExportSaltSize);
    const std::string nonce = random_bytes(kNonceSize);
    return wrap_export_with(list_text, *password, salt, nonce);
  }
  // With exceptions turned off, a parse failure comes back as a discarded value. Parsing also
  // means that spacing and key order of the input are not kept.
  auto list = nlohmann::json::parse(list_text, nullptr, false);
  if (list.is_discarded()) list = nlohmann::json::array();
  nlohmann::json j;
  j["om_connections"] = 1;
  j["encrypted"] = false;
  j["connections"] = std::move(list);
  return j.dump(2);
}

tl::expected<std::string, ExportError> unwrap_export(std::string_view envelope,
                                                     std::string_view password) {
  using tl::unexpected;
  const auto j = nlohmann::json::parse(envelope, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("om_connections")) {
    return unexpected(ExportError::not_an_export);
  }
  const auto encrypted = j.find("encrypted");
  // A missing, non-boolean or false `encrypted` leads to the plain form, where the password is
  // ignored.
  if (encrypted == j.end() || !encrypted->is_boolean() || !encrypted->get<bool>()) {
    const auto connections = j.find("connections");
    if (connections == j.end()) return unexpected(ExportError::not_an_export);
    // The value is returned as compact JSON whatever its type; an object passes as well as an
    // array.
    return connections->dump();
  }
  // Comes before the member checks, so an encrypted envelope without a salt still asks for the
  // password first.
  if (password.empty()) return unexpected(ExportError::needs_password);
  const auto salt = base64_member(j, "salt");
  if (!salt) return unexpected(ExportError::not_an_export);
  const auto nonce = base64_member(j, "nonce");
  if (!nonce) return unexpected(ExportError::not_an_export);
  const auto data = base64_member(j, "data");
  if (!data) return unexpected(ExportError::not_an_export);
  // Checked before the derivation, so a malformed file costs no Argon2id run and is not mistaken
  // for a wrong password.
  if (nonce->size() != kNonceSize || salt->size() < kMinSaltSize) {
    return unexpected(ExportError::not_an_export);
  }
  const auto key = argon2_key(password, *salt);
  if (!key) return unexpected(ExportError::not_an_export);
  auto plain = decrypt_detached_nonce(*key, *nonce, *data, kExportLabel);
  // Authentication fails alike for a wrong key and for altered data, so the two cannot be told
  // apart.
  if (!plain) return unexpected(ExportError::wrong_password);
  if (!common::is_valid_utf8(*plain)) return unexpected(ExportError::not_an_export);
  // `*plain` is an lvalue, so without the move the text would be copied.
  return std::move(*plain);
}

}  // namespace secret_store
