/*
 * Fills one ApplicationContext by plain assignment: windows, security, build, bundle and plugin
 * settings first, then the package information, the command authority, the icon and the asset
 * source handed in by the caller. Settings not assigned here keep the defaults of their structs.
 * The version text is parsed after the configuration is filled, and a failure there throws, so the
 * caller gets either a complete context or none.
 */
#include "context/app_config.h"

#include <stdexcept>

#include "core/version.h"

namespace tovik::context {
namespace {

constexpr const char* kUpdaterEndpoint = "https://dl.norquil.com/tovik/vantor/production/latest/latest.json";
// Public key (minisign, base64 of the key file) that verifies update signatures; fixed by the build
// (TOVIK_UPDATER_PUBKEY).
constexpr const char* kUpdaterPubkey = TOVIK_UPDATER_PUBKEY;

// The application mark: a rounded teal square with a light "T", drawn once at compile time.
constexpr std::array<std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4> make_icon() {
  // Starts all zero, so the pixels that the loop skips stay fully transparent.
  std::array<std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4> px{};
  constexpr int n = kDefaultIconSize;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Row by row, four bytes a pixel: x = 2, y = 1 gives offset (1 * 32 + 2) * 4 = 136.
      std::uint8_t* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
      // Rounded corners of radius 6.
      int cx = x < 6 ? 6 - x : (x > n - 7 ? x - (n - 7) : 0);
      // Zero along the straight sides, else the distance into the corner zone. With n = 32 the far
      // side counts from 25, so 0 and 31 both give 6.
      int cy = y < 6 ? 6 - y : (y > n - 7 ? y - (n - 7) : 0);
      // The corner pixel (0, 0) gives 36 + 36 = 72 and is left out; (0, 6) gives 36 + 0 and is
      // kept.
      bool inside = cx * cx + cy * cy <= 36;
      if (!inside) continue;
      // Columns 7 to 24 leave seven free on each side; the stem's 14 to 17 leave fourteen, so both
      // are centred.
      bool bar = y >= 7 && y <= 10 && x >= 7 && x <= 24;
      bool stem = x >= 14 && x <= 17 && y >= 7 && y <= 25;
      if (bar || stem) {
        p[0] = 0xF4, p[1] = 0xF7, p[2] = 0xF6, p[3] = 0xFF;
      } else {
        p[0] = 0x12, p[1] = 0x7A, p[2] = 0x72, p[3] = 0xFF;
      }
    }
  }
  return px;
}

// Being constexpr, the array is computed by the compiler and has static storage, which the span
// from default_window_icon relies on.
constexpr auto kIconPixels = make_icon();

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tovik";
  w.width = 1280;
  w.height = 760;
  w.min_width = 1280;
  w.min_height = 480;
  w.center = true;
  w.resizable = true;
  w.visible = true;
  w.decorations = true;
  w.transparent = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.shadow = true;
  w.focus = true;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  return w;
}

// The popup kind of window shared by the tray menu and the pet.
WindowConfig popup_window(std::string label, std::string url, double width, double height, bool focus) {
  WindowConfig w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = "";
  w.width = width;
  w.height = height;
  w.center = false;
  w.resizable = false;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  // Besides label, page and size, this is all that differs between the popups: true for the tray
  // menu, false for the pet overlay.
  w.focus = focus;
  w.title_bar_style = TitleBarStyle::Visible;
  w.hidden_title = false;
  return w;
}

}  // namespace

// Searches in list order, so the first of two equal labels would win. The pointer refers into
// app.windows and dangles once that vector reallocates or is destroyed.
const WindowConfig* ApplicationConfig::window(std::string_view label) const {
  for (const auto& w : app.windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::span<const std::uint8_t> default_window_icon() { return kIconPixels; }

ApplicationContext build_application_context(std::shared_ptr<const AssetSource> assets) {
  ApplicationConfig config;
  config.product_name = "Tovik";
  config.main_binary_name = "Tovik";
  config.version = std::string(core::kAppVersion);
  config.identifier = "com.norquil.vantor-tovik";

  config.app.windows.push_back(main_window());
  config.app.windows.push_back(popup_window("tray-menu", "/tray-menu", 400, 360, true));
  config.app.windows.push_back(popup_window("pet-overlay", "/pet-overlay", 260, 300, false));

  config.security.asset_protocol_enabled = false;
  config.security.asset_protocol_scope.allow = {
      "$HOME/.vantor/image_cache/**",
      "$HOME/.vantor/document_cache/**",
      "$HOME/.vantor/audio_cache/**",
  };

  config.build.dev_url = "http://127.0.0.1:1420/";
  config.build.frontend_dist = "../dist";
  config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};

  nlohmann::ordered_json schemes = nlohmann::ordered_json::array({"tovik"});
  // A braced list of pairs that start with a string becomes a JSON object, here {"schemes":
  // ["tovik"]}.
  nlohmann::ordered_json desktop = {{"schemes", schemes}};
  config.plugins["deep-link"] = nlohmann::ordered_json{{"desktop", desktop}};
  nlohmann::ordered_json updater;
  updater["dialog"] = false;
  updater["endpoints"] = nlohmann::ordered_json::array({kUpdaterEndpoint});
  updater["pubkey"] = kUpdaterPubkey;
  config.plugins["updater"] = std::move(updater);

  auto version = core::SemVer::parse(config.version);
  if (!version) throw std::runtime_error("package version: " + version.error().text());

  PackageInfo package;
  package.name = config.product_name;
  package.version = *version;
  package.authors = "Vantor Tovik contributors";
  package.description = "Tovik, the desktop front end of the Vantor agent";
  package.crate_name = "vantor-tovik";

  auto authority = builtin_command_authority();

  ApplicationContext ctx;
  // Moved only now, because the package information above still reads the name and version from
  // it.
  ctx.config = std::move(config);
  ctx.package_info = std::move(package);
  ctx.default_window_icon = default_window_icon();
  ctx.authority = std::move(authority);
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace tovik::context
