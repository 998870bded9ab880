// The shared status and record forms that cross the boundaries between the native side, the page, the backend
// and the subsystems. Each record's JSON form (keys, order, optional values) is declared beside it.
//
// Status records are std::variants written as {"kind":"<tag>", ...the variant's own keys}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_record.h"

namespace tovik::core {

// The envelope of the backend's replies that are read as records; P is the payload record of "info".
template <typename P>
struct TovikBackendResponse {
  // Declared through json::field, unlike state, so it has no stated default for an absent key.
  std::string code;
  std::string state;  // absent reads as the empty string
  std::optional<std::string> message;
  // Optional, so a reply that carries no payload can still be held as a record.
  std::optional<P> info;
  // Comparing two responses also compares the payloads, so P needs its own equality operator for
  // this to compile.
  friend bool operator==(const TovikBackendResponse&, const TovikBackendResponse&) = default;
};
// One template serves each payload type; the record name stays "TovikBackendResponse" whatever P
// is.
template <typename P>
constexpr auto json_record(json::Tag<TovikBackendResponse<P>>) {
  using R = TovikBackendResponse<P>;
  return json::record<R>("TovikBackendResponse", json::field<&R::code>("code"), json::defaulted<&R::state>("state"),
                         json::field<&R::message>("message"), json::field<&R::info>("info"));
}

// One credential file of a connected account.
struct ConnectorCredentialFileInput {
  std::string path;
  std::string content;
  std::optional<std::string> content_type;
  friend bool operator==(const ConnectorCredentialFileInput&, const ConnectorCredentialFileInput&) = default;
};
// The function sits in the namespace of its record so that argument-dependent lookup can find it
// through the template argument of json::Tag. The other records here follow the same pattern.
constexpr auto json_record(json::Tag<ConnectorCredentialFileInput>) {
  using R = ConnectorCredentialFileInput;
  // The JSON keys are spelled out separately from the members: renaming content_type leaves the
  // format alone, while changing "contentType" alters it for whoever reads or writes the record.
  return json::record<R>("ConnectorCredentialFileInput", json::field<&R::path>("path"),
                         json::field<&R::content>("content"), json::field<&R::content_type>("contentType"));
}

// The credentials of one connected account, from the page or from the backend's connector sync.
struct ConnectorCredentialSyncInput {
  std::string connector_type;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  // An input without this key reads as false, so credentials count as ready only when the sender
  // says so.
  bool credentials_ready = false;
  // A missing key and an empty list both read as an empty vector and cannot be told apart
  // afterwards.
  std::vector<ConnectorCredentialFileInput> files;
  friend bool operator==(const ConnectorCredentialSyncInput&, const ConnectorCredentialSyncInput&) = default;
};
constexpr auto json_record(json::Tag<ConnectorCredentialSyncInput>) {
  using R = ConnectorCredentialSyncInput;
  // Only the last two keys have defaults. The account id and name are optional instead, so their
  // absence stays visible to the code that uses the record.
  return json::record<R>("ConnectorCredentialSyncInput", json::field<&R::connector_type>("connectorType"),
                         json::field<&R::account_id>("accountId"), json::field<&R::account_name>("accountName"),
                         json::defaulted<&R::credentials_ready>("credentialsReady"),
                         json::defaulted<&R::files>("files"));
}

// The state of the ACP adapter.
namespace acp_status {
// First in AcpStatus, so a default-constructed status is Idle. Keep it first when adding states.
struct Idle {
  // Comparing two variants needs equality on each alternative, even one without members; two Idle
  // values are equal.
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
// Both members are strings, so positional initialisation with the two swapped would still compile.
struct Ready {
  std::string agent_name;
  std::string agent_version;
  friend bool operator==(const Ready&, const Ready&) = default;
};
// gateway_status has a struct of the same name; the separate namespaces keep the two types and
// their JSON forms apart.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
// The name given to a state's record is its tag in the status: this one is written as
// {"kind":"idle"}.
constexpr auto json_record(json::Tag<Idle>) { return json::record<Idle>("idle"); }
constexpr auto json_record(json::Tag<Starting>) { return json::record<Starting>("starting"); }
constexpr auto json_record(json::Tag<Ready>) {
  // Gives, for example, {"kind":"ready","agentName":"a","agentVersion":"1.0"}, with the keys in
  // the order listed.
  return json::record<Ready>("ready", json::field<&Ready::agent_name>("agentName"),
                             json::field<&Ready::agent_version>("agentVersion"));
}
constexpr auto json_record(json::Tag<Error>) {
  return json::record<Error>("error", json::field<&Error::message>("message"));
}
}  // namespace acp_status
using AcpStatus = std::variant<acp_status::Idle, acp_status::Starting, acp_status::Ready, acp_status::Error>;

// The state of the agent's gateway child.
namespace gateway_status {
// The first alternative of GatewayStatus, and therefore its default value.
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Running {
  // Sixteen bits cover the whole port range; zero means that no port has been filled in.
  std::uint16_t port = 0;
  friend bool operator==(const Running&, const Running&) = default;
};
// Another process holds the port.
struct Conflict {
  std::uint32_t pid = 0;
  std::string name;  // that process's image name
  // The contested port, carried here as well because a status holds one state at a time and
  // Running's port is not available in this one.
  std::uint16_t port = 0;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
constexpr auto json_record(json::Tag<Idle>) { return json::record<Idle>("idle"); }
constexpr auto json_record(json::Tag<Starting>) { return json::record<Starting>("starting"); }
constexpr auto json_record(json::Tag<Running>) {
  return json::record<Running>("running", json::field<&Running::port>("port"));
}
constexpr auto json_record(json::Tag<Conflict>) {
  // Gives, for example, {"kind":"conflict","pid":412,"name":"app","port":8080}.
  return json::record<Conflict>("conflict", json::field<&Conflict::pid>("pid"), json::field<&Conflict::name>("name"),
                                json::field<&Conflict::port>("port"));
}
constexpr auto json_record(json::Tag<Error>) {
  return json::record<Error>("error", json::field<&Error::message>("message"));
}
}  // namespace gateway_status
using GatewayStatus = std::variant<gateway_status::Idle, gateway_status::Starting, gateway_status::Running,
                                   gateway_status::Conflict, gateway_status::Error>;

// The state of the sales-agent child.
namespace sales_agent_status {
// Idle and Stopped both carry no data but have separate tags, so a reader can tell the initial
// default from an explicit stop.
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Running {
  std::uint16_t port = 0;
  friend bool operator==(const Running&, const Running&) = default;
};
// Installed and minimum versions are both plain strings set by position or name, so take care with
// their order. The latest version may be left out when there is none to report.
struct UpdateRequired {
  std::string installed;
  std::string min_supported;
  std::optional<std::string> latest_version;
  friend bool operator==(const UpdateRequired&, const UpdateRequired&) = default;
};
// Plays the part that Error has in the other two statuses, but under the tag "crashed"; code
// handling all three must not expect "error" here.
struct Crashed {
  std::string message;
  friend bool operator==(const Crashed&, const Crashed&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
constexpr auto json_record(json::Tag<Idle>) { return json::record<Idle>("idle"); }
constexpr auto json_record(json::Tag<Starting>) { return json::record<Starting>("starting"); }
constexpr auto json_record(json::Tag<Running>) {
  return json::record<Running>("running", json::field<&Running::port>("port"));
}
constexpr auto json_record(json::Tag<UpdateRequired>) {
  using R = UpdateRequired;
  // The tag is written with an underscore while the keys are in camel case; both spellings are
  // part of the format.
  return json::record<R>("update_required", json::field<&R::installed>("installed"),
                         json::field<&R::min_supported>("minSupported"),
                         json::field<&R::latest_version>("latestVersion"));
}
constexpr auto json_record(json::Tag<Crashed>) {
  return json::record<Crashed>("crashed", json::field<&Crashed::message>("message"));
}
constexpr auto json_record(json::Tag<Stopped>) { return json::record<Stopped>("stopped"); }
}  // namespace sales_agent_status
using SalesAgentStatus =
    std::variant<sales_agent_status::Idle, sales_agent_status::Starting, sales_agent_status::Running,
                 sales_agent_status::UpdateRequired, sales_agent_status::Crashed, sales_agent_status::Stopped>;

// Everything the page shows about the sales agent.
struct SalesAgentInfo {
  // Written as a nested object with its own "kind", not merged into the keys of this record.
  SalesAgentStatus status;
  // The type does not tie this to the port inside a Running status; whoever fills the record sets
  // both.
  std::optional<std::uint16_t> port;
  std::optional<std::string> url;
  std::optional<std::string> error;
  // The initial false applies to a record built in C++; the JSON declaration gives this key no
  // default of its own.
  bool frontend_built = false;
  std::optional<std::string> frontend_version;
  std::string db_path;
  // Kept apart from installed_version because the two can differ, for instance when a new package
  // is in place while the old process still runs.
  std::optional<std::string> running_version;
  std::optional<std::string> installed_version;
  friend bool operator==(const SalesAgentInfo&, const SalesAgentInfo&) = default;
};
constexpr auto json_record(json::Tag<SalesAgentInfo>) {
  using R = SalesAgentInfo;
  // The keys follow the order of the members. A new member has to be added here too, or it takes
  // part in comparisons but not in the JSON.
  return json::record<R>(
      "SalesAgentInfo", json::field<&R::status>("status"), json::field<&R::port>("port"), json::field<&R::url>("url"),
      json::field<&R::error>("error"), json::field<&R::frontend_built>("frontendBuilt"),
      json::field<&R::frontend_version>("frontendVersion"), json::field<&R::db_path>("dbPath"),
      json::field<&R::running_version>("runningVersion"), json::field<&R::installed_version>("installedVersion"));
}

// The state of the sales agent's CRM bridge.
struct BridgeInfo {
  bool enabled = false;
  std::string gateway_url;
  bool whatsapp_managed = false;
  // Only the fact is reported; the secret itself is not a field of this record.
  bool secret_generated = false;
  std::uint16_t local_server_port = 0;
  friend bool operator==(const BridgeInfo&, const BridgeInfo&) = default;
};
// None of the five fields is optional or defaulted, so the JSON declaration provides no fallback
// for a missing key.
constexpr auto json_record(json::Tag<BridgeInfo>) {
  using R = BridgeInfo;
  return json::record<R>("BridgeInfo", json::field<&R::enabled>("enabled"), json::field<&R::gateway_url>("gatewayUrl"),
                         json::field<&R::whatsapp_managed>("whatsappManaged"),
                         json::field<&R::secret_generated>("secretGenerated"),
                         json::field<&R::local_server_port>("localServerPort"));
}

// The outcome of installing, updating or rolling back an agent package.
struct ApplyResult {
  // Starts as false, so a result that is returned before anything was done does not claim success.
  bool applied = false;
  std::optional<std::string> version;
  // Separate from message, which is a plain string present in each outcome: an empty optional here
  // says that no block was reported.
  std::optional<std::string> blocked;
  std::string message;
  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};
constexpr auto json_record(json::Tag<ApplyResult>) {
  using R = ApplyResult;
  return json::record<R>("ApplyResult", json::field<&R::applied>("applied"), json::field<&R::version>("version"),
                         json::field<&R::blocked>("blocked"), json::field<&R::message>("message"));
}

}  // namespace tovik::core
