// Routes a page's call: "plugin:<name>|<command>" to the shell's plugins, everything else to the application's
// dispatcher. A name nobody knows is answered "Command {} not found".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tovik::shell {

using PluginCommand = std::function<void(Shell&, Invocation&, Responder&)>;

class PluginCommands {
 public:
  // key: "plugin:store|get"
  void add(std::string key, PluginCommand command);
  const PluginCommand* find(std::string_view key) const;

 private:
  std::map<std::string, PluginCommand, std::less<>> commands_;
};

void route_invocation(Shell& shell, const PluginCommands& plugins, const Dispatcher& dispatcher, Invocation inv,
                      Responder responder);

}  // namespace tovik::shell
