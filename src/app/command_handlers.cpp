/*
 * Pairs command names with handler functions in a fixed list and hands that list out as a
 * read-only view. The functions come from the acp, auth, desktop and gateway modules, plus
 * app_platform; none is called here, only stored. The list sits in the unnamed namespace, so other
 * code reaches it through built_command_handlers, which can be called at any point after start-up.
 */
#include "app/command_handlers.h"

#include <array>

#include "acp/commands.h"
#include "app/inline_commands.h"
#include "auth/backend_fetch.h"
#include "auth/image_upload.h"
#include "auth/session_store.h"
#include "auth/sign_in.h"
#include "auth/sign_out.h"
#include "desktop/commands.h"
#include "desktop/tray_commands.h"
#include "gateway/commands.h"

namespace tovik::app {
namespace {

// Each row fills one of two handler positions and sets the other to nullptr. app_platform and the
// desktop functions go in the first, the acp, auth and gateway functions in the second, so a new
// row must use the position that fits its function's type. The array size is deduced from the
// rows, which is why every row spells out its full pair type. Names are string literals, so the
// string_view keys stay valid for the whole run.
const std::array kBuilt = {
    std::pair<std::string_view, CommandHandler>{"acp_cancel", {nullptr, acp::acp_cancel_command}},
    std::pair<std::string_view, CommandHandler>{"acp_clarify_response", {nullptr, acp::acp_clarify_response_command}},
    std::pair<std::string_view, CommandHandler>{"acp_new_session", {nullptr, acp::acp_new_session_command}},
    std::pair<std::string_view, CommandHandler>{"acp_prompt", {nullptr, acp::acp_prompt_command}},
    std::pair<std::string_view, CommandHandler>{"acp_session_status", {nullptr, acp::acp_session_status_command}},
    std::pair<std::string_view, CommandHandler>{"acp_start", {nullptr, acp::acp_start_command}},
    std::pair<std::string_view, CommandHandler>{"acp_status", {nullptr, acp::acp_status_command}},
    std::pair<std::string_view, CommandHandler>{"acp_stop", {nullptr, acp::acp_stop_command}},
    std::pair<std::string_view, CommandHandler>{"app_platform", {app_platform, nullptr}},
    std::pair<std::string_view, CommandHandler>{"auth_get_user", {nullptr, auth::auth_get_user_command}},
    std::pair<std::string_view, CommandHandler>{"auth_google_login", {nullptr, auth::auth_google_login_command}},
    std::pair<std::string_view, CommandHandler>{"auth_logout", {nullptr, auth::auth_logout_command}},
    std::pair<std::string_view, CommandHandler>{"current_tray_language",
                                                {desktop::current_tray_language_command, nullptr}},
    std::pair<std::string_view, CommandHandler>{"gateway_api_key", {nullptr, gateway::gateway_api_key_command}},
    std::pair<std::string_view, CommandHandler>{"gateway_force_start", {nullptr, gateway::gateway_force_start_command}},
    std::pair<std::string_view, CommandHandler>{"gateway_start", {nullptr, gateway::gateway_start_command}},
    std::pair<std::string_view, CommandHandler>{"gateway_status_cmd", {nullptr, gateway::gateway_status_cmd_command}},
    std::pair<std::string_view, CommandHandler>{"gateway_stop", {nullptr, gateway::gateway_stop_command}},
    std::pair<std::string_view, CommandHandler>{"hide_tray_menu", {desktop::hide_tray_menu_command, nullptr}},
    std::pair<std::string_view, CommandHandler>{"stage_file_buffer", {desktop::stage_file_buffer_command, nullptr}},
    std::pair<std::string_view, CommandHandler>{"stage_file_path", {desktop::stage_file_path_command, nullptr}},
    std::pair<std::string_view, CommandHandler>{"sync_tray_language", {desktop::sync_tray_language_command, nullptr}},
    std::pair<std::string_view, CommandHandler>{"tovik_api_fetch", {nullptr, auth::tovik_api_fetch_command}},
    std::pair<std::string_view, CommandHandler>{"tovik_api_upload_image",
                                                {nullptr, auth::tovik_api_upload_image_command}},
    std::pair<std::string_view, CommandHandler>{"tray_menu_action", {desktop::tray_menu_action_command, nullptr}},
    std::pair<std::string_view, CommandHandler>{"tray_menu_resize", {desktop::tray_menu_resize_command, nullptr}},
};

}  // namespace

// The span views the static array without copying a row, so it stays valid after the call.
std::span<const std::pair<std::string_view, CommandHandler>> built_command_handlers() { return kBuilt; }

}  // namespace tovik::app
