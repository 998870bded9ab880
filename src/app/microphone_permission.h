// prepare_microphone_permission: lets the application's own page in "main" use the microphone without a prompt.
//
// The command reads the address that the main window's web view shows (awaited on the main thread), accepts it only
// when it is the application's own origin, and has the shell add that origin to the web views' microphone
// allow-set, on the main thread, answering through a one-time reply slot within a time limit. It holds no state
// between calls; every call allows the origin again.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "core/result.h"
#include "core/runtime.h"

namespace tovik::app {

// The time limits of the command (the shell's managed state may hold one; tests shorten it).
struct MicrophonePermissionTimings {
  // From the moment the main-thread job is queued until its reply.
  rt::Duration reply = std::chrono::seconds(3);
};

rt::Task<Result<nlohmann::ordered_json>> prepare_microphone_permission_command(command::CommandCall& call);

}  // namespace tovik::app
