/*
 * Pins the values that the built application context carries: identity, windows, security,
 * packaging and plugin settings. The tests read one shared context, built on first use and
 * constant afterwards, so they do not depend on their order. The expectations are mostly literals,
 * so a deliberate change of a setting has to be made here as well.
 */
#include <gtest/gtest.h>

#include "context/app_config.h"
#include "core/version.h"

namespace tovik::context {
namespace {

// The static local is built once, on the first call, and lives until the process ends, so the
// references and pointers the tests take from it stay valid.
const ApplicationContext& ctx() {
  static const ApplicationContext c = build_application_context(nullptr);
  return c;
}

TEST(AppConfig, Identity) {
  const auto& c = ctx().config;
  EXPECT_EQ(c.product_name, "Tovik");
  EXPECT_EQ(c.main_binary_name, "Tovik");
  // This follows the version constant, but the parts below are literals: a new version needs 0, 5
  // and 5 changed by hand.
  EXPECT_EQ(c.version, core::kAppVersion);
  EXPECT_EQ(c.identifier, "com.norquil.vantor-tovik");
  EXPECT_FALSE(c.schema.has_value());
  EXPECT_FALSE(c.app.with_global_shell_object);
  EXPECT_FALSE(c.app.tray_icon);
  const auto& p = ctx().package_info;
  EXPECT_EQ(p.name, "Tovik");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 5u);
  EXPECT_EQ(p.version.patch, 5u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.crate_name, "vantor-tovik");
  // The icon is raw pixels, not an encoded image: 32 by 32 at four bytes each makes 4096 bytes.
  EXPECT_EQ(ctx().default_window_icon.size(), 32u * 32u * 4u);
}

// The expected settings that differ between windows. Rows are filled by position, and the nine
// flags in a row share one type, so swapping two of them still compiles; keep the order of the
// declaration.
struct WindowRow {
  const char* label;
  const char* url;
  const char* title;
  double width, height;
  // No value means that the window has no minimum size, which is not the same as a minimum of
  // zero.
  std::optional<double> min_width, min_height;
  bool center, resizable, visible, decorations, transparent, always_on_top, skip_taskbar, shadow, focus;
  TitleBarStyle title_bar_style;
  bool hidden_title;
};

TEST(AppConfig, WindowsInOrderWithTheirSettings) {
  // The order of the rows is part of the check. The two helper windows start hidden, undecorated,
  // transparent, on top and off the taskbar; of their flags only focus differs, true for the menu
  // and false for the overlay.
  const WindowRow rows[] = {
      {"main", "index.html", "Tovik", 1280, 760, 1280, 480, true, true, true, true, false, false, false, true, true,
       TitleBarStyle::Overlay, true},
      {"tray-menu", "/tray-menu", "", 400, 360, std::nullopt, std::nullopt, false, false, false, false, true, true,
       true, false, true, TitleBarStyle::Visible, false},
      {"pet-overlay", "/pet-overlay", "", 260, 300, std::nullopt, std::nullopt, false, false, false, false, true, true,
       true, false, false, TitleBarStyle::Visible, false},
  };
  const auto& windows = ctx().config.app.windows;
  // Fatal, because the loop indexes three entries without checking again.
  ASSERT_EQ(windows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& w = windows[i];
    const auto& r = rows[i];
    // Names the window in each failure, which the combined checks at the end of the loop could not
    // do themselves.
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.url, r.url);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.width, r.width);
    EXPECT_EQ(w.height, r.height);
    // Optionals are equal when both are empty or both hold the same number.
    EXPECT_EQ(w.min_width, r.min_width);
    EXPECT_EQ(w.min_height, r.min_height);
    EXPECT_EQ(w.center, r.center);
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.visible, r.visible);
    EXPECT_EQ(w.decorations, r.decorations);
    EXPECT_EQ(w.transparent, r.transparent);
    EXPECT_EQ(w.always_on_top, r.always_on_top);
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(w.shadow, r.shadow);
    EXPECT_EQ(w.focus, r.focus);
    EXPECT_EQ(w.title_bar_style, r.title_bar_style);
    EXPECT_EQ(w.hidden_title, r.hidden_title);
    // Equal in all three.
    EXPECT_TRUE(w.create && w.drag_drop_enabled && w.maximizable && w.minimizable && w.closable && w.focusable &&
                w.allow_link_preview && w.general_autofill_enabled);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_bottom || w.visible_on_all_workspaces ||
                 w.content_protected || w.accept_first_mouse || w.incognito || w.zoom_hotkeys_enabled ||
                 w.browser_extensions_enabled || w.use_https_scheme || w.javascript_disabled ||
                 w.disable_input_accessory_view);
    EXPECT_FALSE(w.x || w.y || w.max_width || w.max_height || w.user_agent || w.parent || w.devtools);
  }
}

TEST(AppConfig, SecurityAndAssetScope) {
  const auto& s = ctx().config.security;
  EXPECT_FALSE(s.csp.has_value());
  EXPECT_FALSE(s.dev_csp.has_value());
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.dangerous_disable_asset_csp_modification);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_FALSE(s.asset_protocol_enabled);
  // The scope is pinned even though the asset protocol is off. "$HOME" must still be the literal
  // placeholder, since nothing has expanded it at this point, and the folders must keep this
  // order.
  EXPECT_EQ(s.asset_protocol_scope.allow,
            (std::vector<std::string>{"$HOME/.vantor/image_cache/**", "$HOME/.vantor/document_cache/**",
                                      "$HOME/.vantor/audio_cache/**"}));
  EXPECT_TRUE(s.asset_protocol_scope.deny.empty());
}

TEST(AppConfig, BuildAndPackaging) {
  const auto& c = ctx().config;
  EXPECT_EQ(c.build.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  // One command being set is enough to fail this check.
  EXPECT_FALSE(c.build.before_dev_command || c.build.before_build_command || c.build.before_bundle_command ||
               c.build.runner);
  EXPECT_FALSE(c.build.remove_unused_commands);
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppConfig, PluginSection) {
  const auto& plugins = ctx().config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  // The compact dump compares the whole section at once, so an extra key fails as well.
  EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["tovik"]}})");
  const auto& updater = plugins.at("updater");
  std::vector<std::string> keys;
  // Collects the key names so that an added or missing updater setting shows up, not only a
  // changed value.
  for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dialog", "endpoints", "pubkey"}));
  EXPECT_EQ(updater["dialog"], false);
  // Makes sure that the element read next exists.
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  // Only the scheme and the end of the path are fixed, so the host can change without touching
  // this test.
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/tovik/vantor/production/latest/latest.json"));
  // Checks the length of the key text and not its content, so another key of the same length
  // passes.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(AppConfig, WindowLookupByLabel) {
  EXPECT_NE(ctx().config.window("tray-menu"), nullptr);
  // Labels are matched with their case, and an unknown one gives a null pointer that callers must
  // test for.
  EXPECT_EQ(ctx().config.window("Main"), nullptr);
}

}  // namespace
}  // namespace tovik::context
