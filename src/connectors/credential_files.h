// The managed connector folders in the Tovik home and their credential files: the connector-type vocabulary,
// writing a credential package into its folder, removing the folder, and reporting whether a connector is set up.
//
// All of it blocks on the file system; coroutines call it through rt::run_blocking. One lock per connector type
// serialises the sync, the clear and the local state of that type, so a sync racing a clear ends either with the
// whole package in place or with no folder, never a mixture. The folders are created 0700 and the files 0600.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "connectors/credential_records.h"
#include "core/result.h"

namespace tovik::connectors {

// "norqstore" or "norquil": the text trimmed of Unicode white space and ASCII lower-cased. Otherwise fails with
// "unsupported connector type: {text as given}".
Result<std::string> normalize_connector_type(std::string_view text);

// The Tovik home joined with ".norqstore" (norqstore) or ".norq" (norquil); any other text joined as it is.
std::filesystem::path managed_connector_dir(std::string_view normalized_type);

// Writes bytes to target, mode 0600, through core::atomic_write (a temporary of its own, renamed over the target;
// a target that cannot be replaced, such as a folder, stays as it is). The parent folder is created (0700) when
// missing. Texts: "credential file has no parent directory: {}", "create {}: {}", "write temp {}: {}",
// "rename {} -> {}: {}". The temporary file is removed after any failure.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Writes the package's files into its type's managed folder, then "metadata.json"; logs the sync. A path that is
// empty, rooted, has a drive, holds "..", or whose folder (links resolved) lies outside the managed folder is
// refused; see the texts in the source.
Result<ConnectorCredentialSyncResult> sync_credentials_locally(ConnectorCredentialSyncInput input);

// Removes the type's managed folder with everything in it; removed false when nothing was there.
Result<ConnectorCredentialClearResult> clear_local_credentials(std::string_view connector_type);

// Whether the type's managed folder holds a regular file "config.json", and the account name of its metadata.
// Fails only for an unsupported type.
Result<ConnectorCredentialLocalState> local_credential_state(std::string_view connector_type);

}  // namespace tovik::connectors
