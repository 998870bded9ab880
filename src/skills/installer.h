// The skill installer: a connector skill's "install.ps1", run once in the skill folder through PowerShell
// ("pwsh" on PATH), with the Tovik home passed as TOVIK_HOME and VANTOR_HOME.
//
// The script runs as a process group of its own, outside the job and the child registry: it is the skill
// package's business and ends by itself. Its two output streams are read together; at most `output_cap` bytes of
// each are kept for the failure message. `time_limit` covers the output and the exit together: a script that has
// not exited by then (whether or not its output has ended) is ended with everything it started. A script that has
// exited is answered by its exit status at once; a helper it left running that still holds its output is ended with
// the script's process group, and is not waited for.
//
// install_skill blocks until the script has ended: the command runs it on the runtime's blocking pool. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/json_record.h"
#include "core/result.h"

namespace tovik::skills {

struct SkillInstallerSettings {
  std::chrono::milliseconds time_limit = std::chrono::minutes(10);
  std::size_t output_cap = 64 * 1024;  // bytes of each stream kept for the message
};

struct ConnectorSkillInstallInput {
  std::string connector_type;
  std::string skill_install_path;
};
constexpr auto json_record(json::Tag<ConnectorSkillInstallInput>) {
  using R = ConnectorSkillInstallInput;
  return json::record<R>("ConnectorSkillInstallInput", json::field<&R::connector_type>("connectorType"),
                         json::field<&R::skill_install_path>("skillInstallPath"));
}

struct ConnectorSkillInstallResult {
  std::string connector_type;
  std::string skill_dir;
  std::string installer;
};
constexpr auto json_record(json::Tag<ConnectorSkillInstallResult>) {
  using R = ConnectorSkillInstallResult;
  return json::record<R>("ConnectorSkillInstallResult", json::field<&R::connector_type>("connectorType"),
                         json::field<&R::skill_dir>("skillDir"), json::field<&R::installer>("installer"));
}

// Errors, in the order they can come: the connector type's and the install path's (skill_env.h), "connector skill
// installer not found: {}", "run {}: PowerShell (pwsh) is not installed", "run {}: {}" (start or read failed),
// "run {}: timed out after {} s", "connector skill installer failed: {} (status: {}){}{}" with ", stdout: {}" and
// ", stderr: {}" for the non-blank streams (a stream cut to the cap ends in "... ({} bytes cut)"). A script ended
// by a signal shows the status 128 + the signal's number, as a shell does.
Result<ConnectorSkillInstallResult> install_skill(const ConnectorSkillInstallInput& input,
                                                  const SkillInstallerSettings& settings = {});

}  // namespace tovik::skills
