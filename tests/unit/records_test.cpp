/*
 * Pins the JSON form of the core records in both directions. Status values and plain records are
 * written and compared with complete strings, so key order, explicit nulls and the lack of spaces
 * all count. The backend envelope and the connector input are read from text and compared as whole
 * values, or by the exact error text with its line and column. Most cases sit in tables whose rows
 * share one loop, and a payload type defined here fills the envelope template, so its own mapping
 * is exercised as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/records.h"

namespace tovik::core {
namespace {

struct Payload {
  std::string version;
  // The envelope rows compare whole values, and an optional payload can only be compared when the
  // payload itself has equality.
  friend bool operator==(const Payload&, const Payload&) = default;
};
// The record name given here is not just a label: it reappears in the reader's message "expected
// struct Payload", which a row below checks word for word.
constexpr auto json_record(json::Tag<Payload>) {
  return json::record<Payload>("Payload", json::field<&Payload::version>("version"));
}

using Envelope = TovikBackendResponse<Payload>;

TEST(Records, StatusWritersPutKindFirst) {
  struct Row {
    std::string written;
    const char* want;
  };
  // Idle, Starting and Error exist for more than one status type and have to give the same shape
  // for each. A state without data writes the kind alone, while an empty optional inside a state,
  // such as the latest version of UpdateRequired, is still written as null.
  const Row rows[] = {
      {json::write_json(AcpStatus{acp_status::Idle{}}), R"({"kind":"idle"})"},
      {json::write_json(AcpStatus{acp_status::Starting{}}), R"({"kind":"starting"})"},
      {json::write_json(AcpStatus{acp_status::Ready{"Vantor", "1.2.0"}}),
       R"({"kind":"ready","agentName":"Vantor","agentVersion":"1.2.0"})"},
      {json::write_json(AcpStatus{acp_status::Error{"spawn failed"}}), R"({"kind":"error","message":"spawn failed"})"},
      {json::write_json(GatewayStatus{gateway_status::Idle{}}), R"({"kind":"idle"})"},
      {json::write_json(GatewayStatus{gateway_status::Starting{}}), R"({"kind":"starting"})"},
      {json::write_json(GatewayStatus{gateway_status::Running{8642}}), R"({"kind":"running","port":8642})"},
      {json::write_json(GatewayStatus{gateway_status::Conflict{4242, "node.exe", 8642}}),
       R"({"kind":"conflict","pid":4242,"name":"node.exe","port":8642})"},
      {json::write_json(GatewayStatus{gateway_status::Error{"x"}}), R"({"kind":"error","message":"x"})"},
      {json::write_json(SalesAgentStatus{sales_agent_status::Running{39100}}), R"({"kind":"running","port":39100})"},
      {json::write_json(SalesAgentStatus{sales_agent_status::UpdateRequired{"1.0.0", "1.2.0", std::nullopt}}),
       R"({"kind":"update_required","installed":"1.0.0","minSupported":"1.2.0","latestVersion":null})"},
      {json::write_json(SalesAgentStatus{sales_agent_status::Crashed{"exit code: 1"}}),
       R"({"kind":"crashed","message":"exit code: 1"})"},
      {json::write_json(SalesAgentStatus{sales_agent_status::Stopped{}}), R"({"kind":"stopped"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.written, r.want);
}

TEST(Records, RecordWritersKeepOrderAndWriteNulls) {
  SalesAgentInfo info;
  // Only the status and the database path are set, so the text below also pins the defaults: false
  // for the built flag and null for each of the other fields.
  info.status = sales_agent_status::Idle{};
  info.db_path = "/data/sales.db";
  EXPECT_EQ(json::write_json(info),
            R"({"status":{"kind":"idle"},"port":null,"url":null,"error":null,"frontendBuilt":false,)"
            R"("frontendVersion":null,"dbPath":"/data/sales.db","runningVersion":null,"installedVersion":null})");
  // The same object is filled further. The port now appears twice, once inside the status and once
  // as a field of its own, and neither is derived from the other here.
  info.status = sales_agent_status::Running{39100};
  info.port = 39100;
  info.url = "http://127.0.0.1:39100";
  info.frontend_built = true;
  info.running_version = info.installed_version = "2.0.1";
  EXPECT_EQ(json::write_json(info),
            R"({"status":{"kind":"running","port":39100},"port":39100,"url":"http://127.0.0.1:39100","error":null,)"
            R"("frontendBuilt":true,"frontendVersion":null,"dbPath":"/data/sales.db","runningVersion":"2.0.1",)"
            R"("installedVersion":"2.0.1"})");

  EXPECT_EQ(json::write_json(ApplyResult{true, "1.4.0", std::nullopt, "installed"}),
            R"({"applied":true,"version":"1.4.0","blocked":null,"message":"installed"})");
  EXPECT_EQ(json::write_json(BridgeInfo{true, "http://127.0.0.1:8642", false, true, 39100}),
            R"({"enabled":true,"gatewayUrl":"http://127.0.0.1:8642","whatsappManaged":false,)"
            R"("secretGenerated":true,"localServerPort":39100})");
}

TEST(Records, BackendEnvelopeReads) {
  struct Row {
    const char* text;
    Result<Envelope> want;
  };
  auto err = [](const char* m) { return Result<Envelope>(std::unexpected(Error(m))); };
  // Only the code is required. A missing state becomes an empty string, but a null state is an
  // error, whereas message and info take null and absence alike. Unknown keys such as trace are
  // skipped whole. An array is read by position and may stop early, though not before the code.
  // Columns count from 1 and point at the last character consumed: in {"code":200} the number
  // fills columns 9 to 11, so the error says 11.
  const Row rows[] = {
      {R"({"code":"1","state":"success","message":"ok","info":{"version":"2.0.0"}})",
       Envelope{"1", "success", "ok", Payload{"2.0.0"}}},
      {R"({"code":"401"})", Envelope{"401", "", std::nullopt, std::nullopt}},
      {R"({"code":"1","message":null,"info":null,"trace":{"id":[1,2]}})",
       Envelope{"1", "", std::nullopt, std::nullopt}},
      {R"(["1","success"])", Envelope{"1", "success", std::nullopt, std::nullopt}},
      {R"({"code":200})", err("invalid type: integer `200`, expected a string at line 1 column 11")},
      {R"({"code":"1","state":null})", err("invalid type: null, expected a string at line 1 column 24")},
      {R"({"state":"success"})", err("missing field `code` at line 1 column 19")},
      {R"({"code":"1","info":"x"})", err("invalid type: string \"x\", expected struct Payload at line 1 column 22")},
      {R"({"code":"1","info":{"version":2}})", err("invalid type: integer `2`, expected a string at line 1 column 31")},
      {R"([])", err("invalid length 0, expected struct TovikBackendResponse with 4 elements at line 1 column 2")},
  };
  for (const auto& r : rows) {
    auto got = json::read_json<Envelope>(r.text);
    // The wanted result decides the branch, and the ASSERT stops the test before a value or an
    // error is taken from a result that holds the other one.
    if (r.want) {
      ASSERT_TRUE(got) << r.text << ": " << got.error().text();
      EXPECT_EQ(*got, *r.want) << r.text;
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(got.error().text(), r.want.error().text());
    }
  }
}

TEST(Records, ConnectorCredentialSyncInputReads) {
  auto only_type = json::read_json<ConnectorCredentialSyncInput>(R"({"connectorType":"gmail"})");
  ASSERT_TRUE(only_type);
  // Absent keys leave the optionals empty, the ready flag false and the file list empty.
  EXPECT_EQ(*only_type, (ConnectorCredentialSyncInput{"gmail", std::nullopt, std::nullopt, false, {}}));

  auto full = json::read_json<ConnectorCredentialSyncInput>(
      R"({"connectorType":"gmail","accountId":"a1","accountName":null,"credentialsReady":true,
          "files":[{"path":"token.json","content":"{}","contentType":"application/json"},{"path":"b","content":""}]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(
      *full,
      (ConnectorCredentialSyncInput{
          "gmail", "a1", std::nullopt, true, {{"token.json", "{}", "application/json"}, {"b", "", std::nullopt}}}));

  struct Row {
    const char* text;
    const char* error;
  };
  // The flag and the list may be left out but may not be null, unlike the optional names above. An
  // error inside a file is placed where that file ends: the object {"content":"c"} starts at
  // column 31 and its closing brace is column 45.
  const Row rows[] = {
      {R"({"connectorType":"g","credentialsReady":null})",
       "invalid type: null, expected a boolean at line 1 column 44"},
      {R"({"connectorType":"g","files":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"connectorType":"g","files":[{"content":"c"}]})", "missing field `path` at line 1 column 45"},
      {R"({"connectorType":"g","files":[1]})",
       "invalid type: integer `1`, expected struct ConnectorCredentialFileInput at line 1 column 31"},
      {R"({"accountId":"a"})", "missing field `connectorType` at line 1 column 17"},
  };
  for (const auto& r : rows) {
    auto got = json::read_json<ConnectorCredentialSyncInput>(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().text(), r.error);
  }

  // As a command argument the same texts come without a position.
  auto arg = json::read_value<ConnectorCredentialSyncInput>(nlohmann::json::parse(R"({"files":[]})"));
  ASSERT_FALSE(arg);
  EXPECT_EQ(arg.error().text(), "missing field `connectorType`");
}

}  // namespace
}  // namespace tovik::core
