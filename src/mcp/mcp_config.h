// The agent's MCP server entries in "config.yaml" of the Tovik home: `tovik_vision` (the image-understanding server
// that ships in the agent core, with the AI provider's credentials) and `composio` (a remote endpoint with its key,
// and the agent's tool hint).
//
// Every write goes through the file's one AgentConfigStore (sales_agent/vantor_config.h): one lock around the
// read-change-write shared with the file's other writers, a unique temporary sibling renamed over the file. A file
// that does not parse is never overwritten: "failed to parse config.yaml: {}".
//
// The writes block on the file system; configure_vision_mcp runs its write on the runtime's blocking pool. Any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"

namespace tovik::mcp {

inline constexpr const char* kCommandsTarget = "vantor_tovik_lib::commands";
inline constexpr const char* kComposioTarget = "vantor_tovik_lib::composio";

// The AI provider's settings of the build: its default API base URL and its two API domains.
struct ProviderSettings {
  std::string default_api_base_url;
  std::string api_domains[2];
};
const ProviderSettings& provider_settings();

// The text of "agent"."environment_hint" that the Composio entry brings (1600 bytes of UTF-8).
extern const std::string_view kComposioEnvironmentHint;

// The host the vision server is given: `api_host`, else the provider's default, without trailing "/anthropic".
std::string effective_vision_host(const std::optional<std::string>& api_host);
// "{host without trailing "/" and "/v1"}/v1" for a host outside the provider's domains; nothing for one of theirs.
std::optional<std::string> media_base_url(std::string_view effective_host);

// Writes the `tovik_vision` entry for the agent core folder `core_dir`, named through
// platform::stable_install_path. Errors: "failed to create Tovik home: {}", "failed to read config.yaml: {}",
// "failed to parse config.yaml: {}", "failed to create temp config: {}", "failed to serialize yaml: {}",
// "failed to write temp config: {}", "failed to atomically replace config.yaml: {}".
Result<void> write_vision_mcp_entry(const std::string& api_key, const std::optional<std::string>& api_host,
                                    const std::filesystem::path& core_dir);

// At start-up: a `tovik_vision` entry whose "command" or first "args" item names a file that is no longer there (the
// agent core folder it was written for went with an update) is pointed at core_dir again (as written above); its
// other keys stay. A missing file or entry is left alone; nothing is created. Answers whether the file was rewritten;
// the errors are write_vision_mcp_entry's file errors.
Result<bool> repair_vision_mcp_paths(const std::filesystem::path& core_dir);
Result<bool> repair_vision_mcp_paths(const std::filesystem::path& core_dir, const std::filesystem::path& config_file);

// The same on the runtime's blocking pool; "task join error: {}" when the task does not complete.
rt::Task<Result<void>> configure_vision_mcp(std::string api_key, std::string core_dir,
                                            std::optional<std::string> api_host);

// Writes the `composio` entry (last under "mcp_servers") and the hint, unless the file holds them already. Errors:
// "mcp_url must not be empty", "api_key must not be empty", "mcp_url must be an https URL" (http only to
// 127.0.0.1, ::1 or localhost), "failed to create Tovik home dir: {}", and the file errors above.
Result<void> set_composio_mcp_config(std::string_view mcp_url, std::string_view api_key);

}  // namespace tovik::mcp
