// The command dispatcher: matches a page's call by exact name, takes its arguments and runs its handler, on the
// main thread for synchronous commands and as a detached task on the async runtime for asynchronous ones.
#pragma once

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/command_table.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace tovik::app {

// One call, owned by its handler (or its task) until answered.
struct CommandCall {
  shell::Shell* shell = nullptr;
  shell::Invocation inv;
  const CommandSpec* spec = nullptr;

  CommandArgs args() const { return CommandArgs(spec->name, inv); }
};

using SyncCommand = Result<nlohmann::ordered_json> (*)(CommandCall& call);
using AsyncCommand = rt::Task<Result<nlohmann::ordered_json>> (*)(CommandCall& call);

struct CommandHandler {
  SyncCommand sync = nullptr;
  AsyncCommand async = nullptr;
};

// The handler of a command; commands whose subsystem is not built yet answer "not available yet: {name}" after
// reading their arguments.
CommandHandler handler_for(const CommandSpec& spec);

// Installed as the shell's dispatcher. Answers "Command {} not found" for a name it does not know. Asynchronous
// commands run on the runtime managed by the shell, else the process-wide one.
void invoke_handler(shell::Shell& shell, shell::Invocation inv, shell::Responder responder);

// The answer the page gets for a handler's result: a result that cannot be written as JSON fails with the JSON
// writer's message.
Result<nlohmann::ordered_json> answer_of(Result<nlohmann::ordered_json> result);

}  // namespace tovik::app
