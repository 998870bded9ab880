#include "app/command_table.h"

#include <algorithm>

namespace tovik::app {
namespace {
using K = ArgKind;
constexpr ArgSpec k_acp_cancel[] = {ArgSpec{"sessionId", K::String, true}};
constexpr ArgSpec k_acp_clarify_response[] = {ArgSpec{"sessionId", K::String, true},
                                              ArgSpec{"clarificationId", K::String, true},
                                              ArgSpec{"response", K::String, true}};
constexpr ArgSpec k_acp_prompt[] = {ArgSpec{"sessionId", K::String, true}, ArgSpec{"text", K::String, true},
                                    ArgSpec{"attachments", K::RecordList, false, "PromptAttachmentInput"}};
constexpr ArgSpec k_acp_session_status[] = {ArgSpec{"sessionId", K::String, true}};
constexpr ArgSpec k_agent_install[] = {ArgSpec{"manifest", K::Record, true, "ReleaseManifest"}};
constexpr ArgSpec k_agent_restart[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_agent_start[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_agent_stop[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_agent_uninstall[] = {ArgSpec{"agentId", K::String, true}, ArgSpec{"deleteData", K::Bool, true}};
constexpr ArgSpec k_auth_logout[] = {ArgSpec{"args", K::Record, false, "AuthLogoutArgs"}};
constexpr ArgSpec k_cache_sales_agent_media_for_drag[] = {
    ArgSpec{"url", K::String, true}, ArgSpec{"fileName", K::String, true}, ArgSpec{"mimeType", K::String, true},
    ArgSpec{"expectedSize", K::U64, false}};
constexpr ArgSpec k_clear_connector_credentials[] = {
    ArgSpec{"payload", K::Record, true, "ConnectorCredentialClearInput"}};
constexpr ArgSpec k_clear_connector_skill_env[] = {ArgSpec{"payload", K::Record, true, "ConnectorSkillEnvClearInput"}};
constexpr ArgSpec k_component_apply[] = {ArgSpec{"manifest", K::Record, true, "ReleaseManifest"},
                                         ArgSpec{"restart", K::Bool, false}};
constexpr ArgSpec k_component_rollback[] = {ArgSpec{"agentId", K::String, true}};
constexpr ArgSpec k_delete_market_agent_image[] = {ArgSpec{"path", K::String, true}};
constexpr ArgSpec k_download_media_to_path[] = {ArgSpec{"url", K::String, true}, ArgSpec{"destPath", K::String, true}};
constexpr ArgSpec k_download_update_file[] = {ArgSpec{"url", K::String, true}};
constexpr ArgSpec k_ensure_mcp_config[] = {ArgSpec{"lumeralApiKey", K::String, true},
                                           ArgSpec{"lumeralApiHost", K::String, false},
                                           ArgSpec{"vantorCoreDir", K::String, true}};
constexpr ArgSpec k_fetch_update_manifest[] = {ArgSpec{"url", K::String, true}};
constexpr ArgSpec k_gateway_force_start[] = {ArgSpec{"pid", K::U32, true}};
constexpr ArgSpec k_get_connector_credentials_local_state[] = {ArgSpec{"connectorType", K::String, true}};
constexpr ArgSpec k_inspect_dropped_paths[] = {ArgSpec{"paths", K::StringList, true}};
constexpr ArgSpec k_install_connector_skill[] = {ArgSpec{"payload", K::Record, true, "ConnectorSkillInstallInput"}};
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
constexpr ArgSpec k_save_market_agent_generated[] = {
    ArgSpec{"feature", K::String, true}, ArgSpec{"taskId", K::String, true}, ArgSpec{"index", K::U32, true},
    ArgSpec{"srcPath", K::String, true}, ArgSpec{"fileName", K::String, false}};
constexpr ArgSpec k_save_market_agent_generated_data_url[] = {
    ArgSpec{"feature", K::String, true}, ArgSpec{"taskId", K::String, true}, ArgSpec{"fileName", K::String, true},
    ArgSpec{"dataUrl", K::String, true}};
constexpr ArgSpec k_save_market_agent_upload[] = {ArgSpec{"fileName", K::String, true},
                                                  ArgSpec{"data", K::ByteList, true}};
constexpr ArgSpec k_set_composio_mcp_config[] = {ArgSpec{"mcpUrl", K::String, true},
                                                 ArgSpec{"apiKey", K::String, true}};
constexpr ArgSpec k_shell_open_path[] = {ArgSpec{"path", K::String, true}};
constexpr ArgSpec k_shell_show_item_in_folder[] = {ArgSpec{"path", K::String, true}};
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
constexpr ArgSpec k_tray_menu_resize[] = {ArgSpec{"height", K::Number, true}, ArgSpec{"width", K::Number, false}};
constexpr ArgSpec k_voice_realtime_append[] = {ArgSpec{"sessionId", K::String, true},
                                               ArgSpec{"audioBase64", K::String, true}};
constexpr ArgSpec k_voice_realtime_cancel[] = {ArgSpec{"sessionId", K::String, true}};
constexpr ArgSpec k_voice_realtime_finish[] = {ArgSpec{"sessionId", K::String, true}};
constexpr ArgSpec k_write_clipboard[] = {ArgSpec{"text", K::String, true}};
constexpr ArgSpec k_write_export_file[] = {ArgSpec{"path", K::String, true}, ArgSpec{"content", K::String, true}};
constexpr ArgSpec k_write_soul_md[] = {ArgSpec{"content", K::String, true}};

// Sorted by name.
constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
    {"acp_cancel", CommandMode::Async, k_acp_cancel},
    {"acp_clarify_response", CommandMode::Async, k_acp_clarify_response},
    {"acp_new_session", CommandMode::Async, {}},
    {"acp_prompt", CommandMode::Async, k_acp_prompt},
    {"acp_session_status", CommandMode::Async, k_acp_session_status},
    {"acp_start", CommandMode::Async, {}},
    {"acp_status", CommandMode::Async, {}},
    {"acp_stop", CommandMode::Async, {}},
    {"agent_install", CommandMode::Async, k_agent_install},
    {"agent_restart", CommandMode::Async, k_agent_restart},
    {"agent_start", CommandMode::Async, k_agent_start},
    {"agent_stop", CommandMode::Async, k_agent_stop},
    {"agent_uninstall", CommandMode::Async, k_agent_uninstall},
    {"app_arch", CommandMode::Sync, {}},
    {"app_platform", CommandMode::Sync, {}},
    {"auth_get_user", CommandMode::Async, {}},
    {"auth_google_login", CommandMode::Async, {}},
    {"auth_logout", CommandMode::Async, k_auth_logout},
    {"cache_sales_agent_media_for_drag", CommandMode::Async, k_cache_sales_agent_media_for_drag},
    {"clear_connector_credentials", CommandMode::Async, k_clear_connector_credentials},
    {"clear_connector_skill_env", CommandMode::Async, k_clear_connector_skill_env},
    {"component_apply", CommandMode::Async, k_component_apply},
    {"component_list_installed", CommandMode::Sync, {}},
    {"component_rollback", CommandMode::Async, k_component_rollback},
    {"current_tray_language", CommandMode::Sync, {}},
    {"delete_market_agent_image", CommandMode::Sync, k_delete_market_agent_image},
    {"download_media_to_path", CommandMode::Async, k_download_media_to_path},
    {"download_update_file", CommandMode::Async, k_download_update_file},
    {"ensure_mcp_config", CommandMode::Sync, k_ensure_mcp_config},
    {"fetch_update_manifest", CommandMode::Async, k_fetch_update_manifest},
    {"gateway_api_key", CommandMode::Async, {}},
    {"gateway_force_start", CommandMode::Async, k_gateway_force_start},
    {"gateway_start", CommandMode::Async, {}},
    {"gateway_status_cmd", CommandMode::Async, {}},
    {"gateway_stop", CommandMode::Async, {}},
    {"get_app_build_config", CommandMode::Sync, {}},
    {"get_connector_credentials_local_state", CommandMode::Async, k_get_connector_credentials_local_state},
    {"hide_tray_menu", CommandMode::Sync, {}},
    {"inspect_dropped_paths", CommandMode::Sync, k_inspect_dropped_paths},
    {"install_connector_skill", CommandMode::Async, k_install_connector_skill},
    {"pet_overlay_close", CommandMode::Sync, {}},
    {"pet_overlay_open", CommandMode::Sync, {}},
    {"pet_overlay_push_state", CommandMode::Sync, k_pet_overlay_push_state},
    {"pet_overlay_set_click_through", CommandMode::Async, k_pet_overlay_set_click_through},
    {"prepare_microphone_permission", CommandMode::Async, {}},
    {"quit_and_install_update", CommandMode::Async, k_quit_and_install_update},
    {"read_file_as_data_url", CommandMode::Sync, k_read_file_as_data_url},
    {"read_file_thumbnail_as_data_url", CommandMode::Sync, k_read_file_thumbnail_as_data_url},
    {"read_sales_agent_import_folder", CommandMode::Sync, k_read_sales_agent_import_folder},
    {"restart_app", CommandMode::Async, {}},
    {"sales_agent_bridge_get", CommandMode::Sync, {}},
    {"sales_agent_bridge_set_enabled", CommandMode::Async, k_sales_agent_bridge_set_enabled},
    {"sales_agent_get_info", CommandMode::Async, {}},
    {"sales_agent_open_data_dir", CommandMode::Async, {}},
    {"sales_agent_restart", CommandMode::Async, {}},
    {"sales_agent_start", CommandMode::Async, {}},
    {"save_market_agent_generated", CommandMode::Sync, k_save_market_agent_generated},
    {"save_market_agent_generated_data_url", CommandMode::Sync, k_save_market_agent_generated_data_url},
    {"save_market_agent_upload", CommandMode::Sync, k_save_market_agent_upload},
    {"set_composio_mcp_config", CommandMode::Sync, k_set_composio_mcp_config},
    {"shell_open_microphone_settings", CommandMode::Sync, {}},
    {"shell_open_path", CommandMode::Sync, k_shell_open_path},
    {"shell_show_item_in_folder", CommandMode::Sync, k_shell_show_item_in_folder},
    {"stage_file_buffer", CommandMode::Sync, k_stage_file_buffer},
    {"stage_file_path", CommandMode::Sync, k_stage_file_path},
    {"start_sales_agent_media_drag", CommandMode::Async, k_start_sales_agent_media_drag},
    {"sync_connector_credentials", CommandMode::Async, k_sync_connector_credentials},
    {"sync_connector_skill_env", CommandMode::Async, k_sync_connector_skill_env},
    {"sync_tray_language", CommandMode::Sync, k_sync_tray_language},
    {"tovik_api_fetch", CommandMode::Async, k_tovik_api_fetch},
    {"tovik_api_upload_image", CommandMode::Async, k_tovik_api_upload_image},
    {"tray_menu_action", CommandMode::Sync, k_tray_menu_action},
    {"tray_menu_resize", CommandMode::Sync, k_tray_menu_resize},
    {"voice_realtime_append", CommandMode::Async, k_voice_realtime_append},
    {"voice_realtime_cancel", CommandMode::Async, k_voice_realtime_cancel},
    {"voice_realtime_finish", CommandMode::Async, k_voice_realtime_finish},
    {"voice_realtime_start", CommandMode::Async, {}},
    {"write_clipboard", CommandMode::Sync, k_write_clipboard},
    {"write_export_file", CommandMode::Sync, k_write_export_file},
    {"write_soul_md", CommandMode::Sync, k_write_soul_md},
}};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kCommands.size(); ++i)
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  return true;
}
static_assert(sorted_and_unique());

}  // namespace

std::span<const CommandSpec> command_specs() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandSpec& c, std::string_view n) { return c.name < n; });
  if (it == kCommands.end() || it->name.size() != name.size() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace tovik::app
