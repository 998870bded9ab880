// Transparent windows on a screen that nothing composites.
//
// A window that asks for transparency is drawn through an alpha channel, which only a compositing manager reads;
// without one, every pixel the page leaves transparent shows black. On such a screen the page is told so (its root
// element carries data-composited="false", and a "tovik-screen" DOM event says it again on every change), draws
// what it shows opaque and with square corners, and marks the elements it shows with data-window-shape. The shell
// then cuts the window to the rectangles of those elements: what lies around them is not part of the window at
// all, neither drawn nor taking the pointer. Once the screen is composited again, the window is whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::shell {

// Name of the script message handler the screen script posts to.
inline constexpr std::string_view kScreenHandler = "tovikScreen";

// A rectangle of the window in its (logical) pixels.
struct ShapeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const ShapeRect&, const ShapeRect&) = default;
};

// The script transparent windows get at document start (top frame only). It asks the shell whether the screen is
// composited, marks the page with the answer and, while it is not, posts the rectangles of the marked elements
// whenever they may have changed (only when they did). Posts carry frame_key ahead of their JSON text, as the
// bridge's calls do.
std::string screen_script(std::string_view frame_key);

// The script that tells a loaded page the screen's state changed.
std::string screen_state_script(bool composited);

// What a window's page posted: a greeting ({"hello": true}), or the rectangles of its marked elements
// ({"rects": [[x, y, width, height], ...]}, CSS pixels, fractions allowed).
struct ScreenMessage {
  bool hello = false;
  std::vector<ShapeRect> rects;
};

// Reads a posted text. Each rectangle keeps the whole pixels it covers entirely: a pixel only partly covered would be
// drawn half transparent, which is black on such a screen. Rectangles that keep no pixel are left out; anything
// but the two forms above (or a text without the key) is refused.
Result<ScreenMessage> read_screen_message(std::string_view text, std::string_view frame_key);

}  // namespace tovik::shell
