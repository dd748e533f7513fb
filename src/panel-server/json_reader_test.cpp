/*
 * Runs JSON bodies through the readers and compares what comes back, down to the last character of
 * a failure text and its position. Two tables hold a record name, a body and the wanted outcome;
 * each row goes by name to one typed reader, whose result is reduced to "OK" or its error text.
 * Since "OK" tells nothing about what was read, further tests call the readers directly and look
 * at single fields, whole records and number types. The last test reads from a value in memory
 * instead of text. The tests share no state and can run in any order.
 */
#include "panel-server/json_reader.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace panel_server {
namespace {

// The reader's outcome for one record type: "OK" or the failure text.
template <class R>
std::string outcome(std::string_view body) {
  // The record read is dropped here and only success or failure goes on, so a row that wants "OK"
  // would also pass if a field got a wrong value. ReadsValuesIntoTheRecords covers the values.
  auto r = read_json_body<R>(body);
  // error() may be read only when the result holds no value, which is why the test on r comes
  // first.
  return r ? std::string("OK") : r.error();
}

// A table row can carry a string but not a type, so this chain turns the name into the template
// argument. A record used in a table needs its line here; those without one are tested by direct
// calls further down.
std::string outcome_of(std::string_view record, std::string_view body) {
  if (record == "Enter") return outcome<EnterBody>(body);
  if (record == "Breadcrumb") return outcome<BreadcrumbBody>(body);
  if (record == "Delete") return outcome<DeleteBody>(body);
  if (record == "Rename") return outcome<RenameBody>(body);
  if (record == "Transfer") return outcome<TransferBody>(body);
  if (record == "Sort") return outcome<SortBody>(body);
  if (record == "Import") return outcome<ImportBody>(body);
  if (record == "Export") return outcome<ExportBody>(body);
  if (record == "ApiConnection") return outcome<ApiConnection>(body);
  if (record == "ConnectTo") return outcome<ConnectToBody>(body);
  // The generic reader is not a template over a record and returns a plain JSON value, so it can't
  // go through outcome<R> and repeats the same reduction.
  if (record == "value") {
    auto r = read_json_value(body);
    return r ? std::string("OK") : r.error();
  }
  // No row wants this text, so a misspelled record name fails its row instead of passing
  // unnoticed.
  return "unknown record";
}

// One table row. The record name is a view and must point to a string literal, while the body and
// the wanted text own their characters, because some bodies are put together at run time and their
// temporaries are gone once the table is built.
struct Case {
  std::string_view record;
  // May hold a zero byte: the row that ends in \0 passes the length 13 to the constructor, as a
  // plain conversion from the literal would stop after the 12 bytes before it.
  std::string body;
  // Compared as a whole, position included, so a change of wording or of one column breaks the
  // row.
  std::string want;
};

// Builds the deeply nested bodies. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Columns count the bytes taken so far. In {"name":5} the first 8 bytes lead up to the value and
// the digit is taken, giving column 9; in {"name":[]} the bracket is refused without being taken,
// giving 8. Syntax errors count the offending byte: {"name":} also gives 9. A repeated key is
// refused right after the key, before its value: 12 bytes plus the 6 of "name" make 18.
TEST(JsonReader, ReferenceTexts) {
  // Depth counts the enclosing object too: {"paths": is 9 bytes and level 1, so the 127th bracket
  // opens level 128 and fails at 9 + 127 = 136, whereas a bare value may open 127 brackets. An
  // integer above 64 bits turns into a floating point number, so 18446744073709551616 gets a type
  // error and not a range error. In the array form trailing optional fields may be left out, yet
  // the text names the count of all fields: ApiConnection says 18 although five elements are
  // enough.
  const Case kCases[] = {
      {"Enter", "", "EOF while parsing a value at line 1 column 0"},
      {"Enter", "   ", "EOF while parsing a value at line 1 column 3"},
      {"Enter", "{}", "missing field `name` at line 1 column 2"},
      {"Enter", "{\n}", "missing field `name` at line 2 column 1"},
      {"Enter", "[]",
       "invalid length 0, expected struct EnterBody with 1 element at line 1 column 2"},
      {"Enter", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"Enter", R"({"x":1,"x":2,"name":"a"})", "OK"},
      {"Enter", R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"Enter", R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {"Enter", R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {"Enter", R"("x")",
       "invalid type: string \"x\", expected struct EnterBody at line 1 column 3"},
      {"Enter", "5", "invalid type: integer `5`, expected struct EnterBody at line 1 column 1"},
      {"Enter", "true",
       "invalid type: boolean `true`, expected struct EnterBody at line 1 column 4"},
      {"Enter", "null", "invalid type: null, expected struct EnterBody at line 1 column 4"},
      {"Enter", "1.5",
       "invalid type: floating point `1.5`, expected struct EnterBody at line 1 column 3"},
      {"Enter", R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {"Enter", "{\"name\":\"a\"}\n", "OK"},
      {"Enter", std::string("{\"name\":\"a\"}\0", 13), "trailing characters at line 1 column 13"},
      {"Enter", "{\"name\":\"a\"}\f", "trailing characters at line 1 column 13"},
      {"Enter", "\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {"Enter", R"(["a","b"])", "trailing characters at line 1 column 6"},
      {"Enter", R"(["a",])", "trailing comma at line 1 column 6"},
      {"Enter", R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"Enter", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"Enter", "{name:1}", "key must be a string at line 1 column 2"},
      {"Enter", "x", "expected value at line 1 column 1"},
      {"Enter", R"({"name":})", "expected value at line 1 column 9"},
      {"Enter", R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {"Enter", R"({"name":"a" "b"})", "expected `,` or `}` at line 1 column 13"},
      {"Enter", R"({"name":tru})", "expected ident at line 1 column 12"},
      {"Enter", "{\"name\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"Enter", R"({"name":"\x"})", "invalid escape at line 1 column 11"},
      {"Enter", "{\"name\":\"\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {"Breadcrumb", R"({"level":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 11"},
      {"Breadcrumb", R"({"level":1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 12"},
      {"Breadcrumb", R"({"level":"1"})",
       "invalid type: string \"1\", expected usize at line 1 column 12"},
      {"Breadcrumb", R"({"level":null})", "invalid type: null, expected usize at line 1 column 13"},
      {"Breadcrumb", R"({"level":01})", "invalid number at line 1 column 11"},
      {"Breadcrumb", R"({"level":18446744073709551615})", "OK"},
      {"Breadcrumb", R"({"level":18446744073709551616})",
       "invalid type: floating point `18446744073709552000`, expected usize at line 1 column 29"},
      {"Delete", R"({"paths":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 12"},
      {"Delete", R"({"paths":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"Delete", "{\"paths\":" + repeat("[", 127), "recursion limit exceeded at line 1 column 136"},
      {"Delete", "{\"paths\":" + repeat("[", 127) + repeat("]", 127) + "}",
       "recursion limit exceeded at line 1 column 136"},
      {"Rename", "{}", "missing field `old_path` at line 1 column 2"},
      {"Rename", R"(["a"])",
       "invalid length 1, expected struct RenameBody with 2 elements at line 1 column 5"},
      {"Transfer", R"({"src_side":"Left","paths":[]})",
       "unknown variant `Left`, expected `left` or `right` at line 1 column 18"},
      {"Transfer", R"({"src_side":5,"paths":[]})", "expected value at line 1 column 13"},
      {"Transfer", R"({"src_side":null,"paths":[]})", "expected value at line 1 column 13"},
      {"Transfer", R"({"src_side":true,"paths":[]})", "expected value at line 1 column 13"},
      {"Transfer", R"({"src_side":[],"paths":[]})", "expected value at line 1 column 13"},
      {"Transfer", R"({"src_side":{},"paths":[]})", "expected value at line 1 column 14"},
      {"Transfer", R"({"src_side":{"left":null},"paths":[]})", "OK"},
      {"Transfer", R"({"src_side":{"left":5},"paths":[]})",
       "invalid type: integer `5`, expected unit at line 1 column 21"},
      {"Transfer", R"({"src_side":{"up":null},"paths":[]})",
       "unknown variant `up`, expected `left` or `right` at line 1 column 17"},
      {"Transfer", R"(["right",["/a"]])", "OK"},
      {"Sort", R"({"column":"name","descending":null})",
       "invalid type: null, expected a boolean at line 1 column 34"},
      {"Sort", R"(["name"])", "OK"},
      {"Import", "[]",
       "invalid length 0, expected struct ImportBody with 2 elements at line 1 column 2"},
      {"Import", R"(["d"])", "OK"},
      {"Import", R"(["d",null,3])", "trailing characters at line 1 column 11"},
      {"Export", "[]", "OK"},
      {"Export", "{}", "OK"},
      {"Export", R"({"password":null})", "OK"},
      {"Export", R"("x")",
       "invalid type: string \"x\", expected struct ExportBody at line 1 column 3"},
      {"ApiConnection", R"({"name":"a","protocol":"ftp","host":"h","user":"u"})",
       "missing field `port` at line 1 column 51"},
      {"ApiConnection", R"({"name":"a","protocol":"ftp","host":"h","port":70000,"user":"u"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 52"},
      {"ApiConnection", R"(["a","ftp","h",21])",
       "invalid length 4, expected struct ApiConnection with 18 elements at line 1 column 18"},
      {"ApiConnection", "7",
       "invalid type: integer `7`, expected struct ApiConnection at line 1 column 1"},
      {"ConnectTo", R"({"side":"left","connection":{"name":"a"}})",
       "missing field `protocol` at line 1 column 40"},
      {"ConnectTo", "{}", "missing field `side` at line 1 column 2"},
      {"ConnectTo", "[]",
       "invalid length 0, expected struct ConnectToBody with 2 elements at line 1 column 2"},
      {"value", "", "EOF while parsing a value at line 1 column 0"},
      {"value", repeat("[", 128), "recursion limit exceeded at line 1 column 128"},
      {"value", repeat("[", 127) + repeat("]", 127), "OK"},
  };
  for (const auto& c : kCases) {
    // Adds the record and body to a failure message, as the line number alone is the same for all
    // rows. It holds until the end of this pass of the loop.
    SCOPED_TRACE(std::string(c.record) + " " + c.body);
    // EXPECT and not ASSERT, so one failing row doesn't hide the rows after it.
    EXPECT_EQ(outcome_of(c.record, c.body), c.want);
  }
}

// Cases the reference leaves implicit, pinned from the same rules.
TEST(JsonReader, FurtherSyntaxAndTypeTexts) {
  const Case kCases[] = {
      // A value of the wrong kind for a boolean, and the other scalar names.
      {"Sort", R"({"column":"c","descending":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
      {"Enter", R"({"name":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 13"},
      {"Enter", R"({"name":-3})",
       "invalid type: integer `-3`, expected a string at line 1 column 10"},
      {"Enter", R"({"name":1e3})",
       "invalid type: floating point `1000`, expected a string at line 1 column 11"},
      {"Enter", R"({"name":"a\"b\\"})", "OK"},
      {"Enter", R"("a\"b")",
       "invalid type: string \"a\\\"b\", expected struct EnterBody at line 1 column 6"},
      // Unknown keys: any well-formed value is dropped, a malformed one still fails.
      {"Enter", R"({"x":{"y":[1,2.5e-3,{"z":null}]},"name":"a"})", "OK"},
      {"Enter", R"({"x":[1,],"name":"a"})", "expected value at line 1 column 9"},
      {"Enter", R"({"x":[1 2],"name":"a"})", "expected `,` or `]` at line 1 column 9"},
      {"Enter", "{\"x\":\"\xFF\",\"name\":\"a\"}", "OK"},
      {"Enter", R"({"name":"a","x":)", "EOF while parsing a value at line 1 column 16"},
      // Positions count lines and the bytes within the last one.
      {"Enter", "{\n  \"name\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 11"},
      {"Enter", "{\n\"x\":1,\n\"name\":\"a\",\n\"name\":\"b\"}",
       "duplicate field `name` at line 4 column 6"},
      // Strings: escapes, surrogates, an unterminated string.
      {"Enter", R"({"name":"\u00e9\ud83d\ude00"})", "OK"},
      {"Enter", R"({"name":"\ud83d"})", "unexpected end of hex escape at line 1 column 16"},
      {"Enter", R"({"name":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"Enter", R"({"name":"\u12"})", "invalid escape at line 1 column 15"},
      {"Enter", R"({"name":"abc)", "EOF while parsing a string at line 1 column 12"},
      // Numbers.
      {"Breadcrumb", R"({"level":1.})", "invalid number at line 1 column 12"},
      {"Breadcrumb", R"({"level":1e})", "invalid number at line 1 column 12"},
      {"Breadcrumb", R"({"level":1e400})", "number out of range at line 1 column 14"},
      {"Breadcrumb", R"({"level":-})", "invalid number at line 1 column 11"},
      {"Breadcrumb", R"({"level":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000`, expected usize at line 1 column 29"},
      {"Breadcrumb", R"({"level":7,"level":7})", "duplicate field `level` at line 1 column 18"},
      // The array form of a record nested in another.
      {"ConnectTo", R"(["right",["n","sftp","h",22,"u"]])", "OK"},
      {"ConnectTo", R"(["up",[]])",
       "unknown variant `up`, expected `left` or `right` at line 1 column 5"},
      {"ApiConnection", R"({"name":"a","protocol":"ftp","host":"h","port":"21","user":"u"})",
       "invalid type: string \"21\", expected u16 at line 1 column 51"},
      {"ApiConnection", R"({"name":"a","protocol":"ftp","host":"h","port":21.5,"user":"u"})",
       "invalid type: floating point `21.5`, expected u16 at line 1 column 51"},
      {"ApiConnection", R"({"name":"a","protocol":"ftp","host":"h","port":-1,"user":"u"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 49"},
      {"ApiConnection",
       R"({"name":"a","protocol":"ftp","host":"h","port":1,"user":"u","tunnel_port":null,"use_tunnel":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 93"},
      // Nesting is limited inside dropped values too.
      {"Enter", "{\"x\":" + repeat("[", 127) + repeat("]", 127) + ",\"name\":\"a\"}",
       "recursion limit exceeded at line 1 column 132"},
      {"Enter", "{\"x\":" + repeat("[", 126) + repeat("]", 126) + ",\"name\":\"a\"}", "OK"},
      {"value", R"({"a":[1,-2,3.5,"x",true,null],"a":{}})", "OK"},
      {"value", "[1,]", "trailing comma at line 1 column 4"},
      {"value", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"value", "{} {}", "trailing characters at line 1 column 4"},
      {"value", "{\"a\" 1}", "expected `:` at line 1 column 6"},
  };
  // Same steps as for the first table; the rows are kept apart only by where their texts come
  // from.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.body);
    EXPECT_EQ(outcome_of(c.record, c.body), c.want);
  }
}

// Each result is checked with ASSERT_TRUE before it is dereferenced where it has a name, because
// reading the value of a failed result is undefined; the test then stops at that point.
TEST(JsonReader, ReadsValuesIntoTheRecords) {
  // Without keys the position decides: the first element is the side, the second the list of
  // paths.
  auto transfer = read_json_body<TransferBody>(R"(["right",["/a","/b"]])");
  ASSERT_TRUE(transfer);
  EXPECT_EQ(*transfer, (TransferBody{PanelSide::right, {"/a", "/b"}}));

  // Keys may come in another order than the fields are declared, and a side may also be written as
  // an object with one key whose value is null.
  auto side_object = read_json_body<TransferBody>(R"({"paths":[],"src_side":{"right":null}})");
  ASSERT_TRUE(side_object);
  EXPECT_EQ(side_object->src_side, PanelSide::right);

  auto enter = read_json_body<EnterBody>(R"({"n\u0061me":"caf\u00e9 \"x\"\n","extra":[{}]})");
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->name, "caf\xC3\xA9 \"x\"\n");

  auto sort = read_json_body<SortBody>(R"({"column":"size"})");
  ASSERT_TRUE(sort);
  // A missing descending reads as false. A null is refused for it, as the first table shows, so
  // leaving it out and giving null are not the same here.
  EXPECT_EQ(*sort, (SortBody{"size", false}));
  EXPECT_TRUE(read_json_body<SortBody>(R"(["size",true])")->descending);

  auto viewer = read_json_body<OpenViewerBody>(R"({"path":"/f","mode":null})");
  ASSERT_TRUE(viewer);
  // For an optional field, unlike for descending, null is accepted and leaves it empty.
  EXPECT_FALSE(viewer->mode.has_value());
  EXPECT_EQ(read_json_body<OpenViewerBody>(R"({"path":"/f","mode":"edit"})")->mode, "edit");

  auto import = read_json_body<ImportBody>(R"(["d"])");
  ASSERT_TRUE(import);
  // An array that ends early leaves the optional second field empty, just as a missing key would.
  EXPECT_EQ(*import, (ImportBody{"d", std::nullopt}));

  // This is 2^64 - 1, the largest value accepted. A path through a double would round it to 2^64,
  // so the comparison also shows that the integer is kept exact.
  auto level = read_json_body<BreadcrumbBody>(R"({"level":18446744073709551615})");
  ASSERT_TRUE(level);
  EXPECT_EQ(level->level, 18446744073709551615ull);

  // The two literals join into one body. Port 0 and tunnel port 65535 are the two ends of the
  // 16-bit range, and an empty user still counts as a present required field.
  auto conn = read_json_body<ApiConnection>(
      R"({"comment":"x","name":"n","protocol":"WebDav","host":"h","port":0,"user":"","pass":"",)"
      R"("use_tunnel":false,"tunnel_port":65535,"tunnel_pass":null})");
  ASSERT_TRUE(conn);
  // The protocol is kept as spelled, with no change of case and no check against known names at
  // this stage.
  EXPECT_EQ(conn->protocol, "WebDav");
  EXPECT_EQ(conn->pass, "");  // an empty password is present
  EXPECT_EQ(conn->use_tunnel, false);
  EXPECT_EQ(conn->tunnel_port, 65535);
  // Given as null in the body, while passphrase below is not in it at all; both end up empty.
  EXPECT_FALSE(conn->tunnel_pass.has_value());
  EXPECT_FALSE(conn->passphrase.has_value());

  // From here on the result is a temporary that lives until the end of the statement, long enough
  // to compare one member. There is no check before the arrow, so these bodies must be ones that
  // read successfully.
  EXPECT_EQ(read_json_body<DeleteBody>(R"({"paths":["/a"]})")->paths,
            std::vector<std::string>{"/a"});
  EXPECT_EQ(read_json_body<WriteFileBody>(R"(["/p","text"])")->content, "text");
  EXPECT_TRUE(read_json_body<FavoritesOnlyBody>(R"({"value":true})")->value);
  EXPECT_TRUE(read_json_body<DialogBody>(R"([true])")->open);
  EXPECT_TRUE(read_json_body<TerminalExpandBody>(R"({"expanded":true})")->expanded);
}

// Calls error() without a check first, so each body here has to fail. An empty array reports the
// record's name with its element count, a scalar the name alone, and an empty object only the
// missing field.
TEST(JsonReader, ExpectedTextsNameEachRecord) {
  // A body that is neither object nor array names the record.
  EXPECT_EQ(read_json_body<MkdirBody>("1").error(),
            "invalid type: integer `1`, expected struct MkdirBody at line 1 column 1");
  // The noun follows the count: "2 elements" here, "1 element" for a record with a single field.
  EXPECT_EQ(read_json_body<WriteFileBody>("[]").error(),
            "invalid length 0, expected struct WriteFileBody with 2 elements at line 1 column 2");
  EXPECT_EQ(
      read_json_body<ToggleFavoriteBody>("[]").error(),
      "invalid length 0, expected struct ToggleFavoriteBody with 1 element at line 1 column 2");
  EXPECT_EQ(read_json_body<FavoritesOnlyBody>("false").error(),
            "invalid type: boolean `false`, expected struct FavoritesOnlyBody at line 1 column 5");
  EXPECT_EQ(read_json_body<DialogBody>("{}").error(), "missing field `open` at line 1 column 2");
  EXPECT_EQ(read_json_body<TerminalExpandBody>("{}").error(),
            "missing field `expanded` at line 1 column 2");
  EXPECT_EQ(read_json_body<ViewModeBody>("[]").error(),
            "invalid length 0, expected struct ViewModeBody with 1 element at line 1 column 2");
  // The count is 2 although ["name"] alone is accepted, because it includes the field that may be
  // left out. The empty array fails for want of column.
  EXPECT_EQ(read_json_body<SortBody>("[]").error(),
            "invalid length 0, expected struct SortBody with 2 elements at line 1 column 2");
  EXPECT_EQ(read_json_body<OpenViewerBody>("[]").error(),
            "invalid length 0, expected struct OpenViewerBody with 2 elements at line 1 column 2");
  // A null body is a value of the wrong type and not an empty record; its four bytes are taken,
  // hence column 4.
  EXPECT_EQ(read_json_body<OpenNativeBody>("null").error(),
            "invalid type: null, expected struct OpenNativeBody at line 1 column 4");
  EXPECT_EQ(read_json_body<ActivateBody>("{}").error(), "missing field `key` at line 1 column 2");
  EXPECT_EQ(read_json_body<DeleteBody>("[]").error(),
            "invalid length 0, expected struct DeleteBody with 1 element at line 1 column 2");
  EXPECT_EQ(read_json_body<BreadcrumbBody>("[]").error(),
            "invalid length 0, expected struct BreadcrumbBody with 1 element at line 1 column 2");
  EXPECT_EQ(read_json_body<TransferBody>("[]").error(),
            "invalid length 0, expected struct TransferBody with 2 elements at line 1 column 2");
}

// A repeated key is refused for a record's own field but accepted here, where the later value
// replaces the earlier one whole.
TEST(JsonReader, GenericValueKeepsTypesAndTakesTheLastDuplicate) {
  auto v = read_json_value(
      R"({"b":[1,-2,2.5,"x\u00e9",true,null],"a":1,"a":{"k":18446744073709551615}})");
  ASSERT_TRUE(v);
  // dump() writes the keys sorted, so "a" comes before "b" although the body has them the other
  // way round. The first "a", the number 1, is gone, and é is written as UTF-8 and not as an
  // escape.
  EXPECT_EQ(v->dump(), R"({"a":{"k":18446744073709551615},"b":[1,-2,2.5,"xé",true,null]})");
  // Non-negative integers are stored as unsigned, which lets 18446744073709551615 above survive.
  // is_number_integer() is true for unsigned numbers as well, so the next check alone wouldn't
  // tell the two kinds apart.
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"][2].is_number_float());
}

TEST(JsonReader, ConnectionFromStoredValue) {
  // A list made up of pairs that start with a string becomes a JSON object. The null pass must be
  // accepted as an empty optional field.
  nlohmann::json stored = {{"name", "n"}, {"protocol", "sftp"}, {"host", "h"},       {"port", 22},
                           {"user", "u"}, {"pass", nullptr},    {"use_tunnel", true}};
  auto conn = read_connection_value(stored);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->port, 22);
  EXPECT_EQ(conn->use_tunnel, true);
  // Takes away a required field from the same object, so the only difference from the successful
  // read is the missing user.
  stored.erase("user");
  // Compares just the 20 characters of "missing field `user`", which leaves the rest of the text,
  // where a position would stand, open for a value that has no body text.
  EXPECT_EQ(read_connection_value(stored).error().substr(0, 20), "missing field `user`");
}

}  // namespace
}  // namespace panel_server
