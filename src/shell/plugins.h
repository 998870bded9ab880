// The shell's plugins and the page-facing commands they add ("plugin:<name>|<command>").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/deep_link.h"
#include "shell/dialogs.h"
#include "shell/opener.h"
#include "shell/router.h"
#include "shell/store.h"

namespace tovik::shell {

struct Plugins {
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<StoreRegistry> stores;
  std::shared_ptr<DeepLinks> deep_links;
  // The configuration's version text, answered by "plugin:app|version"; empty: that command is not there.
  std::string app_version;
};

// Adds the commands of every plugin present.
void register_plugin_commands(PluginCommands& commands, std::shared_ptr<Plugins> plugins);

}  // namespace tovik::shell
