// The page's skill commands: the skill's ".env" (sync and clear) and the skill installer. Each reads its
// "payload", does its file or process work on the runtime's blocking pool and answers the result record.
#pragma once

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::skills {

// `payload`: ConnectorSkillEnvSyncInput -> ConnectorSkillEnvSyncResult.
rt::Task<Result<nlohmann::ordered_json>> sync_connector_skill_env_command(command::CommandCall& call);
// `payload`: ConnectorSkillEnvClearInput -> ConnectorSkillEnvClearResult.
rt::Task<Result<nlohmann::ordered_json>> clear_connector_skill_env_command(command::CommandCall& call);
// `payload`: ConnectorSkillInstallInput -> ConnectorSkillInstallResult. The installer's settings are the ones the
// shell's managed state holds (SkillInstallerSettings), else the defaults.
rt::Task<Result<nlohmann::ordered_json>> install_connector_skill_command(command::CommandCall& call);

}  // namespace tovik::skills
