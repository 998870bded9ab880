// The set-up hook of the application: what runs once on the main thread after the windows exist and before the
// event loop, in its fixed order. Free of the toolkit, so the in-memory shell runs it too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/home_migration.h"
#include "app/working_folders.h"
#include "core/result.h"
#include "shell/deep_link.h"
#include "shell/shell.h"
#include "shell/store.h"

namespace tovik::app {

// What set-up reads of the world; of_process() is the running process, tests build their own.
struct SetupInputs {
  FolderProbe folders;
  SalesDataMigration sales_data_migration;
  // The tray icon's image (an ICO file); of_process() gives the built-in one.
  std::span<const std::uint8_t> tray_icon;

  static SetupInputs of_process();
};

// Frames, language, tray and icon; the deep-link listener (when links is given); the one-time migrations; the
// pruning of agent versions; the working folders; `AppState`, published through the shell's managed state; the
// component registry's bootstrap; the orphaned children of an earlier run; the host-status push loop; then the
// session of the last run: when the session file holds one, it is put back into the state, the gateway credentials
// and the vision MCP entry are restored, and the chat adapter, the gateway and the sales agent start as detached
// tasks (set-up never waits for them; the neighbours of auth::SignInNeighbours in the managed state are used).
// Only the tray stops the start (its error is answered before any later step runs).
// app_version is the configuration's version text.
Result<void> setup_app(shell::Shell& shell, const std::shared_ptr<shell::StoreRegistry>& stores,
                       const std::shared_ptr<shell::DeepLinks>& links, const std::string& app_version,
                       const SetupInputs& inputs = SetupInputs::of_process());

}  // namespace tovik::app
