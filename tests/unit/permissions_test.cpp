/*
 * Checks the built-in permission data, its expansion into a table of commands per window, and the
 * lookup that decides a call. Manifests hold the permissions of each module; build_grant_table
 * turns the identifiers granted to a window into keys such as plugin:store|get, and
 * CommandAuthority matches command, window, webview and origin against them. Tests of the built-in
 * data share one authority and only read it, while those that need other data change a copy or
 * build a table by hand. The expected counts are exact, so a change to the built-in permissions or
 * grants has to be matched here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "context/app_config.h"
#include "context/permissions.h"

namespace tovik::context {
namespace {

// Built on first use and kept for the whole run, so references into its table stay valid across
// tests.
const CommandAuthority& builtin() {
  static const auto authority = builtin_command_authority();
  return *authority;
}

// The command keys a window is granted, from the built table.
std::set<std::string> keys_of(std::string_view window) {
  // Uses the label for both window and webview and asks as the application's own page. Denied
  // entries are not looked at, which is right only while the built-in table has none; a test below
  // checks that. The result is a sorted set, as the set algorithms below need.
  std::set<std::string> out;
  for (const auto& [key, grants] : builtin().table().allowed)
    for (const auto& g : grants)
      if (g.matches(window, window, PageOrigin::own())) out.insert(key);
  return out;
}

// Builds full keys from short names: "window" with "hide" gives plugin:window|hide. The "core:"
// prefix of the manifest names is not part of a key.
std::set<std::string> keys(std::string_view module, std::initializer_list<std::string_view> commands) {
  std::set<std::string> out;
  for (auto c : commands) out.insert(fmt::format("plugin:{}|{}", module, c));
  return out;
}

TEST(PermissionTable, ManifestsHaveTheirPermissionCounts) {
  // Compared as a list, so the order must be that of the manifest map, sorted by name. The counts
  // add up to the 383 checked at the end.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"core", 0},       {"core:app", 30},      {"core:event", 8}, {"core:image", 10},   {"core:menu", 44},
      {"core:path", 16}, {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36}, {"core:window", 156},
      {"deep-link", 8},  {"dialog", 10},        {"opener", 7},     {"process", 4},       {"store", 28}};
  const auto& manifests = builtin().manifests();
  std::vector<std::pair<std::string, size_t>> actual;
  size_t total = 0;
  for (const auto& [key, m] : manifests) {
    actual.emplace_back(key, m.permissions.size());
    total += m.permissions.size();
    for (const auto& [name, p] : m.permissions) {
      EXPECT_EQ(p.identifier, name);
      // A platform list could make the expansion skip a permission, so its absence keeps the
      // counts below the same on each system.
      EXPECT_FALSE(p.platforms) << key << ":" << name;
      // Every permission but the opener's address scope allows or denies exactly one command.
      if (key == "opener" && name == "allow-default-urls") continue;
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << key << ":" << name;
      EXPECT_FALSE(p.scope_allow || p.scope_deny) << key << ":" << name;
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(total, 383u);
  EXPECT_FALSE(manifests.contains("updater"));  // no page commands, so nothing to grant
}

TEST(PermissionTable, PermissionsFollowTheNamingRule) {
  const auto& window = builtin().manifests().at("core:window");
  // The prefix picks the list, and hyphens in the rest become underscores:
  // allow-set-ignore-cursor-events allows set_ignore_cursor_events and denies nothing.
  const auto& allow = window.permissions.at("allow-set-ignore-cursor-events");
  EXPECT_EQ(allow.allow, std::vector<std::string>{"set_ignore_cursor_events"});
  EXPECT_TRUE(allow.deny.empty());
  const auto& deny = window.permissions.at("deny-set-ignore-cursor-events");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"set_ignore_cursor_events"});
  EXPECT_TRUE(deny.allow.empty());
  // The dialog's ask and confirm are message boxes.
  const auto& dialog = builtin().manifests().at("dialog");
  for (const char* name : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.permissions.at(name).allow, std::vector<std::string>{"message"}) << name;
  for (const char* name : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(dialog.permissions.at(name).deny, std::vector<std::string>{"message"}) << name;
  const auto& urls = builtin().manifests().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow.empty() && urls.deny.empty());
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(urls.scope_allow->size(), 4u);
  // This set names other modules' default sets and not single permissions, so expansion has to
  // follow sets within sets.
  EXPECT_EQ(builtin().manifests().at("core").default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(PermissionTable, GrantTableHasTheCountsOfEachWindow) {
  const auto& table = builtin().table();
  // Follows from the numbers below: 122 keys for main plus 115 for the overlay, less the 108 they
  // share, is 129. No key belongs to another window.
  EXPECT_EQ(table.allowed.size(), 129u);
  const auto main = keys_of("main");
  const auto pet = keys_of("pet-overlay");
  EXPECT_EQ(main.size(), 122u);
  EXPECT_EQ(pet.size(), 115u);
  std::vector<std::string> common;
  std::set_intersection(main.begin(), main.end(), pet.begin(), pet.end(), std::back_inserter(common));
  EXPECT_EQ(common.size(), 108u);
  EXPECT_TRUE(keys_of("tray-menu").empty());
  EXPECT_TRUE(keys_of("settings").empty());  // a window made later under another label

  // Application commands are not held against this table, which is why a window without grants,
  // such as tray-menu, can still run them.
  EXPECT_FALSE(table.app_commands_checked);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  for (const auto& [key, grants] : table.allowed) {
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local) << key;
      // Must hold before windows[0] is read. A grant names one window, so a key shared by both
      // windows carries separate grants.
      ASSERT_EQ(g.windows.size(), 1u) << key;
      EXPECT_TRUE(g.windows[0].pattern() == "main" || g.windows[0].pattern() == "pet-overlay") << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_FALSE(g.scope) << key;
    }
  }
}

TEST(PermissionTable, WindowsDifferExactlyWhereTheGrantsSay) {
  const auto main = keys_of("main");
  const auto pet = keys_of("pet-overlay");
  std::set<std::string> only_main, only_pet;
  std::set_difference(main.begin(), main.end(), pet.begin(), pet.end(), std::inserter(only_main, only_main.end()));
  std::set_difference(pet.begin(), pet.end(), main.begin(), main.end(), std::inserter(only_pet, only_pet.end()));

  std::set<std::string> want_main;
  for (const auto& part : {keys("deep-link", {"get_current"}), keys("dialog", {"message", "open", "save"}),
                           keys("opener", {"open_path", "open_url", "reveal_item_in_dir"}),
                           keys("process", {"exit", "restart"}), keys("webview", {"create_webview_window"}),
                           keys("window", {"maximize", "minimize", "unmaximize", "set_fullscreen"})})
    want_main.insert(part.begin(), part.end());
  // Compared as whole sets, so an extra grant fails as surely as a missing one. The 14 keys here
  // and the overlay's 7 are what the two windows hold beyond their 108 common ones.
  EXPECT_EQ(only_main, want_main);
  EXPECT_EQ(only_pet, keys("window", {"hide", "show", "set_always_on_top", "set_focus", "set_ignore_cursor_events",
                                      "set_position", "set_size"}));
  for (const auto& k : keys("window", {"close", "start_dragging", "get_all_windows", "internal_toggle_maximize"}))
    EXPECT_TRUE(main.contains(k) && pet.contains(k)) << k;
  for (const auto& k : keys("event", {"listen", "unlisten", "emit", "emit_to"}))
    EXPECT_TRUE(main.contains(k) && pet.contains(k)) << k;
  for (const auto& k : keys("store", {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys",
                                      "values", "entries", "length", "reload", "save"}))
    EXPECT_TRUE(main.contains(k) && pet.contains(k)) << k;
  // In no granted set: no key at all.
  for (const auto& k : {"plugin:window|set_title", "plugin:window|toggle_maximize", "plugin:window|unminimize",
                        "plugin:window|center", "plugin:app|app_hide", "plugin:app|app_show"})
    EXPECT_FALSE(builtin().table().allowed.contains(std::string_view(k))) << k;
}

TEST(PermissionTable, OpenerHasTheOnlyGlobalScope) {
  const auto& scopes = builtin().table().global_scopes;
  ASSERT_EQ(scopes.size(), 1u);
  // The lookup gives a null pointer for a module without a scope, as "store" shows at the end, so
  // callers have to test it first.
  const ScopeLists* opener = builtin().global_scope("opener");
  ASSERT_NE(opener, nullptr);
  std::vector<std::string> urls;
  for (const auto& v : opener->allow) {
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 1u);
    urls.push_back(v.at("url").get<std::string>());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener->deny.empty());
  EXPECT_EQ(builtin().global_scope("store"), nullptr);
}

TEST(PermissionTable, TheContextCarriesTheAuthority) {
  auto ctx = build_application_context(nullptr);
  ASSERT_TRUE(ctx.authority);
  EXPECT_EQ(ctx.authority->table().allowed.size(), 129u);
}

TEST(PermissionTable, UnknownIdentifiersAndCyclesAreErrors) {
  // A copy of the test's own; the edits further down do not reach the shared authority.
  auto manifests = builtin_permission_manifests();
  // The first two fail at the lookup, and the text names the window whose grants were wrong. The
  // third has no colon to split a module from a name, so it fails earlier and the window is not
  // mentioned.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"core:window:allow-fly", "grants of window w: unknown permission core:window:allow-fly"},
      {"nosuch:default", "grants of window w: unknown permission nosuch:default"},
      {"default", "permission identifier without a plugin key: default"},
  };
  for (const auto& [id, text] : rows) {
    std::vector<WindowGrants> grants = {{"w", {id}}};
    auto table = build_grant_table(manifests, grants);
    ASSERT_FALSE(table) << id;
    EXPECT_EQ(table.error().text(), text);
  }
  // Makes the store's default set contain itself. Building has to end with an error here and not
  // follow the set for ever. This comes after the loop because the rows need the manifests
  // unchanged.
  manifests.at("store").default_set->permissions.push_back("store:default");
  std::vector<WindowGrants> grants = {{"w", {"store:default"}}};
  EXPECT_FALSE(build_grant_table(manifests, grants));
}

TEST(PermissionTable, PlatformBoundPermissionsElsewhereAreSkipped) {
  auto manifests = builtin_permission_manifests();
  // Of the two commands in the process default set, one is now bound to Windows and one to Linux.
  // The expectations are those of a Linux run: exit is left out without an error and restart
  // stays.
  manifests.at("process").permissions.at("allow-exit").platforms = std::vector<std::string>{"windows"};
  manifests.at("process").permissions.at("allow-restart").platforms = std::vector<std::string>{"linux"};
  std::vector<WindowGrants> grants = {{"main", {"process:default"}}};
  auto table = build_grant_table(manifests, grants);
  ASSERT_TRUE(table);
  EXPECT_FALSE(table->allowed.contains(std::string_view("plugin:process|exit")));
  EXPECT_TRUE(table->allowed.contains(std::string_view("plugin:process|restart")));
}

TEST(Glob, MatchesLabelsAndAddresses) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern has to cover the whole text, and case counts. "*" takes any run of characters, even
  // none or one with slashes; "?" takes exactly one, so "w?n" does not match "wn". A backslash
  // makes the next character literal.
  const Row rows[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"pet-overlay", "pet-overlay", true},
      {"*", "", true},
      {"*", "anything", true},
      {"win-*", "win-1", true},
      {"win-*", "win", false},
      {"w?n", "win", true},
      {"w?n", "wn", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"https://*", "https://a.b/c?d", true},
      {"https://*", "http://a", false},
      {"tel:*", "tel:+49123", true},
      {"mailto:*", "MAILTO:x", false},
  };
  for (const auto& r : rows) EXPECT_EQ(Glob(r.pattern).matches(r.text), r.match) << r.pattern << " " << r.text;
}

TEST(CommandAuthority, ResolvesByContextWindowAndWebview) {
  // A null url leaves remote_url unset, which is how the grants for the application's own pages
  // are made here.
  auto grant = [](bool local, const char* url, std::vector<const char*> windows, std::vector<const char*> webviews) {
    CommandGrant g;
    g.local = local;
    if (url) g.remote_url.emplace(url);
    for (auto w : windows) g.windows.emplace_back(w);
    for (auto w : webviews) g.webviews.emplace_back(w);
    return g;
  };
  GrantTable table;
  table.allowed["plugin:x|local"] = {grant(true, nullptr, {"main"}, {})};
  table.allowed["plugin:x|remote"] = {grant(false, "https://*.example.com/*", {"main"}, {})};
  // With no window patterns the webview label decides: webview "panel-1" passes in window "any",
  // while a window called "panel-1" with webview "other" does not.
  table.allowed["plugin:x|views"] = {grant(true, nullptr, {}, {"panel-*"})};
  table.allowed["plugin:x|denied"] = {grant(true, nullptr, {"*"}, {})};
  // The allowed entry above matches every window, so the refusal of pet-overlay in the rows shows
  // that a denial wins over it; main is still let through.
  table.denied["plugin:x|denied"] = {grant(true, nullptr, {"pet-overlay"}, {})};
  // The table is moved in, so its entries have to be complete before this line.
  CommandAuthority authority(PermissionManifests{}, std::move(table));

  struct Row {
    const char* command;
    const char* window;
    const char* webview;
    PageOrigin origin;
    bool allowed;
  };
  // Local and remote grants do not stand in for each other: an own page is refused the remote
  // command, and a remote page the local one, even in the right window.
  const Row rows[] = {
      {"plugin:x|local", "main", "main", PageOrigin::own(), true},
      {"plugin:x|local", "pet-overlay", "pet-overlay", PageOrigin::own(), false},
      {"plugin:x|local", "main", "main", PageOrigin::remote("https://a.example.com/"), false},
      {"plugin:x|remote", "main", "main", PageOrigin::remote("https://a.example.com/page"), true},
      {"plugin:x|remote", "main", "main", PageOrigin::remote("https://a.example.org/page"), false},
      {"plugin:x|remote", "main", "main", PageOrigin::own(), false},
      {"plugin:x|views", "any", "panel-1", PageOrigin::own(), true},
      {"plugin:x|views", "panel-1", "other", PageOrigin::own(), false},
      {"plugin:x|denied", "main", "main", PageOrigin::own(), true},
      {"plugin:x|denied", "pet-overlay", "pet-overlay", PageOrigin::own(), false},
      {"plugin:x|none", "main", "main", PageOrigin::own(), false},
  };
  for (const auto& r : rows) {
    auto found = authority.resolve(r.command, r.window, r.webview, r.origin);
    EXPECT_EQ(found.has_value(), r.allowed) << r.command << " " << r.window << " " << r.origin.url;
    if (found) {
      // A found result has to carry at least one grant, since a refusal is told by the missing
      // value and not by an empty list.
      EXPECT_FALSE(found->empty());
    }
  }
}

TEST(ScopeLists, DenyWinsAndOnlyTheNamedFieldCounts) {
  ScopeLists scope;
  scope.allow = {ScopeValue{{"url", "https://*"}}, ScopeValue{{"path", "/data/**"}}, ScopeValue("https://*")};
  scope.deny = {ScopeValue{{"url", "https://bad.example/*"}}};
  EXPECT_TRUE(scope_allows(scope, "url", "https://good.example/x"));
  EXPECT_FALSE(scope_allows(scope, "url", "https://bad.example/x"));
  EXPECT_FALSE(scope_allows(scope, "url", "http://good.example/x"));
  EXPECT_TRUE(scope_allows(scope, "path", "/data/a/b"));
  EXPECT_FALSE(scope_allows(scope, "path", "https://x"));
  // An empty scope allows nothing; it does not mean that there is no limit.
  EXPECT_FALSE(scope_allows(ScopeLists{}, "url", "https://x"));
}

}  // namespace
}  // namespace tovik::context
