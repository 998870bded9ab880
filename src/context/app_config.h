// The built-in application configuration: identity, the three windows, security, build, packaging and plugin
// settings, and the package information. Everything here is fixed when the program is built.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/assets.h"
#include "context/permissions.h"
#include "core/semver.h"

namespace tovik::context {

enum class TitleBarStyle : int { Visible = 0, Transparent = 1, Overlay = 2 };

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a path inside the application's embedded page
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;
  // Left unset in every window of this build.
  std::optional<std::string> user_agent, window_classname, tabbing_identifier, additional_browser_args, parent,
      proxy_url, data_directory, data_store_identifier, theme, background_color;
  std::optional<bool> devtools, background_throttling, prevent_overflow;
};

struct AssetProtocolScope {
  std::vector<std::string> allow;  // path patterns; "$HOME" is the user's home, "**" any depth
  std::vector<std::string> deny;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  enum class Pattern { Brownfield } pattern = Pattern::Brownfield;  // direct: no isolation frame
  std::vector<std::string> capabilities;                            // empty: the permission table decides
  bool asset_protocol_enabled = false;
  AssetProtocolScope asset_protocol_scope;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command, runner;
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;
};

struct BundleConfig {
  std::vector<std::string> icon;
};

struct AppSection {
  std::vector<WindowConfig> windows;
  bool tray_icon = false;  // the tray icon is made at start-up, not by the configuration
  bool with_global_shell_object = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
};

struct ApplicationConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;
  AppSection app;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, nlohmann::ordered_json> plugins;

  const WindowConfig* window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  core::SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// 32 x 32 RGBA, row by row.
inline constexpr int kDefaultIconSize = 32;
std::span<const std::uint8_t> default_window_icon();

struct ApplicationContext {
  ApplicationConfig config;
  PackageInfo package_info;
  std::span<const std::uint8_t> default_window_icon;
  // Which window may call which shell and plugin command; null grants nothing.
  std::shared_ptr<const CommandAuthority> authority;
  std::shared_ptr<const AssetSource> assets;
};

// Built once, on the context-building thread of the entry routine.
ApplicationContext build_application_context(std::shared_ptr<const AssetSource> assets);

}  // namespace tovik::context
