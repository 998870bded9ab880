// The page's sales-agent commands: its info, start, restart, and its data folder shown in the file browser. None
// reads an argument of the page; status changes that come later reach the page as "sales-agent:status".
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/opener.h"

namespace tovik::sales_agent {

// Creates the folder with its missing parents ("create data dir: {}") and asks the opener to show it
// ("open data dir: {}"; no opener: "open data dir: no opener available"). Does not wait for the file browser.
Result<void> open_data_dir(const std::filesystem::path& data_root, shell::Opener* opener);

// The info for the current status.
rt::Task<Result<nlohmann::ordered_json>> sales_agent_get_info_command(command::CommandCall& call);
// Starts the sales agent, then answers the info for the status stored at that moment; a failed start answers its
// text unchanged.
rt::Task<Result<nlohmann::ordered_json>> sales_agent_start_command(command::CommandCall& call);
// Stops the sales agent, empties the automatic-restart history, then answers as sales_agent_start.
rt::Task<Result<nlohmann::ordered_json>> sales_agent_restart_command(command::CommandCall& call);
// Shows the sales agent's data root (created when missing); answers null.
rt::Task<Result<nlohmann::ordered_json>> sales_agent_open_data_dir_command(command::CommandCall& call);

}  // namespace tovik::sales_agent
