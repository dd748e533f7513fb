/*
 * Checks the sealing and opening of single secrets and of whole connection records against a store
 * in a temporary folder. Each test starts from an empty folder and builds a Keystore over its
 * "store" subfolder; some build a second one, which has to start from the files the first left on
 * disk. Strings the sealing call does not produce itself, such as the older form, are put together
 * from seal() and base64_encode().
 */
#include "secret-store/sealed.hpp"

#include <filesystem>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "secret-store/crypto.hpp"
#include "secret-store/testing/test_support.hpp"

namespace secret_store {
namespace {

using nlohmann::json;
using testing::TempDir;

// Gives n consecutive byte values starting at `first`: counting(0x80, 32) is the bytes 0x80 to
// 0x9f.
std::string counting(unsigned char first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

class SealedTest : public ::testing::Test {
 protected:
  // The variable is not put back afterwards, so it stays "tester" for later tests in the same
  // process.
  void SetUp() override { ::setenv("USER", "tester", 1); }
  // The subfolder does not exist at first; a test that plants a file in it has to create it.
  std::string store() const { return dir_ / "store"; }

  // A store whose data key is the fixed one of the pinned vectors.
  void install_fixed_dek() {
    // This Keystore ends with the function, so the test's own one gets the data key from the
    // keyring file. A failed ASSERT returns from this helper alone; the calling test runs on.
    Keystore ks(store());
    const SecretKey mkey = ks.machine_key();
    // Written with literal labels so that a changed constant cannot slip through.
    ASSERT_TRUE(ks.write_keyring(
        {{}, seal(mkey, counting(0x80, 32), "ombrel-keyring-datakey-1"), KeyProtection::machine}));
  }

  TempDir dir_;
};

TEST_F(SealedTest, PinnedVersion2StringOpensUnderItsDataKey) {
  install_fixed_dek();
  Keystore ks(store());
  // Computed with Python's `cryptography` (testdata/vectors.py).
  const std::string sealed =
      "omv2:EBESExQVFhcYGRobHB0eHyAhIiMkJSYnWH7jFRtodb/hhpWgRNSrv4Wrc45yH/I=";
  EXPECT_EQ(decrypt_secret(ks, sealed), "hunter2");
  EXPECT_EQ(try_encrypt_secret(ks, sealed), sealed);  // opens, so it passes through
}

// The older form is sealed by hand because try_encrypt_secret writes nothing but "omv2:" strings.
TEST_F(SealedTest, Version1StringsOpenUnderTheMachineKey) {
  Keystore ks(store());
  const std::string v1 =
      "omv1:" + base64_encode(seal(ks.machine_key(), "old secret", "ombrel-connections-v1"));
  EXPECT_EQ(decrypt_secret(ks, v1), "old secret");
  EXPECT_EQ(try_encrypt_secret(ks, v1), v1);
  // Only keysalt was needed for that.
  EXPECT_FALSE(testing::exists(store() + "/keyring"));
  // Under the other label it does not open.
  const std::string wrong =
      "omv1:" + base64_encode(seal(ks.machine_key(), "x", "ombrel-connections-v2"));
  EXPECT_FALSE(decrypt_secret(ks, wrong));
}

TEST_F(SealedTest, RoundTripsAndSizes) {
  Keystore ks(store());
  for (const std::string& secret : {std::string("pässwörd"), std::string("abcd"),
                                    std::string(1000, 'z'), std::string("omv2")}) {
    SCOPED_TRACE(secret.substr(0, 10));
    auto sealed = try_encrypt_secret(ks, secret);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("omv2:"));
    // Nonce and tag add 40 bytes, and Base64 turns each started group of three bytes into four
    // characters. For "abcd" that is (4 + 40 + 2) / 3 = 15 groups, 60 characters, and 65 with the
    // prefix.
    EXPECT_EQ(sealed->size(), 5 + 4 * ((secret.size() + 40 + 2) / 3));
    // The search starts behind the prefix, where the secret "omv2" would otherwise be found.
    EXPECT_EQ(sealed->find(secret, 5), std::string::npos);
    // Each sealing gives a different string, so sealed texts cannot be compared to tell whether
    // two secrets are equal.
    EXPECT_NE(try_encrypt_secret(ks, secret), sealed);
    EXPECT_EQ(decrypt_secret(ks, *sealed), secret);
    Keystore next(store());
    EXPECT_EQ(decrypt_secret(next, *sealed), secret);
  }
  EXPECT_EQ(try_encrypt_secret(ks, "abcd")->size(), 65u);
}

TEST_F(SealedTest, DecryptEdgeCases) {
  Keystore ks(store());
  const std::string good = *try_encrypt_secret(ks, "secret");
  std::string tampered = good;
  // Position 10 lies behind the prefix, and both replacements are Base64 characters. The text
  // therefore still decodes, and it is authentication that has to reject it.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // Texts without an exact prefix come back unchanged, while a prefixed text that fails at any
  // stage gives none. The 23-byte cases are valid Base64 but shorter than nonce and tag together;
  // the last case authenticates and fails for its content alone.
  const Case cases[] = {
      {"empty", "", ""},
      {"four bytes", "omv2", "omv2"},
      {"other prefix", "OMV2:abc", "OMV2:abc"},
      {"plain", "hunter2", "hunter2"},
      {"prefix alone", "omv2:", std::nullopt},
      {"bad base64 v2", "omv2:%%%", std::nullopt},
      {"bad base64 v1", "omv1:AAA", std::nullopt},
      {"short v2", "omv2:" + base64_encode(std::string(23, 'a')), std::nullopt},
      {"short v1", "omv1:" + base64_encode(std::string(23, 'a')), std::nullopt},
      {"tampered", tampered, std::nullopt},
      {"invalid utf-8", "omv2:" + base64_encode(seal(*ks.dek(), "\xff", "ombrel-connections-v2")),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decrypt_secret(ks, c.text), c.want);
  }
}

// A user's password may happen to begin with a sealed prefix. If it were passed through as it is,
// decrypt_secret would later give none for it, so it has to be sealed like other text.
TEST_F(SealedTest, TextThatOnlyLooksSealedIsSealed) {
  Keystore ks(store());
  for (const std::string text : {"omv2:not base64", "omv1:AAA", "omv2:"}) {
    SCOPED_TRACE(text);
    auto sealed = try_encrypt_secret(ks, text);
    ASSERT_TRUE(sealed);
    EXPECT_NE(*sealed, text);
    EXPECT_EQ(decrypt_secret(ks, *sealed), text);
  }
}

TEST_F(SealedTest, AReplacedKeyringLeavesOldStringsSealed) {
  std::string sealed;
  {
    Keystore ks(store());
    sealed = *try_encrypt_secret(ks, "secret");
  }
  // The first Keystore has already ended, so the next one cannot still hold the old data key in
  // memory.
  std::filesystem::remove(store() + "/keyring");
  Keystore ks(store());
  EXPECT_FALSE(decrypt_secret(ks, sealed));
  json rec = {{"pass", sealed}, {"passphrase", "plain"}};
  const json opened = open_connection_secrets(ks, rec);
  EXPECT_EQ(opened["pass"], sealed);
  EXPECT_EQ(opened["passphrase"], "plain");
}

TEST_F(SealedTest, RecordFieldsAreSealedAndOpenedOneByOne) {
  Keystore ks(store());
  json rec = {{"name", "box"},     {"pass", nullptr}, {"passphrase", "key pass"},
              {"tunnel_pass", ""}, {"user", "bob"},   {"tunnel_passphrase", "t"},
              {"key_path", "/k"}};
  // `rec` stays untouched as the reference that the opened copy must equal at the end.
  json sealed = rec;
  ASSERT_TRUE(seal_connection_secrets(ks, sealed));
  EXPECT_TRUE(sealed["pass"].is_null());
  EXPECT_EQ(sealed["tunnel_pass"], "");
  EXPECT_TRUE(sealed["passphrase"].get<std::string>().starts_with("omv2:"));
  EXPECT_TRUE(sealed["tunnel_passphrase"].get<std::string>().starts_with("omv2:"));
  EXPECT_EQ(sealed["key_path"], "/k");
  EXPECT_EQ(sealed.dump().find("key pass"), std::string::npos);
  json again = sealed;
  ASSERT_TRUE(seal_connection_secrets(ks, again));
  EXPECT_EQ(again, sealed);  // sealed strings are not sealed twice
  EXPECT_EQ(open_connection_secrets(ks, sealed), rec);

  // Sealing must not add the secret fields that a record lacks.
  json absent = {{"name", "x"}};
  ASSERT_TRUE(seal_connection_secrets(ks, absent));
  EXPECT_EQ(absent, json({{"name", "x"}}));
}

// A "password" keyring gives no data key. The record must then come back exactly as it was, while
// empty and null fields still succeed because they need no key.
TEST_F(SealedTest, WithoutADataKeySealingFailsAndKeepsTheRecord) {
  std::filesystem::create_directories(store());
  testing::spit(store() + "/keyring",
                R"({"om_keyring": 1, "protection": "password", "wrapped_dek": "AAAA"})");
  Keystore ks(store());
  EXPECT_EQ(try_encrypt_secret(ks, ""), "");
  EXPECT_FALSE(try_encrypt_secret(ks, "secret"));
  json rec = {{"pass", "secret"}, {"passphrase", nullptr}};
  const json before = rec;
  auto r = seal_connection_secrets(ks, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoDataKeyError);
  // The closing quote is part of the search because the error text itself contains the word
  // "secrets".
  EXPECT_EQ(r.error().text().find("secret\""), std::string::npos);
  EXPECT_EQ(rec, before);
  // Nothing to seal needs no key.
  json none = {{"pass", ""}, {"tunnel_pass", nullptr}};
  EXPECT_TRUE(seal_connection_secrets(ks, none));
}

}  // namespace
}  // namespace secret_store
