// The bridge's state as the page sees it: which files decide whether WhatsApp is handled through the sales
// agent's platform, with config.yaml and gateway_state.json written below a temporary Tovik home.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sales_agent/bridge_state.h"
#include "support/child_io.h"

namespace tovik::sales_agent {
namespace {

namespace fs = std::filesystem;
using tovik::testing::TempDir;

// The list is never closed, so the parser rejects the whole text. In the cases using it,
// config.yaml can't decide anything and the gateway's state file is left to.
const std::string kBroken = "plugins: [unclosed\n";

// The state is pasted in unescaped, so it must not contain quotes or backslashes. Telegram is
// always "running" here, so a lookup that took the wrong platform would turn the "stopped" cases
// true.
std::string gateway_state(const std::string& state) {
  return R"({"pid": 4242, "platforms": {"telegram": {"state": "running"}, "salesagent_whatsapp": {"state": ")" + state +
         R"(", "since": 1700000000}}})";
}

// The home stays empty, so whatsapp_managed can only follow the enabled switch.
TEST(BridgeInfoTest, RecordFields) {
  TempDir home;
  struct Case {
    BridgeConfig config;
    core::BridgeInfo expected;
  };
  // The expected values are enabled, URL, managed, secret present and port. A secret of white
  // space alone counts as none, even with the ideographic space U+3000, while " x " counts as one.
  // Port 0 is put into the URL as it is.
  const std::vector<Case> cases = {
      {BridgeConfig{}, {false, "http://127.0.0.1:18790", false, false, 18790}},
      {BridgeConfig{true, "7c1e", 0}, {true, "http://127.0.0.1:0", true, true, 0}},
      {BridgeConfig{false, " \t\u3000", 65535}, {false, "http://127.0.0.1:65535", false, false, 65535}},
      {BridgeConfig{false, " x ", 18790}, {false, "http://127.0.0.1:18790", false, true, 18790}},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge_info(c.config, home.path()), c.expected) << c.config.shared_secret;
}

// Any one of three sources is enough: the bridge's own switch, config.yaml, or the platform's
// state in gateway_state.json. A file that is missing, unreadable or of the wrong shape counts as
// no evidence and not as an error.
TEST(BridgeInfoTest, WhatsappManaged) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> config_yaml;     // none: no file
    std::optional<std::string> gateway_state_;  // none: no file
    bool managed;
  };
  // In config.yaml the plugin must stand in a list, by its full or short name, with or without
  // tags. The platform counts when it is a mapping, unless "enabled" is a real boolean false:
  // missing, null and the text "false" all count as on. In the state file any text counts except
  // an empty one, "disabled" and "stopped", so "connecting" is true. The cut at 60 characters
  // falls right after telegram's closed object, leaving the outer braces open.
  const std::vector<Case> cases = {
      {"switched on reads no file", true, "platforms:\n  salesagent_whatsapp:\n    enabled: false\n",
       gateway_state("stopped"), true},
      {"no files", false, std::nullopt, std::nullopt, false},
      {"the plugin listed", false, "plugins:\n  enabled: [memory, platforms/salesagent-whatsapp]\n", std::nullopt,
       true},
      {"the plugin's short name listed", false, "plugins:\n  enabled:\n  - salesagent-whatsapp\n", std::nullopt, true},
      {"the plugin listed under a tag", false, "plugins: !p\n  enabled: !l [!x salesagent-whatsapp]\n", std::nullopt,
       true},
      {"another plugin", false, "plugins:\n  enabled: [platforms/whatsapp]\n", std::nullopt, false},
      {"plugins.enabled a text", false, "plugins:\n  enabled: salesagent-whatsapp\n", std::nullopt, false},
      {"the platform without enabled", false, "platforms:\n  salesagent_whatsapp:\n    extra: {}\n", std::nullopt,
       true},
      {"the platform enabled", false, "platforms:\n  salesagent_whatsapp:\n    enabled: true\n", std::nullopt, true},
      {"the platform enabled: yes", false, "platforms:\n  salesagent_whatsapp:\n    enabled: yes\n", std::nullopt,
       true},
      {"the platform disabled", false, "platforms:\n  salesagent_whatsapp:\n    enabled: false\n", std::nullopt, false},
      {"the platform disabled, the gateway running it", false,
       "platforms:\n  salesagent_whatsapp:\n    enabled: false\n", gateway_state("running"), true},
      {"the platform's enabled a text", false, "platforms:\n  salesagent_whatsapp:\n    enabled: \"false\"\n",
       std::nullopt, true},
      {"the platform's enabled null", false, "platforms:\n  salesagent_whatsapp:\n    enabled:\n", std::nullopt, true},
      {"the platform not a mapping", false, "platforms:\n  salesagent_whatsapp: on\n", gateway_state("stopped"), false},
      {"root a list", false, "- platforms/salesagent-whatsapp\n", std::nullopt, false},
      {"broken, state empty", false, kBroken, gateway_state(""), false},
      {"broken, disabled", false, kBroken, gateway_state("disabled"), false},
      {"broken, stopped", false, kBroken, gateway_state("stopped"), false},
      {"broken, running", false, kBroken, gateway_state("running"), true},
      {"broken, connecting", false, kBroken, gateway_state("connecting"), true},
      {"not UTF-8, running", false, "plugins: \xFF\n", gateway_state("running"), true},
      {"state a number", false, std::nullopt, R"({"platforms": {"salesagent_whatsapp": {"state": 1}}})", false},
      {"state null", false, std::nullopt, R"({"platforms": {"salesagent_whatsapp": {"state": null}}})", false},
      {"no state", false, std::nullopt, R"({"platforms": {"salesagent_whatsapp": {}}})", false},
      {"platform a text", false, std::nullopt, R"({"platforms": {"salesagent_whatsapp": "running"}})", false},
      {"platforms a list", false, std::nullopt, R"({"platforms": [{"salesagent_whatsapp": {"state": "running"}}]})",
       false},
      {"state file a list", false, std::nullopt, R"([{"platforms": {}}])", false},
      {"state file not JSON", false, std::nullopt, "running", false},
      {"state file cut short", false, std::nullopt, gateway_state("running").substr(0, 60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a file left out is truly absent and not left over from the
    // case before.
    TempDir home;
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete when bridge_info() reads them.
    if (c.config_yaml) std::ofstream(home.path() / "config.yaml", std::ios::binary) << *c.config_yaml;
    if (c.gateway_state_) std::ofstream(home.path() / "gateway_state.json", std::ios::binary) << *c.gateway_state_;
    // The home is passed in directly, so this test needs no TOVIK_HOME. The empty secret and the
    // port play no part, as only whatsapp_managed is compared.
    EXPECT_EQ(bridge_info(BridgeConfig{c.enabled, "", 18790}, home.path()).whatsapp_managed, c.managed);
  }
}

}  // namespace
}  // namespace tovik::sales_agent
