// What a command handler is given and what it answers: the call it owns until it answers, and the two handler
// shapes (synchronous handlers run on the main thread, asynchronous ones as tasks on the async runtime).
#pragma once

#include <variant>

#include <nlohmann/json.hpp>

#include "command/command_args.h"
#include "command/command_spec.h"
#include "core/result.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace tovik::command {

// One call, owned by its handler (or its task) until answered.
struct CommandCall {
  shell::Shell* shell = nullptr;
  shell::Invocation inv;
  const CommandSpec* spec = nullptr;

  CommandArgs args() const { return CommandArgs(spec->name, inv); }
};

using SyncCommand = Result<nlohmann::ordered_json> (*)(CommandCall& call);
using AsyncCommand = rt::Task<Result<nlohmann::ordered_json>> (*)(CommandCall& call);

// A command's handler; which of the two it holds is the command's mode.
using CommandHandler = std::variant<SyncCommand, AsyncCommand>;

}  // namespace tovik::command
