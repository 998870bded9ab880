// The fixed table of the page's commands: names, modes and argument lists.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "command/command_spec.h"

namespace tovik::app {

using command::ArgKind;
using command::ArgSpec;
using command::CommandMode;
using command::CommandSpec;

inline constexpr std::size_t kCommandCount = 80;
inline constexpr std::size_t kMinCommandName = 8;
inline constexpr std::size_t kMaxCommandName = 37;

// Every command, sorted by name.
std::span<const CommandSpec> command_specs();

// The command of exactly this name, or null. Compares length first, then bytes; allocates nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace tovik::app
