/*
 * Builds the command table at compile time and looks commands up in it by name. Argument lists
 * come first as static arrays, the built overloads join each list to a name and a handler, and the
 * finished rows form kCommands. Two static_asserts then check the row order and the modes, so a
 * badly placed row stops the build instead of failing at run time. find_command relies on that
 * order for its binary search, and command_specs exposes the same rows for callers that walk them
 * all. The table is constant, so lookups share no changing state.
 */
#include "app/command_table.h"

#include <algorithm>
#include <array>

#include "acp/commands.h"
#include "agent_host/agent_commands.h"
#include "agent_host/release_apply.h"
#include "agent_host/rollback.h"
#include "agent_host/uninstall.h"
#include "app/bridge_switch.h"
#include "app/inline_commands.h"
#include "app/microphone_permission.h"
#include "auth/backend_fetch.h"
#include "auth/image_upload.h"
#include "auth/session_store.h"
#include "auth/sign_in.h"
#include "auth/sign_out.h"
#include "component/commands.h"
#include "connectors/commands.h"
#include "desktop/commands.h"
#include "desktop/import_folder.h"
#include "desktop/pet_overlay.h"
#include "desktop/shell_commands.h"
#include "desktop/tray_commands.h"
#include "gateway/commands.h"
#include "mcp/commands.h"
#include "sales_agent/bridge_state.h"
#include "sales_agent/commands.h"
#include "skills/commands.h"
#include "update/commands.h"
#include "voice/commands.h"

namespace tovik::app {
namespace {
using K = ArgKind;
// These lists need static storage: a table row keeps only a span over its list, not a copy. In
// each entry come the key the page must send, the JSON kind, whether the key is required and, for
// records, the record's name.
constexpr ArgSpec k_acp_cancel[] = {ArgSpec{"sessionId", K::String, true}};
// List order decides which failure the page sees, since CommandArgs::read_all stops at the first
// one. A call with only sessionId fails on clarificationId, and response is not looked at.
constexpr ArgSpec k_acp_clarify_response[] = {ArgSpec{"sessionId", K::String, true},
                                              ArgSpec{"clarificationId", K::String, true},
                                              ArgSpec{"response", K::String, true}};
// attachments is optional, so CommandArgs treats a missing key and an explicit null alike;
// sessionId and text must both be present.
constexpr ArgSpec k_acp_prompt[] = {ArgSpec{"sessionId", K::String, true}, ArgSpec{"text", K::String, true},
                                    ArgSpec{"attachments", K::RecordList, false, "PromptAttachmentInput"}};
constexpr ArgSpec k_acp_session_status[] = {ArgSpec{"sessionId", K::String, true}};
// read_all checks a record only by its JSON kind, so a manifest with wrong fields passes that
// check and its contents are left to the handler. component_apply names the same record, so a
// change to its shape concerns both commands.
constexpr ArgSpec k_agent_install[] = {ArgSpec{"manifest", K::Record, true, "ReleaseManifest"}};
constexpr ArgSpec k_agent_restart[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_agent_start[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_agent_stop[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_agent_uninstall[] = {ArgSpec{"agentId", K::String, true}, ArgSpec{"deleteData", K::Bool, true}};
// The one key, itself called args, is optional, so a call without any arguments is complete.
constexpr ArgSpec k_auth_logout[] = {ArgSpec{"args", K::Record, false, "AuthLogoutArgs"}};
// expectedSize is 64 bits wide, so a size of 4294967296 bytes, one more than a U32 can hold, still
// fits.
constexpr ArgSpec k_cache_sales_agent_media_for_drag[] = {
    ArgSpec{"url", K::String, true}, ArgSpec{"fileName", K::String, true}, ArgSpec{"mimeType", K::String, true},
    ArgSpec{"expectedSize", K::U64, false}};
constexpr ArgSpec k_clear_connector_credentials[] = {
    ArgSpec{"payload", K::Record, true, "ConnectorCredentialClearInput"}};
constexpr ArgSpec k_clear_connector_skill_env[] = {ArgSpec{"payload", K::Record, true, "ConnectorSkillEnvClearInput"}};
// An omitted restart is not the same as false: opt_boolean answers nullopt for it, which leaves
// the default to the handler.
constexpr ArgSpec k_component_apply[] = {ArgSpec{"manifest", K::Record, true, "ReleaseManifest"},
                                         ArgSpec{"restart", K::Bool, false}};
constexpr ArgSpec k_component_rollback[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_delete_market_agent_image[] = {ArgSpec{"path", K::String, true}};
constexpr ArgSpec k_download_media_to_path[] = {ArgSpec{"url", K::String, true}, ArgSpec{"destPath", K::String, true}};
constexpr ArgSpec k_download_update_file[] = {ArgSpec{"url", K::String, true}};
// The optional host stands between two required keys. Leaving it out does not end the reading, so
// vantorCoreDir is still checked after it.
constexpr ArgSpec k_ensure_mcp_config[] = {ArgSpec{"lumeralApiKey", K::String, true},
                                           ArgSpec{"lumeralApiHost", K::String, false},
                                           ArgSpec{"vantorCoreDir", K::String, true}};
constexpr ArgSpec k_fetch_update_manifest[] = {ArgSpec{"url", K::String, true}};
constexpr ArgSpec k_gateway_force_start[] = {ArgSpec{"pid", K::U32, true}};
constexpr ArgSpec k_get_connector_credentials_local_state[] = {ArgSpec{"connectorType", K::String, true}};
constexpr ArgSpec k_inspect_dropped_paths[] = {ArgSpec{"paths", K::StringList, true}};
constexpr ArgSpec k_install_connector_skill[] = {ArgSpec{"payload", K::Record, true, "ConnectorSkillInstallInput"}};
// K::Any puts no JSON kind on info and activity in this table, but both keys are still marked
// required, as are the three flags.
constexpr ArgSpec k_pet_overlay_push_state[] = {ArgSpec{"info", K::Any, true}, ArgSpec{"activity", K::Any, true},
                                                ArgSpec{"busy", K::Bool, true}, ArgSpec{"awaiting", K::Bool, true},
                                                ArgSpec{"unread", K::Bool, true}};
constexpr ArgSpec k_pet_overlay_set_click_through[] = {ArgSpec{"enabled", K::Bool, true}};
constexpr ArgSpec k_quit_and_install_update[] = {ArgSpec{"path", K::String, true}};
constexpr ArgSpec k_read_file_as_data_url[] = {ArgSpec{"path", K::String, true}, ArgSpec{"mimeType", K::String, true}};
constexpr ArgSpec k_read_file_thumbnail_as_data_url[] = {ArgSpec{"path", K::String, true},
                                                         ArgSpec{"maxEdge", K::Number, false}};
constexpr ArgSpec k_read_sales_agent_import_folder[] = {ArgSpec{"path", K::String, true}};
constexpr ArgSpec k_sales_agent_bridge_set_enabled[] = {ArgSpec{"enabled", K::Bool, true}};
// Here the file comes from srcPath and fileName may be left out. The data URL variant below has no
// srcPath or index, and there fileName is required.
constexpr ArgSpec k_save_market_agent_generated[] = {
    ArgSpec{"feature", K::String, true}, ArgSpec{"taskId", K::String, true}, ArgSpec{"index", K::U32, true},
    ArgSpec{"srcPath", K::String, true}, ArgSpec{"fileName", K::String, false}};
constexpr ArgSpec k_save_market_agent_generated_data_url[] = {
    ArgSpec{"feature", K::String, true}, ArgSpec{"taskId", K::String, true}, ArgSpec{"fileName", K::String, true},
    ArgSpec{"dataUrl", K::String, true}};
// The content travels as a list of bytes inside the JSON call, not as a path or a data URL string.
constexpr ArgSpec k_save_market_agent_upload[] = {ArgSpec{"fileName", K::String, true},
                                                  ArgSpec{"data", K::ByteList, true}};
constexpr ArgSpec k_set_composio_mcp_config[] = {ArgSpec{"mcpUrl", K::String, true},
                                                 ArgSpec{"apiKey", K::String, true}};
constexpr ArgSpec k_shell_open_path[] = {ArgSpec{"path", K::String, true}};
constexpr ArgSpec k_shell_show_item_in_folder[] = {ArgSpec{"path", K::String, true}};
// The fields are nested under one key, so the page sends {"input": {...}}. Fields placed at the
// top level leave input missing, and the call fails on that key.
constexpr ArgSpec k_stage_file_buffer[] = {ArgSpec{"input", K::Record, true, "StageFileBufferInput"}};
constexpr ArgSpec k_stage_file_path[] = {ArgSpec{"input", K::Record, true, "StageFilePathInput"}};
constexpr ArgSpec k_start_sales_agent_media_drag[] = {ArgSpec{"cachedPath", K::String, true}};
constexpr ArgSpec k_sync_connector_credentials[] = {
    ArgSpec{"payload", K::Record, true, "ConnectorCredentialSyncInput"}};
constexpr ArgSpec k_sync_connector_skill_env[] = {ArgSpec{"payload", K::Record, true, "ConnectorSkillEnvSyncInput"}};
constexpr ArgSpec k_sync_tray_language[] = {ArgSpec{"language", K::String, true}};
constexpr ArgSpec k_tovik_api_fetch[] = {ArgSpec{"path", K::String, true},
                                         ArgSpec{"init", K::Record, false, "ProxyFetchInit"}};
constexpr ArgSpec k_tovik_api_upload_image[] = {ArgSpec{"stagedPath", K::String, true}};
constexpr ArgSpec k_tray_menu_action[] = {ArgSpec{"action", K::String, true}};
// Number is read as a double, so a fractional height such as 212.5 can be passed without rounding
// by the page.
constexpr ArgSpec k_tray_menu_resize[] = {ArgSpec{"height", K::Number, true}, ArgSpec{"width", K::Number, false}};
// append, cancel and finish each require a sessionId; voice_realtime_start is the voice row that
// takes no arguments.
constexpr ArgSpec k_voice_realtime_append[] = {ArgSpec{"sessionId", K::String, true},
                                               ArgSpec{"audioBase64", K::String, true}};
constexpr ArgSpec k_voice_realtime_cancel[] = {ArgSpec{"sessionId", K::String, true}};
constexpr ArgSpec k_voice_realtime_finish[] = {ArgSpec{"sessionId", K::String, true}};
constexpr ArgSpec k_write_clipboard[] = {ArgSpec{"text", K::String, true}};
constexpr ArgSpec k_write_export_file[] = {ArgSpec{"path", K::String, true}, ArgSpec{"content", K::String, true}};
constexpr ArgSpec k_write_soul_md[] = {ArgSpec{"content", K::String, true}};

// A built command: its handler's type gives the mode.
constexpr Command built(std::string_view name, SyncCommand handler, std::span<const ArgSpec> args = {}) {
  // The inner braces fill the CommandSpec base and the last value fills handler. Overload
  // resolution on the function's type picks this version or the async one, so a row never states
  // its mode by hand. Without a list, args is an empty span, as for app_arch.
  return {{name, CommandMode::Sync, args}, handler};
}
constexpr Command built(std::string_view name, AsyncCommand handler, std::span<const ArgSpec> args = {}) {
  // Same layout as the synchronous overload; the handler lands in the variant's AsyncCommand
  // alternative, which invoke_handler later takes out with std::get.
  return {{name, CommandMode::Async, args}, handler};
}

// Sorted by name.
constexpr std::array<Command, kCommandCount> kCommands = {{
    built("acp_cancel", acp::acp_cancel_command, k_acp_cancel),
    built("acp_clarify_response", acp::acp_clarify_response_command, k_acp_clarify_response),
    built("acp_new_session", acp::acp_new_session_command),
    built("acp_prompt", acp::acp_prompt_command, k_acp_prompt),
    built("acp_session_status", acp::acp_session_status_command, k_acp_session_status),
    built("acp_start", acp::acp_start_command),
    built("acp_status", acp::acp_status_command),
    built("acp_stop", acp::acp_stop_command),
    built("agent_install", agent_host::agent_install_command, k_agent_install),
    built("agent_restart", agent_host::agent_restart_command, k_agent_restart),
    built("agent_start", agent_host::agent_start_command, k_agent_start),
    built("agent_stop", agent_host::agent_stop_command, k_agent_stop),
    built("agent_uninstall", agent_host::agent_uninstall_command, k_agent_uninstall),
    built("app_arch", desktop::app_arch_command),
    built("app_platform", app_platform),
    built("auth_get_user", auth::auth_get_user_command),
    built("auth_google_login", auth::auth_google_login_command),
    built("auth_logout", auth::auth_logout_command, k_auth_logout),
    built("cache_sales_agent_media_for_drag", desktop::cache_sales_agent_media_for_drag_command,
          k_cache_sales_agent_media_for_drag),
    built("clear_connector_credentials", connectors::clear_connector_credentials_command,
          k_clear_connector_credentials),
    built("clear_connector_skill_env", skills::clear_connector_skill_env_command, k_clear_connector_skill_env),
    built("component_apply", agent_host::component_apply_command, k_component_apply),
    built("component_list_installed", component::component_list_installed_command),
    built("component_rollback", agent_host::component_rollback_command, k_component_rollback),
    built("current_tray_language", desktop::current_tray_language_command),
    built("delete_market_agent_image", desktop::delete_market_agent_image_command, k_delete_market_agent_image),
    built("download_media_to_path", desktop::download_media_to_path_command, k_download_media_to_path),
    built("download_update_file", update::download_update_file_command, k_download_update_file),
    built("ensure_mcp_config", mcp::ensure_mcp_config_command, k_ensure_mcp_config),
    built("fetch_update_manifest", update::fetch_update_manifest_command, k_fetch_update_manifest),
    built("gateway_api_key", gateway::gateway_api_key_command),
    built("gateway_force_start", gateway::gateway_force_start_command, k_gateway_force_start),
    built("gateway_start", gateway::gateway_start_command),
    built("gateway_status_cmd", gateway::gateway_status_cmd_command),
    built("gateway_stop", gateway::gateway_stop_command),
    built("get_app_build_config", update::get_app_build_config_command),
    built("get_connector_credentials_local_state", connectors::get_connector_credentials_local_state_command,
          k_get_connector_credentials_local_state),
    built("hide_tray_menu", desktop::hide_tray_menu_command),
    built("inspect_dropped_paths", desktop::inspect_dropped_paths_command, k_inspect_dropped_paths),
    built("install_connector_skill", skills::install_connector_skill_command, k_install_connector_skill),
    built("operations_under_way", operations_under_way),
    built("pet_overlay_close", desktop::pet_overlay_close_command),
    built("pet_overlay_open", desktop::pet_overlay_open_command),
    built("pet_overlay_push_state", desktop::pet_overlay_push_state_command, k_pet_overlay_push_state),
    built("pet_overlay_set_click_through", desktop::pet_overlay_set_click_through_command,
          k_pet_overlay_set_click_through),
    built("prepare_microphone_permission", prepare_microphone_permission_command),
    built("quit_and_install_update", update::quit_and_install_update_command, k_quit_and_install_update),
    built("read_clipboard_file_paths", desktop::read_clipboard_file_paths_command),
    built("read_file_as_data_url", desktop::read_file_as_data_url_command, k_read_file_as_data_url),
    built("read_file_thumbnail_as_data_url", desktop::read_file_thumbnail_as_data_url_command,
          k_read_file_thumbnail_as_data_url),
    built("read_sales_agent_import_folder", desktop::read_sales_agent_import_folder_command,
          k_read_sales_agent_import_folder),
    built("restart_app", update::restart_app_command),
    built("sales_agent_bridge_get", sales_agent::sales_agent_bridge_get_command),
    built("sales_agent_bridge_set_enabled", sales_agent_bridge_set_enabled_command, k_sales_agent_bridge_set_enabled),
    built("sales_agent_get_info", sales_agent::sales_agent_get_info_command),
    built("sales_agent_open_data_dir", sales_agent::sales_agent_open_data_dir_command),
    built("sales_agent_restart", sales_agent::sales_agent_restart_command),
    built("sales_agent_start", sales_agent::sales_agent_start_command),
    built("save_market_agent_generated", desktop::save_market_agent_generated_command, k_save_market_agent_generated),
    built("save_market_agent_generated_data_url", desktop::save_market_agent_generated_data_url_command,
          k_save_market_agent_generated_data_url),
    built("save_market_agent_upload", desktop::save_market_agent_upload_command, k_save_market_agent_upload),
    built("set_composio_mcp_config", mcp::set_composio_mcp_config_command, k_set_composio_mcp_config),
    built("shell_open_microphone_settings", desktop::shell_open_microphone_settings_command),
    built("shell_open_path", desktop::shell_open_path_command, k_shell_open_path),
    built("shell_show_item_in_folder", desktop::shell_show_item_in_folder_command, k_shell_show_item_in_folder),
    built("stage_file_buffer", desktop::stage_file_buffer_command, k_stage_file_buffer),
    built("stage_file_path", desktop::stage_file_path_command, k_stage_file_path),
    built("start_sales_agent_media_drag", desktop::start_sales_agent_media_drag_command,
          k_start_sales_agent_media_drag),
    built("sync_connector_credentials", connectors::sync_connector_credentials_command, k_sync_connector_credentials),
    built("sync_connector_skill_env", skills::sync_connector_skill_env_command, k_sync_connector_skill_env),
    built("sync_tray_language", desktop::sync_tray_language_command, k_sync_tray_language),
    built("tovik_api_fetch", auth::tovik_api_fetch_command, k_tovik_api_fetch),
    built("tovik_api_upload_image", auth::tovik_api_upload_image_command, k_tovik_api_upload_image),
    built("tray_menu_action", desktop::tray_menu_action_command, k_tray_menu_action),
    built("tray_menu_resize", desktop::tray_menu_resize_command, k_tray_menu_resize),
    built("voice_realtime_append", voice::voice_realtime_append_command, k_voice_realtime_append),
    built("voice_realtime_cancel", voice::voice_realtime_cancel_command, k_voice_realtime_cancel),
    built("voice_realtime_finish", voice::voice_realtime_finish_command, k_voice_realtime_finish),
    built("voice_realtime_start", voice::voice_realtime_start_command),
    built("write_clipboard", desktop::write_clipboard_command, k_write_clipboard),
    built("write_export_file", desktop::write_export_file_command, k_write_export_file),
    built("write_soul_md", desktop::write_soul_md_command, k_write_soul_md),
}};

// Compares each name with the one before it using strict less-than, so equal neighbours fail as
// well as swapped ones. Because the order is transitive, passing every neighbouring pair proves
// the whole table sorted and free of duplicates. A name that is a prefix of another goes first:
// save_market_agent_generated stands before save_market_agent_generated_data_url.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kCommands.size(); ++i)
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  return true;
}
// This also guards kCommandCount. One row too many does not fit the array, while one too few
// leaves a last element with an empty name, which is not greater than write_soul_md and so fails
// the check.
static_assert(sorted_and_unique());

// Every row's mode is the one of its handler.
constexpr bool modes_follow_handlers() {
  // The two sides must agree: a row marked Async that holds a SyncCommand gives false against true
  // and is refused. invoke_handler chooses by the variant and never reads mode, so without this
  // check a reader of the specs could be told something other than what runs.
  for (const auto& c : kCommands)
    if ((c.mode == CommandMode::Sync) != std::holds_alternative<SyncCommand>(c.handler)) return false;
  return true;
}
static_assert(modes_follow_handlers());

}  // namespace

// Views the static table, so the span and the argument lists it leads to stay valid for the whole
// run.
std::span<const Command> command_specs() { return kCommands; }

const Command* find_command(std::string_view name) {
  // Rejects names that cannot match before searching. The limits are the lengths of real rows: 8
  // for acp_stop and 37 for get_connector_credentials_local_state. A new command with a shorter or
  // longer name needs the constants in the header changed too, or it would sit in the table and
  // never be found.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  // Finds the first row whose name is not less than the wanted one, in about seven comparisons for
  // 82 rows. The comparison must be the same byte order that sorted_and_unique checks.
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  // lower_bound gives a position, not a match. For acp_pause it stops at acp_prompt, which the
  // name comparison turns down; for a name after write_soul_md it gives end(), which must be ruled
  // out before it is dereferenced.
  if (it == kCommands.end() || it->name.size() != name.size() || it->name != name) return nullptr;
  // The pointer leads into the static table, so callers do not own it and may keep it, as
  // invoke_handler does in the CommandCall of an asynchronous command.
  return &*it;
}

}  // namespace tovik::app
