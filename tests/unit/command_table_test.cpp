/*
 * Checks the static command table and the reader that turns an invocation's JSON into typed
 * arguments. The table tests fix the names, modes and argument keys that find_command gives. The
 * reader tests build an invocation by hand, wrap it in CommandArgs and let a table entry's
 * argument list drive read_all, so no command is run. Error texts are compared whole, which makes
 * their exact wording part of what callers may rely on.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/command_table.h"
#include "command/command_args.h"

namespace tovik::app {
namespace {

// Adding or removing a command means changing the counts here: 82 in the table, of which 22 are
// synchronous and the remaining 60 are not.
TEST(CommandTable, EightyTwoUniqueNamesTwentyTwoSynchronous) {
  auto specs = command_specs();
  ASSERT_EQ(specs.size(), 82u);
  std::set<std::string_view> names;
  size_t sync = 0;
  for (const auto& s : specs) {
    // Duplicates collapse in the set, so a set of 82 names from 82 entries proves that no name
    // occurs twice.
    names.insert(s.name);
    if (s.mode == CommandMode::Sync) ++sync;
    EXPECT_GE(s.name.size(), kMinCommandName) << s.name;
    EXPECT_LE(s.name.size(), kMaxCommandName) << s.name;
    for (char c : s.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << s.name;
    // Addresses are compared, not contents: the lookup must return the very entry that
    // command_specs() exposes, and a second entry with the same name would fail here.
    EXPECT_EQ(find_command(s.name), &s) << s.name;
  }
  EXPECT_EQ(names.size(), 82u);
  EXPECT_EQ(sync, 22u);
}

TEST(CommandTable, OnlyTheExactNameIsFound) {
  // These near misses cover case, a hyphen, spaces at either end, one letter too few or too many,
  // a bare prefix and the empty name. Lookup neither trims, folds case nor matches prefixes.
  for (const char* name : {"ACP_STOP", "acp-stop", "acp_stop ", " acp_stop", "acp_sto", "acp_stopp", "", "acp",
                           "shell_open_microphone_settings_extra_long_name", "get_connector_credentials_local_stat"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  ASSERT_NE(find_command("acp_stop"), nullptr);
  EXPECT_EQ(find_command("acp_stop")->mode, CommandMode::Async);
  EXPECT_EQ(find_command("write_clipboard")->mode, CommandMode::Sync);
}

TEST(CommandTable, ArgumentListsFollowTheTable) {
  struct Row {
    const char* name;
    std::vector<std::string> keys;
  };
  // The keys are compared as vectors, so their order counts as well as their spelling. A command
  // without arguments, such as app_arch, has an empty list.
  const Row rows[] = {
      {"acp_prompt", {"sessionId", "text", "attachments"}},
      {"gateway_force_start", {"pid"}},
      {"auth_logout", {"args"}},
      {"ensure_mcp_config", {"lumeralApiKey", "lumeralApiHost", "vantorCoreDir"}},
      {"pet_overlay_push_state", {"info", "activity", "busy", "awaiting", "unread"}},
      {"save_market_agent_generated", {"feature", "taskId", "index", "srcPath", "fileName"}},
      {"app_arch", {}},
  };
  for (const auto& r : rows) {
    const auto* spec = find_command(r.name);
    ASSERT_NE(spec, nullptr) << r.name;
    std::vector<std::string> keys;
    for (const auto& a : spec->args) keys.emplace_back(a.key);
    EXPECT_EQ(keys, r.keys) << r.name;
  }
}

// Builds the invocation without dispatching it; the tests below hand it to CommandArgs themselves.
shell::Invocation call(std::string command, nlohmann::ordered_json args) {
  shell::Invocation inv;
  inv.window = "main";
  inv.command = std::move(command);
  inv.args = std::move(args);
  return inv;
}

TEST(CommandArgs, ReadingErrorsHaveTheirTexts) {
  struct Row {
    const char* command;
    const char* args;
    const char* error;  // nullptr: reads
  };
  // An absent key and a null argument object both give "missing required key", but a key present
  // with null is a type error unless the argument is optional, as attachments is. Unknown keys are
  // ignored. Numbers are checked for kind before range: 1.5 is an invalid type for a u32, while -1
  // and 4294967296, one above the largest u32, are invalid values. In a list the first bad element
  // is reported, so [1, 256] fails at 256, one above the largest u8.
  const Row rows[] = {
      {"acp_cancel", R"({})", "command acp_cancel missing required key sessionId"},
      {"acp_cancel", R"(null)", "command acp_cancel missing required key sessionId"},
      {"acp_cancel", R"({"sessionId": null})",
       "invalid args `sessionId` for command `acp_cancel`: invalid type: null, expected a string"},
      {"acp_cancel", R"({"sessionId": 5})",
       "invalid args `sessionId` for command `acp_cancel`: invalid type: integer `5`, expected a string"},
      {"acp_cancel", R"({"sessionId": "s1", "extra": 1})", nullptr},
      {"agent_uninstall", R"({"agentId": "a", "deleteData": "yes"})",
       "invalid args `deleteData` for command `agent_uninstall`: invalid type: string \"yes\", expected a boolean"},
      {"gateway_force_start", R"({"pid": -1})",
       "invalid args `pid` for command `gateway_force_start`: invalid value: integer `-1`, expected u32"},
      {"gateway_force_start", R"({"pid": 4294967296})",
       "invalid args `pid` for command `gateway_force_start`: invalid value: integer `4294967296`, expected u32"},
      {"gateway_force_start", R"({"pid": 1.5})",
       "invalid args `pid` for command `gateway_force_start`: invalid type: floating point `1.5`, expected u32"},
      {"gateway_force_start", R"({"pid": 1234})", nullptr},
      {"acp_prompt", R"({"sessionId": "s", "text": "t", "attachments": null})", nullptr},
      {"acp_prompt", R"({"sessionId": "s", "text": "t"})", nullptr},
      {"acp_prompt", R"({"sessionId": "s", "text": "t", "attachments": [1]})",
       "invalid args `attachments` for command `acp_prompt`: invalid type: integer `1`, expected struct "
       "PromptAttachmentInput"},
      {"acp_prompt", R"({"sessionId": "s", "text": "t", "attachments": {}})",
       "invalid args `attachments` for command `acp_prompt`: invalid type: map, expected a sequence"},
      {"inspect_dropped_paths", R"({"paths": ["a", true]})",
       "invalid args `paths` for command `inspect_dropped_paths`: invalid type: boolean `true`, expected a string"},
      {"save_market_agent_upload", R"({"fileName": "f", "data": [1, 256]})",
       "invalid args `data` for command `save_market_agent_upload`: invalid value: integer `256`, expected u8"},
      {"tray_menu_resize", R"({"height": 10})", nullptr},
      {"tray_menu_resize", R"({"height": 10, "width": "wide"})",
       "invalid args `width` for command `tray_menu_resize`: invalid type: string \"wide\", expected f64"},
      {"pet_overlay_push_state", R"({"info": null, "activity": [], "busy": true, "awaiting": false, "unread": false})",
       nullptr},
      {"component_apply", R"({"manifest": "x"})",
       "invalid args `manifest` for command `component_apply`: invalid type: string \"x\", expected struct "
       "ReleaseManifest"},
  };
  for (const auto& r : rows) {
    auto inv = call(r.command, nlohmann::ordered_json::parse(r.args));
    command::CommandArgs args(r.command, inv);
    // The lookup is dereferenced unchecked, so each row has to name a command that is in the
    // table.
    auto result = args.read_all(*find_command(r.command));
    if (r.error) {
      ASSERT_FALSE(result) << r.command << " " << r.args;
      EXPECT_EQ(result.error().text(), r.error);
    } else {
      EXPECT_TRUE(result) << r.command << " " << r.args << ": " << result.error().text();
    }
  }
}

TEST(CommandArgs, BytesPayloadFailsTheFirstArgument) {
  auto inv = call("write_clipboard", nullptr);
  // A raw body marks the call as a bytes payload. Its error takes the place of the usual
  // missing-key text, although the JSON arguments are null too.
  inv.raw_body = std::string("\x01\x02", 2);
  command::CommandArgs args("write_clipboard", inv);
  auto r = args.get<std::string>("text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "command write_clipboard expected a value for key text but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace tovik::app
