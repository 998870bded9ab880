// The application icon: one ICO file in the executable, from which the tray icon and the window icons are taken.
#pragma once

#include <cstdint>
#include <span>

namespace tovik::desktop {

// The whole ICO file: the application mark at 16, 24, 32, 48, 64 and 128 pixels, 32-bit BMP images.
std::span<const std::uint8_t> app_icon_ico();

}  // namespace tovik::desktop
