/*
 * Tests a YAML document model in three directions: text read into values, values written back as
 * text, and mappings edited in place. Much of it rests on one property: a value that is written
 * and read again must compare equal to the one it came from, including the kind of its scalars.
 * Tables of small cases fix how bare scalars are typed, which strings the writer must quote, which
 * mapping keys count as equal, and what an error message must say. Three small helpers turn an
 * unexpected read or write error into a test failure and give lookups a fallback, so checks can be
 * chained through nested mappings.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/yaml_document.h"
#include "core/yaml_reader.h"
#include "core/yaml_scalar.h"

namespace tovik::yaml {
namespace {

// Records a failure without stopping the test and then hands back a null value, so the caller's
// own checks still run against something. The input is printed with the error, which matters when
// the text came from the writer.
Value parse_ok(std::string_view text) {
  auto v = parse(text);
  // error() may be asked for only when there is no value, hence the conditional inside the
  // message.
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text()) << "\n" << text;
  return v ? *v : Value();
}

// The writing counterpart: a refused value is recorded as a failure and becomes an empty string.
std::string emit_ok(const Value& v) {
  auto text = emit(v);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text ? *text : std::string();
}

// Returns a reference into the given map, so the map must outlive the result; do not pass a
// temporary and keep what comes back. A key that is absent, or a value that is not a mapping,
// gives the static fallback. The fallback is no mapping either, so a chain such as at(at(doc,
// "x"), "y") yields it again instead of failing halfway. It carries a tag to set it apart from a
// plain null, which is a legitimate value for a key.
const Value& at(const Value& map, std::string_view key) {
  static const Value missing = Value::tagged("!missing", Value());
  const Mapping* m = map.as_mapping();
  if (!m) return missing;
  const Value* v = m->find(key);
  return v ? *v : missing;
}

// A configuration as users and the agent write it: comments, nesting, block scalars, anchors with a merge key,
// tags, keys that are not strings, and values a YAML 1.1 reader takes for numbers, booleans and dates.
constexpr std::string_view kRealisticConfig = R"yaml(# Agent configuration
model:
  default: "lumeral/claude-sonnet"   # chosen at sign-in
  provider: lumeral
  temperature: 0.7
  max_tokens: 8192
terminal:
  backend: local
  cwd: /opt/vantor-tovik
  timeout: 180
defaults: &defaults
  retries: 3
  verbose: no
  schedule: 12:30:00
toolsets:
  web:
    <<: *defaults
    enabled: yes
  files:
    <<: *defaults
    enabled: off
    roots: [/home/user/docs, "/home/user/My Files"]
plugins:
  enabled:
    - memory
    - "platforms/telegram"
    - &slack platforms/slack
  disabled: [ *slack ]
whatsapp:
  enabled: true
  extra:
    shared_secret: 'a1b2c3'
    pin: "0123"
    port: "8080"
    octal: 0777
    version: "1.10"
    raw_version: 1.10
    answer: "yes"
    created: 2024-05-01
    stamp: 2001-12-14t21:59:43.10-05:00
    big: 123456789012345678901234567890
    hex: 0x1F
    thousands: 1_000
    empty:
    tilde: ~
agent:
  environment_hint: >
    Folded text that
    spans lines.
  system_prompt: |
    You are a helpful assistant.
      Indented line.

    Last line.
  keep_trailing: |+
    kept

  strip: |-
    no newline
icon: !!binary aGVsbG8gd29ybGQ=
secret: !env API_KEY
custom_map: !point {x: 1, y: 2}
1: one
true: yes-key
? [a, b]
: complex
"quoted key": value
unicode: "héllo — wörld ✓"
)yaml";

// Checks the parsed values by kind as well as content, because the configuration deliberately sets
// near twins side by side, such as version: "1.10" and raw_version: 1.10.
TEST(YamlDocument, RealisticConfigReadsAsAYaml11ReaderSeesIt) {
  Value doc = parse_ok(kRealisticConfig);
  ASSERT_TRUE(doc.is_mapping());

  const Value& model = at(doc, "model");
  EXPECT_EQ(*at(model, "default").as_string(), "lumeral/claude-sonnet");
  EXPECT_EQ(at(model, "temperature").as_float(), 0.7);
  // as_int() gives an optional, so a value of another kind compares unequal to 8192 here.
  EXPECT_EQ(at(model, "max_tokens").as_int(), 8192);

  const Value& defaults = at(doc, "defaults");
  EXPECT_EQ(at(defaults, "verbose").as_bool(), false);
  EXPECT_EQ(at(defaults, "schedule").as_int(), 12 * 3600 + 30 * 60);  // base 60 in YAML 1.1

  // The alias is resolved into a copy under the merge key, which stays a plain "<<" key.
  const Value& web = at(at(doc, "toolsets"), "web");
  EXPECT_EQ(at(web, "<<"), defaults);
  EXPECT_EQ(at(web, "enabled").as_bool(), true);
  EXPECT_EQ(at(at(at(doc, "toolsets"), "files"), "enabled").as_bool(), false);
  // The anchor sits on a list item and the alias in another list, so this also shows that an
  // anchor on a scalar inside a block sequence is found later in the document.
  EXPECT_EQ(at(at(doc, "plugins"), "disabled"), Value::sequence({Value::string("platforms/slack")}));

  const Value& extra = at(at(doc, "whatsapp"), "extra");
  EXPECT_EQ(*at(extra, "pin").as_string(), "0123");
  EXPECT_EQ(*at(extra, "port").as_string(), "8080");
  // The C++ literal is octal too, so both sides are 511, not 777.
  EXPECT_EQ(at(extra, "octal").as_int(), 0777);
  EXPECT_EQ(*at(extra, "version").as_string(), "1.10");
  // As a number the unquoted 1.10 is 1.1 and its last zero is gone; the round trip test below
  // checks that the written text still has it.
  EXPECT_EQ(at(extra, "raw_version").as_float(), 1.1);
  EXPECT_EQ(*at(extra, "answer").as_string(), "yes");
  EXPECT_EQ(at(extra, "created").kind(), Kind::Timestamp);
  EXPECT_EQ(at(extra, "stamp").kind(), Kind::Timestamp);
  EXPECT_EQ(at(extra, "big").kind(), Kind::Int);
  EXPECT_EQ(at(extra, "big").as_int(), std::nullopt);  // beyond 64 bits: kept as written
  EXPECT_EQ(at(extra, "hex").as_int(), 31);
  EXPECT_EQ(at(extra, "thousands").as_int(), 1000);
  EXPECT_TRUE(at(extra, "empty").is_null());
  EXPECT_TRUE(at(extra, "tilde").is_null());

  const Value& agent = at(doc, "agent");
  // Folding turns the single line break into a space, and the default ending keeps exactly one
  // newline.
  EXPECT_EQ(*at(agent, "environment_hint").as_string(), "Folded text that spans lines.\n");
  // The literal block drops the four columns of common indentation but keeps the two extra spaces
  // of the second line and the blank line.
  EXPECT_EQ(*at(agent, "system_prompt").as_string(), "You are a helpful assistant.\n  Indented line.\n\nLast line.\n");
  // The "+" indicator keeps the blank line after the text, giving two newlines; the "-" of the
  // next key removes even the one that ends the line.
  EXPECT_EQ(*at(agent, "keep_trailing").as_string(), "kept\n\n");
  EXPECT_EQ(*at(agent, "strip").as_string(), "no newline");

  EXPECT_EQ(at(doc, "icon").tag(), "tag:yaml.org,2002:binary");
  EXPECT_EQ(at(doc, "secret").tag(), "!env");
  // The tag wraps the scalar, so the string has to be reached through the inner value.
  EXPECT_EQ(*at(doc, "secret").tagged_value()->as_string(), "API_KEY");
  EXPECT_EQ(at(doc, "custom_map").tag(), "!point");
  EXPECT_TRUE(at(doc, "custom_map").untagged().is_mapping());

  const Mapping& root = *doc.as_mapping();
  // Keys are typed like values: bare 1 is an integer key and bare true a boolean one. They must be
  // looked up with a Value of the same kind, as a lookup by text finds string keys only.
  EXPECT_EQ(*root.find(Value::integer(1))->as_string(), "one");
  EXPECT_EQ(*root.find(Value::boolean(true))->as_string(), "yes-key");
  EXPECT_EQ(*root.find(Value::sequence({Value::string("a"), Value::string("b")}))->as_string(), "complex");
  EXPECT_EQ(*at(doc, "unicode").as_string(), "héllo — wörld ✓");

  // Keys keep their order.
  std::vector<std::string> keys;
  // The root has fifteen keys. The integer, the boolean and the sequence key are skipped here,
  // which leaves the twelve strings listed below.
  for (const auto& e : root)
    if (e.key.is_string()) keys.push_back(*e.key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "terminal", "defaults", "toolsets", "plugins", "whatsapp", "agent",
                                            "icon", "secret", "custom_map", "quoted key", "unicode"}));
}

// Equal values alone would not show that a scalar's spelling survived, so the first written text
// is also searched for the exact lines.
TEST(YamlDocument, RealisticConfigSurvivesRoundTrips) {
  Value doc = parse_ok(kRealisticConfig);
  std::string once = emit_ok(doc);
  Value again = parse_ok(once);
  EXPECT_EQ(again, doc) << once;
  EXPECT_EQ(emit_ok(again), once);  // writing is stable

  // Plain scalars come back exactly as written, so any YAML reader sees what it saw before.
  for (std::string_view line : {"octal: 0777", "raw_version: 1.10", "schedule: 12:30:00", "enabled: off",
                                "created: 2024-05-01", "big: 123456789012345678901234567890", "thousands: 1_000",
                                "<<:", "icon: !!binary aGVsbG8gd29ybGQ=", "secret: !env API_KEY"})
    EXPECT_NE(once.find(line), std::string::npos) << line << "\n" << once;
  // Strings that would read as other types keep their quotes.
  for (std::string_view line : {"pin: '0123'", "port: '8080'", "version: '1.10'", "answer: 'yes'"})
    EXPECT_NE(once.find(line), std::string::npos) << line << "\n" << once;
  // Comments and anchors are not carried over.
  EXPECT_EQ(once.find('#'), std::string::npos);
  // Searching the whole text is enough for both characters, since no key or value of the
  // configuration contains '#' or '&'. A configuration that gains such a string would break these
  // two checks.
  EXPECT_EQ(once.find('&'), std::string::npos);
}

TEST(YamlDocument, PlainScalarsResolveAsInYaml11) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // Several pairs sit on either side of a rule. 0778 has an octal prefix but a digit octal lacks,
  // so it is a string. In base 60 integers the first part may exceed 59 (190:20:30) but not start
  // with zero (0:20), and later parts must stay below 60 (12:60). An exponent needs both a decimal
  // point and a sign, so 1.0e+3 is a float while 1e3 and 1.0e3 are strings. Words count in lower,
  // upper or capitalised form, so yEs stays a string.
  const Case cases[] = {
      {"", Kind::Null},
      {"~", Kind::Null},
      {"null", Kind::Null},
      {"NULL", Kind::Null},
      {"nul", Kind::String},
      {"yes", Kind::Bool},
      {"No", Kind::Bool},
      {"ON", Kind::Bool},
      {"off", Kind::Bool},
      {"True", Kind::Bool},
      {"y", Kind::String},
      {"n", Kind::String},
      {"yEs", Kind::String},
      {"0", Kind::Int},
      {"-17", Kind::Int},
      {"+17", Kind::Int},
      {"0777", Kind::Int},
      {"0778", Kind::String},
      {"0x1F", Kind::Int},
      {"0b1010", Kind::Int},
      {"1_000", Kind::Int},
      {"190:20:30", Kind::Int},
      {"0:20", Kind::String},
      {"12:60", Kind::String},
      {"0o17", Kind::String},
      {"1.10", Kind::Float},
      {"1.", Kind::Float},
      {".5", Kind::Float},
      {"-.5", Kind::String},
      {"1e3", Kind::String},
      {"1.0e+3", Kind::Float},
      {"1.0e3", Kind::String},
      {".inf", Kind::Float},
      {"-.Inf", Kind::Float},
      {".NaN", Kind::Float},
      {"190:20:30.15", Kind::Float},
      {"1.2.3", Kind::String},
      {"2001-12-14", Kind::Timestamp},
      {"2001-12-14t21:59:43.10-05:00", Kind::Timestamp},
      {"2001-12-14 21:59:43.10 -5", Kind::Timestamp},
      {"2001-12-14 21:59:43", Kind::Timestamp},
      {"2001-1-4", Kind::String},
      {"2001-12-14 25", Kind::String},
      {"hello", Kind::String},
      {"<<", Kind::String},
      {"v1.2", Kind::String},
  };
  // Calls the resolver directly rather than through a document, so the text is judged alone, the
  // empty one included.
  for (const auto& c : cases) EXPECT_EQ(resolve_plain_yaml11(c.text), c.kind) << "\"" << c.text << "\"";
}

TEST(YamlDocument, IntegerAndFloatValues) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // 190:20:30 is 190 * 3600 + 20 * 60 + 30 = 685230. The two 64-bit limits must be exact: the
  // lowest value has a magnitude one larger than the highest, so it cannot be read as a positive
  // number and then negated. One past the highest gives no value instead of wrapping round.
  const Case ints[] = {{"0777", 511},
                       {"-0x10", -16},
                       {"0b1_0", 2},
                       {"190:20:30", 685230},
                       {"9223372036854775807", INT64_MAX},
                       {"-9223372036854775808", INT64_MIN},
                       {"9223372036854775808", std::nullopt},
                       {"0xFFFFFFFFFFFFFFFFF", std::nullopt}};
  for (const auto& c : ints) EXPECT_EQ(Value::plain(std::string(c.text)).as_int(), c.value) << c.text;
  EXPECT_EQ(Value::plain("1_000.5").as_float(), 1000.5);
  // The sign covers the whole base 60 number: -(1 * 60 + 30.5) = -90.5, not -60 + 30.5.
  EXPECT_EQ(Value::plain("-1:30.5").as_float(), -90.5);
  EXPECT_EQ(Value::plain("-.inf").as_float(), -std::numeric_limits<double>::infinity());
}

TEST(YamlDocument, StringsThatLookLikeOtherTypesAreQuoted) {
  // The quoting rule is wider than this reader's own typing. y, 0o17 and 1e3 resolve to strings in
  // the table above, yet they must be quoted, because other YAML readers take them for a boolean
  // or numbers.
  const std::string_view quoted[] = {"",     "yes",   "No",    "on",         "OFF",  "y",    "N",   "true",
                                     "null", "~",     "123",   "-1",         "0777", "0o17", "1e3", "1.5",
                                     ".inf", "1_000", "12:30", "2001-12-14", "<<",   "="};
  for (std::string_view s : quoted) EXPECT_TRUE(string_needs_quotes(s)) << "\"" << s << "\"";
  // Starting with a digit or containing dots is not enough to need quotes; the text as a whole has
  // to look like another type.
  const std::string_view bare[] = {"hello", "v1.2.3", "12 apples", "platforms/salesagent-whatsapp", "0:20"};
  for (std::string_view s : bare) EXPECT_FALSE(string_needs_quotes(s)) << "\"" << s << "\"";
}

TEST(YamlDocument, EveryStringReadsBackAsTheSameString) {
  // The cases fall into groups: words and numbers that would change type, characters with a
  // meaning in YAML syntax, spaces and line breaks at the edges of the text, control and non-ASCII
  // characters, and one long text with a single space where a line could be folded.
  const std::string strings[] = {
      "",
      "yes",
      "no",
      "on",
      "off",
      "y",
      "1",
      "1.0",
      "0x10",
      "null",
      "~",
      "2001-12-14",
      "<<",
      "=",
      "plain words",
      " leading",
      "trailing ",
      "a: b",
      "- dash",
      "# hash",
      "key #not comment",
      "&anchor",
      "*alias",
      "!tag",
      "%percent",
      "@at",
      "`tick",
      "{brace}",
      "[bracket]",
      "quote'single",
      "quote\"double",
      "tab\tinside",
      "line1\nline2",
      "line1\nline2\n",
      "ends with blank line\n\n",
      "\n",
      "\nstarts with newline",
      "  indented\nblock",
      "trailing space \nnext",
      "ctrl\x01char",
      "del\x7f",
      "héllo ✓ 😀",
      "\xc2\x85nel",
      std::string(300, 'x') + " " + std::string(300, 'y'),
  };
  // Places the string as a key, a mapping value and a list item, since the syntax around a scalar
  // differs in each. No case may be the string "list", or the second insert would replace the
  // first.
  for (const std::string& s : strings) {
    Mapping m;
    m.insert(s, Value::string(s));
    m.insert("list", Value::sequence({Value::string(s)}));
    Value doc = Value::mapping(m);
    std::string text = emit_ok(doc);
    EXPECT_EQ(parse_ok(text), doc) << text;
    // A root that is the string alone, too.
    EXPECT_EQ(parse_ok(emit_ok(Value::string(s))), Value::string(s)) << s;
  }
}

// These values have no source spelling to repeat, so the writer must choose one that reads back
// with the same kind.
TEST(YamlDocument, ValuesMadeInCodeReadBackWithTheirTypes) {
  Mapping env;
  env.insert("PYTHONUNBUFFERED", Value::string("1"));
  Mapping m;
  m.insert("env", Value::mapping(env));
  m.insert("timeout", Value::integer(120));
  m.insert("negative", Value::integer(INT64_MIN));
  m.insert("allow_groups", Value::boolean(true));
  m.insert("ratio", Value::real(1.0));
  // The spelling matters for large and small floats: something like 1e20 has no decimal point and
  // would come back as a string.
  m.insert("huge", Value::real(1e20));
  m.insert("tiny", Value::real(-2.5e-7));
  m.insert("inf", Value::real(-std::numeric_limits<double>::infinity()));
  m.insert("nothing", Value());
  // Empty collections have no entries to write in block form, and a key with nothing after it
  // reads as null, so they need the explicit {} and [] searched for below.
  m.insert("empty_map", Value::mapping());
  m.insert("empty_list", Value::sequence());
  m.insert("tagged", Value::tagged("!env", Value::string("API_KEY")));
  m.insert("tagged_map", Value::tagged("!point", Value::mapping()));
  Value doc = Value::mapping(m);
  std::string text = emit_ok(doc);
  Value back = parse_ok(text);
  EXPECT_EQ(back, doc) << text;
  EXPECT_EQ(*at(at(back, "env"), "PYTHONUNBUFFERED").as_string(), "1");
  EXPECT_EQ(at(back, "timeout").as_int(), 120);
  EXPECT_EQ(at(back, "huge").kind(), Kind::Float);
  // Without quotes the value would come back as the integer 1.
  EXPECT_NE(text.find("PYTHONUNBUFFERED: '1'"), std::string::npos) << text;
  EXPECT_NE(text.find("empty_map: {}"), std::string::npos) << text;
  EXPECT_NE(text.find("empty_list: []"), std::string::npos) << text;
  // The newline in the pattern makes sure the number ends there. The ".0" is what keeps it a float
  // instead of an integer.
  EXPECT_NE(text.find("ratio: 1.0\n"), std::string::npos) << text;
}

TEST(YamlDocument, LongStringsAreNotFolded) {
  std::string long_text(500, 'a');
  // Puts spaces at 10, 21, 32 and so on up to 494, giving ten-letter words and many places where a
  // line could be folded. The last five characters stay letters, so there is no trailing space
  // that would call for quotes.
  for (std::size_t i = 10; i < long_text.size(); i += 11) long_text[i] = ' ';
  Mapping m;
  m.insert("hint", Value::string(long_text));
  std::string text = emit_ok(Value::mapping(m));
  EXPECT_EQ(text, "hint: " + long_text + "\n");
}

// An explicit tag decides the kind over both quoting and appearance: the quoted '0x10' becomes the
// integer 16, the bare 123 a string, and 1 a float. A lone "!" makes 12 a string.
TEST(YamlDocument, StandardTagsNameTheKind) {
  Value doc = parse_ok(
      "a: !!str 123\nb: !!int '0x10'\nc: !!float 1\nd: !!bool 'yes'\ne: !!null ''\n"
      "f: !!map {x: 1}\ng: !!seq [1]\nh: ! 12\n");
  EXPECT_EQ(*at(doc, "a").as_string(), "123");
  EXPECT_EQ(at(doc, "b").as_int(), 16);
  EXPECT_EQ(at(doc, "c").as_float(), 1.0);
  EXPECT_EQ(at(doc, "d").as_bool(), true);
  EXPECT_TRUE(at(doc, "e").is_null());
  EXPECT_TRUE(at(doc, "f").is_mapping());
  EXPECT_TRUE(at(doc, "g").is_sequence());
  EXPECT_EQ(*at(doc, "h").as_string(), "12");
  // The kinds the tags gave must survive writing, whether or not the writer repeats the tags.
  EXPECT_EQ(parse_ok(emit_ok(doc)), doc);
}

TEST(YamlDocument, BadDocumentsAreRefusedWithWhereAndWhy) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  // Each line holds ten copies of the one before, so a has 10 leaves, b 100, and f already
  // 1,000,000, with j reaching 10 to the power 10. Since aliases are resolved into copies, the
  // reader has to stop at its node limit long before the end.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // c - 1 is an int and would be printed as a number, hence the cast in the arguments.
  for (char c = 'b'; c <= 'j'; ++c)
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c,
                          static_cast<char>(c - 1));
  // More than the 512 levels allowed, and never closed, so the depth must be reported before the
  // reader gets to the missing brackets.
  std::string deep(600, '[');
  // The expected text is only a part of the message. Lines and columns count from 1, and a
  // repeated key is reported at its second place in its second spelling, as with 0x1 after 1. In
  // the recursive case the anchor is known but its node is still being read, which must give a
  // different error from an unknown name.
  const Case cases[] = {
      {"two documents", "a: 1\n---\nb: 2\n", "the file holds more than one YAML document (the second starts at line 2"},
      {"syntax", "a: 1\nb: [1, 2\nc: 3\n", "line 3"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "line 3 column 2"},
      {"repeated key", "a: 1\nb: 2\na: 3\n", "repeated key \"a\" in a mapping at line 3 column 1"},
      {"repeated number key", "1: a\n0x1: b\n", "repeated key \"0x1\""},
      {"unknown alias", "a: *nope\n", "alias *nope at line 1 column 4 names no anchor"},
      {"recursive alias", "a: &x [1, *x]\n", "alias *x at line 1 column 11 refers to a node that contains it"},
      {"alias bomb", laughs, "the document grows beyond 1000000 nodes"},
      {"too deep", deep, "the document nests deeper than 512 levels"},
      {"bad int tag", "a: !!int twelve\n", "invalid !!int value \"twelve\" at line 1 column 4"},
      {"invalid utf-8", "a: \xff\xfe\n", "invalid"},
      {"control character", std::string("a: b\x01\n"), "control characters are not allowed"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // Stops the test at once, because the next line asks for an error that would not exist.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
}

// Which keys of a mapping are the same key: equal as values, whatever their spelling, and for keys that are
// collections or tagged values, equal part by part. Keys that only run together when their parts are joined
// stay apart.
TEST(YamlDocument, RepeatedKeysAreFoundByValue) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t keys;        // when it reads
    std::string_view error;  // when it is refused
  };
  // Equality needs the same kind first: 1, 1.0 and '1' are three different keys, while 10 and 0xA
  // are one. Integers past 64 bits have no number to compare, so their text decides. Not-a-number
  // must equal itself here, unlike in ordinary floating-point comparison. The four sequences that
  // join alike all run together to "abc" but have different parts. Mappings used as keys compare
  // in order, so {a: 1, b: 2} and {b: 2, a: 1} are two keys.
  const Case cases[] = {
      {"distinct strings", "a: 1\nb: 2\nab: 3\n", 3, ""},
      {"the same string, plain and quoted", "a: 1\n'a': 2\n", 0, "repeated key \"a\" in a mapping at line 2 column 1"},
      {"an integer and its text", "1: a\n'1': b\n", 2, ""},
      {"an integer in two spellings", "10: a\n0xA: b\n", 0, "repeated key \"0xA\" in a mapping at line 2"},
      {"integers past 64 bits, equal text", "123456789012345678901234567890: a\n123456789012345678901234567890: b\n", 0,
       "repeated key \"123456789012345678901234567890\""},
      {"integers past 64 bits, other text", "123456789012345678901234567890: a\n123456789012345678901234567891: b\n", 2,
       ""},
      {"an integer and a float of its value", "1: a\n1.0: b\n", 2, ""},
      {"floats in two spellings", "1.5: a\n0.15e+1: b\n", 0, "repeated key \"0.15e+1\""},
      {"zero and minus zero", "0.0: a\n-0.0: b\n", 0, "repeated key \"-0.0\""},
      {"two not-a-numbers", ".nan: a\n.NaN: b\n", 0, "repeated key \".NaN\""},
      {"booleans in two spellings", "yes: a\ntrue: b\n", 0, "repeated key \"true\""},
      {"nulls in two spellings", "~: a\nnull: b\n", 0, "repeated key \"null\""},
      {"a null key and an empty string", "~: a\n'': b\n", 2, ""},
      {"timestamps", "2001-12-14: a\n2001-12-15: b\n2001-12-14: c\n", 0,
       "repeated key \"2001-12-14\" in a mapping at line 3"},
      {"equal sequences", "? [a, b]\n: 1\n? [a, b]\n: 2\n", 0, "repeated key (a complex key) in a mapping at line 3"},
      {"sequences that join alike", "? [ab, c]\n: 1\n? [a, bc]\n: 2\n? [abc]\n: 3\n? [[a], bc]\n: 4\n", 4, ""},
      {"a sequence and a mapping", "? [a, b]\n: 1\n? {a: b}\n: 2\n", 2, ""},
      {"equal mappings", "? {a: 1, b: [2]}\n: x\n? {a: 1, b: [2]}\n: y\n", 0, "repeated key (a complex key)"},
      {"mappings in another order", "? {a: 1, b: 2}\n: x\n? {b: 2, a: 1}\n: y\n", 2, ""},
      {"the same tag and value", "!x a: 1\n!x a: 2\n", 0, "repeated key (a complex key) in a mapping at line 2"},
      {"another tag, or none", "!x a: 1\n!y a: 2\na: 3\n", 3, ""},
      {"a key made by an alias", "k: &k [1]\n? *k\n: 2\n? [1]\n: 3\n", 0,
       "repeated key (a complex key) in a mapping at line 4"},
      {"the same key in two mappings", "a: {k: 1}\nb: {k: 2}\n", 2, ""},
      {"the same key in a nested mapping twice", "a:\n  k: 1\n  k: 2\n", 0,
       "repeated key \"k\" in a mapping at line 3 column 3"},
  };
  for (const auto& c : cases) {
    // Names the case in the failures below, including those raised inside the helpers.
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    // An empty error text marks a case that must read; keys is checked in that branch alone.
    if (c.error.empty()) {
      if (!r) {
        ADD_FAILURE() << r.error().text();
      } else {
        // Must hold before the mapping is dereferenced, so this one ends the test.
        ASSERT_TRUE(r->is_mapping());
        // Counts the outermost mapping only, so a: {k: 1} with b: {k: 2} gives 2.
        EXPECT_EQ(r->as_mapping()->size(), c.keys);
        // The writer must keep the keys apart as well: the string key '1' written without quotes
        // would collide with the integer 1.
        EXPECT_EQ(parse_ok(emit_ok(*r)), *r);
      }
    } else if (r) {
      ADD_FAILURE() << "read without an error";
    } else {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

// A large mapping keeps its keys in order, and a key repeated far from its first place is still found.
TEST(YamlDocument, LargeMappingsKeepOrderAndFindRepeats) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += fmt::format("key_{}: {}\n", i, i);
  Value doc = parse_ok(text);
  ASSERT_TRUE(doc.is_mapping());
  ASSERT_EQ(doc.as_mapping()->size(), 20'000u);
  int i = 0;
  for (const auto& e : *doc.as_mapping()) {
    // Asserts rather than expects, so one slip in the order does not produce thousands of
    // failures.
    ASSERT_EQ(e.key.scalar_text(), fmt::format("key_{}", i));
    ASSERT_EQ(e.value.as_int(), i);
    ++i;
  }
  // Repeats the eighth key at the very end, so the check must cover all earlier keys and not just
  // recent ones.
  auto repeated = parse(text + "key_7: again\n");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().text(), "repeated key \"key_7\" in a mapping at line 20001 column 1");
}

TEST(YamlDocument, EmptyTextsAndOtherRoots) {
  EXPECT_TRUE(parse_ok("").is_null());
  EXPECT_TRUE(parse_ok("# only a comment\n").is_null());
  // A document that is opened and closed with nothing inside still counts as one null document.
  EXPECT_TRUE(parse_ok("---\n...\n").is_null());
  EXPECT_EQ(parse_ok("- a\n- 1\n"), Value::sequence({Value::string("a"), Value::integer(1)}));
  EXPECT_EQ(parse_ok("just text\n"), Value::string("just text"));
  for (const Value& v : {Value(), Value::string("x"), Value::integer(3), Value::sequence({Value::boolean(false)})})
    EXPECT_EQ(parse_ok(emit_ok(v)), v);
  // A string that is not UTF-8 cannot be written.
  auto bad = emit(Value::string("\xff"));
  // The byte 0xFF never occurs in UTF-8, so the writer has to refuse the string instead of passing
  // the byte through.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("UTF-8"), std::string::npos) << bad.error().text();
}

TEST(YamlDocument, MappingEditsKeepOrderAsDocumented) {
  // The keys used here are single letters, so joining them shows the whole order in one short
  // string.
  auto keys = [](const Mapping& m) {
    std::string out;
    for (const auto& e : m) out += e.key.scalar_text();
    return out;
  };
  Mapping m;
  for (std::string_view k : {"a", "b", "c", "d"}) m.insert(k, Value::string(std::string(k)));
  m.insert("b", Value::integer(2));  // replaced where it stands
  EXPECT_EQ(keys(m), "abcd");
  EXPECT_EQ(m.find("b")->as_int(), 2);
  // A new key goes to the end.
  m.insert("e", Value());
  EXPECT_EQ(keys(m), "abcde");

  // Works on a copy, so that the other way of removing starts from the same five entries.
  Mapping swapped = m;
  EXPECT_TRUE(swapped.swap_remove("b"));  // the last entry takes its place
  // b stood second, so e moves there from the end: a, e, c, d. The cost is the order of the
  // remaining keys.
  EXPECT_EQ(keys(swapped), "aecd");
  EXPECT_FALSE(swapped.swap_remove("zz"));
  // d is now the last entry, so nothing has to move into its place and the order of the others
  // holds.
  EXPECT_TRUE(swapped.swap_remove("d"));
  EXPECT_EQ(keys(swapped), "aec");

  Mapping shifted = m;
  EXPECT_TRUE(shifted.shift_remove("b"));
  // Here the entries after b each move up by one, which keeps their order.
  EXPECT_EQ(keys(shifted), "acde");

  // String lookups see string keys only; other keys are found by value.
  Mapping mixed;
  mixed.insert(Value::integer(1), Value::string("int"));
  mixed.insert("1", Value::string("str"));
  // The integer 1 was inserted first, so a lookup that compared only the text would return "int"
  // here.
  EXPECT_EQ(*mixed.find("1")->as_string(), "str");
  EXPECT_EQ(*mixed.find(Value::integer(1))->as_string(), "int");
  EXPECT_EQ(mixed.size(), 2u);
}

}  // namespace
}  // namespace tovik::yaml
