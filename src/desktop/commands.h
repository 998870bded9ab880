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

}  // namespace tovik::desktop
