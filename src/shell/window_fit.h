// Windows that fit the screen: a window never lies partly outside its monitor's work area (the monitor without the
// desktop's panels) when the program places or sizes it, and is never larger than that area. All values are in one
// unit, the toolkit's logical pixels of the window's scale.
#pragma once

namespace tovik::shell {

struct WindowBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowBox&, const WindowBox&) = default;
};

// The window shrunk to the area where it is larger and moved the least distance that puts it inside. A window that
// already lies inside comes back unchanged.
WindowBox fit_inside(WindowBox window, WindowBox area);

// A window that arrived on another monitor: only a window larger than the area is shrunk and moved inside it; one
// that fits stays where the user put it, even partly outside.
WindowBox fit_after_move(WindowBox window, WindowBox area);

}  // namespace tovik::shell
