/*
 * Checks how a list of gateway model entries becomes three files in the Tovik home: the credential
 * pool in auth.json, the default model in config.yaml and the LUMERAL_ lines in .env. The fixture
 * points TOVIK_HOME at a folder below a fresh temporary root; tests plant files there, call a
 * writer and compare the bytes, modes and folder listing that result. The writers are tried one by
 * one first, then through the restore, which runs them in the order auth.json, config.yaml, .env
 * and stops at the first error. Last comes the start-up sync, which takes the .env values from the
 * pool in auth.json rather than from the session's entries.
 */
#include "auth/gateway_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/forked.h"
#include "support/scoped_env.h"
#include "support/yaml_read_back.h"

namespace tovik::auth {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Has neither a path nor a final slash, so a row can append exactly the suffix it is about.
const std::string B = "https://gw.example.com";

// 2024-03-05 07:08:09 UTC.
system_clock::time_point fixed_now() {
  using namespace std::chrono;
  // The expected files spell this instant in two ways: 2024-03-05T07:08:09+00:00 as updated_at in
  // auth.json, and 20240305T070809Z in the name of a copy put aside. Changing it means changing
  // both.
  return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
}

// All four arguments are strings, so swapping two of them still compiles; the order is provider,
// model, key, base URL.
state::GatewayModelEntry entry(std::string provider, std::string model, std::string key, std::string base) {
  return {std::move(provider), std::move(model), std::move(key), std::move(base), std::nullopt};
}

// Gives a test its own root folder and a home path below it. The home itself does not exist until
// put() or a writer creates it, and several tests rely on that.
class GatewayCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tovik-gwcred-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The home is named here but not created, so that a test can tell which writers create it and
    // which leave it missing.
    home_ = root_ / "home";
    env_.set("TOVIK_HOME", home_.string());
    env_.set("VANTOR_HOME", std::nullopt);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the home when needed and replaces any earlier content. Binary mode keeps CRLF and
  // stray bytes as given, and the temporary stream is closed at the end of the statement, so the
  // text is in the file before the code under test reads it.
  void put(const std::string& name, std::string_view text) {
    fs::create_directories(home_);
    std::ofstream(home_ / name, std::ios::binary) << text;
  }
  // A file that is missing reads as an empty string. Where a test expects empty content, the
  // listing from files() is what proves that the file is there.
  std::string slurp(const std::string& name) const {
    std::ifstream in(home_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) const { return fs::exists(home_ / name); }
  // Masks off the file type and keeps the permission, set-id and sticky bits. The struct starts
  // zeroed, so a path that cannot be examined gives 0, which matches neither 0600 nor 0700.
  mode_t mode(const fs::path& p) const {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Sorted because directory iteration has no fixed order. Dot files are listed too, so a
  // temporary file left behind by a writer makes the comparison fail. The home must exist, as the
  // iterator throws otherwise.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::ScopedEnv env_;
  // Also holds what must stay out of the home's listing, such as the log folder and the regular
  // file used to provoke an error.
  fs::path root_;
  fs::path home_;
};

// One pool credential as the file holds it, at the nesting of credential_pool's lists.
std::string credential_text(const std::string& token, const std::string& base, const std::string& id) {
  // The text ends after the closing brace without a comma, so it fits a list of one credential.
  // Values go in unescaped: a token with a quote or backslash would have to be passed already
  // escaped.
  return "      {\n"
         "        \"access_token\": \"" +
         token +
         "\",\n"
         "        \"auth_type\": \"api_key\",\n"
         "        \"base_url\": \"" +
         base +
         "\",\n"
         "        \"id\": \"" +
         id +
         "\",\n"
         "        \"label\": \"Tovik Gateway\",\n"
         "        \"last_error_code\": null,\n"
         "        \"last_error_message\": null,\n"
         "        \"last_error_reason\": null,\n"
         "        \"last_error_reset_at\": null,\n"
         "        \"last_status\": null,\n"
         "        \"last_status_at\": null,\n"
         "        \"priority\": 0,\n"
         "        \"request_count\": 0,\n"
         "        \"source\": \"tovik-gateway\"\n"
         "      }\n";
}

// The two functions treat a repeated /v1 differently. For a base ending in /v1/v1/v1/ the provider
// base collapses to one /v1, while the media base loses just the final slash and keeps all three.
TEST(GatewayBaseUrls, NormaliseAsTheProviderExpects) {
  struct Row {
    std::string in, base, media;
  };
  // The media base ends in /v1 in all rows: it is added when absent, and it takes the place of a
  // final /anthropic. With /anthropic/v1 the ending is already there, so both results equal the
  // input. Blank input gives an empty provider base but a media base of /v1.
  const Row rows[] = {
      {B, B, B + "/v1"},
      {B + "/", B, B + "/v1"},
      {"  " + B + "//  ", B, B + "/v1"},
      {B + "/v1", B + "/v1", B + "/v1"},
      {B + "/v1/", B + "/v1", B + "/v1"},
      {B + "/v1/v1", B + "/v1", B + "/v1/v1"},
      {B + "/v1/v1/v1/", B + "/v1", B + "/v1/v1/v1"},
      {B + "/anthropic", B + "/anthropic", B + "/v1"},
      {B + "/anthropic/", B + "/anthropic", B + "/v1"},
      {B + "/anthropic/v1", B + "/anthropic/v1", B + "/anthropic/v1"},
      {"   ", "", "/v1"},
      {"", "", "/v1"},
      {"/v1", "/v1", "/v1"},
  };
  for (const auto& r : rows) {
    // The input is added to the failure message because the rows have no description of their own.
    EXPECT_EQ(lumeral_base_url(r.in), r.base) << r.in;
    EXPECT_EQ(lumeral_media_base_url(r.in), r.media) << r.in;
  }
}

// A matching line is replaced where it stands; names without a line are appended in the order key,
// base, media. With an old LUMERAL_BASE_URL line alone, the new base line therefore comes first
// and the key and media lines follow.
TEST_F(GatewayCredentials, EnvLinesAreReplacedOrAppended) {
  const std::string key = "LUMERAL_API_KEY=sk-new\n";
  const std::string base = "LUMERAL_BASE_URL=" + B + "/v1\n";
  const std::string media = "LUMERAL_MEDIA_BASE_URL=" + B + "/v1\n";
  struct Row {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  // Written lines end in LF whatever the old line ended in, while untouched lines keep their CRLF.
  // A last line without a break gets one before anything is appended, so A=1 does not run into the
  // key line. A commented name, a space before the equals sign or a longer name does not count as
  // a match.
  const Row rows[] = {
      {"no file", std::nullopt, key + base + media},
      {"empty file", "", key + base + media},
      {"export prefix and an old key", "API_SERVER_KEY=abc\nexport LUMERAL_API_KEY=\"sk-old\"\nX=1\n",
       "API_SERVER_KEY=abc\n" + key + "X=1\n" + base + media},
      {"all three, any order, CRLF, repeated export, no final line break",
       "LUMERAL_MEDIA_BASE_URL=old\r\nX=1\r\n  export  export LUMERAL_BASE_URL=old\r\nLUMERAL_API_KEY=old",
       media + "X=1\r\n" + base + key},
      {"every matching line", "LUMERAL_API_KEY=a\nLUMERAL_API_KEY=b\n", key + key + base + media},
      {"no final line break", "A=1", "A=1\n" + key + base + media},
      {"not key lines", "#LUMERAL_API_KEY=x\nLUMERAL_API_KEY =x\nMY_LUMERAL_BASE_URL=x\n",
       "#LUMERAL_API_KEY=x\nLUMERAL_API_KEY =x\nMY_LUMERAL_BASE_URL=x\n" + key + base + media},
      {"leading white space", "\t LUMERAL_BASE_URL=old\n", base + key + media},
  };
  // The lumeral entry stands second to show that the provider is searched for, and a second
  // lumeral entry shows that the first one wins. Its base ends in /v1/, which both URL lines show
  // as /v1.
  const std::vector<state::GatewayModelEntry> entries = {entry("openai", "gpt", "sk-openai", "https://o"),
                                                         entry("lumeral", "m", "sk-new", B + "/v1/"),
                                                         entry("lumeral", "m2", "sk-second", "https://second")};
  for (const auto& r : rows) {
    fs::remove_all(home_);
    // The home has to be made again here, since the .env writer does not create it and the row
    // without a file calls no put().
    fs::create_directories(home_);
    if (r.before) put(".env", *r.before);
    auto written = write_gateway_provider_env(entries);
    ASSERT_TRUE(written) << r.what << ": " << written.error().text();
    EXPECT_EQ(slurp(".env"), r.after) << r.what;
    // Rows that start with a file get it from a plain stream, whose mode depends on the umask, so
    // this also covers tightening the mode of an existing file.
    EXPECT_EQ(mode(home_ / ".env"), 0600u) << r.what;
    EXPECT_EQ(files(), std::vector<std::string>{".env"}) << r.what;
  }
}

// Without a lumeral entry there is nothing to write, and that counts as success. A list of other
// providers and an empty list are both tried against the same file.
TEST_F(GatewayCredentials, EnvIsLeftAloneWithoutALumeralEntry) {
  put(".env", "A=1\n");
  ASSERT_TRUE(write_gateway_provider_env({entry("openai", "gpt", "k", "u")}));
  ASSERT_TRUE(write_gateway_provider_env({}));
  EXPECT_EQ(slurp(".env"), "A=1\n");
}

// Compares the whole text after the edit, so line endings, blank lines, comments and the place of
// the new line all count.
TEST_F(GatewayCredentials, DefaultModelLineEdits) {
  // The new line has two spaces of indentation and a quoted value. The row with siblings indented
  // by four adds two more in front of it, because the new default must line up with its siblings
  // to stay in the same block.
  const std::string line = "  default: \"lumeral/claude-x\"";
  struct Row {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  // An existing default is replaced in place; without one, the line goes directly below the model
  // line. When the file has no top-level model key, a block is added at the end. CRLF survives if
  // lines are just appended, but becomes LF once a line inside the file is replaced.
  const Row rows[] = {
      {"no file", std::nullopt, "model:\n" + line + "\n"},
      {"empty file", "", "model:\n" + line + "\n"},
      {"no model block, no final line break", "a: 1", "a: 1\nmodel:\n" + line + "\n"},
      {"no model block, CRLF kept as read", "a: 1\r\n", "a: 1\r\nmodel:\n" + line + "\n"},
      {"block with other keys", "model:\n  provider: x\nother: 1\n", "model:\n" + line + "\n  provider: x\nother: 1\n"},
      {"default indented by four, as its siblings", "model:\n    provider: p\n    default: old\n",
       "model:\n    provider: p\n  " + line + "\n"},
      {"empty and blank lines keep the block", "model:\n\n \n  default: old\n", "model:\n\n \n" + line + "\n"},
      {"a top-level line ends the block", "model:\n  provider: x\ntop:\n  default: keep\n",
       "model:\n" + line + "\n  provider: x\ntop:\n  default: keep\n"},
      {"CRLF becomes LF on a rewrite", "model:\r\n  default: old\r\nx: 1\r\n", "model:\n" + line + "\nx: 1\n"},
      {"no final line break stays so", "model:\n  default: old", "model:\n" + line},
      {"only the top-level block's default", "model:\n  default: a\nother:\n  model:\n    default: b\n",
       "model:\n" + line + "\nother:\n  model:\n    default: b\n"},
      {"inserted below the top-level model line", "model:\n  p: 1\nother:\n  model:\n    q: 2\n",
       "model:\n" + line + "\n  p: 1\nother:\n  model:\n    q: 2\n"},
      {"indented model lines only: a block of its own", "auxiliary:\n  model: google/y\n",
       "auxiliary:\n  model: google/y\nmodel:\n" + line + "\n"},
      // The default model in the older form, a scalar: replaced by the block.
      {"a quoted scalar", "model: \"anthropic/x\"\n", "model:\n" + line + "\n"},
      {"a plain scalar with a comment, other keys", "model: anthropic/x  # old\nauxiliary:\n  model: google/y\n",
       "model:\n" + line + "\nauxiliary:\n  model: google/y\n"},
      {"a tagged scalar, no final line break", "a: 1\nmodel: !!str x", "a: 1\nmodel:\n" + line},
      {"a block scalar with its lines", "model: |\n  anthropic/x\n\n  more\n\nb: 2\n",
       "model:\n" + line + "\n\nb: 2\n"},
      {"a scalar folded onto the next line", "model: anthropic/\n  x\nb: 2\n", "model:\n" + line + "\nb: 2\n"},
      {"a comment after the colon opens the block", "model:   # the model\n  provider: p\n",
       "model:   # the model\n" + line + "\n  provider: p\n"},
      {"a lone line break", "\n", "\nmodel:\n" + line + "\n"},
      // A byte-order mark stays in front; the key after it is the top-level "model:".
      {"a byte-order mark before the block", "\xEF\xBB\xBFmodel:\n  default: old\nx: 1\n",
       "\xEF\xBB\xBFmodel:\n" + line + "\nx: 1\n"},
      {"a byte-order mark before the older form", "\xEF\xBB\xBFmodel: anthropic/x\n",
       "\xEF\xBB\xBFmodel:\n" + line + "\n"},
      {"a byte-order mark, no model block",
       "\xEF\xBB\xBF"
       "a: 1\n",
       "\xEF\xBB\xBF"
       "a: 1\nmodel:\n" +
           line + "\n"},
      {"a byte-order mark alone", "\xEF\xBB\xBF", "\xEF\xBB\xBFmodel:\n" + line + "\n"},
  };
  // The first entry supplies the default, written as provider, slash, model: lumeral and claude-x
  // give lumeral/claude-x. The second entry must leave no trace.
  const std::vector<state::GatewayModelEntry> entries = {entry("lumeral", "claude-x", "k", "u"),
                                                         entry("openai", "gpt", "k2", "u2")};
  for (const auto& r : rows) {
    // Unlike in the .env test the home is not made again, because this writer creates it; the row
    // without a file depends on that.
    fs::remove_all(home_);
    if (r.before) put("config.yaml", *r.before);
    auto written = write_default_model(entries);
    ASSERT_TRUE(written) << r.what << ": " << written.error().text();
    EXPECT_EQ(slurp("config.yaml"), r.after) << r.what;
    EXPECT_EQ(files(), std::vector<std::string>{"config.yaml"}) << r.what;
    // As the agent reads it.
    EXPECT_EQ(tovik::testing::yaml_read_back(home_ / "config.yaml")["model"]["default"], "lumeral/claude-x") << r.what;
  }
}

// The edit changes the default and nothing else, as the agent reads the file: settings nested below other keys,
// text inside block scalars, keys that only begin with "model", the default's own old lines. Every other key reads
// the same after the edit (with the agent's reader), and the default is the new one.
TEST_F(GatewayCredentials, DefaultModelTouchesNoOtherSetting) {
  // Kept without indentation so that the rows spell out the depth at which the line lands.
  const std::string d = "default: \"lumeral/claude-x\"";
  struct Row {
    const char* what;
    std::string before;
    std::string after;
  };
  // Depth decides what belongs to the old default. In the row with the block scalar, the lines
  // indented by four go with it, even the one that looks like a comment, while the comment
  // indented by two sits at the level of the siblings and stays.
  const Row rows[] = {
      {"nested model blocks keep their defaults",
       "auxiliary:\n  vision:\n    model:\n      default: google/v\n    provider: x\nmodel:\n  default: old\n",
       "auxiliary:\n  vision:\n    model:\n      default: google/v\n    provider: x\nmodel:\n  " + d + "\n"},
      {"nested model blocks only: a top-level block is added", "auxiliary:\n  model:\n    default: google/v\n",
       "auxiliary:\n  model:\n    default: google/v\nmodel:\n  " + d + "\n"},
      {"a block scalar that mentions model and default",
       "system_prompt: |\n  model:\n  default: keep this\n    model: too\nmodel:\n  default: old\n",
       "system_prompt: |\n  model:\n  default: keep this\n    model: too\nmodel:\n  " + d + "\n"},
      {"a block scalar inside the model block", "model:\n  prompt: >\n    model:\n    default: keep\n  default: old\n",
       "model:\n  prompt: >\n    model:\n    default: keep\n  " + d + "\n"},
      {"a key that begins with model:", "model:fallback:\n  default: keep\n",
       "model:fallback:\n  default: keep\nmodel:\n  " + d + "\n"},
      {"a key that begins with model: beside the block",
       "model:fallback: keep\nmodels:\n  default: keep\nmodel:\n  a: 1\n",
       "model:fallback: keep\nmodels:\n  default: keep\nmodel:\n  " + d + "\n  a: 1\n"},
      {"the old default's own lines go", "model:\n  default: |\n    old\n    # text\n  # kept\n  provider: p\n",
       "model:\n  " + d + "\n  # kept\n  provider: p\n"},
      {"a nested old default", "model:\n  default:\n    name: old\n\n  # kept\n  provider: p\n",
       "model:\n  " + d + "\n\n  # kept\n  provider: p\n"},
      {"a comment at the first column inside the block", "model:\n  provider: p\n# note\n  default: old\nz: 1\n",
       "model:\n  provider: p\n# note\n  " + d + "\nz: 1\n"},
      {"a quoted key, a space before the colon", "\"model\" :\n  default: old\n", "\"model\" :\n  " + d + "\n"},
      {"an anchor on the block", "model: &m  # shared\n  provider: p\n",
       "model: &m  # shared\n  " + d + "\n  provider: p\n"},
      {"an empty flow mapping", "model: {}\nz: 1\n", "model:\n  " + d + "\nz: 1\n"},
      {"a flow mapping holding only the default", "model: {default: old}\n", "model:\n  " + d + "\n"},
      {"a null model", "model: ~\nz: [1, 2]\n", "model:\n  " + d + "\nz: [1, 2]\n"},
      {"a tag alone: an empty scalar", "model: !!str\nz: 1\n", "model:\n  " + d + "\nz: 1\n"},
  };
  const std::vector<state::GatewayModelEntry> entries = {entry("lumeral", "claude-x", "k", "u")};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(home_);
    put("config.yaml", r.before);
    // Has to be read before the writer runs, since both readings use the same path.
    auto read_before = tovik::testing::yaml_read_back(home_ / "config.yaml");
    auto written = write_default_model(entries);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(slurp("config.yaml"), r.after);
    auto read_after = tovik::testing::yaml_read_back(home_ / "config.yaml");
    EXPECT_EQ(read_after["model"]["default"], "lumeral/claude-x");
    // Every other key as the agent reads it: the older form's scalar (or a null) was the default itself.
    if (!read_before["model"].is_object()) read_before["model"] = nlohmann::ordered_json::object();
    // The default is meant to differ, so it is taken out of both readings before they are
    // compared. A file without a model key has an empty one by now, added at the end, which is
    // also where the writer appends its block.
    read_before["model"].erase("default");
    read_after["model"].erase("default");
    // Comparing the dumps also compares the order of the keys, which a comparison by key alone
    // would miss.
    EXPECT_EQ(read_after.dump(), read_before.dump());
  }
}

// An edit that would change another setting is not written, nor is an edit of a file that does not parse, nor one
// whose text would not parse: the file stays as it was, so that it can be put right by hand, and the reason is
// answered (the sign-in logs it).
TEST_F(GatewayCredentials, DefaultModelEditsThatWouldChangeAnythingElseAreRefused) {
  struct Row {
    const char* what;
    std::string before;
    std::string reason;       // after "write config.yaml: refusing to write {path}: "
    std::string detail = {};  // in the parser's words that follow
  };
  // Some rows are refused because of what model holds, others because of what the edit would do
  // elsewhere. In the last row the scalar keeps its trailing line breaks: the file ends without
  // one, so appending a model block would turn the value of a from x into x plus a line break.
  // Where model is an anchored block, a new default would also appear under vision, its alias.
  const Row rows[] = {
      {"a flow sequence", "model: [a, b]\n", "model holds a list, not a block a default can go into"},
      {"a flow mapping with other keys", "model: {provider: p}\n",
       "model holds a flow mapping, not a block a default can go into"},
      {"a flow mapping over lines", "model: {default: a,\n  provider: p}\n",
       "model holds a flow mapping, not a block a default can go into"},
      {"a list as a block", "model:\n  - a\n", "model holds a list, not a block a default can go into"},
      {"a tagged model", "model: !custom\n  provider: p\n",
       "model holds a tagged value, not a block a default can go into"},
      {"an alias to the dropped scalar", "model: &m anthropic/x\nvision: *m\n",
       "the new text does not parse: ", "alias *m at line 3 column 9 names no anchor"},
      {"an alias to the block", "model: &m\n  provider: p\nvision: *m\n", "the edit would change vision"},
      {"the whole file in flow form", "{model: {default: x}, a: 1}\n", "the new text does not parse: "},
      {"a quoted scalar over lines that holds model lines", "a: \"text\nmodel:\n  default: x\"\n",
       "the new text does not parse: "},
      {"a merge key at the top level", "base: &b\n  model:\n    provider: p\n<<: *b\n",
       "the top level uses a merge key"},
      {"two top-level model keys", "model:\n  p: 1\nmodel:\n  q: 2\n",
       "the text as read does not parse: ", "repeated key \"model\""},
      {"a tab before the default", "model:\n  provider: p\nx:\n\tdefault: d\n",
       "the text as read does not parse: ", "found character that cannot start any token"},
      {"a tab-indented default", "model:\n\tdefault: old\n  provider: p\n", "the text as read does not parse: "},
      {"not a mapping", "- model\n", "the text as read is not a mapping"},
      {"a block scalar's keep-chomped end", "a: |+\n  x", "the edit would change a"},
  };
  // The entry itself is valid and is the same for all rows, so a refusal comes from the file's
  // content.
  const std::vector<state::GatewayModelEntry> entries = {entry("lumeral", "claude-x", "k", "u")};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(home_);
    put("config.yaml", r.before);
    auto written = write_default_model(entries);
    ASSERT_FALSE(written);
    // The full path is part of the message, so the prefix is built from this test's home.
    const std::string prefix = "write config.yaml: refusing to write " + (home_ / "config.yaml").string() + ": ";
    EXPECT_THAT(written.error().text(), ::testing::StartsWith(prefix + r.reason));
    EXPECT_THAT(written.error().text(), ::testing::HasSubstr(r.detail));
    EXPECT_EQ(slurp("config.yaml"), r.before);
    // A refused edit must not leave a temporary file beside the one it kept.
    EXPECT_EQ(files(), std::vector<std::string>{"config.yaml"});
  }
}

TEST_F(GatewayCredentials, DefaultModelQuotesAndRefusals) {
  // The value is checked before anything is created: the home still does not exist after the
  // refusal.
  ASSERT_FALSE(write_default_model({entry("openai", "gpt\n", "k", "u")}));
  EXPECT_FALSE(fs::exists(home_));

  // The value a"b/c\d goes into a double-quoted YAML string, so the quote and the backslash each
  // get a backslash in front. The file then serves as the unchanged content for the checks that
  // follow.
  ASSERT_TRUE(write_default_model({entry("a\"b", "c\\d", "k", "u")}));
  EXPECT_EQ(slurp("config.yaml"), "model:\n  default: \"a\\\"b/c\\\\d\"\n");

  // An empty list succeeds and leaves the earlier default in place instead of removing it.
  ASSERT_TRUE(write_default_model({}));
  EXPECT_EQ(slurp("config.yaml"), "model:\n  default: \"a\\\"b/c\\\\d\"\n");

  // The length 5 is needed for the last value: without it the string would end at the NUL and be a
  // plain gpt, which is accepted.
  for (std::string bad : {std::string("gpt\nother: 1"), std::string("gpt\r"), std::string("gpt\0x", 5)}) {
    auto r = write_default_model({entry("openai", bad, "k", "u")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "write config.yaml: refusing the default model: its value holds a line break or NUL character");
  }
  EXPECT_EQ(slurp("config.yaml"), "model:\n  default: \"a\\\"b/c\\\\d\"\n");

  // A file that is not UTF-8 text is not replaced by a bare model block.
  put("config.yaml", "model:\n  default: \xff\n");
  auto r = write_default_model({entry("openai", "gpt", "k", "u")});
  ASSERT_FALSE(r);
  // Looks at the outer message alone; text() also joins on the causes behind it.
  EXPECT_EQ(r.error().message(), "write config.yaml");
  EXPECT_EQ(slurp("config.yaml"), "model:\n  default: \xff\n");
}

// A .env file has one setting to a line, so a line break in a value would start another setting.
// In the first row the key would bring in an API_SERVER_KEY line of its own.
TEST_F(GatewayCredentials, EnvRefusesValuesThatWouldAddLines) {
  put(".env", "A=1\n");
  struct Row {
    state::GatewayModelEntry e;
    std::string name;
  };
  const Row rows[] = {
      {entry("lumeral", "m", "sk\nAPI_SERVER_KEY=evil", B), "LUMERAL_API_KEY"},
      {entry("lumeral", "m", "sk\r", B), "LUMERAL_API_KEY"},
      {entry("lumeral", "m", "sk", B + "/x\ny"), "LUMERAL_BASE_URL"},
      {entry("lumeral", "m", "sk", B + std::string("\0", 1) + "/x"), "LUMERAL_BASE_URL"},
  };
  for (const auto& r : rows) {
    auto written = write_gateway_provider_env({r.e});
    ASSERT_FALSE(written);
    // The whole message is compared, which also pins that it names the variable and does not
    // repeat the refused value.
    EXPECT_EQ(written.error().text(),
              "write .env: refusing " + r.name + ": its value holds a line break or NUL character");
  }
  // Checked once after the loop: had one of the rows written anything, this text would differ.
  EXPECT_EQ(slurp(".env"), "A=1\n");
}

TEST_F(GatewayCredentials, AuthJsonFromNothing) {
  // Providers sort against the list's order; the second openai entry is ignored.
  const std::vector<state::GatewayModelEntry> entries = {entry("openai", "gpt-4o", "a", "https://o/v1/"),
                                                         entry("lumeral", "claude", "foobar", B + "/anthropic/"),
                                                         entry("openai", "other", "zzz", "https://ignored")};
  ASSERT_TRUE(write_gateway_credentials(entries, fixed_now()));
  // Keys are in alphabetical order at each level and the text has no final line break. The base
  // URLs keep their last slash, because the pool stores them as given and leaves the trimming to
  // the .env lines.
  EXPECT_EQ(slurp("auth.json"),
            "{\n"
            "  \"active_provider\": \"lumeral\",\n"
            "  \"credential_pool\": {\n"
            "    \"lumeral\": [\n" +
                credential_text("foobar", B + "/anthropic/", "3967e8") +
                "    ],\n"
                "    \"openai\": [\n" +
                credential_text("a", "https://o/v1/", "01ec8c") +
                "    ]\n"
                "  },\n"
                "  \"providers\": {},\n"
                "  \"updated_at\": \"2024-03-05T07:08:09+00:00\",\n"
                "  \"version\": 1\n"
                "}");
  EXPECT_EQ(mode(home_ / "auth.json"), 0600u);
  // The home did not exist before the call, so this is the mode the writer gives a folder it
  // creates.
  EXPECT_EQ(mode(home_), 0700u);
  EXPECT_EQ(files(), std::vector<std::string>{"auth.json"});
  // The default model comes from the first entry, not from the active provider.
  ASSERT_TRUE(write_default_model(entries));
  EXPECT_EQ(slurp("config.yaml"), "model:\n  default: \"openai/gpt-4o\"\n");
}

// The pool is merged by provider: anthropic is not in the list and stays, while the lumeral list
// is replaced as a whole, so its second element goes too. Keys the writer does not know, such as
// zeta, are carried over.
TEST_F(GatewayCredentials, AuthJsonKeepsWhatItDoesNotWrite) {
  put("auth.json",
      R"({"version": 3, "providers": "kept", "zeta": [1, 2.5], "active_provider": "old", "updated_at": "then",
          "credential_pool": {"anthropic": [{"x": 1}], "lumeral": [{"access_token": "old"}, {"more": true}]}})");
  // An empty key is not refused here; it is stored as an empty access_token.
  ASSERT_TRUE(write_gateway_credentials({entry("lumeral", "m", "", B)}, fixed_now()));
  EXPECT_EQ(slurp("auth.json"),
            "{\n"
            "  \"active_provider\": \"lumeral\",\n"
            "  \"credential_pool\": {\n"
            "    \"anthropic\": [\n"
            "      {\n"
            "        \"x\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"lumeral\": [\n" +
                credential_text("", B, "222325") +
                "    ]\n"
                "  },\n"
                "  \"providers\": \"kept\",\n"
                "  \"updated_at\": \"2024-03-05T07:08:09+00:00\",\n"
                "  \"version\": 3,\n"
                "  \"zeta\": [\n"
                "    1,\n"
                "    2.5\n"
                "  ]\n"
                "}");

  // A pool that is not an object is started afresh; the id follows the key alone.
  put("auth.json", R"({"credential_pool": "broken", "version": null})");
  ASSERT_TRUE(write_gateway_credentials({entry("p", "m", "sk-test-1", "u")}, fixed_now()));
  // The version is filled in when the key is missing, not when it is null, so null stays. The
  // missing providers key becomes an empty object.
  EXPECT_EQ(slurp("auth.json"),
            "{\n"
            "  \"active_provider\": \"p\",\n"
            "  \"credential_pool\": {\n"
            "    \"p\": [\n" +
                credential_text("sk-test-1", "u", "95c754") +
                "    ]\n"
                "  },\n"
                "  \"providers\": {},\n"
                "  \"updated_at\": \"2024-03-05T07:08:09+00:00\",\n"
                "  \"version\": null\n"
                "}");
}

// Covers three contents that cannot be merged into: broken JSON, valid JSON of another type, and
// an empty file. The old bytes go to a copy named after the time of the call, and a new file is
// written as if there had been none.
TEST_F(GatewayCredentials, AuthJsonThatIsNotAnObjectIsCopiedAsideFirst) {
  for (std::string old : {std::string("{\"version\": 2, oops"), std::string("[1, 2]"), std::string("")}) {
    // The time is fixed, so the copy has the same name in each round; the one from the round
    // before has to go first.
    fs::remove_all(home_);
    put("auth.json", old);
    std::string logged = testing::run_forked_logged(root_ / "logs", [&] {
      auto r = write_gateway_credentials({entry("p", "m", "a", "u")}, fixed_now());
      // A failed ASSERT leaves the lambda alone, so the checks below it still run and show what
      // was written.
      ASSERT_TRUE(r) << r.error().text();
    });
    // Removed so that a message from an earlier round cannot satisfy the search in the next one.
    fs::remove_all(root_ / "logs");
    EXPECT_EQ(files(), (std::vector<std::string>{"auth.json", "auth.json.unparseable-20240305T070809Z"})) << old;
    EXPECT_EQ(slurp("auth.json.unparseable-20240305T070809Z"), old);
    EXPECT_EQ(mode(home_ / "auth.json.unparseable-20240305T070809Z"), 0600u);
    EXPECT_EQ(slurp("auth.json"),
              "{\n"
              "  \"active_provider\": \"p\",\n"
              "  \"credential_pool\": {\n"
              "    \"p\": [\n" +
                  credential_text("a", "u", "01ec8c") +
                  "    ]\n"
                  "  },\n"
                  "  \"providers\": {},\n"
                  "  \"updated_at\": \"2024-03-05T07:08:09+00:00\",\n"
                  "  \"version\": 1\n"
                  "}")
        << old;
    // The array parses and gets its own message; the empty file counts as unparseable, just like
    // the broken text.
    EXPECT_NE(logged.find(old == "[1, 2]" ? "auth.json did not hold an object; starting fresh"
                                          : "auth.json was unparseable; starting fresh"),
              std::string::npos)
        << logged;
  }
}

TEST_F(GatewayCredentials, AuthJsonThatIsNotTextIsLeftAlone) {
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and cannot complete
  // it. Such a file is an error, not a reason to start fresh, and no copy is made.
  put("auth.json", "{\"a\": \"\xc3\x28\"}");
  auto r = write_gateway_credentials({entry("p", "m", "a", "u")}, fixed_now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read auth.json: stream did not contain valid UTF-8");
  EXPECT_EQ(slurp("auth.json"), "{\"a\": \"\xc3\x28\"}");
  EXPECT_EQ(files(), std::vector<std::string>{"auth.json"});

  // Succeeds on the very file that has just failed, so an empty list ends the call before the file
  // is read.
  ASSERT_TRUE(write_gateway_credentials({}, fixed_now()));
  EXPECT_EQ(slurp("auth.json"), "{\"a\": \"\xc3\x28\"}");
}

TEST_F(GatewayCredentials, IoErrorsCarryTheirContext) {
  // The home lies below a regular file.
  std::ofstream(root_ / "file") << "x";
  // A path that passes through a regular file fails with "Not a directory", whichever user runs
  // the test; taking away permissions would not stop root.
  env_.set("TOVIK_HOME", (root_ / "file" / "home").string());
  const std::vector<state::GatewayModelEntry> entries = {entry("lumeral", "m", "k", B)};

  auto creds = write_gateway_credentials(entries, fixed_now());
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().text(), "create Tovik home: Not a directory");
  auto model = write_default_model(entries);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().text(), "create Tovik home: Not a directory");
  auto dotenv = write_gateway_provider_env(entries);
  ASSERT_FALSE(dotenv);
  // The temporary name is a dot, the file name, a dot, a varying part and .tmp, hence two dots
  // before env. Because of the varying part, the start and the end of the message are checked
  // separately.
  EXPECT_THAT(dotenv.error().text(), ::testing::StartsWith(fmt::format("write .env: write temp file {}.",
                                                                       (root_ / "file" / "home" / "..env").string())));
  EXPECT_THAT(dotenv.error().text(), ::testing::EndsWith(".tmp: Not a directory"));

  // A missing home is not created for .env.
  env_.set("TOVIK_HOME", home_.string());
  // Here the parent exists and just the home is missing, so the same step fails with a different
  // system error.
  dotenv = write_gateway_provider_env(entries);
  ASSERT_FALSE(dotenv);
  EXPECT_THAT(dotenv.error().text(),
              ::testing::StartsWith(fmt::format("write .env: write temp file {}.", (home_ / "..env").string())));
  EXPECT_THAT(dotenv.error().text(), ::testing::EndsWith(".tmp: No such file or directory"));
  EXPECT_FALSE(fs::exists(home_));

  // Folders where the files are expected.
  fs::create_directories(home_ / ".env");
  // The folders take the names of the files, so the writers fail while reading the old content,
  // before they get to a temporary file.
  fs::create_directories(home_ / "auth.json");
  dotenv = write_gateway_provider_env(entries);
  ASSERT_FALSE(dotenv);
  EXPECT_EQ(dotenv.error().text(), "read .env: Is a directory");
  creds = write_gateway_credentials(entries, fixed_now());
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().text(), "read auth.json: Is a directory");
}

TEST_F(GatewayCredentials, ReadsTheLumeralPoolCredential) {
  struct Row {
    std::optional<std::string> file;
    std::optional<PoolCredential> want;
  };
  // A credential needs the pool to be an object, lumeral to be a list, and its first element to
  // hold both fields as strings. Any other shape gives no credential rather than an error, as does
  // a missing file. The last row has two elements and answers the first.
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"credential_pool": []})", std::nullopt},
      {R"({"credential_pool": {"lumeral": []}})", std::nullopt},
      {R"({"credential_pool": {"lumeral": {"access_token": "k", "base_url": "u"}}})", std::nullopt},
      {R"({"credential_pool": {"lumeral": ["x"]}})", std::nullopt},
      {R"({"credential_pool": {"lumeral": [{"access_token": "k"}]}})", std::nullopt},
      {R"({"credential_pool": {"lumeral": [{"access_token": 1, "base_url": "u"}]}})", std::nullopt},
      {R"({"credential_pool": {"lumeral": [{"access_token": "k", "base_url": null}]}})", std::nullopt},
      {R"({"credential_pool": {"openai": [{"access_token": "k", "base_url": "u"}]}})", std::nullopt},
      {R"({"credential_pool": {"lumeral": [{"access_token": "k", "base_url": "u"}, {"access_token": "k2",
          "base_url": "u2"}]}})",
       PoolCredential{"k", "u"}},
  };
  for (const auto& r : rows) {
    fs::remove_all(home_);
    if (r.file) put("auth.json", *r.file);
    EXPECT_EQ(read_lumeral_pool_credential(), r.want) << r.file.value_or("(none)");
  }
}

TEST_F(GatewayCredentials, RestoreWritesAllThreeOnlyWithoutAPoolCredential) {
  const std::vector<state::GatewayModelEntry> entries = {entry("lumeral", "claude", "sk-1", B + "/v1/")};

  // With no session entries there is nothing to restore: the call succeeds and does not even
  // create the home.
  ASSERT_TRUE(restore_gateway_credentials({}, fixed_now()));
  EXPECT_FALSE(fs::exists(home_));

  put(".env", "API_SERVER_KEY=abc\n");
  ASSERT_TRUE(restore_gateway_credentials(entries, fixed_now()));
  EXPECT_EQ(files(), (std::vector<std::string>{".env", "auth.json", "config.yaml"}));
  // Reads back what the restore has just stored: the pool keeps the base with its final slash,
  // while the .env lines below have it trimmed to /v1.
  EXPECT_EQ(read_lumeral_pool_credential(), (PoolCredential{"sk-1", B + "/v1/"}));
  EXPECT_EQ(slurp("config.yaml"), "model:\n  default: \"lumeral/claude\"\n");
  EXPECT_EQ(slurp(".env"), "API_SERVER_KEY=abc\nLUMERAL_API_KEY=sk-1\nLUMERAL_BASE_URL=" + B +
                               "/v1\nLUMERAL_MEDIA_BASE_URL=" + B + "/v1\n");

  // With a pool credential in place nothing is touched.
  const std::string auth_before = slurp("auth.json");
  // Key, model and base all differ from the stored ones, so a write to either file checked below
  // would show.
  ASSERT_TRUE(restore_gateway_credentials({entry("lumeral", "other", "sk-2", "https://new")}, fixed_now()));
  EXPECT_EQ(slurp("auth.json"), auth_before);
  EXPECT_EQ(slurp("config.yaml"), "model:\n  default: \"lumeral/claude\"\n");
}

TEST_F(GatewayCredentials, RestoreStopsAtTheFirstError) {
  // A folder in place of config.yaml makes the second of the three writes fail.
  fs::create_directories(home_ / "config.yaml");
  auto r = restore_gateway_credentials({entry("lumeral", "m", "sk-1", B)}, fixed_now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("write config.yaml: read {}: Is a directory", (home_ / "config.yaml").string()));
  // The listing shows how far the restore got: auth.json was written before the failure and is not
  // taken back, and .env was not reached.
  EXPECT_EQ(files(), (std::vector<std::string>{"auth.json", "config.yaml"}));
}

TEST_F(GatewayCredentials, StartUpSyncsEnvFromThePoolCredential) {
  // auth.json already has a lumeral credential: no restore, but .env follows the pool.
  put("auth.json", R"({"credential_pool": {"lumeral": [{"access_token": "sk-pool", "base_url": "https://pool/v1"}]}})");
  put(".env", "LUMERAL_API_KEY=stale\n");
  // The session's key and base differ from the pool's, so the text of .env tells which source was
  // used.
  sync_gateway_credentials_at_startup({entry("lumeral", "m", "sk-session", "https://session")});
  EXPECT_EQ(slurp(".env"),
            "LUMERAL_API_KEY=sk-pool\nLUMERAL_BASE_URL=https://pool/v1\nLUMERAL_MEDIA_BASE_URL=https://pool/v1\n");
  // A restore would have written the default model, so a missing config.yaml shows that none took
  // place.
  EXPECT_FALSE(exists("config.yaml"));

  // A failed restore is logged and start-up goes on.
  fs::remove_all(home_);
  // Makes the restore fail at config.yaml, after auth.json has been written.
  fs::create_directories(home_ / "config.yaml");
  std::string logged = testing::run_forked_logged(root_ / "logs", [&] {
    sync_gateway_credentials_at_startup({entry("lumeral", "m", "sk-session", "https://session")});
  });
  EXPECT_NE(logged.find("restore gateway credentials from session failed"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sk-session"), std::string::npos) << logged;
  // The .env values still match the session, because the failed restore had already stored that
  // credential in the pool, from which the sync reads it. The base has no /v1 and stays so; the
  // media base gets one.
  EXPECT_EQ(slurp(".env"),
            "LUMERAL_API_KEY=sk-session\nLUMERAL_BASE_URL=https://session\n"
            "LUMERAL_MEDIA_BASE_URL=https://session/v1\n");
}

}  // namespace
}  // namespace tovik::auth
