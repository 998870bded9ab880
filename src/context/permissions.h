// Which window may call which of the shell's and plugins' page commands: the permission manifests, the grant
// table resolved from the per-window grants, and the command authority the shell consults for every request.
// Everything here is fixed when the program is built and constructed from constants with the context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tovik::context {

// A JSON-like scope entry (the opener's are maps such as {"url": "https://*"}).
using ScopeValue = nlohmann::json;

struct Permission {
  std::string identifier;          // equal to its key in the manifest
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<std::string> description;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // unset: valid everywhere
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission names of the same manifest ("allow-get"), or full identifiers of others ("core:window:default").
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifest key ("core:window", "opener") -> manifest.
using PermissionManifests = std::map<std::string, PermissionManifest>;

// A shell-style glob over labels and addresses: "*" matches any run of characters, "?" any one character,
// "\" makes the next character literal.
class Glob {
 public:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }
  friend bool operator==(const Glob&, const Glob&) = default;

 private:
  std::string pattern_;
};

// The page a request comes from: the application's own page, or a remote one with its address.
struct PageOrigin {
  bool local = true;
  std::string url;  // remote only
  static PageOrigin own() { return {}; }
  static PageOrigin remote(std::string url) { return {false, std::move(url)}; }
};

struct CommandGrant {
  bool local = true;                   // granted to the application's own page
  std::optional<Glob> remote_url;      // for a remote grant: the pages it covers
  std::vector<Glob> windows;           // matched against the calling window's label
  std::vector<Glob> webviews;          // matched against the calling web view's label
  std::optional<std::uint64_t> scope;  // into the command scopes

  bool matches(std::string_view window, std::string_view webview, const PageOrigin& origin) const;
};

struct ScopeLists {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct GrantTable {
  bool app_commands_checked = false;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;  // "plugin:window|set_size" -> grants
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;  // plugin key -> scope
};

// The permission identifiers granted to one window.
struct WindowGrants {
  std::string window;
  std::vector<std::string> permissions;
};

// The shell's and plugins' manifests as this build knows them.
PermissionManifests builtin_permission_manifests();
// What each window is granted ("tray-menu" has no entry: it is granted nothing).
std::vector<WindowGrants> builtin_window_grants();

// Expands every granted identifier (sets recursively, in member order) and files its commands and scopes. An
// identifier that names no permission or set is an error.
Result<GrantTable> build_grant_table(const PermissionManifests& manifests, std::span<const WindowGrants> grants);

// The key a manifest's command goes by in the grant table: "plugin:" + key without "core:" + "|" + command.
std::string command_key(std::string_view manifest_key, std::string_view command);

// True when the value is allowed by the scope: no deny entry and at least one allow entry has field, and the
// glob under field matches value.
bool scope_allows(const ScopeLists& scope, std::string_view field, std::string_view value);

class CommandAuthority {
 public:
  CommandAuthority() = default;  // grants nothing
  CommandAuthority(PermissionManifests manifests, GrantTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  // The grants under the command name that match the caller, or nothing when the command is denied to it or no
  // grant matches.
  std::optional<std::vector<CommandGrant>> resolve(std::string_view command, std::string_view window,
                                                   std::string_view webview, const PageOrigin& origin) const;

  // The global scope of a plugin key ("opener"); nullptr when it has none.
  const ScopeLists* global_scope(std::string_view plugin) const;
  const ScopeLists* command_scope(std::uint64_t id) const;

  bool app_commands_checked() const { return table_.app_commands_checked; }
  const PermissionManifests& manifests() const { return manifests_; }
  const GrantTable& table() const { return table_; }

 private:
  PermissionManifests manifests_;
  GrantTable table_;
};

// The manifests, then the grant table, then the authority, for this build.
std::shared_ptr<const CommandAuthority> builtin_command_authority();

}  // namespace tovik::context
