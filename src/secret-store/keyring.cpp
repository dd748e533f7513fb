/*
 * Provides the data key for saved secrets, creating it on first use and keeping it on disk wrapped
 * under a key derived from machine, user and salt. machine_dek ties the parts together: it looks
 * in the cache, derives the machine key, then opens the keyring file or makes and writes a new
 * one. A key enters the cache only after it was opened from the file or written to it. Paths are
 * worked out at each use, so a folder override set after the key was cached moves the paths but
 * not the cached key.
 */
#include "secret-store/keyring.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "secret-store/labels.hpp"
#include "secret-store/private_file.hpp"

namespace secret_store {
namespace {

constexpr std::size_t kSaltSize = 32;

std::mutex g_override_mu;
std::optional<std::string> g_override;

// An empty variable is returned as "" and not as missing, so USER="" makes user_name() answer ""
// without trying USERNAME.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets env
  if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_folder() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing here sets env
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return std::string(h);
  }
  // sysconf gives -1 when the system names no limit; 16384 bytes then serve.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
  // tested. pw_dir points into `buf` and must be copied out before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

bool set_store_dir_override(std::string folder) {
  std::lock_guard lock(g_override_mu);
  if (g_override) return false;
  g_override = std::move(folder);
  return true;
}

std::string store_dir() {
  {
    std::lock_guard lock(g_override_mu);
    if (g_override) return *g_override;
  }
  std::string data;
  // A relative XDG_DATA_HOME is passed over: with "data" there and HOME=/h the result is
  // /h/.local/share/ombrel.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    data = *xdg;
  } else if (auto home = home_folder()) {
    data = common::paths::join(*home, ".local/share");
  } else {
    data = ".";
  }
  return common::paths::join(data, "ombrel");
}

std::string machine_identifier() {
  // The first file that reads as UTF-8 decides, even when it is blank. The text goes into the
  // machine key, so changing this order or the trimming can leave existing keyrings unopenable.
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    auto text = read_whole_file(path);
    if (text && common::is_valid_utf8(*text)) return std::string(common::trim(*text));
  }
  return {};
}

std::string user_name() {
  if (auto u = env_text("USER")) return *u;
  if (auto u = env_text("USERNAME")) return *u;
  return {};
}

SecretKey derive_machine_key(std::string_view machine_id, std::string_view user,
                             std::string_view salt) {
  std::string ikm(machine_id);
  // The zero byte keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would derive the
  // same key.
  ikm.push_back('\0');
  ikm.append(user);
  return hkdf_sha256(ikm, salt, kConnectionLabelV1);
}

std::string keyring_text(const Keyring& keyring) {
  nlohmann::json j;
  j["om_keyring"] = 1;
  j["wrapped_dek"] = base64_encode(keyring.wrapped_dek);
  // The machine form carries no salt, since its salt lives in `keysalt`; a salt set in the struct
  // is dropped here.
  if (keyring.protection == KeyProtection::machine) {
    j["protection"] = "machine";
  } else {
    j["protection"] = "password";
    j["kdf"] = {{"alg", "argon2id"},
                {"m_kib", kArgon2MemoryKib},
                {"t", kArgon2Passes},
                {"p", kArgon2Lanes}};
    j["salt"] = base64_encode(keyring.salt);
  }
  return j.dump(2);
}

std::optional<Keyring> parse_keyring(std::string_view text) {
  // With exceptions off, bad JSON comes back as a discarded value. Below, each type is checked
  // before use, because get_ref throws on a mismatch.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto version = j.find("om_keyring");
  // The type test comes first because 1.0 would compare equal to 1; only an integer is accepted.
  if (version == j.end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  Keyring k;
  const auto protection = j.find("protection");
  if (protection == j.end() || !protection->is_string()) return std::nullopt;
  if (*protection == "machine") {
    k.protection = KeyProtection::machine;
  } else if (*protection == "password") {
    k.protection = KeyProtection::password;
  } else {
    return std::nullopt;
  }
  const auto wrapped = j.find("wrapped_dek");
  if (wrapped == j.end() || !wrapped->is_string()) return std::nullopt;
  auto wrapped_bytes = base64_decode(wrapped->get_ref<const std::string&>());
  if (!wrapped_bytes) return std::nullopt;
  k.wrapped_dek = std::move(*wrapped_bytes);
  // A missing or undecodable salt does not reject the keyring; it just stays empty, even under
  // "password".
  if (const auto salt = j.find("salt"); salt != j.end() && salt->is_string()) {
    k.salt = base64_decode(salt->get_ref<const std::string&>()).value_or(std::string());
  }
  return k;
}

Keystore::Keystore(std::optional<std::string> folder) : folder_(std::move(folder)) {}

std::string Keystore::folder() const { return folder_ ? *folder_ : store_dir(); }
std::string Keystore::keyring_path() const { return common::paths::join(folder(), "keyring"); }
std::string Keystore::keysalt_path() const { return common::paths::join(folder(), "keysalt"); }

SecretKey Keystore::machine_key() const {
  const std::string dir = folder();
  const std::string salt_path = common::paths::join(dir, "keysalt");
  auto salt = read_whole_file(salt_path);
  // A file of any other length, say 31 bytes, counts as missing and is replaced. A new salt means
  // a new machine key, so a keyring wrapped under the old one no longer opens.
  if (!salt || salt->size() != kSaltSize) {
    salt = random_bytes(kSaltSize);
    // Keeping the salt is best effort: without it this derivation still has a key.
    if (create_folders(dir)) (void)write_private_file(salt_path, *salt);
  }
  return derive_machine_key(machine_identifier(), user_name(), *salt);
}

// Missing, unreadable and malformed all give the same empty answer; machine_dek tells them apart
// by looking at the path itself.
std::optional<Keyring> Keystore::read_keyring() const {
  auto text = read_whole_file(keyring_path());
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  return parse_keyring(*text);
}

bool Keystore::write_keyring(const Keyring& keyring) const {
  if (!create_folders(folder())) return false;
  return write_private_file(keyring_path(), keyring_text(keyring)).has_value();
}

std::optional<SecretKey> Keystore::cached() const {
  std::lock_guard lock(mu_);
  return cache_;
}

std::optional<SecretKey> Keystore::machine_dek() {
  if (auto key = cached()) return key;
  const SecretKey mkey = machine_key();
  std::optional<SecretKey> dek;
  if (auto keyring = read_keyring()) {
    // Returns without caching, so a later call reads the keyring again.
    if (keyring->protection == KeyProtection::password) return std::nullopt;
    auto opened = open_sealed(mkey, keyring->wrapped_dek, kKeyringLabel);
    // SecretKey requires exactly 32 bytes, and authentication alone does not promise that length.
    if (!opened || opened->size() != kKeySize) return std::nullopt;
    dek.emplace(*opened);
    std::fill(opened->begin(), opened->end(), '\0');
  } else {
    // A keyring that is there but does not read may still matter to its owner (a newer
    // format, a hand edit): keep a copy before it is replaced.
    struct stat st {};
    const std::string path = keyring_path();
    // lstat does not follow links, so a dangling symlink counts as present and not as ENOENT. With
    // any other error it is unknown whether a keyring exists, so nothing is written.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!copy_aside(path)) return std::nullopt;
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
    SecretKey fresh = random_key();
    Keyring k;
    k.protection = KeyProtection::machine;
    // The label is authenticated with the key, so it must be the same one open_sealed gets above.
    k.wrapped_dek =
        seal(mkey, {reinterpret_cast<const char*>(fresh.data()), kKeySize}, kKeyringLabel);
    // Written before it is handed out: secrets sealed under a key that never reached the disk
    // could not be opened by the next process.
    if (!write_keyring(k)) return std::nullopt;
    dek = fresh;
  }
  std::lock_guard lock(mu_);
  cache_ = dek;
  return dek;
}

Keystore& process_keystore() {
  // Built at the first call, which C++ makes thread-safe for local statics.
  static Keystore store;
  return store;
}

}  // namespace secret_store
