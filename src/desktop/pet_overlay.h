// The page's pet overlay commands: show and hide the floating "pet-overlay" window, let the pointer through it,
// and relay the page's state snapshot to every window. The native side keeps no pet state: visibility and
// click-through live in the window itself.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::desktop {

inline constexpr std::string_view kPetOverlayWindow = "pet-overlay";

// No arguments -> null; shows and focuses the overlay (null without effect when the window is gone).
Result<nlohmann::ordered_json> pet_overlay_open_command(command::CommandCall& call);
// No arguments -> null; hides the overlay, keeping its page alive.
Result<nlohmann::ordered_json> pet_overlay_close_command(command::CommandCall& call);
// `info`, `activity` (any JSON), `busy`, `awaiting`, `unread` (booleans) -> null; emits "pet:state-push" with
// exactly those five keys to every window, the overlay present or not.
Result<nlohmann::ordered_json> pet_overlay_push_state_command(command::CommandCall& call);
// `enabled` -> null once the change is posted to the main thread; it holds through close and open.
rt::Task<Result<nlohmann::ordered_json>> pet_overlay_set_click_through_command(command::CommandCall& call);

}  // namespace tovik::desktop
