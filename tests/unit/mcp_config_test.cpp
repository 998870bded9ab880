// The agent's MCP server entries in config.yaml: the vision entry and the Composio entry with its hint, written
// into realistic configuration files below a temporary Tovik home and read back with PyYAML, as the agent reads
// them; then the two commands through the dispatcher.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "mcp/mcp_config.h"
#include "shell/headless/headless_shell.h"
#include "state/app_state.h"
#include "support/child_io.h"
#include "support/forked.h"
#include "support/page_call.h"
#include "support/scoped_env.h"
#include "support/yaml_read_back.h"

namespace tovik::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tovik::testing::slurp;

// What a user's file looks like after some use: comments, the model, other servers, agent settings.
constexpr std::string_view kRealisticConfig = R"(# Vantor agent configuration
model:
  default: lumeral/lm-large
  provider: lumeral
terminal:
  cwd: /home/ada/work   # where commands run
  timeout: 60
mcp_servers:
  filesystem:
    command: npx
    args: ["-y", "@modelcontextprotocol/server-filesystem", "/home/ada"]
  tovik_vision:
    command: /old/python
    extra: dropped
  composio:
    url: https://old.example/mcp
  github:
    url: https://mcp.github.example/
agent:
  max_turns: 90
  environment_hint: an older hint
platforms:
  whatsapp:
    enabled: yes
)";

class McpConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    env_.set("TOVIK_HOME", home_.string());
  }
  fs::path config() const { return home_ / "config.yaml"; }
  void put(std::string_view text) {
    fs::create_directories(home_);
    std::ofstream(config(), std::ios::binary) << text;
  }
  // The file as the agent reads it: PyYAML's safe_load, as JSON.
  ordered_json read_back() const { return tovik::testing::yaml_read_back(config()); }
  static std::vector<std::string> keys(const ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }
  static ordered_json vision_entry(const std::string& core, const std::string& key, const std::string& host,
                                   std::optional<std::string> media) {
    ordered_json env{{"LUMERAL_API_KEY", key}, {"LUMERAL_API_HOST", host}};
    if (media) env["LUMERAL_MEDIA_BASE_URL"] = *media;
    env["PYTHONUNBUFFERED"] = "1";
    return {{"command", core + "/.venv/bin/python"},
            {"args", {core + "/mcp/tovik_vision_server.py"}},
            {"env", env},
            {"timeout", 120},
            {"tools", {{"include", {"understand_image"}}}}};
  }

  tovik::testing::TempDir dir_;
  tovik::testing::ScopedEnv env_;
  fs::path home_;
};

TEST_F(McpConfigTest, VisionHostAndMediaUrl) {
  const std::string fallback = provider_settings().default_api_base_url;
  const std::string domain = provider_settings().api_domains[1];
  struct Case {
    std::optional<std::string> given;
    std::string host;
    std::optional<std::string> media;
  };
  const Case cases[] = {
      {std::nullopt, fallback, std::nullopt},
      {"https://API." + domain + "/anthropic", "https://API." + domain, std::nullopt},
      {"https://proxy.example/" + domain + "/x", "https://proxy.example/" + domain + "/x", std::nullopt},
      {"https://gw.example/anthropic/anthropic", "https://gw.example", "https://gw.example/v1"},
      {"https://gw.example/anthropic/", "https://gw.example/anthropic/", "https://gw.example/anthropic/v1"},
      {"https://gw.example/v1/", "https://gw.example/v1/", "https://gw.example/v1"},
      {"https://gw.example/v1/v1//", "https://gw.example/v1/v1//", "https://gw.example/v1"},
      {"https://gw.example", "https://gw.example", "https://gw.example/v1"},
      {"", "", "/v1"},
  };
  for (const auto& c : cases) {
    const std::string host = effective_vision_host(c.given);
    EXPECT_EQ(host, c.host) << c.given.value_or("<none>");
    EXPECT_EQ(media_base_url(host), c.media) << c.given.value_or("<none>");
  }
  EXPECT_EQ(media_base_url(fallback), std::nullopt);
}

TEST_F(McpConfigTest, VisionEntryReplacesItsOwnEntryInPlaceAndKeepsTheRest) {
  put(kRealisticConfig);
  ASSERT_TRUE(write_vision_mcp_entry("lk-1", "https://gw.example/anthropic", "/opt/vantor-core"));
  const auto doc = read_back();
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"model", "terminal", "mcp_servers", "agent", "platforms"}));
  EXPECT_EQ(keys(doc["mcp_servers"]), (std::vector<std::string>{"filesystem", "tovik_vision", "composio", "github"}));
  EXPECT_EQ(doc["mcp_servers"]["tovik_vision"],
            vision_entry("/opt/vantor-core", "lk-1", "https://gw.example", "https://gw.example/v1"));
  EXPECT_EQ(doc["terminal"], (ordered_json{{"cwd", "/home/ada/work"}, {"timeout", 60}}));
  EXPECT_EQ(doc["platforms"]["whatsapp"]["enabled"], true);
  EXPECT_EQ(doc["mcp_servers"]["filesystem"]["args"][1], "@modelcontextprotocol/server-filesystem");
  EXPECT_THAT(slurp(config()), Not(HasSubstr("#")));
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpConfigTest, VisionEntryIntoFilesWithoutAUsableServersMapping) {
  struct Case {
    std::optional<std::string> file;  // none: no home and no file
    std::vector<std::string> root_keys;
  };
  const Case cases[] = {
      {std::nullopt, {"mcp_servers"}},
      {"", {"mcp_servers"}},
      {"  \n\t\n", {"mcp_servers"}},
      {"- a\n- b\n", {"mcp_servers"}},
      {"just text\n", {"mcp_servers"}},
      {"a: 1\nmcp_servers:\n  - x\nz: 2\n", {"a", "mcp_servers", "z"}},
      {"a: 1\nmcp_servers:\nz: 2\n", {"a", "mcp_servers", "z"}},
      {"mcp_servers: text\nz: 2\n", {"mcp_servers", "z"}},
      {"a: 1\n", {"a", "mcp_servers"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    if (c.file) put(*c.file);
    auto written = write_vision_mcp_entry("", std::nullopt, "\\\\?\\/srv/core");
    ASSERT_TRUE(written) << written.error().text();
    if (!c.file) {
      struct stat st {};
      ASSERT_EQ(::stat(home_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);  // a home made here is its owner's only
    }
    const auto doc = read_back();
    EXPECT_EQ(keys(doc), c.root_keys) << c.file.value_or("<none>");
    EXPECT_EQ(doc["mcp_servers"],
              (ordered_json{{"tovik_vision",
                             vision_entry("/srv/core", "", provider_settings().default_api_base_url, std::nullopt)}}));
  }
}

TEST_F(McpConfigTest, AFileThatDoesNotReadIsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"mcp_servers: [unclosed\n", "failed to parse config.yaml: "},
      {"a: 1\n---\nb: 2\n", "failed to parse config.yaml: "},
      {"a: \xFF\n", "failed to read config.yaml: "},
  };
  for (const auto& [text, error] : cases) {
    put(text);
    auto vision = write_vision_mcp_entry("k", std::nullopt, "/core");
    ASSERT_FALSE(vision);
    EXPECT_THAT(vision.error().text(), StartsWith(error));
    auto composio = set_composio_mcp_config("https://mcp.example/", "k");
    ASSERT_FALSE(composio);
    EXPECT_THAT(composio.error().text(), StartsWith(error));
    EXPECT_EQ(slurp(config()), text);
  }
}

TEST_F(McpConfigTest, ComposioEntryGoesLastWithTheHint) {
  ASSERT_EQ(kComposioEnvironmentHint.size(), 1600u);
  put(kRealisticConfig);
  ASSERT_TRUE(set_composio_mcp_config("  https://mcp.composio.example/v3/mcp?user=1 ", "\tck-1 "));
  auto doc = read_back();
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"model", "terminal", "mcp_servers", "agent", "platforms"}));
  EXPECT_EQ(keys(doc["mcp_servers"]), (std::vector<std::string>{"filesystem", "tovik_vision", "github", "composio"}));
  EXPECT_EQ(doc["mcp_servers"]["composio"], (ordered_json{{"url", "https://mcp.composio.example/v3/mcp?user=1"},
                                                          {"headers", {{"x-api-key", "ck-1"}}},
                                                          {"connect_timeout", 60},
                                                          {"timeout", 180}}));
  EXPECT_EQ(doc["agent"], (ordered_json{{"max_turns", 90}, {"environment_hint", kComposioEnvironmentHint}}));

  // The same values again, untrimmed, and a hand-edited timeout: up to date, the file is not touched.
  const std::string edited = [&] {
    std::string text = slurp(config());
    auto at = text.find("connect_timeout: 60");
    return text.replace(at, 19, "connect_timeout: 5");
  }();
  put(edited);
  struct stat before {};
  ASSERT_EQ(::stat(config().c_str(), &before), 0);
  ASSERT_TRUE(set_composio_mcp_config("https://mcp.composio.example/v3/mcp?user=1", " ck-1"));
  struct stat after {};
  ASSERT_EQ(::stat(config().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(slurp(config()), edited);

  // A new key rewrites the entry whole, still last.
  put("mcp_servers:\n  composio: {url: https://mcp.composio.example/, headers: {x-api-key: old}}\n  z: {}\n");
  ASSERT_TRUE(set_composio_mcp_config("https://mcp.composio.example/", "new"));
  doc = read_back();
  EXPECT_EQ(keys(doc["mcp_servers"]), (std::vector<std::string>{"z", "composio"}));
  EXPECT_EQ(doc["mcp_servers"]["composio"]["headers"]["x-api-key"], "new");
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"mcp_servers", "agent"}));
}

// The address may carry a password and keys in its query: the file gets it whole, the log without them.
TEST_F(McpConfigTest, ComposioUrlIsLoggedWithoutPasswordAndQueryValues) {
  const std::string url = "https://ada:pa55-w0rd@mcp.composio.example/v3/mcp?api_key=ck-s3cret&user_id=u-42#frag";
  const std::string logged = tovik::testing::run_forked_logged(dir_.path() / "logs", [&] {
    put("a: 1\n");
    ASSERT_TRUE(set_composio_mcp_config(url, "header-key"));
    EXPECT_EQ(read_back()["mcp_servers"]["composio"]["url"], url);
  });
  EXPECT_THAT(logged, HasSubstr("composio MCP config written to config.yaml"));
  EXPECT_THAT(logged, HasSubstr("mcp_url=\"https://ada:***@mcp.composio.example/v3/mcp?api_key=...&user_id=...\""));
  for (const char* secret : {"pa55-w0rd", "ck-s3cret", "u-42", "header-key"})
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
}

TEST_F(McpConfigTest, TheHintIsRestoredWhereverAgentStands) {
  const std::string hint(kComposioEnvironmentHint);
  std::string one_off = hint;
  one_off.back() = '!';
  struct Case {
    std::string file;
    std::vector<std::string> root_keys;
    ordered_json agent;
  };
  const Case cases[] = {
      {"", {"mcp_servers", "agent"}, {{"environment_hint", hint}}},
      {"agent: text\nz: 1\n", {"agent", "z", "mcp_servers"}, {{"environment_hint", hint}}},
      {"agent: [a, b]\n", {"agent", "mcp_servers"}, {{"environment_hint", hint}}},
      {"agent:\n  max_turns: 3\n  environment_hint: \"" + one_off + "\"\n  verbose: true\n",
       {"agent", "mcp_servers"},
       {{"max_turns", 3}, {"environment_hint", hint}, {"verbose", true}}},
  };
  for (const auto& c : cases) {
    put(c.file);
    // The entry itself is up to date: only the hint differs.
    std::string entry = "\nmcp_servers:\n  composio:\n    url: https://m.example/\n    headers:\n      x-api-key: k\n";
    if (!c.file.empty()) put(c.file + entry);
    ASSERT_TRUE(set_composio_mcp_config("https://m.example/", "k"));
    const auto doc = read_back();
    EXPECT_EQ(keys(doc), c.root_keys) << c.file;
    EXPECT_EQ(doc["agent"], c.agent) << c.file;
  }
}

TEST_F(McpConfigTest, ComposioInputsAreCheckedBeforeAnythingIsTouched) {
  put("a: 1\n");
  struct Case {
    std::string url, key, error;  // error empty: accepted
  };
  const Case cases[] = {
      {" \t", " ", "mcp_url must not be empty"},
      {"https://m.example/", "\u3000", "api_key must not be empty"},
      {"http://m.example/mcp", "k", "mcp_url must be an https URL"},
      {"http://127.0.0.2/mcp", "k", "mcp_url must be an https URL"},
      {"ftp://m.example/", "k", "mcp_url must be an https URL"},
      {"m.example/mcp", "k", "mcp_url must be an https URL"},
      {"https://", "k", "mcp_url must be an https URL"},
      {"https://m.example/mcp", "k", ""},
      {"HTTPS://M.example:8443/mcp", "k", ""},
      {"http://127.0.0.1:8080/mcp", "k", ""},
      {"http://[::1]/mcp", "k", ""},
      {"http://localhost:9/mcp", "k", ""},
  };
  for (const auto& c : cases) {
    put("a: 1\n");
    auto r = set_composio_mcp_config(c.url, c.key);
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.url;
    if (!c.error.empty()) {
      EXPECT_EQ(slurp(config()), "a: 1\n");
    }
  }
}

// The per-user installation's version folders go with the next update; the entry names the core through "current".
TEST_F(McpConfigTest, VisionEntryNamesThePerUserCoreThroughTheCurrentLink) {
  const fs::path root = dir_.path() / "vantor-tovik";
  fs::create_directories(root / "app-0.5.5.Ab12Cd" / "vantor-agent");
  fs::create_directory_symlink("app-0.5.5.Ab12Cd", root / "current");
  ASSERT_TRUE(write_vision_mcp_entry("lk", std::nullopt, root / "app-0.5.5.Ab12Cd" / "vantor-agent"));
  EXPECT_EQ(read_back()["mcp_servers"]["tovik_vision"],
            vision_entry((root / "current" / "vantor-agent").string(), "lk", provider_settings().default_api_base_url,
                         std::nullopt));
}

// At start-up an entry that names files an update removed points at the running core again; the rest stays.
TEST_F(McpConfigTest, StartUpRepairsAnEntryNamingAGoneCoreOnly) {
  const fs::path core = dir_.path() / "core";
  fs::create_directories(core / "mcp");
  std::ofstream(core / "mcp" / "tovik_vision_server.py") << "";
  const std::string gone = (dir_.path() / "app-0.5.4.Zz99Yy" / "vantor-agent").string();
  const auto entry_naming = [](const std::string& python, const std::string& script) {
    return fmt::format(R"(model:
  default: lumeral/lm-large
mcp_servers:
  tovik_vision:
    command: {}
    args: [{}]
    env:
      LUMERAL_API_KEY: lk-kept
    timeout: 120
)",
                       python, script);
  };

  put(entry_naming(gone + "/.venv/bin/python", gone + "/mcp/tovik_vision_server.py"));
  auto repaired = repair_vision_mcp_paths(core);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  auto vision = read_back()["mcp_servers"]["tovik_vision"];
  EXPECT_EQ(vision["command"], (core / ".venv" / "bin" / "python").string());
  EXPECT_EQ(vision["args"], ordered_json::array({(core / "mcp" / "tovik_vision_server.py").string()}));
  EXPECT_EQ(vision["env"], (ordered_json{{"LUMERAL_API_KEY", "lk-kept"}}));
  EXPECT_EQ(vision["timeout"], 120);
  EXPECT_EQ(read_back()["model"]["default"], "lumeral/lm-large");

  // A command found on the search path with a script that is there, a file without the entry, a file that is no
  // mapping, and no file at all: nothing is written.
  const std::vector<std::string> untouched = {
      entry_naming("python3", (core / "mcp" / "tovik_vision_server.py").string()),
      "model:\n  default: x\nmcp_servers:\n  github:\n    url: https://mcp.github.example/\n",
      "[1, 2]\n",
  };
  for (const auto& text : untouched) {
    put(text);
    repaired = repair_vision_mcp_paths(core);
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_FALSE(*repaired) << text;
    EXPECT_EQ(slurp(config()), text);
  }
  fs::remove(config());
  repaired = repair_vision_mcp_paths(core);
  ASSERT_TRUE(repaired);
  EXPECT_FALSE(*repaired);
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(McpConfigTest, EnsureMcpConfigWritesTheEntryOfTheApplicationsCoreFolder) {
  shell::HeadlessShell shell;
  shell.add_window("main");
  shell.set_dispatcher(app::invoke_handler);
  const fs::path core = dir_.path() / "real core";
  shell.managed().manage(std::make_shared<state::AppState>(dir_.path(), core, dir_.path() / "sales", dir_.path() / "db",
                                                           "k", std::nullopt));
  put(kRealisticConfig);
  auto answer = tovik::testing::page_call(
      shell, "ensure_mcp_config",
      ordered_json{{"lumeralApiKey", "lk"}, {"lumeralApiHost", nullptr}, {"vantorCoreDir", "/tmp/planted"}});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_EQ(read_back()["mcp_servers"]["tovik_vision"],
            vision_entry(core.string(), "lk", provider_settings().default_api_base_url, std::nullopt));

  answer = tovik::testing::page_call(shell, "ensure_mcp_config", ordered_json{{"lumeralApiKey", "lk"}});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().text(), HasSubstr("vantorCoreDir"));
  answer = tovik::testing::page_call(shell, "set_composio_mcp_config",
                                     ordered_json{{"mcpUrl", "https://m.example/"}, {"apiKey", "k"}});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(read_back()["mcp_servers"]["composio"]["url"], "https://m.example/");
}

}  // namespace
}  // namespace tovik::mcp
