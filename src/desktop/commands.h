// The page's commands of the desktop integration.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::desktop {

// `input`: StageFileBufferInput -> StagedFile. The decode and the write run on the blocking pool.
rt::Task<Result<nlohmann::ordered_json>> stage_file_buffer_command(command::CommandCall& call);
// `input`: StageFilePathInput -> StagedFile. The copy runs on the blocking pool.
rt::Task<Result<nlohmann::ordered_json>> stage_file_path_command(command::CommandCall& call);

// `path`, `mimeType` -> the file as a data URL. The read runs on the blocking pool.
rt::Task<Result<nlohmann::ordered_json>> read_file_as_data_url_command(command::CommandCall& call);
// `paths` -> one DroppedPathEntry each. Metadata only: runs in place.
Result<nlohmann::ordered_json> inspect_dropped_paths_command(command::CommandCall& call);
// `path`, `content` -> null. The write runs on the blocking pool.
rt::Task<Result<nlohmann::ordered_json>> write_export_file_command(command::CommandCall& call);
// `path`, `maxEdge` (optional) -> the thumbnail as a data URL. Decoding runs on the blocking pool.
rt::Task<Result<nlohmann::ordered_json>> read_file_thumbnail_as_data_url_command(command::CommandCall& call);

// The market-agent image cache; each answers the saved path (the delete null). File work on the blocking pool.
rt::Task<Result<nlohmann::ordered_json>> save_market_agent_upload_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> save_market_agent_generated_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> save_market_agent_generated_data_url_command(command::CommandCall& call);
rt::Task<Result<nlohmann::ordered_json>> delete_market_agent_image_command(command::CommandCall& call);

}  // namespace tovik::desktop
