#pragma once
// The data key that seals saved secrets, kept in the file `keyring` wrapped under a machine key.
//
// The machine key is HKDF-SHA256 over the machine identifier, a 0x00 byte and the user name,
// salted with the 32 random bytes of `keysalt`. Both files live in the store folder. Whoever can
// read them as this user on this machine can open the saved secrets; on another machine or for
// another user they open nothing. No step reports to the user; failure means "no data key".

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "secret-store/crypto.hpp"

namespace secret_store {

enum class KeyProtection { machine, password };

// The keyring file in memory. `salt` is empty when the file has none.
struct Keyring {
  std::string salt;
  std::string wrapped_dek;  // 24-byte nonce, encrypted 32-byte key, 16-byte tag
  KeyProtection protection = KeyProtection::machine;
};

// Sets the process-wide store folder once; later calls change nothing and answer false.
bool set_store_dir_override(std::string folder);
// The override when set; else $XDG_DATA_HOME (when absolute) or the home folder's
// ".local/share", joined with "ombrel"; "./ombrel" when no home folder can be found.
// Computed afresh at each call.
std::string store_dir();

// /var/lib/dbus/machine-id, else /etc/machine-id, trimmed; "" when neither reads as UTF-8.
std::string machine_identifier();
// $USER, else $USERNAME (unset or invalid UTF-8 counts as missing), else "".
std::string user_name();
SecretKey derive_machine_key(std::string_view machine_id, std::string_view user,
                             std::string_view salt);

// The keyring file's text: JSON, keys sorted, two-space indentation, no final line feed.
std::string keyring_text(const Keyring& keyring);
// None unless `om_keyring` is the integer 1, `protection` "machine" or "password" and
// `wrapped_dek` strict Base64.
std::optional<Keyring> parse_keyring(std::string_view text);

// The store folder with its keyring and the data key cache. The process uses one instance,
// process_keystore(); tests make their own over a temporary folder. Thread-safe: the cache lock
// is held only to read or fill the cache.
class Keystore {
 public:
  // Without a folder, store_dir() is asked at each use.
  explicit Keystore(std::optional<std::string> folder = std::nullopt);
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  std::string folder() const;
  std::string keyring_path() const;
  std::string keysalt_path() const;

  // Derived afresh at every call. Without a 32-byte `keysalt` it draws a new salt and tries to
  // keep it (0600, written, fsynced, renamed); the new salt serves even when that fails.
  SecretKey machine_key() const;
  std::optional<Keyring> read_keyring() const;
  // Whether the file was written (0600, O_NOFOLLOW, fsynced, renamed into place).
  bool write_keyring(const Keyring& keyring) const;
  // The cached data key, else the one the keyring opens to. With no keyring file a new data key
  // is made and written. A keyring file that exists but does not read is first copied to
  // "keyring.broken-{unix seconds}"; when that copy fails nothing is written. A valid keyring
  // that does not open, or a "password" keyring, gives none and is left alone.
  std::optional<SecretKey> machine_dek();
  std::optional<SecretKey> dek() { return machine_dek(); }

 private:
  std::optional<SecretKey> cached() const;

  std::optional<std::string> folder_;
  mutable std::mutex mu_;
  std::optional<SecretKey> cache_;
};

// The process-wide keystore over store_dir().
Keystore& process_keystore();

// The same operations on process_keystore().
inline SecretKey machine_key() { return process_keystore().machine_key(); }
inline std::optional<Keyring> read_keyring() { return process_keystore().read_keyring(); }
inline bool write_keyring(const Keyring& k) { return process_keystore().write_keyring(k); }
inline std::optional<SecretKey> machine_dek() { return process_keystore().machine_dek(); }
inline std::optional<SecretKey> dek() { return process_keystore().dek(); }

}  // namespace secret_store
