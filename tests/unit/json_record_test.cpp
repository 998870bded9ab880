/*
 * Checks how C++ structs are read from JSON and written back through the field tables that their
 * json_record overloads declare. Text goes through read_json and already parsed values through
 * read_value; both fill the same structs and report the same error texts, but only text has a line
 * and column to add. write_json, to_json and dump_pretty go the other way. The order of fields in
 * a table matters: it is the order of keys when writing and of elements when a record comes as an
 * array. Errors are compared as whole texts, so a changed wording or column shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"

namespace tovik::json {
namespace {

struct Inner {
  std::string id;
  // An optional member may be absent or null; both read as nullopt.
  std::optional<std::string> note;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The Tag parameter picks the overload for a type. The name given to record is the one that errors
// show, as in "expected struct Inner".
constexpr auto json_record(Tag<Inner>) {
  return record<Inner>("Inner", field<&Inner::id>("id"), field<&Inner::note>("note"));
}

// Has a member for each kind of value under test, including a nested record, a map and free JSON.
// The defaulted comparison lets whole records be compared after reading.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::uint16_t port = 0;
  bool ready = false;
  double ratio = 0;
  std::optional<std::string> label;
  std::vector<Inner> items;
  std::map<std::string, std::string> tags;
  nlohmann::json extra;
  // A initial value unlike the empty string shows whether an absent key left the member alone.
  std::string state = "unset";
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto json_record(Tag<Sample>) {
  using R = Sample;
  // A key declared with field is required unless its member is optional, as label is. One declared
  // with defaulted may be absent and then keeps the member's initial value, but a null is still
  // refused where the type has no null: "items":null is an error, while extra, being free JSON,
  // takes it.
  return record<R>("Sample", field<&R::name>("name"), field<&R::count>("count"), defaulted<&R::port>("port"),
                   defaulted<&R::ready>("ready"), defaulted<&R::ratio>("ratio"), field<&R::label>("label"),
                   defaulted<&R::items>("items"), defaulted<&R::tags>("tags"), defaulted<&R::extra>("extra"),
                   defaulted<&R::state>("state"));
}

struct Idle {};
struct Running {
  std::uint16_t port = 0;
};
// For a type held in a variant, the record's name is what gets written as "kind".
constexpr auto json_record(Tag<Idle>) { return record<Idle>("idle"); }
constexpr auto json_record(Tag<Running>) { return record<Running>("running", field<&Running::port>("port")); }

// Returns a marker on success, so that a text wrongly accepted shows as a mismatch and error() is
// not asked of a good result.
std::string error_of(std::string_view text) {
  auto r = read_json<Sample>(text);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonRecord, ReadsObjectsAndDefaults) {
  // Covers the tolerant side: an unknown key is skipped with all it contains, the integer 2 is
  // taken for a double, and items mixes the object form with the array form of Inner.
  auto r = read_json<Sample>(
      R"({"name":"a","count":-5,"port":8642,"ready":true,"ratio":2,"label":null,"unknown":{"x":[1,{"y":null}]},
          "items":[{"id":"i1"},["i2","n2"]],"tags":{"k":"v","k":"w"},"extra":{"b":[true,1.5,"s"]}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, -5);
  EXPECT_EQ(r->port, 8642);
  EXPECT_TRUE(r->ready);
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->label, std::nullopt);
  EXPECT_EQ(r->items, (std::vector<Inner>{{"i1", std::nullopt}, {"i2", "n2"}}));
  // A key repeated in a map takes the last value, "w", whereas a repeated field of a record is an
  // error.
  EXPECT_EQ(r->tags, (std::map<std::string, std::string>{{"k", "w"}}));
  EXPECT_EQ(r->extra, nlohmann::json::parse(R"({"b":[true,1.5,"s"]})"));
  EXPECT_EQ(r->state, "unset");  // absent: keeps its initial value

  // The keys come in another order than the table's, which the object form allows.
  auto minimal = read_json<Sample>(R"({"count":1,"name":"n"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->label, std::nullopt);
  EXPECT_TRUE(minimal->items.empty());
}

TEST(JsonRecord, ReaderErrorTexts) {
  struct Row {
    const char* text;
    const char* error;
  };
  // Columns count from 1 in the text as written, escapes included. A wrong scalar is reported at
  // its last character: in {"name":null the null fills columns 9 to 12, hence 12. A wrong map or
  // sequence is reported at its opening bracket, a missing field or wrong length at the closing
  // one, a repeated key at the end of its second appearance. "invalid type" means another kind of
  // value; "invalid value" means an integer out of range, such as 70000 for u16, which ends at
  // 65535.
  const Row rows[] = {
      // wrong kinds, each naming what was found and what was wanted
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":"42"})", "invalid type: string \"42\", expected i64 at line 1 column 24"},
      {R"({"name":"a","count":42.0})", "invalid type: floating point `42.0`, expected i64 at line 1 column 24"},
      {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"a","count":1,"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 34"},
      {R"({"name":"a","count":1,"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 31"},
      {R"({"name":"a","count":1,"ready":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {R"({"name":"a","count":1,"ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 33"},
      {R"({"name":"a","count":1,"label":7})", "invalid type: integer `7`, expected a string at line 1 column 31"},
      {R"({"name":"a","count":1,"items":null})", "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"name":"a","count":1,"items":["x"]})",
       "invalid type: string \"x\", expected struct Inner at line 1 column 34"},
      {R"({"name":"a","count":1,"tags":[]})", "invalid type: sequence, expected a map at line 1 column 30"},
      {R"({"name":"a","count":1,"state":null})", "invalid type: null, expected a string at line 1 column 34"},
      {R"({"name":{"a":1},"count":1})", "invalid type: map, expected a string at line 1 column 9"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"name":"q\"\\\n","count":true})", "invalid type: boolean `true`, expected i64 at line 1 column 30"},
      // required and repeated keys
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":1,"items":[{"id":"x","id":"y"}]})", "duplicate field `id` at line 1 column 45"},
      {R"({"name":"a","count":1,"items":[{"note":"x"}]})", "missing field `id` at line 1 column 43"},
      // array form
      {R"(["a"])", "invalid length 1, expected struct Sample with 10 elements at line 1 column 5"},
      {R"({"name":"a","count":1,"items":[[]]})",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 33"},
      {R"({"name":"a","count":1,"items":[["i","n",3]]})",
       "invalid length 3, expected struct Inner with 2 elements at line 1 column 42"},
      // syntax, with lines counted
      {"{\"name\":\"a\",\n\"count\":1,\n\"port\":\"p\"}",
       "invalid type: string \"p\", expected u16 at line 3 column 10"},
      {R"({"name":"a","count":1} x)",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 column 24"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(r.text), r.error) << r.text;
}

TEST(JsonRecord, ArrayFormFillsFieldsInOrder) {
  // Ten elements, one for each field in the order of Sample's table.
  auto r = read_json<Sample>(R"(["n",3,80,true,0.5,"l",[],{},null,"s"])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Sample{"n", 3, 80, true, 0.5, "l", {}, {}, nullptr, "s"}));
  // Trailing fields that may be absent can be left off.
  auto shortest = read_json<Sample>(R"(["n",3])");
  // Two elements are the least possible, since name and count are required; ["a"] is refused in
  // the error table above.
  ASSERT_TRUE(shortest) << shortest.error().text();
  EXPECT_EQ(shortest->state, "unset");
  auto inner = read_json<Inner>(R"(["i"])");
  ASSERT_TRUE(inner);
  // The optional note may be left off as well, which leaves it nullopt.
  EXPECT_EQ(*inner, (Inner{"i", std::nullopt}));
}

TEST(JsonRecord, SkipsNestedUnknownValuesUpToTheNestingLimit) {
  const std::string head = R"({"name":"a","count":1,"junk":)";
  // The record's own brace is level 1, so the text is levels + 1 deep.
  auto deep = [&](std::size_t levels) { return head + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  // 511 arrays inside the brace make 512 levels, the deepest accepted. With more, array number 512
  // opens level 513. The head is 29 characters long, so that bracket stands in column 29 + 512 =
  // 541.
  auto r = read_json<Sample>(deep(kMaxNesting - 1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "a");
  // A skipped value counts too: the bracket that opens level 513 is refused.
  EXPECT_EQ(error_of(deep(100000)), fmt::format("nesting too deep at line 1 column {}", head.size() + kMaxNesting));
}

TEST(JsonRecord, LongTextsAreTakenWhole) {
  // One character past kMoveTextFrom, so the text lies beyond that threshold. It is used both as a
  // member's value and as a map key, and both must arrive complete.
  const std::string text(kMoveTextFrom + 1, 'x');
  auto r = read_json<Sample>(R"({"name":")" + text + R"(","count":1,"tags":{")" + text + R"(":"v"}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, text);
  EXPECT_EQ(r->tags, (std::map<std::string, std::string>{{text, "v"}}));
}

TEST(JsonRecord, WritesEveryKeyInOrderWithNulls) {
  // The members not set here are written too, with their initial values: a zero double as 0.0, an
  // empty optional and empty free JSON as null.
  Sample s;
  s.name = "n";
  s.count = -1;
  s.items = {{"i", std::nullopt}};
  EXPECT_EQ(write_json(s), R"({"name":"n","count":-1,"port":0,"ready":false,"ratio":0.0,"label":null,)"
                           R"("items":[{"id":"i","note":null}],"tags":{},"extra":null,"state":"unset"})");
  // The pretty form indents by two spaces and puts each member on its own line; an empty list
  // stays "[]".
  EXPECT_EQ(dump_pretty(to_json(Inner{"a", "b"})), "{\n  \"id\": \"a\",\n  \"note\": \"b\"\n}");
  EXPECT_EQ(dump_pretty(to_json(std::vector<Inner>{})), "[]");
  // Text that is not UTF-8 never makes a writer fail.
  EXPECT_EQ(write_json(Inner{"\xFF", std::nullopt}), "{\"id\":\"\xEF\xBF\xBD\",\"note\":null}");
}

TEST(JsonRecord, WritesStatusVariantsKindFirst) {
  using Status = std::variant<Idle, Running>;
  // The variant adds no level of its own: "kind" comes first and the fields of the active type
  // follow in the same object.
  EXPECT_EQ(write_json(Status{Idle{}}), R"({"kind":"idle"})");
  EXPECT_EQ(write_json(Status{Running{8642}}), R"({"kind":"running","port":8642})");
}

TEST(JsonRecord, RoundTrips) {
  // Values at the edges: quotes to escape, a character of three UTF-8 bytes, the smallest i64, the
  // largest u16 and a very large double. The empty state differs from the initial "unset", so
  // losing it on the way would be noticed.
  Sample s{"name \"quoted\" \xE2\x82\xAC",
           INT64_MIN,
           65535,
           true,
           1e300,
           "l",
           {{"a", "b"}, {"c", std::nullopt}},
           {{"x", "y"}},
           nlohmann::json::parse(R"({"k":[1,2]})"),
           ""};
  auto back = read_json<Sample>(write_json(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(JsonRecord, ReadsParsedValues) {
  // Command arguments arrive parsed; the same readers and texts apply, without a position.
  auto args =
      nlohmann::json::parse(R"({"user":{"id":"u","id2":1},"bad":{"note":1},"pid":-3,"list":[["a"],{"id":"b"}]})");
  // "id2" merely begins like a known key; it is unknown and skipped.
  auto user = read_value<Inner>(args["user"]);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (Inner{"u", std::nullopt}));
  // A list's elements may differ in form: the first Inner is an array, the second an object.
  auto list = read_value<std::vector<Inner>>(args["list"]);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Inner>{{"a", std::nullopt}, {"b", std::nullopt}}));

  struct Row {
    std::string got;
    const char* want;
  };
  // Generic because each call returns a result of another type; all are reduced to text so that
  // one table can hold them.
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error().text(); };
  // Null is an error for a plain string but a good value for an optional one. The -3 is an
  // integer, so it fails on its range and not on its type.
  const Row rows[] = {
      {err(read_value<Inner>(args["bad"])), "invalid type: integer `1`, expected a string"},
      {err(read_value<std::uint32_t>(args["pid"])), "invalid value: integer `-3`, expected u32"},
      {err(read_value<std::string>(nlohmann::json())), "invalid type: null, expected a string"},
      {err(read_value<std::optional<std::string>>(nlohmann::json())), "<ok>"},
      {err(read_value<Sample>(nlohmann::json::object())), "missing field `name`"},
      {err(read_value<Sample>(nlohmann::json::parse(R"({"name":"a","count":1,"items":[[]]})"))),
       "invalid length 0, expected struct Inner with 2 elements"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

}  // namespace
}  // namespace tovik::json
