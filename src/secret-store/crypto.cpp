/*
 * Encrypts and decrypts byte strings with a 32-byte key, derives such keys from other key material
 * or a password, and converts bytes to and from Base64. Sealing draws a random nonce, encrypts and
 * puts the nonce in front; opening splits it off again and returns the message only if the tag
 * matches. Input that cannot be opened, decoded or derived from gives none, while a missing random
 * source or HKDF provider aborts the process. The functions share no state beyond the one-time
 * set-up of libsodium.
 */
#include "secret-store/crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

namespace secret_store {
namespace {

// The static runs sodium_init once, on the first call from any thread. The library returns 0 the
// first time, 1 when it was already set up and -1 on failure, hence the test for >= 0.
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no random source at all.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Buffer sizes and the splitting of sealed text rest on the header's constants, so a mismatch with
// the library has to stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);

}  // namespace

SecretKey::SecretKey() = default;
// The copy is capped at 32 bytes, so a longer view cannot write past the array; bytes not covered
// keep the zeros of the member's initializer.
SecretKey::SecretKey(std::string_view bytes) {
  std::memcpy(bytes_.data(), bytes.data(), std::min(bytes.size(), kKeySize));
}
// With copying and the destructor declared, there is no implicit move: returning or passing on a
// key may copy it, and each copy wipes itself.
SecretKey::SecretKey(const SecretKey& other) = default;
SecretKey& SecretKey::operator=(const SecretKey& other) = default;
// A plain memset on an object about to die may be optimized away; sodium_memzero is not.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// The result is an ordinary string, which the destructor's wiping does not reach.
std::string SecretKey::to_bytes() const {
  return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
}

// Takes the same time wherever the keys differ, so timing does not tell how many leading bytes
// match.
bool operator==(const SecretKey& a, const SecretKey& b) {
  return sodium_memcmp(a.data(), b.data(), kKeySize) == 0;
}

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

SecretKey random_key() {
  ensure_sodium();
  SecretKey key;
  // Writes straight into the key, so no other buffer ever holds these bytes.
  randombytes_buf(key.data(), kKeySize);
  return key;
}

// The library reads 24 nonce bytes whatever the view's length, so the caller must supply them all,
// and must not use a nonce twice with the same key. The associated data is authenticated but not
// stored in the result; decryption needs the same bytes again. A 5-byte message gives 21 bytes.
std::string encrypt_detached_nonce(const SecretKey& key, std::string_view nonce,
                                   std::string_view message, std::string_view associated_data) {
  ensure_sodium();
  std::string out(message.size() + kTagSize, '\0');
  unsigned long long out_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &out_len, u8(message), message.size(),
      u8(associated_data), associated_data.size(), nullptr, u8(nonce), key.data());
  out.resize(out_len);
  return out;
}

std::optional<std::string> decrypt_detached_nonce(const SecretKey& key, std::string_view nonce,
                                                  std::string_view ciphertext_and_tag,
                                                  std::string_view associated_data) {
  ensure_sodium();
  // Must come before the subtraction below, which would wrap around for fewer than 16 bytes.
  // Exactly 16 bytes is valid: the tag of an empty message.
  if (nonce.size() != kNonceSize || ciphertext_and_tag.size() < kTagSize) return std::nullopt;
  std::string out(ciphertext_and_tag.size() - kTagSize, '\0');
  unsigned long long out_len = 0;
  // A wrong key, changed bytes and different associated data all fail the same tag check and
  // cannot be told apart by the caller.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &out_len, nullptr, u8(ciphertext_and_tag),
          ciphertext_and_tag.size(), u8(associated_data), associated_data.size(), u8(nonce),
          key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

std::string seal_with_nonce(const SecretKey& key, std::string_view nonce, std::string_view message,
                            std::string_view associated_data) {
  // The nonce is not secret and goes first, where open_sealed looks for it: 24 + 5 + 16 = 45 bytes
  // for a 5-byte message.
  std::string out(nonce);
  out += encrypt_detached_nonce(key, nonce, message, associated_data);
  return out;
}

std::string seal(const SecretKey& key, std::string_view message, std::string_view associated_data) {
  return seal_with_nonce(key, random_bytes(kNonceSize), message, associated_data);
}

std::optional<std::string> open_sealed(const SecretKey& key, std::string_view sealed,
                                       std::string_view associated_data) {
  // substr throws when its start lies past the end, so short input has to leave here. From 24 to
  // 39 bytes it passes, and the tag length check in decrypt_detached_nonce refuses it.
  if (sealed.size() < kNonceSize) return std::nullopt;
  return decrypt_detached_nonce(key, sealed.substr(0, kNonceSize), sealed.substr(kNonceSize),
                                associated_data);
}

SecretKey hkdf_sha256(std::string_view input_key_material, std::string_view salt,
                      std::string_view info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  // A failed fetch leaves this context null too, so the one check before deriving covers both
  // steps.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  // OpenSSL's parameter API takes non-const pointers it only reads.
  char digest[] = "SHA256";
  std::string ikm(input_key_material), salt_copy(salt), info_copy(info);
  // These entries point into the local strings, which must live until the derivation is done. No
  // mode is given, so OpenSSL does its default, extract and then expand.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size()),
      OSSL_PARAM_construct_end()};
  SecretKey out;
  // HKDF-SHA256 to 32 bytes cannot fail once the provider is there; without it nothing works.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) std::abort();
  // Wipes the local copy of the key material; the caller's own bytes are left as they are.
  sodium_memzero(ikm.data(), ikm.size());
  return out;
}

// The same password and salt always give the same key, so the salt has to be kept to derive it
// again. Each call needs about 19 MiB of working memory, and failing to get it also gives none.
std::optional<SecretKey> argon2_key(std::string_view password, std::string_view salt) {
  SecretKey out;
  const int rc =
      argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(),
                        password.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  // This length counts a terminating NUL: 5 bytes need 8 characters, so len is 9 and the string is
  // cut back to 8.
  const std::size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, u8(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Always enough room, so decoding never fails for lack of space: 8 characters give at most 6
  // bytes and get 9.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t out_len = 0;
  const char* end = nullptr;
  // Given an end pointer, the library stops at the first foreign character and still reports
  // success, so the end has to be compared as well. A valid text followed by a newline is refused
  // that way.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &out_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

}  // namespace secret_store
