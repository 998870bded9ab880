/*
 * Decides whether a page's call may run and who runs it. A posted text enters at
 * route_posted_call, becomes an Invocation and goes on to route_invocation, which checks it,
 * attaches the grants and authority, and hands it to a plugin command or the dispatcher. The check
 * must come before either hand-over, since handlers read what is attached after it.
 */
#include "shell/router.h"

#include "shell/bridge_script.h"
#include "shell/origin.h"

namespace tovik::shell {

constexpr std::string_view kPluginPrefix = "plugin:";

void PluginCommands::add(std::string key, PluginCommand command) {
  // Must precede the move of key below. A key without the prefix is stored but registers no
  // module; adding a key again replaces its command.
  if (auto name = split_plugin_name(key)) modules_.insert(name->module);
  commands_[std::move(key)] = std::move(command);
}

void PluginCommands::add_module(std::string name) { modules_.insert(std::move(name)); }

const PluginCommand* PluginCommands::find(std::string_view key) const {
  auto it = commands_.find(key);
  return it == commands_.end() ? nullptr : &it->second;
}

bool PluginCommands::has_module(std::string_view name) const { return modules_.contains(name); }

std::optional<PluginName> split_plugin_name(std::string_view command) {
  if (!command.starts_with(kPluginPrefix)) return std::nullopt;
  std::string_view rest = command.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  PluginName name;
  name.module = std::string(rest.substr(0, bar));
  if (bar != std::string_view::npos) {
    std::string_view tail = rest.substr(bar + 1);
    name.command = std::string(tail.substr(0, tail.find('|')));
  }
  return name;
}

context::PageOrigin page_origin(const Invocation& inv) {
  // Compares the exact text: a trailing slash or another letter case already makes the origin
  // remote.
  if (inv.origin == app_origin()) return context::PageOrigin::own();
  return context::PageOrigin::remote(inv.origin);
}

Result<std::vector<context::CommandGrant>> check_invocation(const context::CommandAuthority& authority,
                                                            const Invocation& inv) {
  auto refused = [&] { return fail("Command {} not allowed by ACL", inv.command); };
  // A frame inside a page may be anyone's; only the page itself speaks for its origin.
  if (!inv.top_frame) return refused();
  const auto origin = page_origin(inv);
  // Each window has one web view, under the window's label.
  auto grants = authority.resolve(inv.command, inv.window, inv.window, origin);
  if (grants) return std::move(*grants);
  const bool shell_command = inv.command.starts_with(kPluginPrefix);
  // Without a grant one case still passes: an application command from the own page while the
  // table does not check application commands. Its empty list means allowed, unlike the error. A
  // "plugin:" name is refused here even if no such plugin exists.
  if (shell_command || !origin.local || authority.app_commands_checked()) return refused();
  return std::vector<context::CommandGrant>{};
}

namespace {

// A null authority grants nothing.
const std::shared_ptr<const context::CommandAuthority>& table_of(
    const std::shared_ptr<const context::CommandAuthority>& authority) {
  // Built once and kept, so the returned reference stays valid; otherwise it refers to the
  // caller's pointer, which must outlive its use.
  static const auto nothing_granted = std::make_shared<const context::CommandAuthority>();
  return authority ? authority : nothing_granted;
}

}  // namespace

void route_invocation(Shell& shell, const std::shared_ptr<const context::CommandAuthority>& authority,
                      const PluginCommands& plugins, const Dispatcher& dispatcher, Invocation inv,
                      Responder responder) {
  const auto& table = table_of(authority);
  auto grants = check_invocation(*table, inv);
  if (!grants) return responder.respond(std::unexpected(std::move(grants.error())));
  inv.grants = std::move(*grants);
  // Shares ownership, so the table lives as long as the invocation does, even if the dispatcher
  // keeps it.
  inv.authority = table;

  if (auto name = split_plugin_name(inv.command)) {
    // The key is rebuilt from the parts: "plugin:store" looks for "plugin:store|".
    if (const auto* command = plugins.find(std::string(kPluginPrefix) + name->module + "|" + name->command)) {
      (*command)(shell, inv, responder);
      return;
    }
    if (!plugins.has_module(name->module)) return responder.reject("plugin " + name->module + " not found");
    return responder.reject("Command " + name->command + " not found");
  }
  // Plugin names never get here, as the branch above always returns. Calling an empty
  // std::function would throw, hence the test.
  if (dispatcher) {
    dispatcher(shell, std::move(inv), std::move(responder));
    return;
  }
  responder.reject("Command " + inv.command + " not found");
}

void route_posted_call(Shell& shell, const std::shared_ptr<const context::CommandAuthority>& authority,
                       const PluginCommands& plugins, const Dispatcher& dispatcher, std::string window,
                       std::string origin, std::string_view text, std::string_view frame_key, Responder responder) {
  Invocation inv;
  inv.window = std::move(window);
  inv.origin = std::move(origin);
  inv.top_frame = has_frame_key(text, frame_key);
  // The own page's top frame skips this early check because route_invocation makes the same one
  // after the full read. Other callers that pass are read again in full and checked a second time
  // there.
  if (!inv.top_frame || !page_origin(inv).local) {
    auto head = read_posted_command(text, frame_key);
    if (!head) return responder.respond(std::unexpected(std::move(head.error())));
    inv.command = std::move(head->command);
    auto grants = check_invocation(*table_of(authority), inv);
    if (!grants) return responder.respond(std::unexpected(std::move(grants.error())));
  }
  auto call = read_posted_call(text, frame_key);
  if (!call) return responder.respond(std::unexpected(std::move(call.error())));
  inv.command = std::move(call->command);
  inv.args = std::move(call->args);
  route_invocation(shell, authority, plugins, dispatcher, std::move(inv), std::move(responder));
}

}  // namespace tovik::shell
