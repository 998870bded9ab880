#include "shell/window_fit.h"

#include <algorithm>

namespace tovik::shell {

namespace {

// The start of a span of length inside [area_start, area_start + area_length), as near to start as it can be.
int clamp_start(int start, int length, int area_start, int area_length) {
  return std::clamp(start, area_start, area_start + std::max(area_length - length, 0));
}

}  // namespace

WindowBox fit_inside(WindowBox window, WindowBox area) {
  WindowBox out;
  out.width = std::min(window.width, std::max(area.width, 1));
  out.height = std::min(window.height, std::max(area.height, 1));
  out.x = clamp_start(window.x, out.width, area.x, area.width);
  out.y = clamp_start(window.y, out.height, area.y, area.height);
  return out;
}

WindowBox fit_after_move(WindowBox window, WindowBox area) {
  if (window.width <= area.width && window.height <= area.height) return window;
  return fit_inside(window, area);
}

}  // namespace tovik::shell
