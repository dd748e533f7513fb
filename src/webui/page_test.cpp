/*
 * Checks the page builder against a second, hand-written copy of the shell, and the embedded
 * client against the built files and the conditions that inline insertion relies on. The IndexPage
 * tests use small made-up inputs, while the EmbeddedClient tests read the script and style sheet
 * linked into the program. The built files are looked up under OM_WEBUI_DIST, which has to be
 * defined as a string when this is compiled.
 */
#include "webui/page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "webui/embedded.hpp"

namespace {

// Spelled out again instead of sharing the constants of page.cpp, so an accidental edit there
// fails the comparison. A wanted change to the shell must be made in both places.
std::string shell(std::string_view style, std::string_view script) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "  <meta charset=\"UTF-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>Ombrel \xE2\x80\x94 Web UI</title>\n"
      "  <style>";
  page += style;
  page +=
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "  <div id=\"root\"></div>\n"
      "  <script>";
  page += script;
  page +=
      "</script>\n"
      "</body>\n"
      "</html>";
  return page;
}

TEST(IndexPage, FillsTheShellStyleFirstThenScript) {
  struct Case {
    std::string_view name, style, script, want_style, want_script;
  };
  // In the last row \xFF becomes one U+FFFD (EF BF BD), the cut-off sequence E2 82 also becomes
  // one and not two, and the final C0 becomes one. The literal is split after \xFF because the b
  // would otherwise be read as another hex digit.
  const Case kCases[] = {
      {"plain", "body{margin:0}", "main();", "body{margin:0}", "main();"},
      {"empty", "", "", "", ""},
      {"line feeds continue the line", "a{}\nb{}\n", "x();\ny();\n", "a{}\nb{}\n", "x();\ny();\n"},
      {"no escaping", "a::after{content:\"<&>\"}", "if(a<b&&c>d)f('&amp;')",
       "a::after{content:\"<&>\"}", "if(a<b&&c>d)f('&amp;')"},
      {"valid UTF-8 kept", "a::after{content:\"\xC3\xA9\"}", "s='\xE2\x9C\x93'",
       "a::after{content:\"\xC3\xA9\"}", "s='\xE2\x9C\x93'"},
      {"invalid bytes replaced", "a\xFF" "b", "x\xE2\x82" "y\xC0", "a\xEF\xBF\xBD" "b",
       "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webui::index_page(c.style, c.script), shell(c.want_style, c.want_script));
  }
}

TEST(IndexPage, EndsWithHtmlCloseAndNoLineFeed) {
  const std::string page = webui::index_page("s", "j");
  EXPECT_TRUE(std::string_view(page).ends_with("\n</html>"));
}

// A file that cannot be opened gives an empty string, which is why the caller asserts that its
// results are not empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes from 0x80 up would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// Text between the first `open` and the first `close` after it.
std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return {};
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return {};
  // The result points into text, so the page string must outlive it.
  return text.substr(from, end - from);
}

TEST(EmbeddedClient, MatchesTheBuiltFilesByteForByte) {
  const std::string dist = OM_WEBUI_DIST;
  const std::string script = read_file(dist + "/bundle.js");
  const std::string style = read_file(dist + "/style.css");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  EXPECT_EQ(webui::bundle_js(), script);
  EXPECT_EQ(webui::style_css(), style);
}

TEST(EmbeddedClient, IsSafeToWriteInline) {
  // An HTML parser ends the element at the first closing tag, in any letter case.
  EXPECT_TRUE(common::is_valid_utf8(webui::bundle_js()));
  EXPECT_TRUE(common::is_valid_utf8(webui::style_css()));
  // Searched without the final ">", since "</script " with a space ends the element too.
  EXPECT_EQ(lower(webui::bundle_js()).find("</script"), std::string::npos);
  EXPECT_EQ(lower(webui::style_css()).find("</style"), std::string::npos);
}

TEST(EmbeddedClient, StyleSheetHasOwnRulesThenTheTerminalRules) {
  const std::string_view css = webui::style_css();
  const auto own = css.find(".app-window");
  const auto terminal = css.find(".xterm");
  ASSERT_NE(own, std::string_view::npos);
  // Without this check a missing ".xterm" would give npos, the largest value, and pass the order
  // test below.
  ASSERT_NE(terminal, std::string_view::npos);
  EXPECT_LT(own, terminal);
}

TEST(EmbeddedClient, PageCarriesTheAssetsUnchanged) {
  const std::string page = webui::index_page(webui::style_css(), webui::bundle_js());
  EXPECT_EQ(between(page, "<script>", "</script>"), webui::bundle_js());
  EXPECT_EQ(between(page, "<style>", "</style>"), webui::style_css());
}

}  // namespace
