// The tables the build exports to <build>/generated/ for the page's bindings check: the files hold the tables of
// this build, in the form the page's test reads.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/command_table.h"
#include "app/table_export.h"
#include "context/event_names.h"

namespace tovik::app {
namespace {

// Parsing runs with exceptions off: a missing or malformed file gives a discarded value, which
// fails the caller's comparison instead of throwing.
nlohmann::ordered_json exported(const std::string& name) {
  std::ifstream in(std::string(TOVIK_BINARY_DIR) + "/generated/" + name);
  EXPECT_TRUE(in) << name << " was not written by the build";
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::ordered_json::parse(text.str(), nullptr, false);
}

// Returns a pointer into the list, or null when no row has the name. The list must outlive the
// pointer, so callers that keep it hold the table in a local first.
const nlohmann::ordered_json* named(const nlohmann::ordered_json& list, std::string_view name) {
  for (const auto& row : list)
    if (row.at("name") == name) return &row;
  return nullptr;
}

// These are ordered_json values, so the comparison covers the order of keys as well as their
// values. A file left from an earlier build with other tables fails here.
TEST(TableExport, TheBuildWroteThisBuildsTables) {
  EXPECT_EQ(exported("commands.json"), commands_json());
  EXPECT_EQ(exported("events.json"), events_json());
  EXPECT_EQ(exported("plugin-commands.json"), plugin_commands_json());
}

TEST(TableExport, CommandsFollowTheTableRowByRow) {
  const auto json = commands_json();
  const auto specs = command_specs();
  // Fatal on purpose: the loop indexes both sides by the same i, and reading a const JSON array
  // past its end is undefined.
  ASSERT_EQ(json.size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Rows are matched by position and not by name, so the export has to keep the order of the
    // table.
    const auto& row = json[i];
    EXPECT_EQ(row.at("name"), specs[i].name);
    EXPECT_EQ(row.at("mode"), specs[i].mode == CommandMode::Sync ? "sync" : "async") << specs[i].name;
    // The argument count is fatal for the same reason as the row count: the inner loop indexes
    // both lists.
    ASSERT_EQ(row.at("arguments").size(), specs[i].args.size()) << specs[i].name;
    for (std::size_t a = 0; a < specs[i].args.size(); ++a) {
      EXPECT_EQ(row.at("arguments")[a].at("key"), specs[i].args[a].key) << specs[i].name;
      EXPECT_EQ(row.at("arguments")[a].at("required"), specs[i].args[a].required) << specs[i].name;
    }
  }
}

TEST(TableExport, ArgumentsCarryTheirKindAndRecord) {
  struct Row {
    const char* command;
    const char* argument;  // the argument's exported object
  };
  // Ten rows, each with a different kind. The whole object is compared, so a "record" key must
  // appear for Record and RecordList and must be absent for a plain kind such as U32. When a
  // command here changes its argument, pick another with the same kind to keep the coverage.
  const Row rows[] = {
      {"acp_prompt", R"({"key": "attachments", "kind": "RecordList", "required": false,
                         "record": "PromptAttachmentInput"})"},
      {"auth_logout", R"({"key": "args", "kind": "Record", "required": false, "record": "AuthLogoutArgs"})"},
      {"gateway_force_start", R"({"key": "pid", "kind": "U32", "required": true})"},
      {"cache_sales_agent_media_for_drag", R"({"key": "expectedSize", "kind": "U64", "required": false})"},
      {"tray_menu_resize", R"({"key": "width", "kind": "Number", "required": false})"},
      {"inspect_dropped_paths", R"({"key": "paths", "kind": "StringList", "required": true})"},
      {"save_market_agent_upload", R"({"key": "data", "kind": "ByteList", "required": true})"},
      {"pet_overlay_push_state", R"({"key": "info", "kind": "Any", "required": true})"},
      {"agent_uninstall", R"({"key": "deleteData", "kind": "Bool", "required": true})"},
      {"acp_cancel", R"({"key": "sessionId", "kind": "String", "required": true})"},
  };
  const auto json = commands_json();
  for (const auto& r : rows) {
    const auto* command = named(json, r.command);
    ASSERT_NE(command, nullptr) << r.command;
    const auto want = nlohmann::ordered_json::parse(r.argument);
    // Points into json, which lives to the end of the test.
    const nlohmann::ordered_json* found = nullptr;
    for (const auto& a : command->at("arguments"))
      if (a.at("key") == want.at("key")) found = &a;
    ASSERT_NE(found, nullptr) << r.command;
    // Converting both sides to plain json sorts their keys, so here the order in which the export
    // writes them does not matter.
    EXPECT_EQ(nlohmann::json(*found), nlohmann::json(want)) << r.command;
  }
  EXPECT_EQ(named(json, "app_platform")->at("mode"), "sync");
  EXPECT_EQ(named(json, "acp_start")->at("mode"), "async");
}

TEST(TableExport, EventsSayWhichTakeAnId) {
  const auto json = events_json();
  // The size check covers the whole list; the rows below then sample one event of each perId
  // value.
  ASSERT_EQ(json.size(), context::kEventNames.size());
  EXPECT_EQ(*named(json, "acp:session-update"), nlohmann::ordered_json::parse(R"({"name": "acp:session-update",
                                                                                 "perId": true})"));
  EXPECT_EQ(*named(json, "acp:status"), nlohmann::ordered_json::parse(R"({"name": "acp:status", "perId": false})"));
  // Only presence is checked here, not the perId value.
  EXPECT_NE(named(json, "deep-link://new-url"), nullptr);
}

TEST(TableExport, PluginCommandsNameTheWindowsGrantedThem) {
  const auto json = plugin_commands_json();
  struct Row {
    const char* command;
    std::vector<std::string> windows;
  };
  // The window lists are compared as vectors, so their order counts: "main" comes before
  // "pet-overlay".
  const Row rows[] = {
      {"plugin:dialog|open", {"main"}},
      {"plugin:window|set_size", {"pet-overlay"}},
      {"plugin:event|listen", {"main", "pet-overlay"}},
  };
  for (const auto& r : rows) {
    const auto* command = named(json, r.command);
    ASSERT_NE(command, nullptr) << r.command;
    EXPECT_EQ(command->at("windows").get<std::vector<std::string>>(), r.windows) << r.command;
  }
  // The application's own commands belong to the other table and must not leak into this one.
  EXPECT_EQ(named(json, "acp_start"), nullptr);
  EXPECT_EQ(named(json, "plugin:updater|check"), nullptr);  // the updater has no page commands
}

}  // namespace
}  // namespace tovik::app
