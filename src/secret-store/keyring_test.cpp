/*
 * Exercises the data key's whole life on disk: creation on first use, reopening by a later store,
 * refusal to open, and replacement of a keyring that cannot be read. The Keystore tests work in a
 * folder of their own under a temporary directory, and a second Keystore on the same path plays
 * the part of the next program start, because a store keeps its key in memory. The key is wrapped
 * under a machine key made from the machine identifier, the user name and the salt file, so the
 * tests vary one of these and check which files change. Two tests need a child without privileges,
 * and the last one covers how the folder itself is chosen.
 */
#include "secret-store/keyring.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "secret-store/labels.hpp"
#include "secret-store/testing/test_support.hpp"

namespace secret_store {
namespace {

using testing::exists;
using testing::file_mode;
using testing::slurp;
using testing::spit;
using testing::TempDir;

class KeyringTest : public ::testing::Test {
 protected:
  // The user name goes into the machine key, so it is set again before each test; some tests
  // change or unset it.
  void SetUp() override { ::setenv("USER", "tester", 1); }

  std::string store() const { return dir_ / "store"; }
  std::string keyring() const { return store() + "/keyring"; }
  std::string keysalt() const { return store() + "/keysalt"; }
  // The store folder must exist by now, since directory_iterator throws on a missing one. The
  // order of the results is unspecified.
  std::vector<std::string> broken_copies() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(store())) {
      if (e.path().filename().string().starts_with("keyring.broken-")) out.push_back(e.path());
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(KeyringTest, FirstUseMakesBothFilesOwnerOnly) {
  Keystore ks(store());
  auto dek = ks.dek();
  ASSERT_TRUE(dek);
  EXPECT_EQ(file_mode(keyring()), 0600u);
  EXPECT_EQ(file_mode(keysalt()), 0600u);
  EXPECT_EQ(slurp(keysalt()).size(), 32u);

  const std::string text = slurp(keyring());
  // The file ends at the closing brace. Together with the dump(2) comparison below, this pins the
  // exact bytes: sorted keys, two-space indent, no final newline.
  EXPECT_NE(text.back(), '\n');
  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j["om_keyring"], 1);
  EXPECT_EQ(j["protection"], "machine");
  // 96 base64 characters carry at most 72 bytes: the 32-byte key and up to 40 bytes added by
  // sealing.
  EXPECT_EQ(j["wrapped_dek"].get<std::string>().size(), 96u);
  EXPECT_EQ(text, j.dump(2));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store()), {}), 2);
}

TEST_F(KeyringTest, DataKeyIsCachedForTheLifeOfTheStore) {
  Keystore ks(store());
  auto first = ks.dek();
  ASSERT_TRUE(first);
  // With the folder gone, a second trip to disk could not find the old key. An equal key and no
  // new keyring file show that the answer came from memory.
  std::filesystem::remove_all(store());
  EXPECT_EQ(ks.dek(), first);
  EXPECT_FALSE(exists(keyring()));
}

TEST_F(KeyringTest, AKeyringMadeInOneProcessOpensInTheNext) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A real second process rules out any state shared in memory. The child leaves through _exit, so
  // neither the test framework's shutdown nor the destructor of dir_ runs twice.
  const pid_t pid = ::fork();
  if (pid == 0) {
    Keystore ks(store());
    auto dek = ks.dek();
    if (!dek) ::_exit(1);
    const std::string bytes = dek->to_bytes();
    ::_exit(::write(fds[1], bytes.data(), bytes.size()) == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(32, '\0');
  // The parent has closed its own write end, so if the child exits early this read returns 0 and
  // fails instead of blocking forever.
  ASSERT_EQ(::read(fds[0], child.data(), 32), 32);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);

  const std::string before = slurp(keyring());
  Keystore next(store());
  auto dek = next.dek();
  ASSERT_TRUE(dek);
  EXPECT_EQ(dek->to_bytes(), child);
  // Opening an existing keyring must not rewrite it.
  EXPECT_EQ(slurp(keyring()), before);
}

TEST_F(KeyringTest, AnotherUserOrSaltOpensNothingAndKeepsTheKeyring) {
  {
    Keystore ks(store());
    ASSERT_TRUE(ks.dek());
  }
  const std::string ring = slurp(keyring());

  ::setenv("USER", "someone-else", 1);
  // Each check builds a new Keystore, because one that had already opened the keyring would answer
  // from its cached key.
  EXPECT_FALSE(Keystore(store()).dek());
  EXPECT_EQ(slurp(keyring()), ring);
  ::setenv("USER", "tester", 1);
  // The right user still gets in, so the failed attempt damaged neither the salt nor the keyring.
  EXPECT_TRUE(Keystore(store()).dek());

  // A salt of the wrong length counts as missing: a new one replaces it, and the keyring that
  // was wrapped under the old machine key no longer opens and is not overwritten.
  for (std::size_t len : {31u, 33u}) {
    // 31 and 33 sit one byte either side of the accepted length of 32.
    SCOPED_TRACE(len);
    spit(keysalt(), std::string(len, 'x'));
    EXPECT_FALSE(Keystore(store()).dek());
    EXPECT_EQ(slurp(keysalt()).size(), 32u);
    EXPECT_EQ(file_mode(keysalt()), 0600u);
    EXPECT_EQ(slurp(keyring()), ring);
    // The keyring is still well formed, only wrapped under another key, so it is not treated as
    // broken and no copy is made.
    EXPECT_TRUE(broken_copies().empty());
  }
}

TEST_F(KeyringTest, UnreadableKeyringIsCopiedAsideBeforeItIsReplaced) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text is refused by the parser, not by the decryption. The version must be the integer 1,
  // so 1.0 and "1" both fail, and "AAA" fails because base64 text comes in groups of four
  // characters.
  const Case cases[] = {
      {"version 2", R"({"om_keyring": 2, "protection": "machine", "wrapped_dek": "AAAA"})"},
      {"version as float", R"({"om_keyring": 1.0, "protection": "machine", "wrapped_dek": ""})"},
      {"version as text", R"({"om_keyring": "1", "protection": "machine", "wrapped_dek": ""})"},
      {"bad base64", R"({"om_keyring": 1, "protection": "machine", "wrapped_dek": "AAA"})"},
      {"unknown protection", R"({"om_keyring": 1, "protection": "tpm", "wrapped_dek": ""})"},
      {"not json", "garbage"},
      {"not utf-8", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder keeps the count of copies at exactly one for each case.
    std::filesystem::remove_all(store());
    std::filesystem::create_directories(store());
    spit(keyring(), c.text);
    Keystore ks(store());
    EXPECT_TRUE(ks.dek());
    const auto copies = broken_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the original bytes, even those that are not valid UTF-8.
    EXPECT_EQ(slurp(copies[0]), c.text);
    EXPECT_EQ(file_mode(copies[0]), 0600u);
    EXPECT_TRUE(parse_keyring(slurp(keyring())));
    // A new store reads the same key back, so the replacement keyring really reached the disk.
    EXPECT_EQ(Keystore(store()).dek(), ks.dek());
  }
}

// The counterpart of the test above: these texts parse, so the key may still be recoverable by
// other means and replacing the file would lose it.
TEST_F(KeyringTest, ValidKeyringsThatDoNotOpenAreLeftAlone) {
  std::filesystem::create_directories(store());
  const std::string password = R"({
  "kdf": {"alg": "argon2id", "m_kib": 19456, "p": 1, "t": 2},
  "om_keyring": 1,
  "protection": "password",
  "salt": "AAAAAAAAAAAAAAAAAAAAAA==",
  "wrapped_dek": "AAAA"
})";
  // Eight base64 characters decode to six bytes, too few to hold a wrapped 32-byte key.
  const std::string short_wrap =
      R"({"om_keyring": 1, "protection": "machine", "wrapped_dek": "AAAAAAAA"})";
  // Correct in form, label and key length, but sealed under a random key instead of the machine
  // key.
  const std::string wrong_key = keyring_text(
      {{}, seal(random_key(), std::string(32, 'k'), kKeyringLabel), KeyProtection::machine});
  for (const std::string& text : {password, short_wrap, wrong_key}) {
    spit(keyring(), text);
    EXPECT_FALSE(Keystore(store()).dek());
    EXPECT_EQ(slurp(keyring()), text);
    EXPECT_TRUE(broken_copies().empty());
  }
  auto parsed = parse_keyring(password);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->protection, KeyProtection::password);
  // 22 characters and two padding signs decode to 16 bytes.
  EXPECT_EQ(parsed->salt, std::string(16, '\0'));
}

TEST_F(KeyringTest, AWrappedKeyOfTheWrongLengthOpensToNothing) {
  Keystore ks(store());
  // Taken before any keyring exists. The stores opened below must derive this same key from the
  // salt on disk, or even the 32-byte case would fail.
  const SecretKey mkey = ks.machine_key();
  // Unwrapping succeeds here, so only the length check on the result can refuse the 31 bytes. The
  // 32-byte twin below differs in nothing else.
  ASSERT_TRUE(ks.write_keyring({{}, seal(mkey, std::string(31, 'k'), kKeyringLabel), {}}));
  EXPECT_FALSE(Keystore(store()).dek());
  ASSERT_TRUE(ks.write_keyring({{}, seal(mkey, std::string(32, 'k'), kKeyringLabel), {}}));
  auto dek = Keystore(store()).dek();
  ASSERT_TRUE(dek);
  EXPECT_EQ(dek->to_bytes(), std::string(32, 'k'));
}

TEST_F(KeyringTest, MissingUserNameStillDerivesAKey) {
  ::unsetenv("USER");
  ::unsetenv("USERNAME");
  EXPECT_EQ(user_name(), "");
  Keystore ks(store());
  // This call also puts the salt file on disk, which the comparison on the next line reads.
  EXPECT_TRUE(ks.dek());
  EXPECT_EQ(ks.machine_key(), derive_machine_key(machine_identifier(), "", slurp(keysalt())));
  ::setenv("USERNAME", "win", 1);
  EXPECT_EQ(user_name(), "win");
}

TEST_F(KeyringTest, KeyringThatCannotBeCopiedAsideIsNotReplaced) {
  ::chmod(dir_.path().c_str(), 0755);
  // The folder is open to everyone and the keyring to no one, so the child could replace the file
  // but cannot read it to make the copy. That leaves the failed copy as the reason for keeping it.
  std::filesystem::create_directories(store());
  ::chmod(store().c_str(), 0777);
  spit(keyring(), "not json, and not readable by the user either");
  ::chmod(keyring().c_str(), 0);
  const int rc = testing::run_as_nobody([&] { return !Keystore(store()).dek(); });
  ASSERT_NE(rc, 2) << "cannot drop privileges";
  EXPECT_EQ(rc, 0);
  // The parent can read a file of mode 0 only because it runs as root; without root the test has
  // already stopped at the ASSERT above.
  EXPECT_EQ(slurp(keyring()), "not json, and not readable by the user either");
  EXPECT_TRUE(broken_copies().empty());
}

TEST_F(KeyringTest, UnwritableFolderGivesNoDataKeyAndAFreshSaltEachTime) {
  ::chmod(dir_.path().c_str(), 0755);
  std::filesystem::create_directories(store());
  ::chmod(store().c_str(), 0755);  // root's; the child cannot write it
  const int rc = testing::run_as_nobody([&] {
    Keystore ks(store());
    // The salt cannot be saved, so each call derives from a new one and two machine keys in a row
    // differ. A data key wrapped under such a key could never be opened again, hence none is
    // given.
    return !ks.dek() && !(ks.machine_key() == ks.machine_key());
  });
  ASSERT_NE(rc, 2) << "cannot drop privileges";
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(exists(keyring()));
}

// The environment cases come first because the override is process-wide and, once set, wins over
// them.
TEST(StoreDir, FollowsXdgDataHomeElseHome) {
  struct Case {
    const char* name;
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {"absolute xdg", "/data/x", "/home/u", "/data/x/ombrel"},
      {"relative xdg", "rel/x", "/home/u", "/home/u/.local/share/ombrel"},
      {"empty xdg", "", "/home/u", "/home/u/.local/share/ombrel"},
      {"no xdg", nullptr, "/home/u", "/home/u/.local/share/ombrel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset and empty are separate cases: nullptr removes the variable, "" sets it to nothing.
    if (c.xdg)
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(store_dir(), c.want);
  }
  // An empty HOME falls back to the user database.
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  EXPECT_TRUE(store_dir().ends_with("/.local/share/ombrel"));
  // The suffix alone would mean that the empty HOME was used as it stands.
  EXPECT_NE(store_dir(), "/.local/share/ombrel");

  EXPECT_TRUE(set_store_dir_override("/fixed/place"));
  // The first override stays; a later one is refused and changes nothing.
  EXPECT_FALSE(set_store_dir_override("/other"));
  EXPECT_EQ(store_dir(), "/fixed/place");
  EXPECT_EQ(Keystore().keyring_path(), "/fixed/place/keyring");
}

}  // namespace
}  // namespace secret_store
