/*
 * Turns fixed tables of command names into the rules that decide whether a given window may call a
 * given page command. The name tables become permission manifests, the per-window identifiers are
 * expanded against those manifests into single permissions, and each permission is filed in a
 * grant table under its command key. Manifests must be complete before the table is built, because
 * an identifier that resolves to nothing fails the whole build. At request time the authority only
 * reads that table: denials are checked first, then grants, and scope lookups hand out pointers
 * into it.
 */
#include "context/permissions.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tovik::context {
namespace {

using Names = std::span<const std::string_view>;

// The commands of each core module and plugin, and the members of its default set. Every manifest but "core"
// holds "allow-<command>" and "deny-<command>" for each command ("_" written "-"), plus the extras below.
constexpr std::array<std::string_view, 15> kAppCommands = {"version",
                                                           "name",
                                                           "shell_version",
                                                           "identifier",
                                                           "bundle_type",
                                                           "register_listener",
                                                           "remove_listener",
                                                           "supports_multiple_windows",
                                                           "app_hide",
                                                           "app_show",
                                                           "default_window_icon",
                                                           "set_app_theme",
                                                           "set_dock_visibility",
                                                           "data_store_identifiers",
                                                           "remove_data_store"};
// Each name here must also be in kAppCommands. A default member without a matching "allow-"
// permission makes expand fail, and builtin_command_authority then throws.
constexpr std::array<std::string_view, 8> kAppDefault = {"version",         "name",
                                                         "shell_version",   "identifier",
                                                         "bundle_type",     "register_listener",
                                                         "remove_listener", "supports_multiple_windows"};

constexpr std::array<std::string_view, 4> kEventCommands = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::array<std::string_view, 5> kImageCommands = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::array<std::string_view, 22> kMenuCommands = {"new",
                                                            "append",
                                                            "prepend",
                                                            "insert",
                                                            "remove",
                                                            "remove_at",
                                                            "items",
                                                            "get",
                                                            "popup",
                                                            "create_default",
                                                            "set_as_app_menu",
                                                            "set_as_window_menu",
                                                            "text",
                                                            "set_text",
                                                            "is_enabled",
                                                            "set_enabled",
                                                            "set_accelerator",
                                                            "set_as_windows_menu_for_nsapp",
                                                            "set_as_help_menu_for_nsapp",
                                                            "is_checked",
                                                            "set_checked",
                                                            "set_icon"};

constexpr std::array<std::string_view, 8> kPathCommands = {"resolve_directory", "resolve", "normalize", "join",
                                                           "dirname",           "extname", "basename",  "is_absolute"};

constexpr std::array<std::string_view, 1> kResourcesCommands = {"close"};

constexpr std::array<std::string_view, 12> kTrayCommands = {"new",
                                                            "get_by_id",
                                                            "remove_by_id",
                                                            "set_icon",
                                                            "set_menu",
                                                            "set_tooltip",
                                                            "set_title",
                                                            "set_visible",
                                                            "set_temp_dir_path",
                                                            "set_icon_as_template",
                                                            "set_icon_with_as_template",
                                                            "set_show_menu_on_left_click"};

constexpr std::array<std::string_view, 18> kWebviewCommands = {"get_all_webviews",
                                                               "webview_position",
                                                               "webview_size",
                                                               "internal_toggle_devtools",
                                                               "create_webview_window",
                                                               "create_webview",
                                                               "webview_close",
                                                               "webview_hide",
                                                               "webview_show",
                                                               "set_webview_size",
                                                               "set_webview_position",
                                                               "set_webview_focus",
                                                               "set_webview_zoom",
                                                               "set_webview_background_color",
                                                               "set_webview_auto_resize",
                                                               "print",
                                                               "reparent",
                                                               "clear_all_browsing_data"};
constexpr std::array<std::string_view, 4> kWebviewDefault = {"get_all_webviews", "webview_position", "webview_size",
                                                             "internal_toggle_devtools"};

// The array size is written by hand: 28 queries plus 50 operations. An extra name fails to
// compile, but a size larger than the list leaves empty names at the end, which would become
// permissions called "allow-" and "deny-".
constexpr std::array<std::string_view, 78> kWindowCommands = {
    // queries (the default set)
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen",
    "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable", "is_minimizable",
    "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
    "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
    "internal_toggle_maximize",
    // operations
    "create", "close", "destroy", "show", "hide", "minimize", "unminimize", "maximize", "unmaximize", "toggle_maximize",
    "center", "set_focus", "set_focusable", "set_size", "set_min_size", "set_max_size", "set_size_constraints",
    "set_position", "set_fullscreen", "set_simple_fullscreen", "set_always_on_top", "set_always_on_bottom",
    "set_ignore_cursor_events", "start_dragging", "start_resize_dragging", "set_title", "set_resizable",
    "set_maximizable", "set_minimizable", "set_closable", "set_enabled", "set_decorations", "set_shadow", "set_effects",
    "set_visible_on_all_workspaces", "set_content_protected", "set_skip_taskbar", "set_cursor_grab",
    "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_icon", "set_progress_bar", "set_badge_count",
    "set_badge_label", "set_overlay_icon", "set_title_bar_style", "set_theme", "set_background_color",
    "request_user_attention"};
// A view of the first 28 entries, ending at "internal_toggle_maximize". A query added to or
// removed from that block must change this count too, or "create" slips into the default set or a
// query drops out.
constexpr Names kWindowDefault = Names(kWindowCommands).first(28);

constexpr std::array<std::string_view, 4> kDeepLinkCommands = {"get_current", "register", "unregister",
                                                               "is_registered"};
// The other three commands have to be granted by name; "deep-link:default" covers only reading the
// current link.
constexpr std::array<std::string_view, 1> kDeepLinkDefault = {"get_current"};

constexpr std::array<std::string_view, 3> kDialogCommands = {"message", "save", "open"};
constexpr std::array<std::string_view, 3> kOpenerCommands = {"open_url", "open_path", "reveal_item_in_dir"};
// "open_path" is left out, so a window needs "opener:allow-open-path" besides "opener:default" to
// call it.
constexpr std::array<std::string_view, 2> kOpenerDefault = {"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 2> kProcessCommands = {"exit", "restart"};

constexpr std::array<std::string_view, 14> kStoreCommands = {"load",    "get_store", "set",    "get",  "has",
                                                             "delete",  "clear",     "reset",  "keys", "values",
                                                             "entries", "length",    "reload", "save"};

// The updater has no page commands and so no permissions: the page updates the application through the
// application's own update commands, which check every installer against the updater's key.

// The URLs the opener may open.
constexpr std::array<std::string_view, 4> kOpenerUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

// One row per generated manifest. The spans only point at the arrays above, so those arrays need
// static lifetime.
struct ModuleTable {
  std::string_view key;
  Names commands;
  Names default_commands;  // the default set: "allow-" of each, in this order
};

// Where a module lists the same array twice, its default set grants every command it has. The
// empty defaults of "dialog" and "opener" are filled in by builtin_permission_manifests, since
// their sets hold members that no command name produces.
const std::array<ModuleTable, 14> kModules = {{
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventCommands},
    {"core:image", kImageCommands, kImageCommands},
    {"core:menu", kMenuCommands, kMenuCommands},
    {"core:path", kPathCommands, kPathCommands},
    {"core:resources", kResourcesCommands, kResourcesCommands},
    {"core:tray", kTrayCommands, kTrayCommands},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"deep-link", kDeepLinkCommands, kDeepLinkDefault},
    {"dialog", kDialogCommands, {}},
    {"opener", kOpenerCommands, {}},
    {"process", kProcessCommands, kProcessCommands},
    {"store", kStoreCommands, kStoreCommands},
}};

// Full identifiers, because each one leads to another manifest. The list matches the nine "core:"
// rows of kModules; a new core module stays out of "core:default" until it is added here as well.
constexpr std::array<std::string_view, 9> kCoreDefault = {
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};

// Used for permission names only: "set_size" gives "allow-set-size", while the command stored
// inside the permission keeps its underscores, as the grant table's keys need.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string allow_name(std::string_view command) { return "allow-" + dashed(command); }

// Leaves the scopes and platforms unset, so the permission is valid everywhere and carries no
// limits on arguments.
Permission command_permission(std::string name, std::vector<std::string> allow, std::vector<std::string> deny) {
  Permission p;
  p.identifier = std::move(name);
  p.allow = std::move(allow);
  p.deny = std::move(deny);
  return p;
}

// Both permissions name the same command, one in its allow list and one in its deny list. In each
// emplace the key is copied out before the permission is moved, as a pair initialises its first
// member before its second. A repeated command leaves the earlier entry in place.
void add_command_pair(PermissionManifest& m, std::string_view command) {
  std::string c(command);
  auto allow = command_permission(allow_name(command), {c}, {});
  auto deny = command_permission("deny-" + dashed(command), {}, {c});
  m.permissions.emplace(allow.identifier, std::move(allow));
  m.permissions.emplace(deny.identifier, std::move(deny));
}

PermissionSet default_set(std::vector<std::string> members) { return PermissionSet{"default", "", std::move(members)}; }

std::vector<std::string> allow_names(Names commands) {
  std::vector<std::string> out;
  for (auto c : commands) out.push_back(allow_name(c));
  return out;
}

// Splits a full identifier at its last colon: "core:window:allow-close" -> ("core:window", "allow-close").
std::pair<std::string_view, std::string_view> split_identifier(std::string_view id) {
  // Without a colon, rfind gives npos and npos + 1 wraps to 0, so both halves would be the whole
  // string. Callers therefore check for a colon first. The results are views into id and last no
  // longer than it does.
  auto colon = id.rfind(':');
  return {id.substr(0, colon), id.substr(colon + 1)};
}

// Compared with a permission's platform list in build_grant_table. The built-in permissions set no
// such list, so they all pass.
constexpr std::string_view kThisPlatform = "linux";

// Expands one identifier into the permissions it stands for, in member order.
Result<void> expand(const PermissionManifests& manifests, std::string_view manifest_key, std::string_view name,
                    std::vector<std::pair<std::string_view, const Permission*>>& out, int depth) {
  // Stops sets that contain each other from recursing forever. The built-in data stays far below
  // the limit: "core:default" is depth 0, "core:path:default" depth 1 and "allow-resolve" depth 2.
  if (depth > 16) return fail("permission sets nest too deeply at {}:{}", manifest_key, name);
  auto m = manifests.find(std::string(manifest_key));
  if (m == manifests.end()) return fail("unknown permission {}:{}", manifest_key, name);
  const PermissionManifest& manifest = m->second;
  const PermissionSet* set = nullptr;
  // Sets are looked up before single permissions, so a set hides a permission of the same name.
  // "default" falls through to the named sets when the manifest has no default set.
  if (name == "default" && manifest.default_set) set = &*manifest.default_set;
  if (!set) {
    if (auto s = manifest.permission_sets.find(std::string(name)); s != manifest.permission_sets.end())
      set = &s->second;
  }
  if (set) {
    for (const auto& member : set->permissions) {
      // A bare member belongs to the manifest that holds the set; one with a colon restarts in
      // another manifest. For example, "core:window:default" becomes the key "core:window" and the
      // name "default".
      auto [key, member_name] = member.find(':') == std::string::npos
                                    ? std::pair{manifest_key, std::string_view(member)}
                                    : split_identifier(member);
      TRY(expand(manifests, key, member_name, out, depth + 1));
    }
    return {};
  }
  auto p = manifest.permissions.find(std::string(name));
  if (p == manifest.permissions.end()) return fail("unknown permission {}:{}", manifest_key, name);
  // Stores the manifest's own key, not manifest_key, which may view a caller's string. The key and
  // the pointer both refer into manifests, so out is valid only while that map is alive and
  // unchanged. Nothing removes duplicates, and after a failure out may hold part of the members.
  out.emplace_back(m->first, &p->second);
  return {};
}

// Walks both strings once and remembers only the latest star, retrying from there on a mismatch.
// With "*bc" on "bbc", the first "b" matches, "c" fails against the second "b", so the star takes
// one character and "bc" then matches the rest. The comparison is case-sensitive, and a star also
// crosses "/".
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing; resume marks where its run would grow from.
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size()) {
      char want = pattern[p];
      // A backslash at the very end of the pattern has nothing to escape and matches itself. An
      // escaped star never reaches the star branch above, because p stands on the backslash and
      // then moves past both characters.
      bool escaped = want == '\\' && p + 1 < pattern.size();
      if (escaped) want = pattern[p + 1];
      if ((!escaped && want == '?') || want == text[t]) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // Lets the latest star take one more character and tries the pattern after it again. Earlier
    // stars need no retry, since the latest one can absorb whatever they would have.
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up and trailing stars have matched the empty run. Anything still left in the
  // pattern needed more text, so "*" matches an empty text but "?" does not.
  return p == pattern.size();
}

}  // namespace

bool Glob::matches(std::string_view text) const { return glob_match(pattern_, text); }

// The origin has to fit first: a remote grant with no remote_url matches no page, and a local
// grant ignores the address. After that one matching label is enough, web view or window. A grant
// with both lists empty matches nobody.
bool CommandGrant::matches(std::string_view window, std::string_view webview, const PageOrigin& origin) const {
  if (local != origin.local) return false;
  if (!local && !(remote_url && remote_url->matches(origin.url))) return false;
  for (const auto& g : webviews)
    if (g.matches(webview)) return true;
  for (const auto& g : windows)
    if (g.matches(window)) return true;
  return false;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // Drops the five characters of "core:", so "core:window" and "set_size" give
  // "plugin:window|set_size". A plugin keyed plainly "window" would share those entries, so keys
  // must stay distinct after the prefix is removed.
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return fmt::format("plugin:{}|{}", manifest_key, command);
}

PermissionManifests builtin_permission_manifests() {
  PermissionManifests manifests;
  {
    // "core" has no commands of its own, only a default set that points at the other core
    // manifests.
    PermissionManifest core;
    core.default_set = default_set({kCoreDefault.begin(), kCoreDefault.end()});
    manifests.emplace("core", std::move(core));
  }
  for (const auto& module : kModules) {
    PermissionManifest m;
    for (auto c : module.commands) add_command_pair(m, c);
    // With no default commands the set stays unset, so "default" would be an unknown permission
    // there until one is assigned.
    if (!module.default_commands.empty()) m.default_set = default_set(allow_names(module.default_commands));
    manifests.emplace(std::string(module.key), std::move(m));
  }

  // The dialog's "ask" and "confirm" are both message boxes.
  auto& dialog = manifests.at("dialog");
  // The aliases carry the command "message", so they all file under "plugin:dialog|message".
  // Granting "deny-ask" would therefore deny every message box, not just questions.
  for (std::string_view alias : {"ask", "confirm"}) {
    auto allow = command_permission("allow-" + std::string(alias), {"message"}, {});
    auto deny = command_permission("deny-" + std::string(alias), {}, {"message"});
    dialog.permissions.emplace(allow.identifier, std::move(allow));
    dialog.permissions.emplace(deny.identifier, std::move(deny));
  }
  dialog.default_set = default_set({"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"});

  // The opener's address scope: a permission of no command, only a scope.
  auto& opener = manifests.at("opener");
  Permission urls;
  urls.identifier = "allow-default-urls";
  // Makes the scope present while allow and deny stay empty. That combination is what
  // build_grant_table files as a global scope for the plugin.
  urls.scope_allow.emplace();
  // The inner pair is read as a key and a value, giving an object such as {"url": "tel:*"}.
  // scope_allows skips entries that are not objects.
  for (auto u : kOpenerUrls) urls.scope_allow->push_back(ScopeValue{{"url", u}});
  opener.permissions.emplace(urls.identifier, std::move(urls));
  auto members = allow_names(kOpenerDefault);
  members.push_back("allow-default-urls");
  opener.default_set = default_set(std::move(members));
  return manifests;
}

// The labels end up as glob patterns, so a "*" or "?" in one would match other windows too.
// "core:default" already brings the whole event, image, menu, path, resources and tray command
// sets; the named "core:window" entries add operations beyond the queries.
std::vector<WindowGrants> builtin_window_grants() {
  return {
      {"main",
       {"core:default", "core:webview:allow-create-webview-window", "core:window:allow-close",
        "core:window:allow-minimize", "core:window:allow-maximize", "core:window:allow-unmaximize",
        "core:window:allow-set-fullscreen", "core:window:allow-start-dragging", "deep-link:default", "dialog:default",
        "opener:default", "opener:allow-open-path", "process:default", "store:default"}},
      {"pet-overlay",
       {"core:default", "core:window:allow-close", "core:window:allow-hide", "core:window:allow-show",
        "core:window:allow-set-always-on-top", "core:window:allow-set-focus",
        "core:window:allow-set-ignore-cursor-events", "core:window:allow-set-position", "core:window:allow-set-size",
        "core:window:allow-start-dragging", "store:default"}},
  };
}

// The finished table owns copies of all names and scopes and keeps nothing that points into
// manifests or grants. The first bad identifier ends the build with an error and no table.
Result<GrantTable> build_grant_table(const PermissionManifests& manifests, std::span<const WindowGrants> grants) {
  GrantTable table;
  std::uint64_t next_scope = 0;
  for (const auto& window : grants) {
    for (const auto& id : window.permissions) {
      if (id.find(':') == std::string::npos) return fail("permission identifier without a plugin key: {}", id);
      auto [key, name] = split_identifier(id);
      std::vector<std::pair<std::string_view, const Permission*>> expanded;
      TRY_CTX(expand(manifests, key, name, expanded, 0), fmt::format("grants of window {}", window.window));
      for (const auto& [manifest_key, p] : expanded) {
        // An unset platform list means everywhere, while a list that is present but empty matches
        // no platform and skips the permission.
        if (p->platforms && std::find(p->platforms->begin(), p->platforms->end(), kThisPlatform) == p->platforms->end())
          continue;
        const bool has_scope = p->scope_allow || p->scope_deny;
        // A permission without commands can only contribute a scope. Entries from each grant are
        // appended to one list per plugin, under the full manifest key with any "core:" kept, and
        // that list does not record which window they came from.
        if (p->allow.empty() && p->deny.empty()) {
          if (!has_scope) continue;
          auto& global = table.global_scopes[std::string(manifest_key)];
          if (p->scope_allow) global.allow.insert(global.allow.end(), p->scope_allow->begin(), p->scope_allow->end());
          if (p->scope_deny) global.deny.insert(global.deny.end(), p->scope_deny->begin(), p->scope_deny->end());
          continue;
        }
        std::optional<std::uint64_t> scope;
        if (has_scope) {
          // One id is used up per expanded permission, and all its commands share it; the same
          // scoped permission granted to two windows gets two ids. The built-in permissions never
          // have both commands and a scope, so their table has no command scopes.
          scope = next_scope++;
          // A missing side becomes an empty list. With an empty allow list, scope_allows returns
          // false for every value.
          table.command_scopes[*scope] = ScopeLists{p->scope_allow.value_or(std::vector<ScopeValue>{}),
                                                    p->scope_deny.value_or(std::vector<ScopeValue>{})};
        }
        // local stays true and remote_url and webviews stay empty, so these grants serve only the
        // application's own page and match by window label alone.
        auto grant = [&] {
          CommandGrant g;
          g.windows.emplace_back(window.window);
          g.scope = scope;
          return g;
        };
        // Grants pile up under a command: "store:default" is given to both windows, so
        // "plugin:store|get" ends up with two entries, one for each label.
        for (const auto& c : p->allow) table.allowed[command_key(manifest_key, c)].push_back(grant());
        for (const auto& c : p->deny) table.denied[command_key(manifest_key, c)].push_back(grant());
      }
    }
  }
  return table;
}

bool scope_allows(const ScopeLists& scope, std::string_view field, std::string_view value) {
  auto hit = [&](const ScopeValue& entry) {
    if (!entry.is_object()) return false;
    auto f = entry.find(std::string(field));
    return f != entry.end() && f->is_string() && glob_match(f->get_ref<const std::string&>(), value);
  };
  for (const auto& d : scope.deny)
    if (hit(d)) return false;
  for (const auto& a : scope.allow)
    if (hit(a)) return true;
  return false;
}

std::optional<std::vector<CommandGrant>> CommandAuthority::resolve(std::string_view command, std::string_view window,
                                                                   std::string_view webview,
                                                                   const PageOrigin& origin) const {
  // One matching denial ends the lookup, whatever grants exist for the same caller. A denial that
  // matches only another window has no effect here.
  if (auto d = table_.denied.find(command); d != table_.denied.end()) {
    for (const auto& g : d->second)
      if (g.matches(window, webview, origin)) return std::nullopt;
  }
  auto a = table_.allowed.find(command);
  if (a == table_.allowed.end()) return std::nullopt;
  // Collects every match, since each grant may carry its own scope id. For "main",
  // "plugin:dialog|message" yields three grants, from "allow-ask", "allow-confirm" and
  // "allow-message"; for "pet-overlay" it yields none.
  std::vector<CommandGrant> found;
  for (const auto& g : a->second)
    if (g.matches(window, webview, origin)) found.push_back(g);
  // Keeps the result simple for callers: a returned list always has at least one grant. The grants
  // are copies and do not depend on the table.
  if (found.empty()) return std::nullopt;
  return found;
}

// Takes the full manifest key, not the shortened form used in command keys. The pointer is into
// this object's table, so it must not outlive the authority.
const ScopeLists* CommandAuthority::global_scope(std::string_view plugin) const {
  auto it = table_.global_scopes.find(plugin);
  return it == table_.global_scopes.end() ? nullptr : &it->second;
}

// Expects the id found in a grant's scope; an unknown id gives nullptr. The pointer has the same
// lifetime as the one from global_scope.
const ScopeLists* CommandAuthority::command_scope(std::uint64_t id) const {
  auto it = table_.command_scopes.find(id);
  return it == table_.command_scopes.end() ? nullptr : &it->second;
}

std::shared_ptr<const CommandAuthority> builtin_command_authority() {
  auto manifests = builtin_permission_manifests();
  auto grants = builtin_window_grants();
  auto table = build_grant_table(manifests, grants);
  // Fixed data: a failure here is a mistake in the tables above, caught by the tests.
  if (!table) throw std::logic_error("built-in permission table: " + table.error().text());
  // The manifests can be moved only now, after build_grant_table has finished reading them. The
  // shared object is const, so its holders can look up but not change the table.
  return std::make_shared<const CommandAuthority>(std::move(manifests), std::move(*table));
}

}  // namespace tovik::context
