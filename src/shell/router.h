// Routes a page's call. Every call is first checked against the permission table: a shell or plugin command
// ("plugin:<name>|<command>") runs only with a grant for the calling window, and nothing from a page that is not
// the application's own (or from a frame inside a page) runs at all. Then shell and plugin commands go to their
// module, everything else to the application's dispatcher; a name nobody knows is answered "Command {} not found".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "context/permissions.h"
#include "shell/shell.h"

namespace tovik::shell {

using PluginCommand = std::function<void(Shell&, Invocation&, Responder&)>;

class PluginCommands {
 public:
  // key: "plugin:store|get"; registers the module ("store") too.
  void add(std::string key, PluginCommand command);
  // A module or plugin that is there even where none of its commands is.
  void add_module(std::string name);
  const PluginCommand* find(std::string_view key) const;
  bool has_module(std::string_view name) const;

 private:
  std::map<std::string, PluginCommand, std::less<>> commands_;
  std::set<std::string, std::less<>> modules_;
};

// A shell or plugin command name taken apart: "plugin:window|set_size" -> ("window", "set_size"). The command is
// empty when there is no "|"; pieces after a second "|" are ignored.
struct PluginName {
  std::string module;
  std::string command;
};
std::optional<PluginName> split_plugin_name(std::string_view command);

// The page a call comes from: the application's own only when its origin is the embedded page's own.
context::PageOrigin page_origin(const Invocation& inv);

// The shell's check of one call: the grants that let it through (none for the application's own commands from
// its own page), or the refusal "Command {} not allowed by ACL" with the name as sent.
Result<std::vector<context::CommandGrant>> check_invocation(const context::CommandAuthority& authority,
                                                            const Invocation& inv);

// Checks the call, then hands it on; every refusal is answered through the responder. A null authority grants
// nothing.
void route_invocation(Shell& shell, const std::shared_ptr<const context::CommandAuthority>& authority,
                      const PluginCommands& plugins, const Dispatcher& dispatcher, Invocation inv, Responder responder);

// Takes one text a page posted (shell/bridge_script.h) from `window` showing a page of `origin`, and routes it as
// route_invocation does. A call from a frame without the top frame's key, or from a page that is not the
// application's own, is checked before its arguments are read: only its command is read for the check (and the
// refusal's text), and nothing of a refused call's arguments is ever built. A text that is not a call is
// answered kNotACall.
void route_posted_call(Shell& shell, const std::shared_ptr<const context::CommandAuthority>& authority,
                       const PluginCommands& plugins, const Dispatcher& dispatcher, std::string window,
                       std::string origin, std::string_view text, std::string_view frame_key, Responder responder);

}  // namespace tovik::shell
