// The command dispatcher: matches a page's call by exact name, takes its arguments and runs its handler, on the
// main thread for synchronous commands and as a detached task on the async runtime for asynchronous ones.
#pragma once

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "command/command.h"
#include "core/result.h"
#include "shell/shell.h"

namespace tovik::app {

using command::CommandCall;

// Installed as the shell's dispatcher. Answers "Command {} not found" for a name it does not know. Asynchronous
// commands run on the runtime managed by the shell, else the process-wide one.
void invoke_handler(shell::Shell& shell, shell::Invocation inv, shell::Responder responder);

// The answer the page gets for a handler's result: a result that cannot be written as JSON fails with the JSON
// writer's message.
Result<nlohmann::ordered_json> answer_of(Result<nlohmann::ordered_json> result);

}  // namespace tovik::app
