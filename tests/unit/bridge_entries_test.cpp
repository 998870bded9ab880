// The WhatsApp CRM bridge's entries in config.yaml, switched on and off on realistic files below a temporary
// Tovik home, each result read back with PyYAML as the agent reads it (tests/fixtures/yaml_to_json.py).
#include "sales_agent/bridge_entries.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_io.h"
#include "support/scoped_env.h"
#include "support/yaml_read_back.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tovik::testing::slurp;
using tovik::testing::TempDir;

// Goes in as BridgeConfig's secret and is expected back unchanged in three places: the extra of
// whatsapp, of platforms.whatsapp and of platforms.salesagent_whatsapp.
constexpr const char* kSecret = "0f4c8a52-51e4-4f44-9a1e-5b7d3f0c2a91";
// No test passes these URLs in. BridgeConfig carries only the port 18790, so the whole text here,
// port 39100 included, is an expectation of what the entries must hold.
const std::string kMessageUrl = "http://127.0.0.1:39100/api/webhook/vantor/message";
const std::string kGroupUrl = "http://127.0.0.1:39100/api/webhook/vantor/group-message";

// A configuration as the agent's installer and a user leave it.
constexpr const char* kRealistic = R"(# Vantor agent configuration
model:
  default: lumeral/gpt-5
  provider: lumeral
terminal:
  cwd: /home/user/work   # where commands run
  timeout: 180
plugins:
  enabled:
    - memory
    - platforms/telegram
whatsapp:
  enabled: yes
  extra:
    bridge_mode: local
    crm_webhook_url: http://old.example/hook
    session_name: main
    reply_delay: "1:20"
platforms:
  telegram:
    enabled: false
  whatsapp:
    enabled: true
    extra:
      shared_secret: old
      reconnect: 5
mcp_servers:
  vision:
    command: python
    args: [-m, vision]
)";

// The order of the keys matters because results are compared as dumped text. This is the order the
// three keys take where none of them was there before.
ordered_json crm_keys(const std::string& secret) {
  return {{"crm_webhook_url", kMessageUrl}, {"crm_group_webhook_url", kGroupUrl}, {"shared_secret", secret}};
}

// The entry is the same for both directions: "enabled" is false even with the bridge on, and only
// the secret and the port vary. The default port is the one bridge() passes.
ordered_json sales_entry(const std::string& secret, int port = 18790) {
  // The three CRM keys come first and the assignments below append to them, so the order of these
  // lines is the key order expected in the file.
  ordered_json extra = crm_keys(secret);
  extra["local_server_port"] = port;
  extra["bridge_port"] = 3010;
  extra["allow_groups"] = true;
  return {{"enabled", false}, {"extra", extra}};
}

// The whole file that switching on (or off) writes into an empty document.
ordered_json fresh(bool on, const std::string& secret) {
  // Switching off writes an empty extra and no "enabled" key at all, so a document that never had
  // the key doesn't gain one.
  ordered_json whatsapp = on ? ordered_json{{"enabled", true}, {"extra", crm_keys(secret)}}
                             : ordered_json{{"extra", ordered_json::object()}};
  // Switching off still leaves an empty list behind, not a missing key.
  ordered_json plugins = on ? ordered_json::array({"platforms/salesagent-whatsapp"}) : ordered_json::array();
  // The same whatsapp mapping is expected twice, at the root and below platforms. The sales
  // agent's own entry is written in both directions, with whatever secret was passed.
  return {{"plugins", {{"enabled", plugins}}},
          {"whatsapp", whatsapp},
          {"platforms", {{"whatsapp", whatsapp}, {"salesagent_whatsapp", sales_entry(secret)}}}};
}

// A test writes config.yaml with put(), calls apply_whatsapp_bridge_config(), which gets no path
// and finds the file through TOVIK_HOME, and compares read_back() with an expected document.
class BridgeEntriesTest : public ::testing::Test {
 protected:
  // Only the variable is set and the directory is not created. A case without a file therefore
  // also checks that the switch works when the home itself is missing.
  void SetUp() override { env_.set("TOVIK_HOME", home_.string()); }

  fs::path config() const { return home_ / "config.yaml"; }
  // Creates the directory first, as the case loop removes it. The unnamed stream is closed at the
  // end of its statement, so the text is on disk before the switch reads it.
  void put(const std::string& text) {
    fs::create_directories(home_);
    std::ofstream(config(), std::ios::binary) << text;
  }
  // The file as the agent reads it, as JSON in the file's key order.
  ordered_json read_back() const { return tovik::testing::yaml_read_back(config()); }
  // Port 18790 has to match the default of sales_entry(), or the cases comparing whole documents
  // would fail on local_server_port.
  static BridgeConfig bridge(bool on, std::string secret = kSecret) {
    return BridgeConfig{on, std::move(secret), 18790};
  }

  // home_ is initialised from dir_, and members are initialised in the order of declaration, so
  // dir_ must stay first.
  TempDir dir_;
  fs::path home_ = dir_.path() / "tovik-home";
  tovik::testing::ScopedEnv env_;
};

TEST_F(BridgeEntriesTest, SwitchedOnAndOff) {
  // The empty CRM values only hold places. They fix where each key must stand: crm_webhook_url
  // stays second in whatsapp.extra, where the file had it, and the two keys the file lacked go to
  // the end. "enabled: yes" is expected back as true.
  ordered_json realistic_on = ordered_json::parse(R"({
    "model": {"default": "lumeral/gpt-5", "provider": "lumeral"},
    "terminal": {"cwd": "/home/user/work", "timeout": 180},
    "plugins": {"enabled": ["memory", "platforms/telegram", "platforms/salesagent-whatsapp"]},
    "whatsapp": {"enabled": true, "extra": {"bridge_mode": "local", "crm_webhook_url": "", "session_name": "main",
                                           "reply_delay": "1:20", "crm_group_webhook_url": "", "shared_secret": ""}},
    "platforms": {"telegram": {"enabled": false},
                  "whatsapp": {"enabled": true, "extra": {"shared_secret": "", "reconnect": 5,
                                                          "crm_webhook_url": "", "crm_group_webhook_url": ""}}},
    "mcp_servers": {"vision": {"command": "python", "args": ["-m", "vision"]}}})");
  // update() gives existing keys new values without moving them, so the positions set above
  // survive. In platforms.whatsapp the old shared_secret is overwritten in first place.
  realistic_on["whatsapp"]["extra"].update(crm_keys(kSecret));
  realistic_on["platforms"]["whatsapp"]["extra"].update(crm_keys(kSecret));
  // The file has no such key, so it is appended after telegram and whatsapp.
  realistic_on["platforms"]["salesagent_whatsapp"] = sales_entry(kSecret);
  // Switching off: the CRM keys leave, the last key of each extra moving into the first hole; "enabled" stays.
  ordered_json realistic_off = ordered_json::parse(R"({
    "model": {"default": "lumeral/gpt-5", "provider": "lumeral"},
    "terminal": {"cwd": "/home/user/work", "timeout": 180},
    "plugins": {"enabled": ["memory", "platforms/telegram"]},
    "whatsapp": {"enabled": true, "extra": {"bridge_mode": "local", "reply_delay": "1:20", "session_name": "main"}},
    "platforms": {"telegram": {"enabled": false}, "whatsapp": {"enabled": true, "extra": {"reconnect": 5}}},
    "mcp_servers": {"vision": {"command": "python", "args": ["-m", "vision"]}}})");
  // The case that only switches off passes an empty secret, and the entry is written with it.
  realistic_off["platforms"]["salesagent_whatsapp"] = sales_entry("");

  // Takes the document by value, so the caller's stays as it was. Assigning to a key that is
  // already there keeps plugins in first place.
  auto with_plugins = [](ordered_json doc, ordered_json plugins) {
    doc["plugins"] = std::move(plugins);
    return doc;
  };

  // All switches of a case run on the same file with the same secret, and expected is compared
  // once, after the last of them.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::vector<bool> switches;       // applied in order
    std::string secret;
    ordered_json expected;
  };
  // Only plain mappings are edited in place. With plugins a list, or whatsapp under a tag, the
  // value is replaced and its content is lost; with plugins.enabled a text, only that text goes
  // and dir stays. A listed plugin is matched by its text whatever its tag, but the short name and
  // the nested list are not matches.
  const std::vector<Case> cases = {
      {"no file, on", std::nullopt, {true}, kSecret, fresh(true, kSecret)},
      {"no file, off", std::nullopt, {false}, "", fresh(false, "")},
      {"blank file, on", "  \n\n", {true}, kSecret, fresh(true, kSecret)},
      {"realistic, on", kRealistic, {true}, kSecret, realistic_on},
      {"realistic, on twice", kRealistic, {true, true}, kSecret, realistic_on},
      {"realistic, off", kRealistic, {false}, "", realistic_off},
      // The first switch put the CRM keys last; taking them out again moves the other keys back as before.
      {"realistic, on then off",
       kRealistic,
       {true, false},
       kSecret,
       [&] {
         // Traced for whatsapp.extra: after switching on it is bridge_mode, URL, session_name,
         // reply_delay, group URL, secret. Removing the URL moves the secret into second place,
         // removing the group URL takes the last key, and removing the secret moves reply_delay
         // into second place. That leaves bridge_mode, reply_delay, session_name, as when only
         // switching off.
         ordered_json doc = realistic_off;
         // Both switches of this case pass kSecret, so the entry keeps it after switching off.
         doc["platforms"]["salesagent_whatsapp"] = sales_entry(kSecret);
         return doc;
       }()},
      {"off removes every copy, tagged ones too",
       "plugins:\n  enabled:\n  - platforms/salesagent-whatsapp\n  - memory\n  - platforms/salesagent-whatsapp\n"
       "  - !!str platforms/salesagent-whatsapp\n  - !plugin platforms/salesagent-whatsapp\n"
       "  - salesagent-whatsapp\n  - [platforms/salesagent-whatsapp]\n",
       {false},
       "",
       with_plugins(fresh(false, ""),
                    {{"enabled", ordered_json::array({"memory", "salesagent-whatsapp",
                                                      ordered_json::array({"platforms/salesagent-whatsapp"})})}})},
      {"a tagged entry counts as listed",
       "plugins:\n  enabled: [!plugin platforms/salesagent-whatsapp]\n",
       {true},
       kSecret,
       with_plugins(fresh(true, kSecret),
                    {{"enabled", ordered_json::array({{{"!plugin", "platforms/salesagent-whatsapp"}}})}})},
      {"plugins.enabled a text",
       "plugins:\n  enabled: memory\n  dir: ~/plugins\n",
       {true},
       kSecret,
       with_plugins(fresh(true, kSecret),
                    {{"enabled", ordered_json::array({"platforms/salesagent-whatsapp"})}, {"dir", "~/plugins"}})},
      {"plugins a list", "plugins: [memory, platforms/telegram]\n", {true}, kSecret, fresh(true, kSecret)},
      {"root a list", "- whatsapp\n- platforms\n", {true}, kSecret, fresh(true, kSecret)},
      {"root a text", "just words\n", {false}, "", fresh(false, "")},
      {"tagged mappings are replaced",
       "plugins: !set {enabled: [memory]}\nwhatsapp: !local {enabled: true}\nplatforms:\n  whatsapp: !!null\n",
       {true},
       kSecret,
       fresh(true, kSecret)},
      // Keys the edit adds go after the keys that were there.
      {"YAML 1.1 look-alikes keep their meaning",
       "whatsapp:\n  extra:\n    ack: \"yes\"\n    mode: \"0o12\"\n    delay: \"1:20\"\n    plain_octal: 0o12\n"
       "    sexagesimal: 1:20\n",
       {true},
       "yes",
       [] {
         // In YAML 1.1 a plain 1:20 is a base-60 number, 1 * 60 + 20 = 80, and a plain 0o12 is
         // text. The quoted "yes" and "1:20" must be written so that they read back as text, not
         // as true and 80.
         ordered_json extra = {
             {"ack", "yes"}, {"mode", "0o12"}, {"delay", "1:20"}, {"plain_octal", "0o12"}, {"sexagesimal", 80}};
         // The secret is "yes" too, so a secret written without quotes would come back as true and
         // fail the comparison.
         extra.update(crm_keys("yes"));
         // fresh() doesn't fit here because of the order: whatsapp was in the file and stays ahead
         // of the added plugins and platforms, and its extra stays ahead of the added "enabled".
         // The copy below platforms is new, so there "enabled" comes first.
         return ordered_json{{"whatsapp", {{"extra", extra}, {"enabled", true}}},
                             {"plugins", {{"enabled", ordered_json::array({"platforms/salesagent-whatsapp"})}}},
                             {"platforms",
                              {{"whatsapp", {{"enabled", true}, {"extra", crm_keys("yes")}}},
                               {"salesagent_whatsapp", sales_entry("yes")}}}};
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the home directory, so no file or file mode carries over from the
    // case before.
    fs::remove_all(home_);
    if (c.file) put(*c.file);
    for (bool on : c.switches) {
      auto applied = apply_whatsapp_bridge_config(bridge(on, c.secret));
      ASSERT_TRUE(applied) << applied.error().text();
    }
    // Comparing the dumped text makes key order and value types count, and a failure shows the two
    // documents line by line.
    EXPECT_EQ(read_back().dump(2), c.expected.dump(2));
    // Only the realistic file has comments, and no expected value contains the sign, so searching
    // the raw text is enough. PyYAML drops comments, so read_back() could not show this.
    const std::string text = slurp(config());
    EXPECT_EQ(text.find('#'), std::string::npos) << "comments are gone";
    struct stat st {};
    ASSERT_EQ(::stat(config().c_str(), &st), 0);
    // The mask leaves only the permission bits. Owner read and write alone must hold both for a
    // file the switch creates and for one that put() had already created.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// 0 and 65535 are the ends of the port range, and both must reach the file as given, without 0
// being taken for "not set".
TEST_F(BridgeEntriesTest, TheSalesAgentEntryCarriesTheBridgePort) {
  auto applied = apply_whatsapp_bridge_config(BridgeConfig{true, kSecret, 0});
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(read_back()["platforms"]["salesagent_whatsapp"], sales_entry(kSecret, 0));
  // Runs on the file the first call wrote, so it also shows that an existing port and secret are
  // replaced, the secret even by an empty one.
  applied = apply_whatsapp_bridge_config(BridgeConfig{false, "", 65535});
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(read_back()["platforms"]["salesagent_whatsapp"], sales_entry("", 65535));
}

// The switch must fail before it writes anything, so that a user's half-edited file survives.
TEST_F(BridgeEntriesTest, AFileThatDoesNotReadIsLeftAlone) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An unclosed list and a second document both fail in the parser. The byte FF can't occur in
  // UTF-8 and already fails the reading step, hence the other error text.
  const std::vector<Case> cases = {
      {"whatsapp: [unclosed\n", "parse YAML at " + config().string()},
      {"a: 1\n---\nb: 2\n", "parse YAML at " + config().string()},
      {"a: \xFF\n", "read " + config().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto applied = apply_whatsapp_bridge_config(bridge(true));
    ASSERT_FALSE(applied);
    // message() is compared whole, as it holds only the outer step and path and not the parser's
    // own detail.
    EXPECT_EQ(applied.error().message(), c.error);
    EXPECT_EQ(slurp(config()), c.text);
  }
}

}  // namespace
}  // namespace tovik::sales_agent
