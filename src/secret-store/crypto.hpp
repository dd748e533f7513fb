#pragma once
// Thin wrappers over libsodium (XChaCha20-Poly1305, random bytes, Base64), OpenSSL (HKDF-SHA256)
// and libargon2 (Argon2id). Byte strings are std::string of raw bytes.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace secret_store {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
// Argon2id parameters of the password key; written into the export's "kdf" object.
inline constexpr unsigned kArgon2MemoryKib = 19456;
inline constexpr unsigned kArgon2Passes = 2;
inline constexpr unsigned kArgon2Lanes = 1;

// A 32-byte key that overwrites itself with zeros when it goes away.
class SecretKey {
 public:
  SecretKey();                                 // all zeros
  explicit SecretKey(std::string_view bytes);  // REQUIRES: bytes.size() == kKeySize
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeySize; }
  std::string to_bytes() const;
  friend bool operator==(const SecretKey& a, const SecretKey& b);

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

// Bytes from the operating system's secure random source.
std::string random_bytes(std::size_t n);
SecretKey random_key();

// nonce (24) + XChaCha20-Poly1305 ciphertext + tag (16) of the message, with a fresh nonce.
std::string seal(const SecretKey& key, std::string_view message, std::string_view associated_data);
// As seal with a given nonce; for fixed test vectors. REQUIRES: nonce.size() == kNonceSize.
std::string seal_with_nonce(const SecretKey& key, std::string_view nonce, std::string_view message,
                            std::string_view associated_data);
// The reverse of seal: none when shorter than a nonce or when authentication fails.
std::optional<std::string> open_sealed(const SecretKey& key, std::string_view sealed,
                                       std::string_view associated_data);

// Ciphertext + tag only, the nonce kept apart (the export envelope's layout).
std::string encrypt_detached_nonce(const SecretKey& key, std::string_view nonce,
                                   std::string_view message, std::string_view associated_data);
std::optional<std::string> decrypt_detached_nonce(const SecretKey& key, std::string_view nonce,
                                                  std::string_view ciphertext_and_tag,
                                                  std::string_view associated_data);

// HKDF-SHA256 (extract, then expand to 32 bytes).
SecretKey hkdf_sha256(std::string_view input_key_material, std::string_view salt,
                      std::string_view info);

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes. None when libargon2 refuses the
// input (a salt under 8 bytes).
std::optional<SecretKey> argon2_key(std::string_view password, std::string_view salt);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: padding present and correct, no stray bits, nothing else in the text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace secret_store
