// The connector credential commands of the page: sync a package into its managed folder, remove the folder, and
// ask whether a connector is set up. Each runs its file work on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::connectors {

// "payload": a ConnectorCredentialSyncInput. Answers a ConnectorCredentialSyncResult.
rt::Task<Result<nlohmann::ordered_json>> sync_connector_credentials_command(command::CommandCall& call);
// "payload": a ConnectorCredentialClearInput. Answers a ConnectorCredentialClearResult.
rt::Task<Result<nlohmann::ordered_json>> clear_connector_credentials_command(command::CommandCall& call);
// "connectorType": a string. Answers a ConnectorCredentialLocalState.
rt::Task<Result<nlohmann::ordered_json>> get_connector_credentials_local_state_command(command::CommandCall& call);

}  // namespace tovik::connectors
