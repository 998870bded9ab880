// Deep links handed to the running instance: every link goes to the pages as "deep-link:received", and a managed
// connector callback ("tovik://oauth/callback?connector=norqstore&userId=42&shopId=77") also starts the backend
// credential sync (backend_sync.h) for the first callback of a list.
//
// Threading: handle_deep_link_urls runs on the main thread (it brings the main window forward); it waits for
// nothing, the sync runs as a detached task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/credential_records.h"
#include "core/url.h"
#include "shell/deep_link.h"
#include "shell/shell.h"

namespace tovik::connectors {

// Starts the sync of one callback; the default spawns managed_connector_sync_task on the shell's runtime.
using SyncStarter = std::function<void(std::string connector, std::optional<ManagedConnectorSyncContext> context)>;

// payload: a JSON array of absolute URL strings. A payload that cannot be read so is dropped whole, silently.
// Otherwise: logs the list (query values left out), shows the main window, starts a sync for the first managed
// connector callback, then emits "deep-link:received" with each URL's serialisation, in list order.
void handle_deep_link_urls(shell::Shell& shell, std::string_view payload, const SyncStarter& start_sync);
void handle_deep_link_urls(shell::Shell& shell, std::string_view payload);

// The first query pair named key, read as a signed 64-bit decimal ("+" or "-", then digits only), when it is
// greater than zero.
std::optional<std::int64_t> query_positive_id(const core::HttpUrl& url, std::string_view key);

// A callback's connector type ("norqstore" or "norquil", exactly) and its sync context (none when the account keys
// are missing or bad); none when url is no managed connector callback.
struct ManagedConnectorCallback {
  std::string connector;
  std::optional<ManagedConnectorSyncContext> context;
};
std::optional<ManagedConnectorCallback> managed_connector_callback(const core::HttpUrl& url);

// Set-up: hands every list of links that links announces to handle_deep_link_urls. shell outlives links.
void listen_for_deep_links(shell::Shell& shell, shell::DeepLinks& links);

}  // namespace tovik::connectors
