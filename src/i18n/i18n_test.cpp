/*
 * Exercises registration, lookup and placeholder filling against dictionaries shared by the whole
 * process. No test here clears what it registers, so texts stay visible to later tests in the same
 * run, and each test that registers texts uses its own key prefix to keep out of the others' way.
 * No test changes the current language either, so lookups run in English throughout.
 */
#include "i18n/i18n.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace om_i18n {
namespace {

// Runs first in the binary (and alone under ctest): nothing is registered yet.
TEST(I18n, BeforeAnyRegistrationKeysAnswerThemselves) {
  EXPECT_EQ(tr("connections.download_error"), "connections.download_error");
  EXPECT_EQ(trf("a.b", {{"x", "1"}}), "a.b");
}

TEST(I18n, LanguageTableAndCurrentLanguage) {
  EXPECT_EQ(kLanguages[0].code, "en");
  EXPECT_EQ(kLanguages[0].name, "English");
  // Pins a position far into the table, so inserting or reordering languages ahead of it fails
  // here.
  EXPECT_EQ(kLanguages[14].code, "sr");
  EXPECT_EQ(kLanguages[14].name, "Српски");
  EXPECT_EQ(current_language(), 0u);
}

TEST(I18n, LookupFallsBackToEnglishThenKey) {
  register_dictionaries({{"en", R"({"t.a": "A", "t.both": "English"})"},
                         {"de", R"({"t.both": "Deutsch", "t.de_only": "nur"})"}});
  EXPECT_EQ(tr("t.a"), "A");
  EXPECT_EQ(tr("t.both"), "English");  // the language stays English
  // Fallback runs towards English only: a text that exists just in German is not borrowed, and the
  // key comes back.
  EXPECT_EQ(tr("t.de_only"), "t.de_only");
  EXPECT_EQ(tr("t.missing"), "t.missing");
}

TEST(I18n, RegisteringACodeAgainMergesAndTheNewTextsWin) {
  register_dictionaries({{"en", R"({"m.one": "1", "m.two": "2"})"}});
  register_dictionaries({{"en", R"({"m.two": "two", "m.three": "3"})"}});
  EXPECT_EQ(tr("m.one"), "1");
  EXPECT_EQ(tr("m.two"), "two");
  EXPECT_EQ(tr("m.three"), "3");
}

TEST(I18n, BadDictionariesAreReportedAndSkipped) {
  struct Case {
    std::string_view name, text;
  };
  static constexpr Case kCases[] = {
      {"bad json", R"({"b.k": )"},
      {"number value", R"({"b.k": "ok", "b.n": 5})"},
      {"text after object", R"({"b.k": "x"} {})"},
      {"array", R"(["b.k"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Capture has to start before the registration, which writes its report to stderr while it
    // runs.
    testing::internal::CaptureStderr();
    register_dictionaries({{"ru", c.text}, {"en", R"({"b.good": "good"})"}});
    std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can only match at the start, so this checks the prefix
    // and leaves the parser's own wording free.
    EXPECT_EQ(err.rfind("i18n: bad dictionary for `ru`: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(tr("b.good"), "good");  // the next pair still counts
    EXPECT_EQ(tr("b.k"), "b.k");
  }
}

TEST(I18n, TrfFillsPlaceholders) {
  register_dictionaries({{"en", R"({
    "f.body": "Successfully downloaded file to %{path}",
    "f.two": "%{a}-%{b}-%{a}",
    "f.unknown": "x %{nope} y",
    "f.open": "x %{path and more",
    "f.empty": "[%{}]",
    "f.nested": "%{%{path}}"
  })"}});
  struct Case {
    std::string_view name, key;
    std::vector<Arg> args;
    std::string_view want;
  };
  // For "%{%{path}}" the name starts after the first "%{" and ends at the first "}", giving
  // "%{path"; N replaces that much and the last "}" stays, hence "N}". A missing key serves as its
  // own template, so its placeholders are still filled.
  const Case cases[] = {
      {"one",
       "f.body",
       {{"path", "/home/u/f.txt"}},
       "Successfully downloaded file to /home/u/f.txt"},
      {"repeated and first pair wins", "f.two", {{"a", "1"}, {"b", "2"}, {"a", "9"}}, "1-2-1"},
      {"unknown name kept", "f.unknown", {{"path", "p"}}, "x %{nope} y"},
      {"no closing brace", "f.open", {{"path", "p"}}, "x %{path and more"},
      {"empty name", "f.empty", {{"", "E"}}, "[E]"},
      {"name up to first brace", "f.nested", {{"%{path", "N"}}, "N}"},
      {"value not expanded",
       "f.body",
       {{"path", "%{path}"}},
       "Successfully downloaded file to %{path}"},
      {"missing key", "f.none %{path}", {{"path", "p"}}, "f.none p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trf(c.key, c.args), c.want);
  }
}

TEST(I18n, LookupsRunWhileOthersRegister) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto text = tr("c.k");
        // A reader sees either the key, before the first registration lands, or a complete "v"
        // text.
        EXPECT_TRUE(text == "c.k" || text.rfind("v", 0) == 0) << text;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The number is spliced between two raw strings: 7 gives {"c.k": "v7"}.
    std::string dict = R"({"c.k": "v)" + std::to_string(i) + R"("})";
    register_dictionaries({{"en", dict}});
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(tr("c.k"), "v199");
}

}  // namespace
}  // namespace om_i18n
