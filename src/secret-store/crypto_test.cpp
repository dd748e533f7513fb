/*
 * Checks the key derivation, sealing and Base64 functions in two ways: against fixed outputs,
 * which catch a change that would still round-trip, and against altered or malformed input, which
 * must be refused. Most inputs come from a counting byte pattern, so a vector can be rebuilt from
 * a start byte and a length. The machine key expected by the first vector is pasted in as the
 * wrapping key of the keyring vector, so the two together cover the path from identifier and user
 * name to the keyring text.
 */
#include "secret-store/crypto.hpp"

#include <string>

#include <gtest/gtest.h>

#include "secret-store/keyring.hpp"
#include "secret-store/labels.hpp"

namespace secret_store {
namespace {

// Takes two digits per byte, so "9f95" gives 0x9f and 0x95. The `i + 1` bound drops a trailing odd
// digit, and std::stoi throws when a pair does not start with a number.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Adds in std::size_t and keeps the low eight bits, so values wrap after 0xff; counting(0, 256)
// holds each byte value once.
std::string counting(unsigned char first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

std::string hex(const SecretKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    out += kDigits[key.data()[i] >> 4];
    out += kDigits[key.data()[i] & 15];
  }
  return out;
}

// The labels are part of every file made so far; this test is the alarm if one is edited.
TEST(Labels, AreFixedForever) {
  EXPECT_EQ(kKeyringLabel, "ombrel-keyring-datakey-1");
  EXPECT_EQ(kConnectionLabelV1, "ombrel-connections-v1");
  EXPECT_EQ(kConnectionLabelV2, "ombrel-connections-v2");
  EXPECT_EQ(kExportLabel, "ombrel-export1");
}

// The vectors below were computed independently with Python's `cryptography` package
// (testdata/vectors.py, which also checks its XChaCha20 against a published test vector).
TEST(FixedVectors, MachineKeyIsHkdfSha256OverIdentifierAndUser) {
  const SecretKey key =
      derive_machine_key("0123456789abcdef0123456789abcdef", "alice", counting(0, 32));
  EXPECT_EQ(hex(key), "9f953186f9a1a69d4e5d5c1b8149ab97e5aad5e2c6fd22a7d22e758ed8037afc");
  // Each input matters.
  EXPECT_NE(derive_machine_key("0123456789abcdef0123456789abcdef", "alicf", counting(0, 32)), key);
  EXPECT_NE(derive_machine_key("0123456789abcdef0123456789abcdef", "alice", counting(1, 32)), key);
}

TEST(FixedVectors, KeyringWrapping) {
  const SecretKey mkey(
      from_hex("9f953186f9a1a69d4e5d5c1b8149ab97e5aad5e2c6fd22a7d22e758ed8037afc"));
  const std::string dek = counting(0x80, 32);
  // The nonce is given here because seal() draws a new one at each call, which would make the text
  // below impossible to pin.
  const std::string wrapped = seal_with_nonce(mkey, counting(0x40, 24), dek, kKeyringLabel);
  Keyring k{{}, wrapped, KeyProtection::machine};
  const std::string want =
      "{\n  \"om_keyring\": 1,\n  \"protection\": \"machine\",\n  \"wrapped_dek\": "
      "\"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXFtr0uZRGnGB/"
      "JDGfDn7ZNNxjKof6qJ7ZkKB61I6AkoulGN3SkepFhsGWcmRbhFLN\"\n}";
  EXPECT_EQ(keyring_text(k), want);
  auto parsed = parse_keyring(want);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(open_sealed(mkey, parsed->wrapped_dek, kKeyringLabel), dek);
}

TEST(FixedVectors, Argon2idPasswordKey) {
  auto key = argon2_key("pw", counting(0xA0, 16));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), "b28f404d3b211c7c32df17d1568e87d4caff52aef3908cc06ec5bccf2cc5f916");
  // Eight bytes is the shortest salt accepted and seven is refused; unwrap_export() relies on the
  // same limit.
  EXPECT_TRUE(argon2_key("pw", counting(0, 8)));
  EXPECT_FALSE(argon2_key("pw", counting(0, 7)));
}

TEST(Seal, RoundTripsAndRefusesAnyChange) {
  const SecretKey key = random_key();
  const std::string sealed = seal(key, "message", "label");
  // The 7 bytes of "message" plus a 24-byte nonce and a 16-byte tag.
  ASSERT_EQ(sealed.size(), 7 + 40u);
  EXPECT_EQ(open_sealed(key, sealed, "label"), "message");
  EXPECT_NE(seal(key, "message", "label"), sealed);  // fresh nonce
  // An empty message is legal and opens to an empty string, which differs from the empty optional
  // of a failure.
  EXPECT_EQ(open_sealed(key, seal(key, "", "label"), "label"), "");

  EXPECT_FALSE(open_sealed(key, sealed, "other label"));
  EXPECT_FALSE(open_sealed(random_key(), sealed, "label"));
  // Flipping one bit at each position covers the nonce, the ciphertext and the tag in turn.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(open_sealed(key, bad, "label")) << "byte " << i;
  }
  // One byte short of a nonce, and below, one byte short of nonce plus tag: both must be refused
  // by length, as there is no complete message to check.
  EXPECT_FALSE(open_sealed(key, sealed.substr(0, 23), "label"));
  EXPECT_FALSE(open_sealed(key, sealed.substr(0, 39), "label"));
}

TEST(Base64, IsStandardAndStrict) {
  EXPECT_EQ(base64_encode(""), "");
  // These two bytes yield both '+' and '/', the characters in which the standard and URL-safe
  // alphabets differ.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_encode("abcd"), "YWJjZA==");
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},           {"YWJjZA==", true},    {"YWJj", true},
      {"+/8=", true},       {"YWJjZA", false},  // padding missing
      {"YWJjZA=", false},                       // padding short
      {"YWJjZB==", false},                      // stray bits in the last character
      {"-_8=", false},                          // URL-safe alphabet
      {"YWJj ZA==", false}, {"YWJjZA==\n", false}, {"YWJjZA==YQ==", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text).has_value(), c.ok);
  }
  EXPECT_EQ(base64_decode("YWJjZA=="), "abcd");
  // Covers NUL and the high bytes; 256 leaves a remainder of 1 after division by 3, so padding is
  // exercised too.
  const std::string all = counting(0, 256);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

}  // namespace
}  // namespace secret_store
