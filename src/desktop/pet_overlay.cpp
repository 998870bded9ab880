/*
 * Turns the page's overlay commands into calls on the shell's window, or into one event. Commands
 * that act on the window look for it first and answer null when it is missing, so its absence is
 * no error to the page; a failing window call still is.
 */
#include "desktop/pet_overlay.h"

#include "context/event_names.h"

namespace tovik::desktop {

using nlohmann::ordered_json;

Result<ordered_json> pet_overlay_open_command(command::CommandCall& call) {
  shell::Shell& shell = *call.shell;
  if (!shell.has_window(kPetOverlayWindow)) return ordered_json(nullptr);
  TRY(shell.show(kPetOverlayWindow));
  // Reached only when showing worked: a failed show answers the command at once.
  TRY(shell.set_focus(kPetOverlayWindow));
  return ordered_json(nullptr);
}

Result<ordered_json> pet_overlay_close_command(command::CommandCall& call) {
  shell::Shell& shell = *call.shell;
  if (!shell.has_window(kPetOverlayWindow)) return ordered_json(nullptr);
  TRY(shell.hide(kPetOverlayWindow));
  return ordered_json(nullptr);
}

Result<ordered_json> pet_overlay_push_state_command(command::CommandCall& call) {
  auto args = call.args();
  // Read in this order: the first bad argument answers, and nothing is emitted.
  auto info = TRY(args.get<ordered_json>("info"));
  auto activity = TRY(args.get<ordered_json>("activity"));
  const bool busy = TRY(args.get<bool>("busy"));
  const bool awaiting = TRY(args.get<bool>("awaiting"));
  const bool unread = TRY(args.get<bool>("unread"));
  // Built afresh from the five values read, so other arguments of the call are not passed on.
  ordered_json push = ordered_json::object();
  push["info"] = std::move(info);
  push["activity"] = std::move(activity);
  push["busy"] = busy;
  push["awaiting"] = awaiting;
  push["unread"] = unread;
  call.shell->emit(context::kPetStatePushEvent, std::move(push));
  return ordered_json(nullptr);
}

rt::Task<Result<ordered_json>> pet_overlay_set_click_through_command(command::CommandCall& call) {
  // Read before the window check: a bad argument fails the command even when there is no overlay.
  const bool enabled = CO_TRY(call.args().get<bool>("enabled"));
  shell::Shell& shell = *call.shell;
  if (!shell.has_window(kPetOverlayWindow)) co_return ordered_json(nullptr);
  CO_TRY(shell.set_window_toggle(kPetOverlayWindow, shell::WindowToggle::IgnoreCursorEvents, enabled));
  co_return ordered_json(nullptr);
}

}  // namespace tovik::desktop
