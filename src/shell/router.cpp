#include "shell/router.h"

namespace tovik::shell {

void PluginCommands::add(std::string key, PluginCommand command) { commands_[std::move(key)] = std::move(command); }

const PluginCommand* PluginCommands::find(std::string_view key) const {
  auto it = commands_.find(key);
  return it == commands_.end() ? nullptr : &it->second;
}

void route_invocation(Shell& shell, const PluginCommands& plugins, const Dispatcher& dispatcher, Invocation inv,
                      Responder responder) {
  if (inv.command.starts_with("plugin:")) {
    if (const auto* command = plugins.find(inv.command)) {
      (*command)(shell, inv, responder);
      return;
    }
    responder.reject("Command " + inv.command + " not found");
    return;
  }
  if (dispatcher) {
    dispatcher(shell, std::move(inv), std::move(responder));
    return;
  }
  responder.reject("Command " + inv.command + " not found");
}

}  // namespace tovik::shell
