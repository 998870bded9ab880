/*
 * Lets a page tell the program which rectangles its marked elements cover when the screen is not
 * composited. The script greets the program and takes the reply as the composited state;
 * screen_state_script() changes that state later. While it is false, the page posts its rectangles
 * whenever they change, and read_screen_message() checks and rounds what arrives.
 */
#include "shell/window_shape.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "shell/bridge_script.h"

namespace tovik::shell {

// In the script, set() removes the old observers before adding new ones, so repeated calls do not
// stack up. It also clears last, so the next measurement is posted even if the rectangles are the
// same. soon() folds a burst of changes into one measurement.
std::string screen_script(std::string_view frame_key) {
  // Measuring waits for a task, not a frame: a hidden window draws no frames, and the popup must have its shape
  // before it is shown.
  static constexpr std::string_view kBody = R"JS(  let plain = false, pending = 0, last = "";
  const marked = () => Array.from(document.querySelectorAll("[data-window-shape]"));
  const measure = () => {
    pending = 0;
    if (!plain) return;
    const rects = [];
    for (const el of marked()) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) rects.push([r.left, r.top, r.width, r.height]);
    }
    const text = JSON.stringify({ rects });
    if (text === last) return;
    last = text;
    post(key + text);
  };
  const soon = () => { if (!pending) pending = setTimeout(measure, 0); };
  const sizes = new ResizeObserver(soon);
  const watch = () => {
    sizes.disconnect();
    for (const el of marked()) sizes.observe(el);
    soon();
  };
  const changes = new MutationObserver(watch);
  const set = (composited) => {
    composited = composited === true;
    const root = document.documentElement;
    if (root) root.dataset.composited = String(composited);
    plain = !composited;
    last = "";
    changes.disconnect();
    sizes.disconnect();
    window.removeEventListener("resize", soon);
    if (plain) {
      changes.observe(document, { childList: true, subtree: true, attributes: true,
                                  attributeFilter: ["class", "style", "hidden", "data-window-shape"] });
      window.addEventListener("resize", soon);
      watch();
    }
    window.dispatchEvent(new CustomEvent("tovik-screen", { detail: { composited } }));
  };
  Object.defineProperty(window, "__TOVIK_SCREEN__", { value: set, writable: false, configurable: false });
  const greet = () => Promise.resolve(post(key + '{"hello":true}')).then((reply) => set(reply === "true"));
  if (document.documentElement) greet();
  else document.addEventListener("readystatechange", greet, { once: true });
)JS";
  return keyed_page_script("__TOVIK_SCREEN__", kScreenHandler, frame_key, kBody);
}

// The && makes this do nothing in a page where the function is not defined.
std::string screen_state_script(bool composited) {
  return composited ? "window.__TOVIK_SCREEN__ && window.__TOVIK_SCREEN__(true);"
                    : "window.__TOVIK_SCREEN__ && window.__TOVIK_SCREEN__(false);";
}

namespace {

// Half the int range, 1073741823, so that the sum of a position and a size, at most 2147483646,
// still fits an int.
constexpr double kLargest = std::numeric_limits<int>::max() / 2;

Result<double> coordinate(const nlohmann::json& v) {
  if (!v.is_number()) return fail("a rectangle holds four numbers");
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::abs(d) > kLargest) return fail("a rectangle's number is out of range");
  return d;
}

}  // namespace

Result<ScreenMessage> read_screen_message(std::string_view text, std::string_view frame_key) {
  // Checked before any parsing; the key is then cut off, as the JSON starts right behind it.
  if (!has_frame_key(text, frame_key)) return fail("not from the page's own script");
  text.remove_prefix(frame_key.size());
  auto doc = TRY(json::parse_tree<nlohmann::json>(text));
  if (!doc.is_object()) return fail("not a screen message");
  ScreenMessage m;
  // A true hello wins over any rects in the same message; a false one is ignored and rects is then
  // required.
  if (auto hello = doc.find("hello"); hello != doc.end() && hello->is_boolean() && hello->get<bool>()) {
    m.hello = true;
    return m;
  }
  auto rects = doc.find("rects");
  if (rects == doc.end() || !rects->is_array()) return fail("not a screen message");
  for (const auto& r : *rects) {
    if (!r.is_array() || r.size() != 4) return fail("a rectangle holds four numbers");
    const double x = TRY(coordinate(r[0])), y = TRY(coordinate(r[1]));
    const double w = TRY(coordinate(r[2])), h = TRY(coordinate(r[3]));
    // Rounded inwards to whole units that lie fully inside: x 10.4 and width 20.3 give left 11,
    // right 30 and width 19.
    const double left = std::ceil(x), top = std::ceil(y);
    const double right = std::floor(x + w), bottom = std::floor(y + h);
    // Nothing whole is left, as with x 3.2 and width 0.5, where left is 4 and right 3. Negative
    // sizes end here too. The other rectangles still count.
    if (right <= left || bottom <= top) continue;
    m.rects.push_back({static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                       static_cast<int>(bottom - top)});
  }
  return m;
}

}  // namespace tovik::shell
