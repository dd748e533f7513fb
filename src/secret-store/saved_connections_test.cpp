/*
 * Runs the list operations on raw JSON arrays, passing the value returned by one call into the
 * next as the back end does with the settings. A real Keystore in a temporary folder seals the
 * secrets, so the tests can tell sealed text, opened text and null apart. The first two tests
 * cover the pure record rules: what reads as a record, and when a missing secret may be filled in.
 * The others follow saving, listing, deleting, exporting and importing, with attention to what
 * must stay untouched: unreadable elements, positions in the list, and stored secrets.
 */
#include "secret-store/saved_connections.hpp"

#include <filesystem>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "secret-store/export_envelope.hpp"
#include "secret-store/sealed.hpp"
#include "secret-store/testing/test_support.hpp"

namespace secret_store {
namespace {

using nlohmann::json;
using testing::TempDir;

// Holds just the five required fields, as a hand-written or older entry might. Keys in `extra`
// overwrite the defaults, so conn("n", {{"port", 70000}}) has that one port and not two.
json conn(const std::string& name, json extra = json::object()) {
  json j = {
      {"name", name}, {"protocol", "sftp"}, {"host", "h.example"}, {"port", 22}, {"user", "bob"}};
  j.update(extra);
  return j;
}

// Null gets a text of its own so that it cannot be mistaken for an empty secret. The key must be
// present, because operator[] on a const object does not add it; records that have been read have
// all 18.
std::string text_of(const json& j, const char* key) {
  return j[key].is_string() ? j[key].get<std::string>() : std::string("<null>");
}

class SavedConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("USER", "tester", 1); }
  std::string store_dir() const { return dir_ / "store"; }

  // The stored value after saving each record in turn.
  json saved(std::initializer_list<json> records) {
    // Null stands for a settings key that was never stored; the first save turns it into an array.
    json list = nullptr;
    for (const json& r : records) list = save_connection(ks_, list, r).value();
    return list;
  }

  // Must stay above ks_: members are initialised in order of declaration, and store_dir() uses
  // dir_.
  TempDir dir_;
  Keystore ks_{store_dir()};
};

TEST(ConnectionRecord, ReadingRules) {
  const json full = conn("n", {{"tunnel_port", 2222}, {"use_tunnel", true}, {"pass", nullptr}});
  struct Case {
    const char* name;
    json value;
    bool ok;
  };
  // Required fields must be present and of their kind, while optional ones may be null or missing.
  // So a null port fails and a null tunnel_port passes. In array form the length must be exactly
  // 18, hence the neighbours 17 and 19.
  const Case cases[] = {
      {"minimal", conn("n"), true},
      {"full", full, true},
      {"unknown key dropped", conn("n", {{"comment", {1, 2}}}), true},
      {"empty user", conn("n", {{"user", ""}}), true},
      {"no user",
       [] {
         json j = conn("n");
         j.erase("user");
         return j;
       }(),
       false},
      {"null port", conn("n", {{"port", nullptr}}), false},
      {"port 70000", conn("n", {{"port", 70000}}), false},
      {"port -1", conn("n", {{"port", -1}}), false},
      {"port 21.5", conn("n", {{"port", 21.5}}), false},
      {"port as text", conn("n", {{"port", "21"}}), false},
      {"port 65535", conn("n", {{"port", 65535}}), true},
      {"tunnel_port null", conn("n", {{"tunnel_port", nullptr}}), true},
      {"tunnel_port text", conn("n", {{"tunnel_port", "22"}}), false},
      {"use_tunnel number", conn("n", {{"use_tunnel", 1}}), false},
      {"pass number", conn("n", {{"pass", 5}}), false},
      {"array of 18", json::parse(R"(["n","ftp","h",21,"u",null,null,null,null,null,
                                       null,null,null,null,null,null,null,null])"),
       true},
      {"array of 17", json::parse(R"(["n","ftp","h",21,"u",null,null,null,null,null,
                                       null,null,null,null,null,null,null])"),
       false},
      {"array of 19", json::parse(R"(["n","ftp","h",21,"u",null,null,null,null,null,
                                       null,null,null,null,null,null,null,null,null])"),
       false},
      {"string", "n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = read_connection_record(c.value);
    ASSERT_EQ(rec.has_value(), c.ok);
    if (rec) {
      // Even the minimal record with five keys comes back with all 18, the other 13 as null.
      EXPECT_EQ(rec->size(), 18u);
      EXPECT_FALSE(rec->contains("comment"));
    }
  }
  auto rec = read_connection_record(full);
  EXPECT_EQ(
      in_field_order(*rec).dump(),
      R"({"name":"n","protocol":"sftp","host":"h.example","port":22,"user":"bob","pass":null,)"
      R"("auth_type":null,"key_path":null,"passphrase":null,"remote_path":null,)"
      R"("use_tunnel":true,"tunnel_host":null,"tunnel_port":2222,"tunnel_user":null,)"
      R"("tunnel_auth_type":null,"tunnel_pass":null,"tunnel_key_path":null,)"
      R"("tunnel_passphrase":null})");
  // Held as a JSON value, the keys come sorted.
  EXPECT_TRUE(rec->dump().starts_with(R"({"auth_type":null,"host":"h.example","key_path":null,)"));
}

TEST(ConnectionRecord, SecretsCompleteOnlyForTheSameEndpoint) {
  const json saved = *read_connection_record(conn("n", {{"pass", "P"},
                                                        {"passphrase", "K"},
                                                        {"tunnel_host", "t"},
                                                        {"tunnel_port", 22},
                                                        {"tunnel_user", "tu"},
                                                        {"tunnel_pass", "TP"},
                                                        {"tunnel_passphrase", "TK"}}));
  // Covers both kinds of missing secret: `pass` is empty, and the other three were absent and so
  // became null.
  const json base = *read_connection_record(
      conn("n", {{"pass", ""}, {"tunnel_host", "t"}, {"tunnel_port", 22}, {"tunnel_user", "tu"}}));
  struct Case {
    const char* name;
    json change;
    // Whether the login's secrets and the tunnel's secrets are expected to be filled in.
    bool main, tunnel;
  };
  // The tunnel's match includes the login's, so another host blocks both pairs. Another tunnel
  // port, 23 against 22, blocks only the tunnel pair: `pass` becomes "P" and `tunnel_pass` stays
  // null.
  const Case cases[] = {
      {"same", json::object(), true, true},
      {"protocol case", {{"protocol", "SFTP"}}, true, true},
      {"other protocol", {{"protocol", "ftp"}}, false, false},
      {"other host", {{"host", "evil.example"}}, false, false},
      {"other port", {{"port", 2200}}, false, false},
      {"other user", {{"user", "root"}}, false, false},
      {"other tunnel host", {{"tunnel_host", "evil"}}, true, false},
      {"other tunnel port", {{"tunnel_port", 23}}, true, false},
      {"no tunnel user", {{"tunnel_user", nullptr}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rec = base;
    rec.update(c.change);
    complete_missing_secrets(rec, saved);
    // Without a match the field keeps the form it had, "" here and null for the others.
    EXPECT_EQ(text_of(rec, "pass"), c.main ? "P" : "");
    EXPECT_EQ(text_of(rec, "passphrase"), c.main ? "K" : "<null>");
    EXPECT_EQ(text_of(rec, "tunnel_pass"), c.tunnel ? "TP" : "<null>");
    EXPECT_EQ(text_of(rec, "tunnel_passphrase"), c.tunnel ? "TK" : "<null>");
  }
  // A secret that is given is never replaced.
  json given = base;
  given["pass"] = "mine";
  complete_missing_secrets(given, saved);
  EXPECT_EQ(given["pass"], "mine");
}

TEST_F(SavedConnectionsTest, SaveSealsReplacesInPlaceAndKeepsStoredSecrets) {
  json list = saved({conn("a", {{"pass", "alpha-secret"}}), conn("b"), conn("c")});
  ASSERT_EQ(list.size(), 3u);
  const std::string sealed_a = list[0]["pass"];
  EXPECT_TRUE(sealed_a.starts_with("omv2:"));
  // Searching the whole dump also catches a secret that ended up in some other field.
  EXPECT_EQ(list.dump().find("alpha-secret"), std::string::npos);

  // An empty password from the edit form keeps the stored one, in the same place.
  list = save_connection(ks_, list, conn("a", {{"pass", ""}, {"remote_path", "/x"}})).value();
  // Equal to the old sealed text, so the stored value was carried over as it was and not sealed
  // afresh.
  EXPECT_EQ(list[0]["pass"], sealed_a);
  EXPECT_EQ(list[0]["remote_path"], "/x");
  EXPECT_EQ(list.size(), 3u);
  // So does an absent one.
  list = save_connection(ks_, list, conn("a")).value();
  EXPECT_EQ(list[0]["pass"], sealed_a);
  // A new one replaces it.
  list = save_connection(ks_, list, conn("a", {{"pass", "new"}})).value();
  EXPECT_NE(list[0]["pass"], sealed_a);
  // Differing from sealed_a is not enough; opening it proves that the new password is what was
  // stored.
  EXPECT_EQ(decrypt_secret(ks_, list[0]["pass"].get<std::string>()), "new");
  // Moving the connection to another host does not carry the password along.
  list = save_connection(ks_, list, conn("a", {{"host", "elsewhere"}})).value();
  // Otherwise a changed host name would send the old server's password to a different machine.
  EXPECT_TRUE(list[0]["pass"].is_null());
  // Letter case makes another name.
  list = save_connection(ks_, list, conn("A")).value();
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["name"], "A");
}

TEST_F(SavedConnectionsTest, SaveWithoutADataKeyFails) {
  std::filesystem::create_directories(store_dir());
  // This keyring parses but is protected by a password, so dek() gives nothing and leaves the file
  // alone.
  testing::spit(store_dir() + "/keyring",
                R"({"om_keyring": 1, "protection": "password", "wrapped_dek": "AAAA"})");
  const json stored = json::array({conn("old")});
  auto r = save_connection(ks_, stored, conn("a", {{"pass", "x"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kNoDataKeyError);
  // A record without secrets needs no key.
  EXPECT_TRUE(save_connection(ks_, stored, conn("a", {{"pass", ""}})));
}

// An element that cannot be read may still matter to the user, so no operation may drop, move or
// rewrite it.
TEST_F(SavedConnectionsTest, UnreadableElementsStayInPlace) {
  const json broken = {{"name", "a"}, {"comment", "lacks user"}};
  json stored = json::array({conn("x"), broken, conn("y"), 42});
  EXPECT_EQ(listed_connections(stored).size(), 2u);
  // The broken element does carry this name, but it takes no part in lookups.
  EXPECT_FALSE(find_saved_connection(stored, "a"));

  json list = save_connection(ks_, stored, conn("a")).value();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1], broken);
  EXPECT_EQ(list[3], 42);
  // Appended at the end, and not put in place of the broken element that has the same name.
  EXPECT_EQ(list[4]["name"], "a");

  list = delete_connection(list, "x").value();
  // stored[2] is the original record with five keys: neither the save nor the delete expands
  // entries they were not asked about.
  EXPECT_EQ(list, json::array({broken, stored[2], 42, list[3]}));
  EXPECT_FALSE(delete_connection(json::array({broken}), "a"));

  auto imported = import_connections(ks_, list, wrap_export(R"([])", std::nullopt), std::nullopt);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->list, list);
  // Four elements, of which only "y" and "a" can be read.
  EXPECT_EQ(imported->count, 2u);

  // A stored value that is not a list at all is not overwritten.
  const json odd = {{"a", 1}};
  // Treating an object as an empty list would overwrite whatever it holds.
  EXPECT_EQ(save_connection(ks_, odd, conn("a")).error().text(), kUnreadableListError);
  EXPECT_EQ(import_connections(ks_, odd, wrap_export("[]", std::nullopt), "").error().text(),
            kUnreadableListError);
  EXPECT_TRUE(listed_connections(odd).empty());
}

TEST_F(SavedConnectionsTest, ListingNeverCarriesSecrets) {
  const json list = saved({conn("a", {{"pass", "p"},
                                      {"passphrase", "k"},
                                      {"tunnel_pass", "t"},
                                      {"tunnel_passphrase", "u"},
                                      {"key_path", "/id"}})});
  const json shown = listed_connections(list);
  ASSERT_EQ(shown.size(), 1u);
  for (std::string_view f : kSecretFields) EXPECT_TRUE(shown[0][std::string(f)].is_null()) << f;
  // Only the four secrets are blanked; the path of a key file is not one of them.
  EXPECT_EQ(shown[0]["key_path"], "/id");
  EXPECT_TRUE(listed_connections(nullptr).empty());
}

TEST_F(SavedConnectionsTest, DeleteRemovesEveryEntryOfTheName) {
  const json stored = json::array({conn("a"), conn("b"), conn("a")});
  // Saving replaces only the first entry of a name, so deletion has to take them all or the second
  // "a" would come back into view.
  EXPECT_EQ(delete_connection(stored, "a").value(), json::array({conn("b")}));
  auto r = delete_connection(stored, "say \"hi\"\n");
  ASSERT_FALSE(r);
  // The name is quoted with its special characters escaped: the expected text has a backslash and
  // an n where the name has a line break.
  EXPECT_EQ(r.error().text(), R"(no saved connection named "say \"hi\"\n")");
  EXPECT_FALSE(delete_connection(nullptr, "a"));
}

TEST_F(SavedConnectionsTest, ExportPlainAndEncrypted) {
  EXPECT_EQ(export_connections(ks_, nullptr, "pw").error().text(),
            "no saved connections to export");
  // A list with nothing readable in it counts as empty.
  EXPECT_EQ(export_connections(ks_, json::array({1}), std::nullopt).error().text(),
            "no saved connections to export");

  // Has the prefix and valid base64, but the bytes were never sealed under this store's key.
  std::string unopenable = "omv2:" + base64_encode(std::string(40, 'x'));
  json list = saved({conn("a", {{"pass", "alpha"}, {"tunnel_pass", "tp"}}), conn("b")});
  // Added directly, without save_connection, so the text stays in the list exactly as written.
  list.push_back(*read_connection_record(conn("c", {{"pass", unopenable}})));

  // No password and an empty one must both choose the plain form.
  for (const std::optional<std::string>& pw :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const std::string plain = export_connections(ks_, list, pw).value();
    // Checking for the prefix as well shows that sealed text is left out too, not only the opened
    // secrets.
    EXPECT_EQ(plain.find("alpha"), std::string::npos);
    EXPECT_EQ(plain.find("omv2:"), std::string::npos);
    const json j = json::parse(plain);
    EXPECT_EQ(j["encrypted"], false);
    ASSERT_EQ(j["connections"].size(), 3u);
    for (const json& r : j["connections"]) {
      for (std::string_view f : kSecretFields) EXPECT_TRUE(r[std::string(f)].is_null());
    }
  }

  const std::string enc = export_connections(ks_, list, "pw").value();
  EXPECT_EQ(enc.find("alpha"), std::string::npos);
  // unwrap_export gives the text of the record list alone, without the envelope around it.
  const json opened = json::parse(unwrap_export(enc, "pw").value());
  ASSERT_EQ(opened.size(), 3u);
  // Secrets travel opened inside the encrypted file, because another machine could not open text
  // sealed under this store's data key.
  EXPECT_EQ(opened[0]["pass"], "alpha");
  EXPECT_EQ(opened[0]["tunnel_pass"], "tp");
  EXPECT_EQ(opened[2]["pass"], unopenable);  // stays sealed
  // Written in field order.
  EXPECT_TRUE(unwrap_export(enc, "pw")->starts_with(R"([{"name":"a","protocol":"sftp",)"));
}

TEST_F(SavedConnectionsTest, ImportMergesByNameAndCountsTheWholeList) {
  json list = saved({conn("1", {{"pass", "keep-me"}}), conn("2"), conn("3"), conn("4"),
                     conn("shared", {{"pass", "old"}})});
  const std::string file =
      wrap_export(json::array({conn("shared", {{"pass", "fresh"}}), conn("n1"), conn("n2")}).dump(),
                  std::string("pw"));

  auto r = import_connections(ks_, list, file, "pw");
  ASSERT_TRUE(r);
  // Five saved and three imported, one of them under a known name: 5 + 2 = 7, not 3.
  EXPECT_EQ(r->count, 7u);
  ASSERT_EQ(r->list.size(), 7u);
  // Still at index 4, so the match was replaced in place and the new names follow it.
  EXPECT_EQ(r->list[4]["name"], "shared");
  EXPECT_EQ(decrypt_secret(ks_, r->list[4]["pass"].get<std::string>()), "fresh");
  EXPECT_EQ(r->list[5]["name"], "n1");
  EXPECT_EQ(r->list.dump().find("fresh"), std::string::npos);
  EXPECT_EQ(r->list[0], list[0]);

  // A plain export replaces entries whole, so they lose their secrets.
  const std::string plain = export_connections(ks_, list, std::nullopt).value();
  auto p = import_connections(ks_, list, plain, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->count, 5u);
  // Unlike a save, an import does not fill in missing secrets from the entry it replaces, even
  // though the endpoint is the same.
  EXPECT_TRUE(p->list[0]["pass"].is_null());

  // A name twice in the file ends with its last record.
  const std::string twice = wrap_export(
      json::array({conn("z", {{"user", "first"}}), conn("z", {{"user", "last"}})}).dump(),
      std::nullopt);
  auto t = import_connections(ks_, nullptr, twice, "");
  ASSERT_TRUE(t);
  // The first "z" is appended and the second then finds it and replaces it, so the merge works on
  // the growing list.
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(t->list[0]["user"], "last");

  // An empty file still gives a list to store.
  auto e = import_connections(ks_, nullptr, wrap_export("[]", std::nullopt), std::nullopt);
  ASSERT_TRUE(e);
  // An empty array and not the null that went in.
  EXPECT_EQ(e->list, json::array());
  EXPECT_EQ(e->count, 0u);
}

TEST_F(SavedConnectionsTest, ImportFailures) {
  const json list = saved({conn("a")});
  const std::string enc = wrap_export(json::array({conn("b")}).dump(), std::string("pw"));
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> password;
    std::string want;
  };
  // The first four fail on the file's form, the last three on the password. One bad record rejects
  // the whole file, whereas a bad element in the stored list is merely kept.
  const Case cases[] = {
      {"not json", "hello", std::nullopt, "not an ombrel connections file"},
      {"no envelope", "[]", std::nullopt, "not an ombrel connections file"},
      {"list is an object", R"({"om_connections":1,"connections":{"name":"a"}})", std::nullopt,
       "not an ombrel connections file"},
      {"element unreadable", wrap_export(R"([{"name":"a"}])", std::nullopt), std::nullopt,
       "not an ombrel connections file"},
      {"no password", enc, std::nullopt, "needs-password"},
      {"empty password", enc, "", "needs-password"},
      {"wrong password", enc, "nope", "wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import_connections(ks_, list, c.data, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(SavedConnectionsTest, ImportSealsEvenPrefixedTextThatDoesNotOpen) {
  const std::string looks_sealed = "omv2:from another machine";
  const std::string file =
      wrap_export(json::array({conn("a", {{"pass", looks_sealed}, {"passphrase", ""}})}).dump(),
                  std::string("pw"));
  auto r = import_connections(ks_, nullptr, file, "pw");
  ASSERT_TRUE(r);
  const std::string stored = r->list[0]["pass"];
  // Kept as it was, the text would look sealed but could never be opened. Sealing it again means
  // that opening gives back exactly what the file held.
  EXPECT_NE(stored, looks_sealed);
  EXPECT_EQ(decrypt_secret(ks_, stored), looks_sealed);
  // Empty stays empty and absent becomes null; there is nothing to seal in either.
  EXPECT_EQ(r->list[0]["passphrase"], "");
  EXPECT_TRUE(r->list[0]["tunnel_pass"].is_null());
}

}  // namespace
}  // namespace secret_store
