/*
 * Pins both envelope forms byte for byte and ties each kind of damage to its error. The pinned
 * envelope and list are first proved to match in both directions; the failure table then starts
 * from that envelope and changes one member at a time, so an unexpected result points at the
 * member changed. Fresh salts and nonces cannot be pinned, so that test checks sizes, layout and
 * the round trip instead.
 */
#include "secret-store/export_envelope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "secret-store/crypto.hpp"

namespace secret_store {
namespace {

using nlohmann::json;

// Byte values upwards from `first`: counting(0xA0, 16) runs from 0xa0 to 0xaf. The unnamed
// namespace keeps it apart from the function of the same name in crypto_test.cpp.
std::string counting(unsigned char first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + i));
  return out;
}

// Computed with Python's `cryptography` (testdata/vectors.py).
const std::string kPinnedEnvelope =
    "{\n  \"data\": \"DAquD1ECZprCo0SCBA45LSChR5QHKw6/3H/9aCUBfWgaUkbfHz8OnZ74z57wOZ4h\",\n"
    "  \"encrypted\": true,\n  \"kdf\": {\n    \"alg\": \"argon2id\",\n    \"m_kib\": 19456,\n"
    "    \"p\": 1,\n    \"t\": 2\n  },\n  \"nonce\": \"wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX\",\n"
    "  \"om_connections\": 1,\n  \"salt\": \"oKGio6SlpqeoqaqrrK2urw==\"\n}";
// These 32 bytes plus the 16-byte tag make 48, hence the 64 Base64 characters of `data` above.
const std::string kPinnedList = R"([{"name":"box","pass":"s3cret"}])";

TEST(ExportEnvelope, PinnedEncryptedVector) {
  // Both directions are needed: if writer and reader changed together, a round trip alone would
  // still pass while older files stopped opening.
  EXPECT_EQ(wrap_export_with(kPinnedList, "pw", counting(0xA0, 16), counting(0xC0, 24)),
            kPinnedEnvelope);
  EXPECT_EQ(unwrap_export(kPinnedEnvelope, "pw"), kPinnedList);
}

TEST(ExportEnvelope, EncryptedRoundTripWithFreshSaltAndNonce) {
  // A secret long enough that random Base64 cannot contain it by chance.
  const std::string list =
      R"([{"name":"a","pass":"p1-plain-secret-marker"},{"name":"b","pass":null}])";
  // The same list and password go in twice, so a difference between the results can come from the
  // random salt and nonce alone.
  const std::string one = wrap_export(list, std::string("pass word"));
  const std::string two = wrap_export(list, std::string("pass word"));
  EXPECT_NE(one, two);
  EXPECT_EQ(one.find("p1-plain-secret-marker"), std::string::npos);
  EXPECT_NE(one.back(), '\n');
  for (const std::string& env : {one, two}) {
    const json j = json::parse(env);
    // The members are om_connections, encrypted, kdf, salt, nonce and data.
    EXPECT_EQ(j.size(), 6u);
    // 16 bytes take 24 Base64 characters with padding; the 24-byte nonce below takes 32 without.
    EXPECT_EQ(j["salt"].get<std::string>().size(), 24u);
    EXPECT_EQ(j["nonce"].get<std::string>().size(), 32u);
    EXPECT_EQ(j["kdf"], json::parse(R"({"alg":"argon2id","m_kib":19456,"p":1,"t":2})"));
    // Parsing and dumping again gives the same text when keys are sorted and the indentation is
    // two spaces.
    EXPECT_EQ(env, j.dump(2));
    EXPECT_EQ(unwrap_export(env, "pass word"), list);
  }
}

TEST(ExportEnvelope, PlainForm) {
  // The keys are deliberately out of order: the plain form keeps the JSON value but not the text,
  // so "name" comes back before "pass".
  const std::string list = R"([{"pass":null,"name":"a"}])";
  for (const std::optional<std::string>& pw :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string env = wrap_export(list, pw);
    EXPECT_EQ(
        env,
        "{\n  \"connections\": [\n    {\n      \"name\": \"a\",\n      \"pass\": null\n    }\n"
        "  ],\n  \"encrypted\": false,\n  \"om_connections\": 1\n}");
    EXPECT_EQ(unwrap_export(env, ""), R"([{"name":"a","pass":null}])");
    EXPECT_EQ(unwrap_export(env, "ignored"), R"([{"name":"a","pass":null}])");
  }
  EXPECT_EQ(wrap_export("not json", std::nullopt),
            "{\n  \"connections\": [],\n  \"encrypted\": false,\n  \"om_connections\": 1\n}");
}

TEST(ExportEnvelope, FailuresInTheirOrder) {
  json enc = json::parse(kPinnedEnvelope);
  // Works on a copy, so `enc` stays intact and each case differs from the pinned envelope in one
  // member.
  const auto with = [&](const char* key, json value) {
    json j = enc;
    j[key] = std::move(value);
    return j.dump();
  };
  const auto without = [&](const char* key) {
    json j = enc;
    j.erase(key);
    return j.dump();
  };
  // Sealed afresh rather than patched with with(), because another salt gives another key and the
  // pinned data would no longer open.
  const std::string salt8 = wrap_export_with(kPinnedList, "pw", counting(1, 8), counting(0xC0, 24));
  struct Case {
    const char* name;
    std::string text;
    std::string password;
    // Holds either the expected list text or the expected error, so one comparison serves both
    // outcomes.
    tl::expected<std::string, ExportError> want;
  };
  const auto err = [](ExportError e) { return tl::unexpected(e); };
  // The version member must be present but its value is not compared, so 7 and null pass. The
  // nonce that is not Base64 has 31 characters, one short of a multiple of four. The tampered data
  // is 20 bytes, longer than a tag, so it reaches authentication and fails there. The last two
  // cases open although `kdf` is foreign or absent, since the reader uses its own parameters.
  const Case cases[] = {
      {"not json", "{", "pw", err(ExportError::not_an_export)},
      {"array", "[1]", "pw", err(ExportError::not_an_export)},
      {"no version", R"({"encrypted":false,"connections":[]})", "",
       err(ExportError::not_an_export)},
      {"version 7", R"({"om_connections":7,"connections":[]})", "", "[]"},
      {"version null", R"({"om_connections":null,"connections":{"a":1}})", "", R"({"a":1})"},
      {"encrypted as text", R"({"om_connections":1,"encrypted":"true"})", "pw",
       err(ExportError::not_an_export)},
      {"needs password first", R"({"om_connections":1,"encrypted":true})", "",
       err(ExportError::needs_password)},
      {"no salt", without("salt"), "pw", err(ExportError::not_an_export)},
      {"salt not text", with("salt", 5), "pw", err(ExportError::not_an_export)},
      {"nonce not base64", with("nonce", "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1db"), "pw",
       err(ExportError::not_an_export)},
      {"nonce 23 bytes", with("nonce", base64_encode(std::string(23, 'n'))), "pw",
       err(ExportError::not_an_export)},
      {"salt 4 bytes", with("salt", base64_encode("abcd")), "pw", err(ExportError::not_an_export)},
      {"salt 8 bytes", salt8, "pw", kPinnedList},
      {"no data", without("data"), "pw", err(ExportError::not_an_export)},
      {"wrong password", kPinnedEnvelope, "pW", err(ExportError::wrong_password)},
      {"tampered data", with("data", base64_encode("0123456789abcdef0123")), "pw",
       err(ExportError::wrong_password)},
      {"other kdf", with("kdf", json{{"alg", "scrypt"}, {"m_kib", 1}}), "pw", kPinnedList},
      {"no kdf", without("kdf"), "pw", kPinnedList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwrap_export(c.text, c.password), c.want);
  }
}

TEST(ExportEnvelope, DecryptedTextMustBeUtf8) {
  // The key is right and decryption succeeds, so it is the UTF-8 check afterwards that refuses the
  // text.
  const std::string env = wrap_export_with("\xff\xfe", "pw", counting(0, 16), counting(0, 24));
  EXPECT_EQ(unwrap_export(env, "pw"), tl::unexpected(ExportError::not_an_export));
}

TEST(ExportEnvelope, ErrorTexts) {
  EXPECT_EQ(export_error_text(ExportError::not_an_export), "not an ombrel connections file");
  EXPECT_EQ(export_error_text(ExportError::needs_password), "needs-password");
  EXPECT_EQ(export_error_text(ExportError::wrong_password), "wrong password");
}

}  // namespace
}  // namespace secret_store
