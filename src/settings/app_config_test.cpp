/*
 * Exercises the settings store through real files in a temporary folder, comparing what the store
 * returns with the bytes and modes on disk. Most tests plant a settings file, an earlier-format
 * file or an obstacle, open the store with create_in() and then look at memory and disk
 * separately, since changes reach the file through save() alone. The last tests cover how the
 * configuration folder follows from the environment. Some tests change the process-wide umask or
 * environment variables, so they must not run in parallel threads of one process.
 */
#include "settings/app_config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"

namespace settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using om_platform::testing::ScopedEnv;

// A file that cannot be opened reads as "", so a test that expects content also fails when the
// file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folder, which earlier() needs. The stream is a temporary, so the file is
// closed and its bytes are visible when the function returns.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat(), so a link would be reported as itself and not as its target. A failed call marks
// the test as failed and gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<fs::path> broken_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // rfind() with position 0 can match at the very start alone, which makes this a "begins with"
    // test.
    if (e.path().filename().string().rfind("ombrel.conf.broken-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp() writes the final name into it.
    char tmpl[] = "/tmp/om_settings_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path conf() const { return dir_ / "ombrel.conf"; }
  fs::path earlier() const { return dir_ / "ombrel" / "config.json"; }

  fs::path dir_;
};

// Opening an empty folder writes nothing; the file appears with the first save, without a trailing
// newline and with no temp file left behind.
TEST_F(AppConfigTest, NothingOnDiskGivesEmptyStoreAndFirstSaveWritesBraces) {
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  EXPECT_EQ(cfg->config_path(), conf());
  EXPECT_FALSE(fs::exists(conf()));
  EXPECT_FALSE(cfg->get("ui.theme"));
  cfg->save();
  EXPECT_EQ(slurp(conf()), "{}");
  EXPECT_EQ(mode_of(conf()), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "ombrel.tmp"));
}

// The folders come from create_in(); save() does not create any.
TEST_F(AppConfigTest, CreatesMissingConfigFolder) {
  auto cfg = AppConfig::create_in(dir_ / "a" / "b", "ombrel");
  cfg->save();
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "ombrel.conf"));
}

TEST_F(AppConfigTest, SaveWritesTwoSpacePrettyLayoutWithSortedNestedKeys) {
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  // "b" is given before "a" to show that nested keys come out sorted. The "é" must appear
  // unescaped and the empty array must stay on one line.
  cfg->set("ui.list", json::array({1, json::object({{"b", 1}, {"a", "é"}}), json::array()}));
  cfg->set("ui.flag", true);
  cfg->save();
  EXPECT_EQ(slurp(conf()),
            "{\n"
            "  \"ui.flag\": true,\n"
            "  \"ui.list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": \"é\",\n"
            "      \"b\": 1\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");
}

TEST_F(AppConfigTest, LoadsExistingFileAndKeepsUnsavedChangesInMemoryOnly) {
  write(conf(), R"({"ui.theme": "dark", "n": 3})");
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  EXPECT_EQ(cfg->get("ui.theme"), json("dark"));
  EXPECT_EQ(cfg->get_as<int>("n"), 3);
  cfg->set("ui.theme", std::string("light"));
  EXPECT_EQ(cfg->get_as<std::string>("ui.theme"), "light");
  // Not written until save.
  EXPECT_EQ(json::parse(slurp(conf()))["ui.theme"], "dark");
  cfg->save();
  EXPECT_EQ(json::parse(slurp(conf()))["ui.theme"], "light");
}

// A failed typed read must not cost the user the value: the list with the odd element is written
// back unchanged.
TEST_F(AppConfigTest, WrongShapeReadsAsNoneButStaysStored) {
  write(conf(), R"({"list": [1, 2, "x"], "text": "a"})");
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  EXPECT_FALSE(cfg->get_as<std::vector<int>>("list"));  // one bad element spoils the list
  EXPECT_FALSE(cfg->get_as<int>("text"));
  EXPECT_FALSE(cfg->get_as<int>("missing"));
  cfg->save();
  EXPECT_EQ(json::parse(slurp(conf()))["list"], json::parse(R"([1, 2, "x"])"));
}

// With a umask of 022 an ordinary new file would get mode 0644, so 0600 shows that the store sets
// the mode itself. The second opening finds a settings file that loads and so ignores the changed
// earlier file.
TEST_F(AppConfigTest, MigratesEarlierFileOnceAndLeavesItInPlace) {
  write(earlier(), R"({"ui.theme": "dark"})");
  ::umask(022);
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  EXPECT_EQ(cfg->get("ui.theme"), json("dark"));
  ASSERT_TRUE(fs::exists(conf()));
  EXPECT_EQ(json::parse(slurp(conf())), json::parse(R"({"ui.theme": "dark"})"));
  EXPECT_EQ(mode_of(conf()), 0600u);
  EXPECT_TRUE(fs::exists(earlier()));
  // The settings file now wins over the earlier one.
  write(earlier(), R"({"ui.theme": "light"})");
  EXPECT_EQ(AppConfig::create_in(dir_, "ombrel")->get("ui.theme"), json("dark"));
}

// "{}" loads without error but holds no setting, and an empty store is not written when opening.
TEST_F(AppConfigTest, EarlierFileWithoutMembersWritesNothing) {
  write(earlier(), "{}");
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  EXPECT_FALSE(fs::exists(conf()));
}

TEST_F(AppConfigTest, BrokenFilesAreCopiedAsideBeforeTheEarlierFileReplacesThem) {
  struct Case {
    std::string_view name, text;
  };
  // Each text has to fail as a whole, even where it starts with a complete object: `{"a": 1} x`
  // must not load as {"a": 1}.
  static constexpr Case kCases[] = {
      {"array", "[1, 2]"},
      {"object then text", R"({"a": 1} x)"},
      {"two objects", R"({"a": 1}{"b": 2})"},
      {"truncated", R"({"a": )"},
      {"not utf-8", "{\"a\": \"\xff\"}"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starting afresh leaves one copy per case. It also avoids a clash of names, as the cases can
    // run within one second and the copy's name counts in seconds.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(conf(), c.text);
    write(earlier(), R"({"from": "earlier"})");
    testing::internal::CaptureStderr();
    auto cfg = AppConfig::create_in(dir_, "ombrel");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg->get("from"), json("earlier"));
    EXPECT_EQ(json::parse(slurp(conf())), json::parse(R"({"from": "earlier"})"));
    auto copies = broken_copies(dir_);
    // An ASSERT, because the lines below index the first element.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(slurp(copies[0]), c.text);
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    EXPECT_NE(err.find("warning: settings file"), std::string::npos) << err;
    EXPECT_NE(err.find(copies[0].string()), std::string::npos) << err;
  }
}

// With nothing to migrate, the broken file itself also stays in place until the first save
// replaces it; the copy outlives that save.
TEST_F(AppConfigTest, BrokenFileWithoutEarlierGivesEmptyStoreAndIsKeptUntilSave) {
  write(conf(), "{ not json");
  testing::internal::CaptureStderr();
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(cfg->get("a"));
  EXPECT_EQ(slurp(conf()), "{ not json");  // nothing written at start-up
  ASSERT_EQ(broken_copies(dir_).size(), 1u);
  cfg->set("a", 1);
  cfg->save();
  EXPECT_EQ(slurp(conf()), "{\n  \"a\": 1\n}");
  EXPECT_EQ(slurp(broken_copies(dir_)[0]), "{ not json");
}

TEST_F(AppConfigTest, FailedSaveKeepsOldFileAndValueInMemory) {
  write(conf(), R"({"a": 1})");
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  cfg->set("a", 2);
  // A folder where the temp file goes makes the write fail.
  fs::create_directories(dir_ / "ombrel.tmp" / "x");
  cfg->save();
  EXPECT_EQ(slurp(conf()), R"({"a": 1})");
  // Once the obstacle is gone, the value still held in memory reaches the disk with the next save.
  fs::remove_all(dir_ / "ombrel.tmp");
  cfg->save();
  EXPECT_EQ(cfg->get("a"), json(2));
  EXPECT_EQ(json::parse(slurp(conf()))["a"], 2);
}

// First a link and then a left-over file with mode 0777 sit at the temp name. In both cases save()
// has to remove the entry itself and create a new file. The umask of 0 makes sure that a mode
// narrowed only by the umask would show up.
TEST_F(AppConfigTest, SaveNeverWritesThroughLinkOrKeepsWideModeOfLeftoverTempFile) {
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  cfg->set("secret", "s");
  write(dir_ / "victim", "victim");
  fs::create_symlink(dir_ / "victim", dir_ / "ombrel.tmp");
  ::umask(0);
  cfg->save();
  ::umask(022);
  EXPECT_EQ(slurp(dir_ / "victim"), "victim");
  // The victim was created before the umask was set to 0, so 0644 relies on a umask of 022 at that
  // moment.
  EXPECT_EQ(mode_of(dir_ / "victim"), 0644u);
  EXPECT_EQ(mode_of(conf()), 0600u);
  EXPECT_EQ(json::parse(slurp(conf()))["secret"], "s");

  write(dir_ / "ombrel.tmp", "left over");
  fs::permissions(dir_ / "ombrel.tmp", fs::perms::all);
  // Nothing has changed since the last save, yet the file is written again, because only a
  // strictly newer saved state makes save() return early.
  cfg->save();
  EXPECT_EQ(mode_of(conf()), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "ombrel.tmp"));
}

// The raw byte is accepted in memory; the replacement happens when the JSON text is produced. The
// expected bytes EF BF BD are U+FFFD in UTF-8.
TEST_F(AppConfigTest, InvalidUtf8TextIsSavedWithReplacementCharacter) {
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  cfg->set("a", std::string("\xff"));
  cfg->save();
  EXPECT_EQ(json::parse(slurp(conf()))["a"], "\xEF\xBF\xBD");
}

TEST_F(AppConfigTest, ConcurrentSetAndSaveFromSeveralThreads) {
  auto cfg = AppConfig::create_in(dir_, "ombrel");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda copies the shared pointer, so each thread holds the store alive. Each thread
    // writes its own key, which makes the final values predictable, while all of them read "k0".
    threads.emplace_back([cfg, t] {
      for (int i = 0; i < 50; ++i) {
        cfg->set("k" + std::to_string(t), i);
        // Saves at i = 0, 10, 20, 30 and 40, so up to four threads save at once.
        if (i % 10 == 0) cfg->save();
        (void)cfg->get("k0");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads' own last saves come at i = 40; this one brings the values up to 49 to disk.
  cfg->save();
  auto saved = json::parse(slurp(conf()));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saved["k" + std::to_string(t)], 49);
}

TEST(UserConfigFolder, FollowsXdgThenHome) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // "rel" and "" do not begin with a slash, so both fall back to the home folder just as a missing
  // variable does.
  const Case cases[] = {
      {"xdg wins", "/x/cfg", "/h", "/x/cfg"},
      {"relative xdg ignored", "rel", "/h", "/h/.config"},
      {"empty xdg ignored", "", "/h", "/h/.config"},
      {"no xdg", nullptr, "/home/ann", "/home/ann/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(user_config_folder(), fs::path(c.want));
  }
}

TEST(UserConfigFolder, CreateUsesXdgFolder) {
  char tmpl[] = "/tmp/om_settings_xdg_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  {
    // The inner block ends the override before the folder is removed.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.c_str());
    auto cfg = AppConfig::create("ombrel");
    EXPECT_EQ(cfg->path(), dir / "ombrel.conf");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace settings
