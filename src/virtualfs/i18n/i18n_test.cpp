/*
 * Checks the shape of the embedded dictionaries, then their registration with om_i18n from several
 * threads at once. The registration test relies on process-wide state, so it needs to make the
 * first ensure call in the process.
 */
#include "virtualfs/i18n/i18n.hpp"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace virtualfs::i18n {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps the order of the text, so comparing two of these lists also compares the
// order of their keys.
std::vector<std::string> keys_of(const ordered_json& dictionary) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dictionary.items()) out.push_back(key);
  return out;
}

TEST(EmbeddedCatalogue, FifteenDictionariesWithTheSameKeysInOrder) {
  auto catalogue = embedded_catalogue();
  ASSERT_EQ(catalogue.size(), om_i18n::kLanguages.size());
  std::vector<std::string> english_keys;
  // At most one dotted prefix is allowed: "connections.upload_error" matches, a key with two dots
  // does not.
  const std::regex key_form(R"(([a-z_]+\.)?[a-z0-9_]+)");
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& [code, text] = catalogue[i];
    SCOPED_TRACE(code);
    EXPECT_EQ(code, om_i18n::kLanguages[i].code);
    // With exceptions off, bad JSON gives a discarded value, which the is_object check then
    // reports.
    auto parsed = ordered_json::parse(text, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    // One member per line, two spaces deep.
    EXPECT_EQ(parsed.dump(2), text);
    for (const auto& [key, value] : parsed.items()) {
      EXPECT_TRUE(value.is_string()) << key;
      EXPECT_TRUE(std::regex_match(key, key_form)) << key;
    }
    auto keys = keys_of(parsed);
    // The exact count has to be raised or lowered whenever a key is added or removed.
    EXPECT_EQ(keys.size(), 544u);
    if (i == 0) {
      english_keys = keys;
    } else {
      EXPECT_EQ(keys, english_keys);
    }
  }
}

TEST(EmbeddedCatalogue, EnsureRegistersOnceAndGivesTheEnglishTexts) {
  // Before registration a lookup answers with the key itself.
  EXPECT_EQ(om_i18n::tr("connections.download_error"), "connections.download_error");
  std::vector<std::thread> threads;
  // Each thread looks up a text right after its own ensure call, so a call that returned before
  // registration was complete would show.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      ensure();
      EXPECT_EQ(om_i18n::tr("connections.download_error"), "Download Error");
    });
  }
  for (auto& t : threads) t.join();

  struct Case {
    std::string_view key, want;
  };
  static constexpr Case kCases[] = {
      {"connections.download_error", "Download Error"},
      {"connections.download_complete", "Download Complete"},
      {"connections.download_success_body", "Successfully downloaded file to %{path}"},
      {"connections.upload_error", "Upload Error"},
  };
  for (const auto& c : kCases) EXPECT_EQ(om_i18n::tr(c.key), c.want);
  EXPECT_EQ(om_i18n::trf("connections.download_success_body", {{"path", "/home/u/f.txt"}}),
            "Successfully downloaded file to /home/u/f.txt");

  // A later call registers nothing again: a text set since stays.
  om_i18n::register_dictionaries({{"en", R"({"connections.upload_error": "changed"})"}});
  ensure();
  EXPECT_EQ(om_i18n::tr("connections.upload_error"), "changed");
}

}  // namespace
}  // namespace virtualfs::i18n
