// The backend credential sync that a managed connector callback link starts: the signed-in user's credential
// package fetched from the maker's backend and written into the connector's managed folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/api_client.h"
#include "connectors/credential_records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"
#include "state/app_state.h"

namespace tovik::connectors {

// "/api/integration/connectors/{normalised type}/credentials/sync".
std::string credential_sync_path(std::string_view normalized_type);

// The request body of a sync context: {"userId":42,"companyId":null,"shopId":77}.
std::string sync_context_body(const ManagedConnectorSyncContext& context);

// "connector {normalised type} sync requires an authenticated Tovik session".
std::string sign_in_required_text(std::string_view normalized_type);

// Normalises the type, takes the signed-in user's token (fails with sign_in_required_text when nobody is signed in), POSTs the context (or no body) to the sync path, reads the answer
// with parse_credential_sync_payload and writes the package with sync_credentials_locally (on the blocking pool).
// client: the backend client to use (null: the shared one).
rt::Task<Result<ConnectorCredentialSyncResult>> sync_managed_connector_from_backend(
    std::shared_ptr<state::AppState> state, std::string connector, std::optional<ManagedConnectorSyncContext> context,
    std::shared_ptr<const auth::HttpClient> client = nullptr);

// The detached task of a callback: finds AppState through the shell (absent: a WARN and nothing else), runs the
// sync and logs its outcome. A sync refused because nobody is signed in also sends "connector:sign-in-needed" with
// the connector type, once the main window's page listens for it: the link's account is lost unless the user signs
// in and syncs again, and a log line alone would leave the user waiting for a connection that never comes.
rt::Task<void> managed_connector_sync_task(shell::Shell& shell, std::string connector,
                                           std::optional<ManagedConnectorSyncContext> context);

}  // namespace tovik::connectors
