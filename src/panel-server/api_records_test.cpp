/*
 * Pins the exact JSON that the API records turn into. The same record is written in up to three
 * ways: to_json_text keeps the declared field order, to_json_value builds a tree whose keys come
 * out sorted, and append_json_value_text writes the sorted form straight into a string. Expected
 * strings are compared byte for byte, so a reordered field or a null in place of a missing key
 * fails here. Later tests feed the text back through the JSON reader to show that the forms agree,
 * and cover escaping and invalid UTF-8.
 */
#include "panel-server/api_records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "panel-server/json_reader.hpp"

namespace panel_server {
namespace {

// Gives every optional field of the levels, entries and tabs one set and one unset case: the
// archive level has no label or icon, the directory no size, the file no modified time, the first
// tab no icon. The parameter does the same for the selection.
ApiPanelState sample_state(bool selected) {
  ApiPanelState s;
  s.levels = {{"/", false, "Computer", "computer.svg"},
              {"a.zip", true, std::nullopt, std::nullopt}};
  s.path = "/a.zip";
  s.entries = {{"dir", "/a.zip/dir", true, std::nullopt, "2024-01-02 03:04:05"},
               {"f.txt", "/a.zip/f.txt", false, 12, std::nullopt}};
  s.showing_selector = false;
  s.view_mode = "list";
  if (selected) s.selected = "f.txt";
  s.tabs = {{1, "a.zip", std::nullopt}, {2, "home", "home.svg"}};
  s.active_tab = 1;
  return s;
}

// Unset optionals follow two rules here: label, icon and selected lose their key, while an entry's
// size and modified stay as null.
TEST(ApiRecords, PanelStateTextFormIsInDeclaredOrder) {
  EXPECT_EQ(
      to_json_text(sample_state(true)),
      R"({"levels":[{"name":"/","is_archive":false,"label":"Computer","icon":"computer.svg"},)"
      R"({"name":"a.zip","is_archive":true}],"path":"/a.zip","entries":[)"
      R"({"name":"dir","path":"/a.zip/dir","is_dir":true,"size":null,"modified":"2024-01-02 03:04:05"},)"
      R"({"name":"f.txt","path":"/a.zip/f.txt","is_dir":false,"size":12,"modified":null}],)"
      R"("showing_selector":false,"view_mode":"list","selected":"f.txt",)"
      R"("tabs":[{"id":1,"title":"a.zip"},{"id":2,"title":"home","icon":"home.svg"}],)"
      R"("active_tab":1})");
  // Nothing selected: the key is left out.
  EXPECT_EQ(to_json_text(sample_state(false)).find("selected"), std::string::npos);
  // A default state still writes its lists as [], its strings as "" and its active tab as 0; only
  // selected is missing.
  EXPECT_EQ(to_json_text(ApiPanelState{}),
            R"({"levels":[],"path":"","entries":[],"showing_selector":false,"view_mode":"",)"
            R"("tabs":[],"active_tab":0})");
}

// The tree's objects sort their keys, so active_tab moves from last place to first. The rules for
// missing keys and nulls stay those of the text form.
TEST(ApiRecords, PanelStateValueFormHasSortedKeys) {
  EXPECT_EQ(
      to_json_value(sample_state(true)).dump(),
      R"({"active_tab":1,"entries":[)"
      R"({"is_dir":true,"modified":"2024-01-02 03:04:05","name":"dir","path":"/a.zip/dir","size":null},)"
      R"({"is_dir":false,"modified":null,"name":"f.txt","path":"/a.zip/f.txt","size":12}],)"
      R"("levels":[{"icon":"computer.svg","is_archive":false,"label":"Computer","name":"/"},)"
      R"({"is_archive":true,"name":"a.zip"}],"path":"/a.zip","selected":"f.txt",)"
      R"("showing_selector":false,"tabs":[{"id":1,"title":"a.zip"},{"icon":"home.svg","id":2,"title":"home"}],)"
      R"("view_mode":"list"})");
  EXPECT_FALSE(to_json_value(sample_state(false)).contains("selected"));
}

TEST(ApiRecords, OtherRecordsTextAndValueForms) {
  const ApiDrive drive{"Home", "home", "/root", "home.svg", "home", "/root", true, false};
  // The 3 extra characters are the two brackets and the comma between the two equal drives, so no
  // spaces are written.
  EXPECT_EQ(to_json_text(std::vector<ApiDrive>{drive, drive}).size(),
            2 * to_json_text(drive).size() + 3);
  EXPECT_EQ(to_json_text(drive),
            R"({"name":"Home","key":"home","path":"/root","icon":"home.svg","kind":"home",)"
            R"("subtitle":"/root","is_favorite":true,"is_online":false})");
  EXPECT_EQ(to_json_value(drive).dump(),
            R"({"icon":"home.svg","is_favorite":true,"is_online":false,"key":"home","kind":"home",)"
            R"("name":"Home","path":"/root","subtitle":"/root"})");

  // The speed is the largest 64-bit unsigned value. A detour through a signed integer or a double
  // would change its digits.
  const ApiOperation op{7, "copy", "/a", 1, 2, 3, 4, 18446744073709551615ull};
  EXPECT_EQ(to_json_text(op),
            R"({"id":7,"kind":"copy","current_file":"/a","done_bytes":1,"total_bytes":2,)"
            R"("done_files":3,"total_files":4,"speed_bps":18446744073709551615})");
  EXPECT_EQ(to_json_text(std::vector<ApiOperation>{}), "[]");

  // The input holds a real newline, while the raw string expects a backslash followed by n.
  EXPECT_EQ(to_json_text(ApiFileContent{"/f", "a\nb", false}),
            R"({"path":"/f","content":"a\nb","is_binary":false})");
  EXPECT_EQ(to_json_value(ApiFileContent{"/f", "x", true}).dump(),
            R"({"content":"x","is_binary":true,"path":"/f"})");
}

// Unlike a level's label or icon, a connection's unset fields keep their keys and are written as
// null, in both forms.
TEST(ApiRecords, ConnectionWritesAllKeysWithNulls) {
  ApiConnection c;
  c.name = "n";
  c.protocol = "sftp";
  c.host = "h";
  c.port = 22;
  c.user = "u";
  c.use_tunnel = true;
  c.tunnel_port = 2222;
  EXPECT_EQ(to_json_text(c),
            R"({"name":"n","protocol":"sftp","host":"h","port":22,"user":"u","pass":null,)"
            R"("auth_type":null,"key_path":null,"passphrase":null,"remote_path":null,)"
            R"("use_tunnel":true,"tunnel_host":null,"tunnel_port":2222,"tunnel_user":null,)"
            R"("tunnel_auth_type":null,"tunnel_pass":null,"tunnel_key_path":null,)"
            R"("tunnel_passphrase":null})");
  EXPECT_EQ(to_json_value(c).dump(),
            R"({"auth_type":null,"host":"h","key_path":null,"name":"n","pass":null,)"
            R"("passphrase":null,"port":22,"protocol":"sftp","remote_path":null,)"
            R"("tunnel_auth_type":null,"tunnel_host":null,"tunnel_key_path":null,)"
            R"("tunnel_pass":null,"tunnel_passphrase":null,"tunnel_port":2222,)"
            R"("tunnel_user":null,"use_tunnel":true,"user":"u"})");
  EXPECT_EQ(to_json_text(std::vector<ApiConnection>{}), "[]");
}

TEST(ApiRecords, StringEscapes) {
  struct Case {
    std::string_view name;
    // Both are std::string rather than C strings so that an input can contain a zero byte.
    std::string in, want;
  };
  // The control case passes its length, 4, because the leading zero byte would otherwise end the
  // literal; 0x7f is expected unescaped. The literals with a and b are split because b is a hex
  // digit and would be read as part of \xFF. In the overlong and surrogate case none of the five
  // bytes forms a valid sequence, so each one becomes its own U+FFFD, five in all.
  const Case kCases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"slash and non-ASCII stay", "/\xC3\xA9\xF0\x9F\x98\x80", "\"/\xC3\xA9\xF0\x9F\x98\x80\""},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"invalid with escapes", "\"\xFE\n", "\"\\\"\xEF\xBF\xBD\\n\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The function appends, so each case needs a fresh string.
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// File names may hold arbitrary bytes, so both forms must replace invalid ones with U+FFFD.
TEST(ApiRecords, InvalidUtf8NamesNeverFailEitherForm) {
  ApiFileEntry e{"bad\xFFname", "/bad\xFFname", false, 1, std::nullopt};
  EXPECT_EQ(to_json_text(e),
            "{\"name\":\"bad\xEF\xBF\xBDname\",\"path\":\"/bad\xEF\xBF\xBDname\",\"is_dir\":false,"
            "\"size\":1,\"modified\":null}");
  ApiPanelState s;
  s.entries = {e};
  s.path = "/\xFF";
  // dump() without an error handler throws on invalid UTF-8, so this passes only if to_json_value
  // has already replaced the bytes.
  EXPECT_NO_THROW((void)to_json_value(s).dump());
  EXPECT_EQ(to_json_value(s)["entries"][0]["name"], "bad\xEF\xBF\xBDname");
}

// The text form of a connection reads back to the same record.
TEST(ApiRecords, ConnectionRoundTrip) {
  // All fields are set by position, so the order must match the declaration. The values include
  // edges: a name that needs escaping, the highest 16-bit port, an empty user and a tunnel port of
  // 0, which must come back as they are.
  ApiConnection c{"n\"\n", "ftp", "h",  65535, "",   "p",        "key", "/k",  "pp",
                  "/r",    false, "th", 0,     "tu", "password", "tp",  "/tk", "tpp"};
  auto back = read_json_body<ApiConnection>(to_json_text(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  auto from_value = read_connection_value(to_json_value(c));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, c);
  // The fields left unset are written as null and must read back as unset.
  ApiConnection minimal;
  minimal.name = "m";
  minimal.protocol = "sftp";
  minimal.host = "h";
  minimal.port = 22;
  EXPECT_EQ(*read_json_body<ApiConnection>(to_json_text(minimal)), minimal);
}

// Response records have no reader of their own; their text parses back as the same JSON value
// as their value form, which pins both forms to the same content.
TEST(ApiRecords, TextAndValueFormsCarryTheSameContent) {
  // Parsed values are compared, so the different key order of the two forms does not matter.
  const auto state = sample_state(true);
  EXPECT_EQ(*read_json_value(to_json_text(state)), to_json_value(state));
  const ApiDrive drive{"n", "k", "p", "i", "kind", "s", false, true};
  EXPECT_EQ(*read_json_value(to_json_text(drive)), to_json_value(drive));
  const ApiOperation op{1, "k", "f", 2, 3, 4, 5, 6};
  EXPECT_EQ(*read_json_value(to_json_text(op)), to_json_value(op));
  const ApiFileContent content{"/p", "line\n\"q\"\x01", true};
  EXPECT_EQ(*read_json_value(to_json_text(content)), to_json_value(content));
}

}  // namespace
}  // namespace panel_server

namespace panel_server {
namespace {

// The direct writer must give the same bytes as building the tree and dumping it, so it has to
// keep the sorted key order and the same escapes. The state mixes tabs, control bytes, an invalid
// byte and multi-byte characters, and has a size of 0 next to an unset one.
TEST(ValueFormText, SameBytesAsTheValueTreeDumped) {
  ApiPanelState s;
  s.levels = {{"host \"x\"", false, "label", "home.svg"}, {"a.zip", true, std::nullopt, std::nullopt}};
  s.path = "/in\\side";
  s.entries = {{"tab\there", "/p/tab\there", false, 12, "2024-01-02 03:04:05"},
               {"bad\xff", "/p/bad\xff", true, std::nullopt, std::nullopt},
               {"\x01\x1f\x7f", "/p/\xe2\x82\xac", false, 0, std::nullopt}};
  s.showing_selector = true;
  s.view_mode = "list";
  s.tabs = {{0, "t\xc3\xa9", std::nullopt}, {7, "", "i.svg"}};
  s.active_tab = 7;
  // The selected key sits between path and showing_selector, so both runs check the commas around
  // an optional key in the middle of the object.
  for (auto selected : {std::optional<std::string>(), std::optional<std::string>("sel\n")}) {
    s.selected = selected;
    std::string direct;
    append_json_value_text(direct, s);
    // The arguments ask for compact output, unescaped non-ASCII text and replacement of invalid
    // bytes instead of an exception.
    EXPECT_EQ(direct,
              to_json_value(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace panel_server
