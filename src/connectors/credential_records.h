// The records of a managed connector's credential package: the package and its files as the backend and the page
// send them, the backend's reply envelope around it, the account metadata kept beside the files, and the answers
// of the credential commands. parse_credential_sync_payload reads a backend answer, bare package or envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/records.h"
#include "core/result.h"

namespace tovik::connectors {

// A credential package and its files (core/records.h: shared with the page's argument reader).
using core::ConnectorCredentialFileInput;
using core::ConnectorCredentialSyncInput;

// The backend's reply envelope around a package; every member may be missing or null.
struct ConnectorCredentialSyncEnvelope {
  std::optional<std::string> code;   // "1": success
  std::optional<std::string> state;  // "success": success
  std::optional<bool> success;
  std::optional<bool> not_success;
  std::optional<std::string> message;
  std::optional<ConnectorCredentialSyncInput> info;
};
constexpr auto json_record(json::Tag<ConnectorCredentialSyncEnvelope>) {
  using R = ConnectorCredentialSyncEnvelope;
  return json::object_record<R>("ConnectorCredentialSyncEnvelope", json::field<&R::code>("code"),
                                json::field<&R::state>("state"), json::field<&R::success>("success"),
                                json::field<&R::not_success>("not_success"), json::field<&R::message>("message"),
                                json::field<&R::info>("info"));
}

// The argument of clear_connector_credentials.
struct ConnectorCredentialClearInput {
  std::string connector_type;
};
constexpr auto json_record(json::Tag<ConnectorCredentialClearInput>) {
  using R = ConnectorCredentialClearInput;
  return json::object_record<R>("ConnectorCredentialClearInput", json::field<&R::connector_type>("connectorType"));
}

// "metadata.json" of a managed folder.
struct ConnectorCredentialMetadata {
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
};
constexpr auto json_record(json::Tag<ConnectorCredentialMetadata>) {
  using R = ConnectorCredentialMetadata;
  return json::object_record<R>("ConnectorCredentialMetadata", json::field<&R::account_id>("accountId"),
                                json::field<&R::account_name>("accountName"));
}

struct ConnectorCredentialSyncResult {
  std::string connector_type;  // normalised
  std::string managed_dir;
  std::vector<std::string> written_files;  // in writing order, "metadata.json" last
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
};
constexpr auto json_record(json::Tag<ConnectorCredentialSyncResult>) {
  using R = ConnectorCredentialSyncResult;
  return json::object_record<R>("ConnectorCredentialSyncResult", json::field<&R::connector_type>("connectorType"),
                                json::field<&R::managed_dir>("managedDir"),
                                json::field<&R::written_files>("writtenFiles"),
                                json::field<&R::account_id>("accountId"), json::field<&R::account_name>("accountName"));
}

struct ConnectorCredentialClearResult {
  std::string connector_type;
  std::string managed_dir;
  bool removed = false;  // a folder was there and is gone
};
constexpr auto json_record(json::Tag<ConnectorCredentialClearResult>) {
  using R = ConnectorCredentialClearResult;
  return json::object_record<R>("ConnectorCredentialClearResult", json::field<&R::connector_type>("connectorType"),
                                json::field<&R::managed_dir>("managedDir"), json::field<&R::removed>("removed"));
}

struct ConnectorCredentialLocalState {
  std::string connector_type;
  std::string managed_dir;
  bool exists = false;  // the folder holds a regular file "config.json"
  std::optional<std::string> account_name;
};
constexpr auto json_record(json::Tag<ConnectorCredentialLocalState>) {
  using R = ConnectorCredentialLocalState;
  return json::object_record<R>("ConnectorCredentialLocalState", json::field<&R::connector_type>("connectorType"),
                                json::field<&R::managed_dir>("managedDir"), json::field<&R::exists>("exists"),
                                json::field<&R::account_name>("accountName"));
}

// The account a callback link named; the body of the backend sync request.
struct ManagedConnectorSyncContext {
  std::int64_t user_id = 0;               // > 0
  std::optional<std::string> company_id;  // "norquil" only, never blank
  std::optional<std::int64_t> shop_id;    // "norqstore" only, > 0
  friend bool operator==(const ManagedConnectorSyncContext&, const ManagedConnectorSyncContext&) = default;
};
constexpr auto json_record(json::Tag<ManagedConnectorSyncContext>) {
  using R = ManagedConnectorSyncContext;
  return json::object_record<R>("ManagedConnectorSyncContext", json::field<&R::user_id>("userId"),
                                json::field<&R::company_id>("companyId"), json::field<&R::shop_id>("shopId"));
}

// A backend answer body read as a bare package, else as an envelope whose success gives its "info". Fails with
// "parse connector {type} sync payload failed: {reader's message}" when it is neither, with the envelope's own
// message (or "connector {type} credentials sync payload is not ready") when the envelope is unsuccessful, and
// with "connector {type} credentials sync payload is empty" when a successful one carries no package.
// connector_type is used in messages and log fields only.
Result<ConnectorCredentialSyncInput> parse_credential_sync_payload(std::string_view body,
                                                                   std::string_view connector_type);

}  // namespace tovik::connectors
