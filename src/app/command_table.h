// The fixed table of the page's commands: one row per command with its name, its mode, the arguments it reads
// and its handler. The handler's type sets the mode: a handler answering a Result is synchronous (run on the
// main thread), one answering a task is asynchronous (run on the async runtime).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "command/command.h"
#include "command/command_spec.h"

namespace tovik::app {

using command::ArgKind;
using command::ArgSpec;
using command::AsyncCommand;
using command::CommandHandler;
using command::CommandMode;
using command::CommandSpec;
using command::SyncCommand;

inline constexpr std::size_t kCommandCount = 82;
inline constexpr std::size_t kMinCommandName = 8;
inline constexpr std::size_t kMaxCommandName = 37;

// One row: the command as the page sees it, and what runs it.
struct Command : CommandSpec {
  CommandHandler handler;
};

// Every command, sorted by name.
std::span<const Command> command_specs();

// The command of exactly this name, or null. Compares length first, then bytes; allocates nothing.
const Command* find_command(std::string_view name);

}  // namespace tovik::app
